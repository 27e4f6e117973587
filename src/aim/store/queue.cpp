/*
 * Keeps the recordings waiting to be read as one JSON file each, and the reading under way in a
 * single in-memory slot. Entries come in through enqueue_recording, called directly or by
 * backfill_aim_queue, and leave through remove_aim_job, which may delete the recording as well.
 * Changes to an entry load it, alter it and save it under queue_lock, so that a release, a
 * progress update and an attempt count do not overwrite one another. The slot has its own lock,
 * and no function here holds both.
 */
#include "aim/store/queue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "aim/store/json_in.hpp"
#include "aim/store/json_out.hpp"
#include "aim/store/retention.hpp"
#include "app/paths.hpp"
#include "app/ui_state.hpp"

namespace brenx::aim {

namespace {

// The order matches the indices 0 to 8 in parse_aim_job.
constexpr Key kJobKeys[] = {
    {"file", true},          {"started_at_ms", true}, {"stopped_at_ms", true},
    {"first_frame_ms", false}, {"queued_at_ms", true}, {"release", false},
    {"attempts", false},     {"progress", false},     {"read_ms", false},
};

// Callers treat the first two differently: release_aim_job lets a recording go only when its entry
// is Absent, and note_failed_attempt leaves an Unreadable one alone.
enum class Entry { Absent, Unreadable, Read };

// Reads an entry file: absent (no such file), unreadable (exists but cannot be read or parsed),
// or the entry.
std::pair<Entry, Job> load_entry(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    std::error_code ec;
    // A failed lookup counts as existing, so Absent is reported only when the system clearly says
    // that there is no file.
    bool exists = fs::exists(path, ec) || ec;
    return {exists ? Entry::Unreadable : Entry::Absent, Job{}};
  }
  auto job = parse_aim_job(*text);
  if (!job) return {Entry::Unreadable, Job{}};
  return {Entry::Read, std::move(*job)};
}

std::mutex& slot_lock() {
  static std::mutex m;
  return m;
}
std::optional<ReadingJob>& slot() {
  static std::optional<ReadingJob> s;
  return s;
}

}  // namespace

// Not recursive: a function that takes it, such as enqueue_recording or update_aim_job_progress,
// must not be called while it is held.
std::mutex& queue_lock() {
  static std::mutex m;
  return m;
}

Result<Job> parse_aim_job(std::string_view text) {
  auto doc = JDoc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto s = bind_keys(*doc, doc->root(), kJobKeys, "struct Job");
  if (!s) return std::unexpected(std::move(s.error()));
  Job j;
  AIM_GET(j.file, *doc, *s, 0, "file");
  AIM_GET(j.started_at_ms, *doc, *s, 1, "started_at_ms");
  AIM_GET(j.stopped_at_ms, *doc, *s, 2, "stopped_at_ms");
  AIM_GET(j.first_frame_ms, *doc, *s, 3, "first_frame_ms");
  AIM_GET(j.queued_at_ms, *doc, *s, 4, "queued_at_ms");
  AIM_GET(j.release, *doc, *s, 5, "release");
  AIM_GET(j.attempts, *doc, *s, 6, "attempts");
  AIM_GET(j.progress, *doc, *s, 7, "progress");
  AIM_GET(j.read_ms, *doc, *s, 8, "read_ms");
  return j;
}

std::string serialize_aim_job(const Job& j) {
  JsonOut o;
  o.obj()
      .kv("file", j.file)
      .kv("started_at_ms", j.started_at_ms)
      .kv("stopped_at_ms", j.stopped_at_ms)
      .kv("first_frame_ms", j.first_frame_ms)
      .kv("queued_at_ms", j.queued_at_ms)
      .kv("release", j.release)
      .kv("attempts", j.attempts)
      .kv("progress", j.progress)
      .kv("read_ms", j.read_ms)
      .end_obj();
  return o.take();
}

// Takes no lock itself. A caller that loaded the entry first must hold queue_lock from the load to
// the end of this call.
Result<void> save_aim_job(const fs::path& data, const Job& job) {
  std::error_code ec;
  fs::create_directories(aim_queue_dir(data), ec);
  fs::path target = aim_job_path(data, job.file);
  // "<stem>.json.tmp" is never taken for an entry by the listing.
  return write_file_atomic(target, serialize_aim_job(job), fs::path(target.string() + ".tmp"));
}

bool enqueue_recording(const fs::path& data, const Pending& rec) {
  // A recording of exactly kMinRecordingMs is still queued.
  if (rec.stopped_at_ms - rec.started_at_ms < kMinRecordingMs) return false;
  Job j;
  j.file = rec.file;
  j.started_at_ms = rec.started_at_ms;
  j.stopped_at_ms = rec.stopped_at_ms;
  j.first_frame_ms = rec.first_frame_ms;
  // The fields not set here keep Job's defaults, and an entry already on disk is not consulted.
  j.queued_at_ms = now_ms();
  {
    // The inner block frees the lock before prune_aim_queue runs.
    std::lock_guard lock(queue_lock());
    (void)save_aim_job(data, j);
  }
  (void)prune_aim_queue(data);
  return true;
}

namespace {

// A report is current when its `version` is a non-negative integer above 4.
bool report_is_current(const fs::path& report) {
  auto text = read_file(report);
  if (!text) return false;
  auto doc = JDoc::parse(*text);
  if (!doc || doc->root().kind != JNode::Kind::Obj) return false;
  for (const auto& c : doc->children(doc->root()))
    if (doc->key(c) == "version") return c.kind == JNode::Kind::UInt && c.u > 4;
  return false;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::size_t backfill_aim_queue(const fs::path& data) {
  State state = load_state();
  std::size_t queued = 0;
  for (const auto& rec : state.pendingClips) {
    // Repeats the test of enqueue_recording so that short recordings cost no file lookups.
    if (rec.stopped_at_ms - rec.started_at_ms < kMinRecordingMs) continue;
    // Skipping a recording that already has an entry keeps its attempts, progress and release from
    // being replaced by fresh ones.
    if (!file_exists(rec.file) || file_exists(aim_job_path(data, rec.file))) continue;
    if (report_is_current(aim_report_path(data, rec.file))) continue;
    if (enqueue_recording(data, rec)) ++queued;
  }
  return queued;
}

std::vector<Job> list_aim_jobs(const fs::path& data) {
  std::vector<Job> jobs;
  std::error_code ec;
  fs::directory_iterator it(aim_queue_dir(data), ec);
  if (ec) return jobs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error on the way ends the walk, but the entries gathered so far are still sorted and
    // returned.
    if (ec) break;
    std::string name = it->path().filename().string();
    // Checkpoints and temporary files lie in the same folder, so names are filtered before a file
    // is opened.
    if (!is_valid_utf8(name) || !is_plain_json_name(name)) continue;
    auto text = read_file(it->path());
    if (!text) continue;
    auto job = parse_aim_job(*text);
    if (job) jobs.push_back(std::move(*job));
  }
  // Latest start first: 100, 300, 200 become 300, 200, 100. Equal starts go by file name, so the
  // result does not hang on the order of the folder walk.
  std::stable_sort(jobs.begin(), jobs.end(), [](const Job& a, const Job& b) {
    if (a.started_at_ms != b.started_at_ms) return a.started_at_ms > b.started_at_ms;
    return a.file < b.file;
  });
  return jobs;
}

// True means the recording must stay for now; false means that neither film nor the queue holds
// it. For a queued one the wish is stored as `release`, and remove_aim_job acts on it later.
bool release_aim_job(const fs::path& data, std::string_view recording) {
  // Film's store lock is taken inside; never while the queue lock is held.
  if (aim_hooks().film_keeps_recording(data, recording)) return true;
  std::lock_guard lock(queue_lock());
  auto [state, job] = load_entry(aim_job_path(data, recording));
  if (state == Entry::Absent) return false;
  // An entry that exists but cannot be read is still queued: keep the recording.
  if (state == Entry::Unreadable) return true;
  if (!job.release) {
    job.release = true;
    (void)save_aim_job(data, job);
  }
  return true;
}

Removed remove_aim_job(const fs::path& data, const Job& job) {
  bool release = job.release;
  {
    // One lock spans reading the flag and removing the entry, so no release is lost between them:
    // an earlier one is seen here, a later one finds no entry.
    std::lock_guard lock(queue_lock());
    auto [state, on_disk] = load_entry(aim_job_path(data, job.file));
    // The flag on disk wins, since it may have been set after the caller took its copy. The copy
    // decides only when the entry is absent or unreadable.
    if (state == Entry::Read) release = on_disk.release;
    std::error_code ec;
    fs::remove(aim_job_path(data, job.file), ec);
    fs::remove(aim_progress_path(data, job.file), ec);
  }
  Removed out;
  if (!release || aim_hooks().film_keeps_recording(data, job.file)) return out;
  // A recording already gone is not reported as removed.
  if (auto mib = delete_recording_files(data, job.file)) {
    out.mib = *mib;
    out.deleted = true;
  }
  return out;
}

// 0.12345 becomes 123.45, then 123, then 0.123. Halves go away from zero, so 0.0625 gives 0.063.
double round_progress(double p) { return std::round(p * 1000.0) / 1000.0; }

void update_aim_job_progress(const fs::path& data, std::string_view recording, double progress,
                             std::uint64_t read_ms) {
  std::lock_guard lock(queue_lock());
  auto [state, job] = load_entry(aim_job_path(data, recording));
  // A missing entry is not created again, so a late update cannot put a removed recording back in
  // the queue.
  if (state != Entry::Read) return;
  job.progress = round_progress(progress);
  job.read_ms = read_ms;
  (void)save_aim_job(data, job);
}

void note_failed_attempt(const fs::path& data, const Job& at_start) {
  std::lock_guard lock(queue_lock());
  auto [state, job] = load_entry(aim_job_path(data, at_start.file));
  // The copy taken when the reading began stands in for an entry that cannot be read; an entry
  // that exists but cannot be read is not overwritten by it, so a release written meanwhile is
  // never lost.
  if (state == Entry::Unreadable) return;
  if (state == Entry::Absent) job = at_start;
  // Counts from the copy and not from the disk: a reading that began with 1 attempt stores 2, even
  // if this runs twice for it.
  job.attempts = at_start.attempts + 1;
  (void)save_aim_job(data, job);
}

std::optional<ReadingJob> reading_job() {
  // The caller gets a copy made under the lock and may use it freely, though the slot can change
  // right after.
  std::lock_guard lock(slot_lock());
  return slot();
}

void begin_reading(ReadingJob job) {
  std::lock_guard lock(slot_lock());
  slot() = std::move(job);
}

void update_reading(std::uint64_t read_ms, double progress) {
  std::lock_guard lock(slot_lock());
  // An update after end_reading is dropped; it names no recording that could fill the slot.
  if (!slot()) return;
  slot()->read_ms = read_ms;
  slot()->progress = progress;
}

void end_reading() {
  std::lock_guard lock(slot_lock());
  slot().reset();
}

void film_set_analysis(UiState& ui, bool on) {
  (void)update_state([on](State& s) { s.aimAnalysis = on; });
  // Switching off leaves the queue entries where they are; only the setting changes.
  if (!on) {
    ui.log_line("Film is off: match recordings are no longer read.");
    return;
  }
  ui.log_line("Film is on: each match recording is read on this PC after the match.");
  std::size_t n = backfill_aim_queue(data_dir());
  if (n > 0)
    ui.log_line(fmt::format("Film: {} earlier match recording{} on this PC queued to be read.", n,
                            n == 1 ? "" : "s"));
}

}  // namespace brenx::aim
