#pragma once
// The analysis queue: one entry file per match recording waiting to be read, the reading slot
// that says which entry is being read, and the switch that turns the reading on or off.
//
// Every read-change-write of an entry file, and the read-and-delete of remove_aim_job, runs
// under one process-wide queue lock, and entries are written to a temporary file and renamed,
// so a release, a progress update and a failed attempt never overwrite each other and a reader
// never sees half an entry. Film's store lock (inside film_keeps_recording) is never taken while
// the queue lock is held.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "common/error.hpp"

namespace brenx {
class UiState;
}

namespace brenx::aim {

namespace fs = std::filesystem;

inline constexpr std::int64_t kMinRecordingMs = 120000;
inline constexpr std::uint32_t kMaxAttempts = 3;         // read only while attempts <= 2
inline constexpr std::int64_t kMaxWaitMs = 172800000;    // 48 hours after queued_at_ms

struct Job {
  std::string file;
  std::int64_t started_at_ms = 0;
  std::int64_t stopped_at_ms = 0;
  std::int64_t first_frame_ms = 0;
  std::int64_t queued_at_ms = 0;
  bool release = false;
  std::uint32_t attempts = 0;
  double progress = 0.0;
  std::uint64_t read_ms = 0;
  bool operator==(const Job&) const = default;
};

Result<Job> parse_aim_job(std::string_view text);
std::string serialize_aim_job(const Job& job);
// Writes the entry to its queue file through a temporary file and a rename.
Result<void> save_aim_job(const fs::path& data, const Job& job);

// The lock around every read-change-write of a queue entry.
std::mutex& queue_lock();

// Queues a finished recording of at least two minutes (overwriting an entry of the same stem)
// and runs the retention; true when an entry was made.
bool enqueue_recording(const fs::path& data, const Pending& recording);
// Queues the settings' pending recordings that still need reading; how many were queued.
std::size_t backfill_aim_queue(const fs::path& data);

// Every readable entry, newest recording first, ties by path.
std::vector<Job> list_aim_jobs(const fs::path& data);

// Passes on that the raw recording may be deleted once read. True when Film or the queue took
// the permission over (also when an entry exists but cannot be read: it is kept, never deleted
// behind the queue's back); false when the caller must delete the recording itself.
bool release_aim_job(const fs::path& data, std::string_view recording);

struct Removed {
  bool deleted = false;      // the recording was deleted with its entry
  std::uint64_t mib = 0;     // its size in MiB (meaningful only when deleted)
};
// Takes the entry and its checkpoint out of the queue, and the recording with its sound file
// when the entry on disk (else the copy passed in) was released and Film does not keep it.
Removed remove_aim_job(const fs::path& data, const Job& job);

// The checkpoint's update of an entry: progress (rounded to three decimals) and reading time.
// An entry that is gone or cannot be read is left alone.
void update_aim_job_progress(const fs::path& data, std::string_view recording, double progress,
                             std::uint64_t read_ms);
// A reading that failed, also one whose report could not be saved: the entry (re-read from
// disk, else the copy taken when the reading began) gets one more attempt than it had then. The
// entry and its checkpoint stay; the recording is not deleted.
void note_failed_attempt(const fs::path& data, const Job& at_start);

// round(p * 1000) / 1000, halves away from zero.
double round_progress(double p);

// ---- The reading slot

struct ReadingJob {
  std::string file;
  std::int64_t since_ms = 0;
  std::uint64_t read_ms_at_start = 0;
  std::uint64_t read_ms = 0;
  double progress = 0.0;
  bool operator==(const ReadingJob&) const = default;
};

std::optional<ReadingJob> reading_job();
void begin_reading(ReadingJob job);
void update_reading(std::uint64_t read_ms, double progress);
void end_reading();

// Fills the slot for its life, so the slot is empty again however the reading ends.
class ReadingSlot {
 public:
  explicit ReadingSlot(ReadingJob job) { begin_reading(std::move(job)); }
  ~ReadingSlot() { end_reading(); }
  ReadingSlot(const ReadingSlot&) = delete;
  ReadingSlot& operator=(const ReadingSlot&) = delete;
};

// ---- The switch

// Saves `aimAnalysis`, logs the switch and, when on, queues the stored recordings that still
// need reading (data folder: data_dir()).
void film_set_analysis(UiState& ui, bool on);

}  // namespace brenx::aim
