#pragma once
// The reading checkpoint (aim/queue/<stem>.progress.json), which lets a long reading survive a
// match, a restart or a failed attempt, and the turn file (aim/<stem>.turn.json), the measured
// view turn of the fight windows that the replay step lines up with the replay.
//
// The HUD reader's own state is kept as its JSON object text (`hud`): the HUD reader writes and
// reads it; the checkpoint stores it exactly as given and looks only at its `fps`. The sight
// pass's results are stored here as records.
//
// A checkpoint is written every few seconds of a long sight pass. Its sight list only grows, so
// a CheckpointCache keeps the text of every sight entry already written and each checkpoint
// serialises only the new ones; the file stays the same.
#include <array>
#include <atomic>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aim/store/queue.hpp"
#include "common/error.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kProgressFormat = 1;

struct SightBox {
  std::uint32_t pixels = 0;
  std::int32_t left = 0, right = 0, top = 0, bottom = 0;
  std::optional<std::array<std::int32_t, 2>> point;
  std::optional<std::int32_t> height;
  bool operator==(const SightBox&) const = default;
};

// One window of the sight pass: per outline colour (yellow, purple, red), per frame, the boxes.
struct SightEntry {
  std::array<std::vector<std::vector<SightBox>>, 3> colours;
  bool operator==(const SightEntry&) const = default;
};

struct TurnWindow {
  std::int64_t from_ms = 0;
  std::vector<std::optional<float>> dx;
  bool operator==(const TurnWindow&) const = default;
};

struct Turn {
  std::uint32_t fps = 60;
  std::vector<TurnWindow> windows;
  bool operator==(const Turn&) const = default;
};

struct Progress {
  std::uint32_t format = kProgressFormat;
  std::uint32_t aim_version = 5;
  std::uint64_t file_bytes = 0;
  std::uint64_t read_ms = 0;
  std::string hud;  // the HUD reader's state: one JSON object, compact
  bool hud_done = false;
  bool gave_up = false;
  std::vector<SightEntry> sight;
  bool sight_done = false;
  std::vector<std::optional<TurnWindow>> turn;
  bool operator==(const Progress&) const = default;
};

// The `fps` of a HUD state text, or none when it has none.
std::optional<std::uint32_t> hud_fps(std::string_view hud);
// The HUD reader's state before any frame is read, at this rate.
std::string empty_reader_state(std::uint32_t fps);

// Keeps the text of the sight entries already written. One per reading.
struct CheckpointCache {
  std::vector<std::string> sight;
};

std::string serialize_progress(const Progress& p, CheckpointCache* cache = nullptr);
Result<Progress> parse_progress(std::string_view text);

// What one reading tells the outside world through: the latest fraction done (shared, so the
// aim job can look at it), the data folder and the queue entry being read.
struct AimProgressContext {
  std::shared_ptr<std::atomic<double>> cell;
  fs::path data;
  Job job;
  CheckpointCache cache;
};
// A context for reading this entry; its fraction starts at the entry's own progress.
AimProgressContext make_progress_context(fs::path data, Job job);

inline constexpr int kCheckpointMode = 1;
// Mode kCheckpointMode writes the checkpoint and brings the entry's progress (the context's
// fraction, rounded to three decimals) and reading time up to date; any other mode is a live
// update: `fraction` becomes the context's fraction and, with the reading time, goes into the
// reading slot when it holds a reading. Every failure is swallowed: the reading goes on. Nothing
// is written once the bounded reading it is called from has been given up (common/bounded_read.hpp).
void save_aim_progress(AimProgressContext& ctx, int mode, double fraction, const Progress& p);
// Writes the checkpoint file alone (temporary file and rename; errors dropped).
void write_aim_progress(const fs::path& data, std::string_view recording, const Progress& p,
                        CheckpointCache* cache = nullptr);
// The checkpoint of the recording, or none when it is missing or cannot be read.
std::optional<Progress> read_aim_progress(const fs::path& data, std::string_view recording);
// The checkpoint to continue from: the stored one when its format, aim version, file size and
// HUD rate match this reading, else a fresh state.
Progress accept_aim_progress(std::optional<Progress> stored, std::string_view recording,
                             std::uint32_t fps);

std::string serialize_turn(const Turn& t);
Result<Turn> parse_turn(std::string_view text);
// Writes the turn file in one piece (the aim folder created first); errors ignored.
void write_turn_file(const fs::path& data, std::string_view recording, const Turn& t);
std::optional<Turn> read_turn_file(const fs::path& data, std::string_view recording);
// Whether a turn file can line a replay up: fps a positive multiple of 10 and some window.
bool turn_usable(const Turn& t);

}  // namespace brenx::aim
