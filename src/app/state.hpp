#pragma once
// The settings and memory record kept in state.json, with the recordings that still wait for
// their clips. Every change goes through one process-wide lock: load, change, save, so that
// threads changing different settings never lose each other's changes.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// One change of the round count seen during a recording.
struct ScoreMark {
  std::int64_t at_ms = 0;
  std::int32_t rounds = 0;
  bool operator==(const ScoreMark&) const = default;
};

// A match recording waiting to be cut into clips.
struct Pending {
  std::string file;
  std::int64_t started_at_ms = 0;
  std::int64_t stopped_at_ms = 0;
  std::vector<ScoreMark> marks;
  std::vector<std::int64_t> manual;
  std::int64_t first_frame_ms = 0;
  std::optional<std::string> audio_file;
  std::optional<std::int64_t> audio_started_at_ms;
  // Failed attempts at cutting its clips; the recording stays pending until a cut runs through
  // or the file is gone. Stored under the key `cut_attempts` only when above 0, and read only
  // from the object form, so files written before it existed (and their positional form of at
  // most eight values) read as they always did.
  std::uint32_t cut_attempts = 0;
  // When the first recording of its match started. A match whose recording was restarted
  // partway leaves several parts that share it, and the pending list counts them as one match.
  // Stored under `match_started_at_ms` only when set, read only from the object form.
  std::optional<std::int64_t> match_started_at_ms;
  // Kept from a program that stopped during the recording (found in the journal of recordings
  // in progress at the next start). Stored under `adopted` only when true, read only from the
  // object form.
  bool adopted = false;
  bool operator==(const Pending&) const = default;
};

struct State {
  std::optional<std::int64_t> lastSyncAt;
  std::vector<std::string> synced;
  std::optional<std::string> optedInPuuid;
  std::optional<std::string> boundPuuid;
  std::optional<std::string> lastAgent;
  std::optional<std::int64_t> lastTier;
  std::optional<std::int64_t> lastStored;
  std::optional<bool> autoSync;
  std::optional<bool> autostart;
  std::optional<bool> autoClip;
  std::optional<std::uint64_t> clipCapBytes;
  std::optional<std::string> clipSensitivity;
  std::vector<Pending> pendingClips;
  std::optional<bool> aimAnalysis;
  std::optional<bool> aimKeepRaw;
  std::optional<bool> recordAudio;
  std::optional<bool> overlay;
  std::map<std::string, std::array<std::int32_t, 2>> overlayPos;
  std::optional<std::array<std::int32_t, 4>> popoutGeom;
  std::optional<bool> popoutAuto;
  std::optional<bool> focusOverlay;
  std::optional<bool> hideHistoryNames;
  std::optional<bool> editorTutorialSeen;
  std::vector<std::string> replayAsked;
  std::optional<bool> autoReplays;
  std::vector<std::string> replaysSent;
  bool trackClockFixed = false;
  bool omenLandingsSent = false;
  std::string decoderBuilds;
  bool patch1306Offered = false;
  bool abilityCastsOffered = false;

  // Not stored. Set by load_state when state.json exists but could not be read for a passing
  // reason (no access, an I/O error): this record is then the defaults, not the user's settings,
  // and save_state refuses to write it over a file that reads. Equal in every record, so it never
  // makes two records differ.
  struct NotRead {
    bool set = false;
    bool operator==(const NotRead&) const { return true; }
  } not_read;

  bool operator==(const State&) const = default;
};

inline constexpr std::uint64_t kDefaultClipCapBytes = 5368709120ULL;  // 5 GiB

// Readers and writers of the records, for tests and for other files that embed them.
Result<ScoreMark> read_score_mark(const Json& v);
Result<Pending> read_pending(const Json& v);
Result<State> read_state(const Json& v);
OJson to_json(const ScoreMark& m);
OJson to_json(const Pending& p);
OJson to_json(const State& s);
// The file's exact text: pretty, two spaces, no line break after the closing brace.
std::string serialize_state(const State& s);

std::filesystem::path state_path();

// The one lock around every load-change-save of state.json. Recursive, so a holder may call
// helpers that load or save again.
std::recursive_mutex& state_lock();

// The stored record, or the unset record when the file is missing or unreadable. A file that
// exists but does not parse is copied to state.unreadable.json and reported on standard error.
// A file that exists but cannot be read at all gives the unset record marked `not_read`.
State load_state();

// Writes the whole record atomically (temporary file, flush, rename), readable by the user only.
// An existing file that does not read as a record is first copied aside, and kept when the copy
// fails, so a save never silently destroys a file it could not read; a record marked `not_read`
// is never written over a file that reads. Callers may ignore the result.
Result<void> save_state(const State& s);

// Load, change and save under the settings lock; returns the record as saved. Long work loads
// once for its inputs and applies only its own changes through this, so it never writes back an
// old copy of keys that other threads changed meanwhile.
State update_state(const std::function<void(State&)>& change);

// Keeps only the newest 500 ids of `replaysSent`, in their order.
void trim_replays_sent(State& s);

}  // namespace brenx
