#pragma once
// What the match sync asks of the subsystems built after it: the recorder and the clip library
// (cutting clips once a match is synced), the aim store (links between recordings and their
// matches), Film's storage cap, and the replay reader (sending movement tracks). Each is an
// interface that its subsystem installs once at start-up, before the watcher runs, so the sync
// never includes their code. Until one is installed its stand-in below acts as a program without
// that subsystem: no ffmpeg, no aim reports, nothing to cap, no replays.
//
// Threads. The registry is filled before the watcher starts and only read afterwards. Every call
// below but StorageCap::film_folder_bytes (which the clip library's listing asks) comes from the
// full sync round, which runs as a task of its own on a thread of the task pool: calls of one
// round come one after another and rounds never overlap, so no two of these calls run at once. They do overlap other work, though: the watcher's thread goes on with its
// turns meanwhile (MatchRecorder's recording step, score marks and capture health check, see
// recorder.hpp), and the UI's commands run on the main thread. So a ClipCutter call may run while
// the recorder starts, stops or discards a recording, and AimLinks or StorageCap calls while the
// clips library or Film change the same folders. Implementations guard what they share with
// those (the capture status, the encoder probe cache, the clips and aim folders) with their own
// locks, and may block for as long as their work takes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "common/error.hpp"

namespace brenx {

class UiState;

// ---- Recorder and clip library

// The ffmpeg program and the first of its encoders that works, as the recorder found them.
struct ClipTools {
  std::filesystem::path ffmpeg;
  std::string codec;      // the ffmpeg encoder's name ("libx264", "h264_nvenc")
  bool hardware = false;  // a hardware encoder, which may fail where its device is missing
};

// What the recorder's status tells about ffmpeg and the last recording.
struct CaptureFacts {
  struct Probe {
    std::string codec;
    bool works = false;
  };
  std::optional<std::filesystem::path> ffmpeg;        // the program, when it was found
  std::vector<Probe> encoders;                        // the ffmpeg encoders probed, in order
  std::optional<std::uint64_t> last_recording_bytes;  // when the recorder knows it
};

// A recording's game sound: its file and the offset of the sound against the video.
struct AudioTrack {
  std::filesystem::path file;
  std::int64_t offset_ms = 0;
};

// The fields of a clip's sidecar that the clip cutting after a sync writes (for a clip it cuts)
// or reads and changes (on a hot-key clip). The sidecar's other keys belong to the clip library.
struct ClipFacts {
  std::string file;  // the clip's full path
  std::string kind;
  std::string label;
  std::int64_t round = 0;
  std::optional<std::string> map;
  std::optional<std::string> agent;
  std::optional<std::string> queue;
  std::string match_id;
  std::int64_t created_ms = 0;
  std::int64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  std::int64_t score = 0;
  std::vector<std::int64_t> kills;  // ms from the clip's start
  bool kills_exact = false;
  std::vector<std::int64_t> heads;  // ms from the clip's start
  bool operator==(const ClipFacts&) const = default;
};

// The recorder's half: what it found out about ffmpeg and its encoders. Installed by the
// recording subsystem.
class CaptureTools {
 public:
  virtual ~CaptureTools() = default;
  // The ffmpeg program and its first working encoder, or none without either.
  virtual std::optional<ClipTools> ffmpeg_and_encoder() = 0;
  // The recorder's status (read only).
  virtual CaptureFacts capture_facts() = 0;
};

// The clip library's half: cutting, sidecars and the raw recordings folder. Installed by the
// clips subsystem; the recorder calls it too, for the hot-key clips at the end of a match.
class ClipCutter {
 public:
  virtual ~ClipCutter() = default;
  // The media file's length as ffmpeg reports it, rounded to whole seconds, in ms; or none.
  virtual std::optional<std::int64_t> probe_duration_ms(const std::filesystem::path& ffmpeg,
                                                        const std::filesystem::path& media) = 0;
  // The recording's game sound, or none when it has none.
  virtual std::optional<AudioTrack> recording_audio_track(const Pending& recording) = 0;
  // Cuts `length_ms` from `start_ms` of the recording into `out`: the clip's size in bytes; none
  // when nothing was made (the encoder failed, also on the libx264 retry); an error when ffmpeg
  // could not be run.
  virtual Result<std::optional<std::uint64_t>> cut_clip(const ClipTools& tools,
                                                        const std::filesystem::path& recording,
                                                        const std::optional<AudioTrack>& audio,
                                                        std::int64_t start_ms,
                                                        std::int64_t length_ms,
                                                        const std::filesystem::path& out) = 0;
  // The clip's sidecar, or none on any failure.
  virtual std::optional<ClipFacts> read_clip_meta(const std::filesystem::path& clip) = 0;
  // Writes the sidecar of a clip just cut: these fields, every other key at its default.
  virtual void write_new_clip_meta(const ClipFacts& clip) = 0;
  // Writes these fields into the clip's existing sidecar and keeps its other keys (the user's
  // marks above all), under the sidecar's lock.
  virtual void update_clip_meta(const ClipFacts& clip) = 0;
  // Refines the kill times of one match's clips from the kill feed and logs the outcome.
  virtual void refine_kill_times_and_log(UiState& ui, const std::filesystem::path& ffmpeg,
                                         const std::vector<ClipFacts>& clips) = 0;
  // Deletes the match recording and its sound unless its aim analysis still needs it; the line
  // to log ("Removed the match recording ({} MB) — {}." or why it is kept).
  virtual std::string remove_match_recording(const std::filesystem::path& recording,
                                             std::string_view reason) = 0;
  // Deletes the raw recordings beyond the newest `keep`, sparing those aim analysis needs and
  // those in `spare` (recordings whose clips are still owed); the bytes freed.
  virtual std::uint64_t prune_raw_recordings(const std::filesystem::path& clips_dir,
                                             std::size_t keep,
                                             std::span<const std::filesystem::path> spare) = 0;
  // Deletes game-sound files left without their video; the bytes freed. The watcher calls it
  // once when its loop starts, the clip cutting after each match.
  virtual std::uint64_t sweep_orphan_audio(const std::filesystem::path& clips_dir) = 0;
};

// ---- Aim store

// What the sync reads of an aim report.
struct AimReportFacts {
  std::string recording_file;                 // `recording.file`: a file name, no folder
  std::optional<std::int64_t> started_at_ms;  // `recording.started_at_ms`
  std::int64_t duration_ms = 0;               // `recording.duration_ms`
  bool readable = false;                      // `readable`
  std::optional<std::string> match_id;        // `match_id`
};

class AimLinks {
 public:
  virtual ~AimLinks() = default;
  // The aim report in that file, or none when it cannot be read or is not a report.
  virtual std::optional<AimReportFacts> read_aim_report(const std::filesystem::path& file) = 0;
  // Links the recording (a file name or path) to its match, with game zero in ms from the
  // recording's start; does nothing unless the recording has an aim report or queue entry.
  virtual void save_match_link(const std::filesystem::path& data_dir, std::string_view recording,
                               std::string_view match_id, std::int64_t game_zero_ms,
                               bool estimated) = 0;
  // Whether the recording (a file name, stem or path) is linked to its match already.
  virtual bool has_match_link(const std::filesystem::path& data_dir,
                              std::string_view recording) = 0;
};

// Of (text, time) entries, the text of the one with the greatest time between `start_ms` less
// 600 s and `end_ms`, both included; on equal times the later entry. None when no time fits.
std::optional<std::string> find_recording_near(
    std::span<const std::pair<std::string, std::int64_t>> entries, std::int64_t start_ms,
    std::int64_t end_ms);

// ---- Film's storage cap

class StorageCap {
 public:
  virtual ~StorageCap() = default;
  // Keeps the clips folder and Film's folder together under `cap_bytes`.
  virtual void enforce_storage_cap(const std::filesystem::path& data_dir,
                                   std::uint64_t cap_bytes) = 0;
  // Film's share of the storage that the cap covers: the folders of the matches Film lists.
  // The clip library's listing adds it to the figure it shows, from a task of the UI's commands.
  virtual std::uint64_t film_folder_bytes(const std::filesystem::path& data_dir) = 0;
};

// ---- Replay reader

struct ReplayFile {
  std::filesystem::path path;
  std::int64_t modified_ms = 0;
};

// How sending one replay's movement tracks ended.
struct ReplayOutcome {
  enum class Kind : std::uint8_t {
    Sent,
    Permanent,    // cannot be sent for this account; not tried again
    Transient,    // try again in a later round
    NotReadable,  // from a game build the reader does not know; sent once an update reads it
  };
  Kind kind = Kind::Transient;
  std::int64_t players = 0;    // when sent
  std::int64_t positions = 0;  // when sent
  std::string text;            // the failure's text
};

class ReplaySender {
 public:
  virtual ~ReplaySender() = default;
  // The game builds the reader can read, joined by ",".
  virtual std::string known_replay_builds() = 0;
  // The game's replay files, newest first.
  virtual std::vector<ReplayFile> list_replays() = 0;
  // Reads the replay and sends its movement tracks; progress goes to `log`.
  virtual ReplayOutcome upload_replay_tracks(
      UiState& ui, std::string_view match_id, const ReplayFile& replay, std::string_view puuid,
      const std::function<void(const std::string&)>& log) = 0;
};

// The replays named by a match id (a Riot match id as the file stem), each with that id
// lower-cased, in list order; others are skipped.
std::vector<std::pair<std::string, ReplayFile>> replays_by_match(
    std::span<const ReplayFile> replays);

// ---- Registration

struct SyncServices {
  std::shared_ptr<CaptureTools> capture;
  std::shared_ptr<ClipCutter> clips;
  std::shared_ptr<AimLinks> aim;
  std::shared_ptr<StorageCap> storage;
  std::shared_ptr<ReplaySender> replays;
};

// The installed services. Install before the watcher starts; read freely afterwards.
SyncServices& sync_services();
// Puts the stand-ins back (tests).
void reset_sync_services();

}  // namespace brenx
