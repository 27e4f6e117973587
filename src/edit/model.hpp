#pragma once
// What an edit of one clip is: the pieces kept (with speed, ramp, smoothing and freeze), the
// captions, the timed effects, the look, the transition, the output shape and the sound volume.
// The web UI sends it as JSON; Clip Studio keeps pieces and effects in its project files in the
// same JSON forms. Every record reads from an object or from a positional array.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace brenx {

// A point of a speed ramp: `t` is a fraction of the piece (0 at its start, 1 at its end); the
// rate changes linearly from key to key.
struct SpeedKey {
  double t = 0;
  double speed = 1;
  bool operator==(const SpeedKey&) const = default;
};

// Hold the frame at source second `at` for `length` seconds.
struct Freeze {
  double at = 0;
  double length = 0;
  bool operator==(const Freeze&) const = default;
};

// A stretch of the source clip to keep, in source seconds.
struct Segment {
  double start = 0;
  double end = 0;
  double speed = 1.0;
  std::vector<SpeedKey> ramp;
  std::string smooth;  // "flow", "blend" or empty
  std::optional<Freeze> freeze;
  bool operator==(const Segment&) const = default;
};

// A caption, timed on the edited clip's own timeline.
struct TextOverlay {
  std::string text;
  double start = 0;
  double end = 0;
  double x = 0.5;
  double y = 0.12;
  double size = 0.07;  // fraction of the output height
  std::string style;
  std::string anim;
};

// A timed effect, on the edited clip's own timeline.
struct Fx {
  std::string id;
  std::string kind;
  double start = 0;
  double end = 0;
  double amount = 0.6;
  double x = 0.5;
  double y = 0.5;
  bool operator==(const Fx&) const = default;
};

struct Edit {
  std::vector<Segment> segments;
  std::vector<TextOverlay> texts;
  std::string aspect = "original";
  double cropX = 0.5;
  std::string transition = "cut";
  std::string look = "none";
  double volume = 1.0;
  std::vector<Fx> effects;
};

// The field tables of the records that Clip Studio reads inside its own records.
std::span<const Field> segment_fields();
std::span<const Field> speed_key_fields();
std::span<const Field> fx_fields();

Result<Edit> read_edit(const Json& value);

// Readers of one record and of lists of records, from a parsed value or from JSON text (where a
// key given twice fails the read).
Result<Segment> read_segment(const Json& value);
Result<SpeedKey> read_speed_key(const Json& value);
Result<TextOverlay> read_text_overlay(const Json& value);
Result<Fx> read_fx(const Json& value);
Result<std::optional<Freeze>> read_freeze(const Json& value);

Result<std::vector<Segment>> read_segments(const Json& value);
Result<std::vector<SpeedKey>> read_speed_keys(const Json& value);
Result<std::vector<TextOverlay>> read_text_overlays(const Json& value);
Result<std::vector<Fx>> read_fxs(const Json& value);

Result<std::vector<Segment>> read_segments_text(std::string_view text);
Result<std::vector<SpeedKey>> read_speed_keys_text(std::string_view text);
Result<std::vector<TextOverlay>> read_text_overlays_text(std::string_view text);
Result<std::vector<Fx>> read_fxs_text(std::string_view text);
Result<Segment> read_segment_text(std::string_view text);
Result<Fx> read_fx_text(std::string_view text);
Result<std::optional<Freeze>> read_freeze_text(std::string_view text);

// Writers of the records that Clip Studio keeps in its project files, keys in the readers' order:
// a piece leaves out an empty ramp, an empty smoothing and an unset freeze (written as
// [at, length] when set); a speed key and an effect are written whole.
OJson write_speed_key(const SpeedKey& key);
OJson write_segment(const Segment& segment);
OJson write_fx(const Fx& fx);
OJson write_segments(const std::vector<Segment>& segments);
OJson write_fxs(const std::vector<Fx>& effects);

}  // namespace brenx
