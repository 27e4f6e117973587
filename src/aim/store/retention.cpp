/*
 * Converts the watch status between JSON and the Watch struct, and thins the queue of waiting
 * recordings. prune_aim_queue lists the jobs, decides how many may wait from the free disk space
 * and the job being read, and drops the rest. For each dropped job it first calls note_skipped,
 * which loads the status file, moves the recording from the jobs to the skipped list and writes
 * the file back, and then removes the job. Status updates here are made under the one mutex that
 * status_lock returns.
 */
#include "aim/store/retention.hpp"

#include <algorithm>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "aim/store/queue.hpp"
#include "app/paths.hpp"

namespace brenx::aim {

namespace {

// The order fixes the slot numbers used in read_seen, and the key names must match those written
// by watch_to_value.
const Field kSeenFields[] = {
    {"file", {}, true},         {"started_at_ms", {}, true}, {"stopped_at_ms", {}, true},
    {"queued_at_ms", {}, true}, {"attempts", {}, true},      {"progress"},
    {"read_ms"},
};
const Field kSkippedFields[] = {
    {"key", {}, true},    {"started_at_ms", {}, true}, {"duration_ms", {}, true},
    {"reason", {}, true}, {"detail"},                  {"at_ms", {}, true},
};
const Field kWatchFields[] = {{"jobs"}, {"skipped"}};

Result<Seen> read_seen(const Json& v) {
  auto s = bind_fields(v, kSeenFields, "struct Seen");
  if (!s) return std::unexpected(std::move(s.error()));
  Seen o;
  BRENX_READ(o.file, (*s)[0], "file");
  BRENX_READ(o.started_at_ms, (*s)[1], "started_at_ms");
  BRENX_READ(o.stopped_at_ms, (*s)[2], "stopped_at_ms");
  BRENX_READ(o.queued_at_ms, (*s)[3], "queued_at_ms");
  BRENX_READ(o.attempts, (*s)[4], "attempts");
  BRENX_READ(o.progress, (*s)[5], "progress");
  BRENX_READ(o.read_ms, (*s)[6], "read_ms");
  return o;
}

Result<Skipped> read_skipped(const Json& v) {
  auto s = bind_fields(v, kSkippedFields, "struct Skipped");
  if (!s) return std::unexpected(std::move(s.error()));
  Skipped o;
  BRENX_READ(o.key, (*s)[0], "key");
  BRENX_READ(o.started_at_ms, (*s)[1], "started_at_ms");
  BRENX_READ(o.duration_ms, (*s)[2], "duration_ms");
  BRENX_READ(o.reason, (*s)[3], "reason");
  BRENX_READ(o.detail, (*s)[4], "detail");
  BRENX_READ(o.at_ms, (*s)[5], "at_ms");
  return o;
}

// A missing key arrives as a null pointer and gives an empty list, but a value that is present and
// not an array is an error. The first element that fails ends the read, so no partial list is
// returned.
template <class T, class F>
Result<std::vector<T>> read_list(const Json* v, std::string_view field, F read_one) {
  std::vector<T> out;
  if (!v) return out;
  if (!v->is_array()) return std::unexpected(detail::type_error(field, "an array", *v));
  for (const auto& e : *v) {
    auto item = read_one(e);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

// Both lists must read without error before a Watch is returned; one bad entry fails the whole
// value.
Result<Watch> parse_watch(const Json& value) {
  auto s = bind_fields(value, kWatchFields, "struct Watch");
  if (!s) return std::unexpected(std::move(s.error()));
  Watch w;
  auto jobs = read_list<Seen>((*s)[0], "jobs", read_seen);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  auto skipped = read_list<Skipped>((*s)[1], "skipped", read_skipped);
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  w.jobs = std::move(*jobs);
  w.skipped = std::move(*skipped);
  return w;
}

Result<Json> watch_to_value(const Watch& w) {
  Json jobs = Json::array();
  for (const auto& j : w.jobs)
    jobs.push_back({{"file", j.file},
                    {"started_at_ms", j.started_at_ms},
                    {"stopped_at_ms", j.stopped_at_ms},
                    {"queued_at_ms", j.queued_at_ms},
                    {"attempts", j.attempts},
                    {"progress", j.progress},
                    {"read_ms", j.read_ms}});
  Json skipped = Json::array();
  for (const auto& k : w.skipped)
    skipped.push_back({{"key", k.key},
                       {"started_at_ms", k.started_at_ms},
                       {"duration_ms", k.duration_ms},
                       {"reason", k.reason},
                       {"detail", k.detail},
                       {"at_ms", k.at_ms}});
  return Json{{"jobs", std::move(jobs)}, {"skipped", std::move(skipped)}};
}

// The function-local static is created on first use, in a thread-safe way, and shared by every
// caller. std::mutex is not recursive, so a thread already holding it must not call note_skipped.
std::mutex& status_lock() {
  static std::mutex m;
  return m;
}

namespace {

// Records one recording that was let go in the status file, under the status lock.
void note_skipped(const fs::path& data, const Job& job, const std::string& reason) {
  // Held across the load, the change and the write, so that two updates under this lock can't
  // overwrite each other's entries.
  std::lock_guard lock(status_lock());
  fs::path path = film_status_path(data);
  // Stays empty if the file can't be read or parsed, and the new entry is then added to an empty
  // status.
  Watch w;
  if (auto v = read_json_file(path)) {
    if (auto parsed = parse_watch(*v)) w = std::move(*parsed);
  }
  std::string stem = recording_stem(job.file);
  std::erase_if(w.jobs, [&](const Seen& s) { return same_path(s.file, job.file); });
  // Removes an older entry with the same stem, so a recording is listed once, with its latest
  // reason.
  std::erase_if(w.skipped, [&](const Skipped& s) { return s.key == stem; });
  std::int64_t duration = job.stopped_at_ms - job.started_at_ms;
  // New entries go to the front and a duration below 1 is stored as 0, so a stop before the start
  // never gives a negative length.
  w.skipped.insert(w.skipped.begin(),
                   Skipped{stem, job.started_at_ms, duration < 1 ? 0 : duration, reason, "",
                           now_ms()});
  // With the newest in front, cutting the tail drops the entries added longest ago.
  if (w.skipped.size() > kMaxSkipped) w.skipped.resize(kMaxSkipped);
  if (auto value = watch_to_value(w)) (void)write_json_atomic(path, *value);
}

}  // namespace

std::size_t prune_aim_queue(const fs::path& data) {
  std::vector<Job> jobs = list_aim_jobs(data);
  // Recordings that are too short are taken out of this local list only: they use up no place and
  // are not dropped here.
  std::erase_if(jobs, [](const Job& j) { return j.stopped_at_ms - j.started_at_ms < kMinRecordingMs; });
  if (jobs.empty()) return 0;

  bool low = false;
  fs::path folder = fs::path(jobs.front().file).parent_path();
  if (!folder.empty()) {
    auto free = aim_hooks().free_disk_bytes(folder);
    // If the free space can't be determined, the disk is not treated as low.
    low = free && *free < kLowDiskBytes;
  }
  auto reading = reading_job();
  auto is_reading = [&](const Job& j) { return reading && same_path(j.file, reading->file); };
  bool reading_listed = std::any_of(jobs.begin(), jobs.end(), is_reading);
  // The job being read takes one of the kKeepWaiting places when it is listed. If kKeepWaiting
  // were 3, seven jobs including that one would give keep = 2, and 6 - 2 = 4 would be dropped. On
  // a low disk one waiting job is kept besides it.
  std::size_t keep = low ? 1 : (reading_listed ? kKeepWaiting - 1 : kKeepWaiting);
  std::string reason = low ? "low_disk" : "too_many";

  // Points into jobs, which must not change until the loop below is done.
  std::vector<const Job*> drop;
  std::size_t kept = 0;
  for (const auto& j : jobs) {
    // The job being read is neither dropped nor counted in kept.
    if (is_reading(j)) continue;
    if (kept < keep) {
      ++kept;
      continue;
    }
    drop.push_back(&j);
  }
  for (const Job* j : drop) {
    note_skipped(data, *j, reason);
    (void)remove_aim_job(data, *j);
  }
  return drop.size();
}

}  // namespace brenx::aim
