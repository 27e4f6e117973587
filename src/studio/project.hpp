#pragma once
// A Clip Studio project and its parts: the clips with their kept pieces, the captions, the sound
// mix with its music, the branding switches and the effects. Projects are stored as pretty JSON
// files and travel to and from the web UI as JSON values; both forms come from one writer per
// record, and both read through one strict reader per record (object or positional array, keys
// matched exactly, unknown keys skipped, a key given twice refused, types strict, null only where
// a field is optional). A read either gives the whole record or fails with the first problem.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "edit/model.hpp"

namespace brenx::studio {

// A kept stretch of a music track, [from, to] in milliseconds of the track.
using MusicCut = std::array<std::int64_t, 2>;

// A project's music choice: an imported file (source "file") or a track of the service's music
// library (source "library", with its track id). The readers accept any text in the texts;
// which values are kept is the project check's business.
struct Music {
  std::string source = "file";
  std::string file;  // the imported file's stored name, or the track id + ".m4a"
  std::string name;
  double volume = 0.6;
  std::optional<std::string> trackId;
  std::string title;
  std::string artist;
  std::string licenseType;
  std::string licenseVersion;
  std::string attribution;
  std::vector<std::int64_t> beatGrid;  // ms from the track's start
  std::optional<double> bpm;
  std::optional<std::int64_t> dropMs;
  std::int64_t durationMs = 0;  // 0 when not known
  std::int64_t startOffsetMs = 0;
  std::vector<MusicCut> cuts;  // played one after another
  std::optional<double> fadeIn;   // seconds
  std::optional<double> fadeOut;  // seconds
  bool missing = false;
  bool operator==(const Music&) const = default;
};

// One clip of the project, with the pieces of it that are kept (source seconds).
struct Item {
  std::string id;
  std::string file;  // the clip's file name in the clips folder
  std::vector<Segment> segments;
  std::optional<std::string> transition;  // the transition into this clip; none: the project's
  bool missing = false;
  bool operator==(const Item&) const = default;
};

// One caption on the output timeline; x and y place it across and down the frame (0 to 1), size
// is a fraction of the output height.
struct Text {
  std::string id;
  std::string text;
  std::string style = "impact";
  double start = 0;
  double end = 2.5;
  double x = 0.5;
  double y = 0.15;
  double size = 0.08;
  std::string anim = "none";
  bool operator==(const Text&) const = default;
};

struct AudioMix {
  double gameVolume = 1.0;
  std::optional<Music> music;
  bool duck = true;
  bool operator==(const AudioMix&) const = default;
};

struct Branding {
  bool outro = false;
  bool watermark = false;
  bool operator==(const Branding&) const = default;
};

struct Project {
  std::uint32_t version = 1;
  std::string id;
  std::string name;
  std::int64_t createdMs = 0;
  std::int64_t updatedMs = 0;
  std::string aspect = "16:9";
  double focusX = 0.5;
  std::string template_ = "none";  // the key `template`, a word C++ keeps for itself
  std::string transition = "quickfade";
  std::vector<Item> items;
  std::vector<Text> texts;
  AudioMix audio;
  std::string look = "none";
  Branding branding;
  std::optional<bool> beatSync;
  std::optional<std::string> montageStyle;
  std::vector<Fx> effects;  // seconds of the output
  bool operator==(const Project&) const = default;
};

// Readers of a parsed JSON value. Errors are the record kit's sentences ("missing field `file`",
// "duplicate field `name`", "invalid value 1.0 for field `version`, expected an integer"), with
// the place inside a list named in front ("element 2 of `items`: ...").
Result<Music> music_from_value(const Json& value);
Result<Item> item_from_value(const Json& value);
Result<Text> text_from_value(const Json& value);
Result<AudioMix> audio_mix_from_value(const Json& value);
Result<Branding> branding_from_value(const Json& value);
Result<std::vector<Item>> items_from_value(const Json& value);
Result<std::vector<Text>> texts_from_value(const Json& value);
Result<Project> project_from_value(const Json& value);

// A project from file bytes or text from outside: a leading byte-order mark is skipped, then
// exactly one JSON value (only white space after it, no key twice in any object) read by
// project_from_value.
Result<Project> project_from_text(std::string_view text);

// The writers: each record as a JSON value in its written key order with its omissions (the
// effects by write_fxs of the edit model). Compact and pretty text are the record kit's two
// prints of the same value.
//   Music: `trackId` only when set; `title` to `attribution` only when not empty; `beatGrid` and
//   `cuts` only when not empty; `bpm` and `dropMs` only when set; `durationMs` only when not 0;
//   `fadeIn` and `fadeOut` always (null when not set).
//   Item: every key, `transition` null when not set. Text: `anim` only when not "none".
//   Project: `beatSync` and `montageStyle` only when set, `effects` only when not empty.
OJson write_music(const Music& music);
OJson write_item(const Item& item);
OJson write_text(const Text& text);
OJson write_audio_mix(const AudioMix& audio);
OJson write_branding(const Branding& branding);
OJson project_to_value(const Project& project);

// Puts the member `cuts` into a music value under construction (left out when there are none).
void cuts_to_value(OJson& music, const std::vector<MusicCut>& cuts);

// The project as compact JSON text (no white space at all): the replies to the web UI.
std::string project_to_json(const Project& project);
// The project as the pretty text of its file: two spaces per level, every member and element on
// a line of its own, no line break after the closing brace.
std::string project_to_pretty_json(const Project& project);

}  // namespace brenx::studio
