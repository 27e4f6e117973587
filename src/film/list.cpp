#include "film/list.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aim/store/files.hpp"
#include "aim/store/queue.hpp"
#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/wrappers.hpp"
#include "clips/storage.hpp"
#include "common/files.hpp"
#include "common/json_path.hpp"
#include "common/json_value.hpp"
#include "common/threads.hpp"
#include "film/entries.hpp"
#include "film/file_memo.hpp"
#include "film/view.hpp"

namespace brenx::film {

namespace {

using Wide = __int128;

constexpr std::uint32_t kShownMaxAttempts = 3;
constexpr double kReadSecondsPerSecond = 0.09;  // a reading takes about 9% of the match's length

std::int64_t duration_of(std::int64_t started, std::int64_t stopped) {
  Wide d = Wide(stopped) - started;
  if (d < 1) return 0;
  return d > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(d);
}

// The reason a recording that left the queue was not read, if any.
struct Why {
  std::string reason;
  std::string detail;
};
std::optional<Why> why_not_read(const fs::path& data, const aim::Seen& job, std::int64_t now) {
  const bool short_one = Wide(job.stopped_at_ms) - job.started_at_ms < aim::kMinRecordingMs;
  if (auto report = read_json_file(aim::aim_report_path(data, job.file))) {
    const Json* readable = json_at(*report, {"readable"});
    if (!readable || *readable != false) return std::nullopt;
    if (short_one) return Why{"short", ""};
    return Why{"unreadable", string_at(*report, {"reason"}).value_or("")};
  }
  if (short_one) return Why{"short", ""};
  if (!exists_at(job.file)) return Why{"gone", ""};
  if (job.attempts >= 2) return Why{"failed", ""};
  if (Wide(now) - job.queued_at_ms > aim::kMaxWaitMs) return Why{"old", ""};
  return std::nullopt;
}

// What was made of each match's report (its view inputs) and its review (parsed), kept while
// the file stays the same; files of matches no longer listed are forgotten after each list.
FileMemo<std::shared_ptr<const MatchInputs>>& kept_inputs() {
  static FileMemo<std::shared_ptr<const MatchInputs>> memo;
  return memo;
}
FileMemo<std::shared_ptr<const Json>>& kept_reviews() {
  static FileMemo<std::shared_ptr<const Json>> memo;
  return memo;
}

// What the views (match_inputs) never look at in a report: its timeline and each fight's sight
// track, most of a long match's report.
const JsonPath kNotViewed[] = {{"events"}, {"fights", "*", "sight", "track"}};

// Reading a long match's report and making its inputs takes a while and holds some 40 MB of
// parser buffers: two threads share the reports of a call.
constexpr std::size_t kReadingThreads = 2;

// The inputs of each entry's report (null where it cannot be read), made again only for reports
// that changed, each thread with a reader of its own whose buffers serve all its reports.
std::vector<std::shared_ptr<const MatchInputs>> report_inputs(const fs::path& data, const std::vector<Entry>& entries) {
  std::vector<std::shared_ptr<const MatchInputs>> out(entries.size());
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto work = [&] {
    try {
      JsonReader reader;
      for (std::size_t n; (n = next.fetch_add(1)) < entries.size();) {
        const Entry& e = entries[n];
        auto inputs = kept_inputs().get(aim_report_path_for_key(data, e.key), [&](const fs::path& path, const FileStamp&) {
          auto report = reader.read_file(path, kNotViewed);
          return report ? std::make_shared<const MatchInputs>(match_inputs(*report, e.key)) : nullptr;
        });
        if (inputs) out[n] = std::move(*inputs);
      }
    } catch (...) {
      // It reaches the caller as it did when the reports were read on its own thread.
      std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
      next = entries.size();
    }
  };
  {
    std::vector<std::jthread> helpers;
    // Without more threads this one reads them all.
    for (std::size_t t = 1; t < std::min(kReadingThreads, entries.size()); ++t) {
      auto helper = make_thread<std::jthread>("a reader of Film's reports", work);
      if (!helper) break;
      helpers.push_back(std::move(*helper));
    }
    work();
  }
  if (failed) std::rethrow_exception(failed);
  return out;
}

Json short_views(const fs::path& data, const std::vector<Entry>& entries) {
  const auto inputs = report_inputs(data, entries);
  JsonReader reader;  // for the reviews
  Json out = Json::array();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (!inputs[i]) continue;
    // Null when there is no readable review.
    auto stored = kept_reviews().get(review_path(data, e.key), [&](const fs::path& path, const FileStamp&) {
      auto parsed = reader.read_file(path);
      return parsed ? std::make_shared<const Json>(std::move(*parsed)) : nullptr;
    });
    const Json* review = stored ? stored->get() : nullptr;
    out.push_back(match_view(data, e, *inputs[i], review));
  }
  kept_inputs().keep_only_asked();
  kept_reviews().keep_only_asked();
  return out;
}

Json progress_value(double p) { return std::isfinite(p) ? Json(p) : Json(nullptr); }

Json job_entry(const aim::Seen& s) {
  const std::int64_t duration = duration_of(s.started_at_ms, s.stopped_at_ms);
  return {{"key", aim::recording_stem(s.file)},
          {"startedAtMs", s.started_at_ms},
          {"durationMs", duration},
          {"estimate", std::llround(static_cast<double>(duration) * kReadSecondsPerSecond)},
          {"attempts", s.attempts},
          {"maxAttempts", kShownMaxAttempts}};
}

// The recordings of the settings that were too short to be queued and are still there unread.
std::vector<const Pending*> short_recordings(const fs::path& data, const State& st, const aim::Watch& watch) {
  std::vector<const Pending*> out;
  for (const Pending& p : st.pendingClips) {
    if (Wide(p.stopped_at_ms) - p.started_at_ms > aim::kMinRecordingMs - 1) continue;
    if (std::any_of(watch.jobs.begin(), watch.jobs.end(), [&](const aim::Seen& s) { return same_path(s.file, p.file); }))
      continue;
    if (!exists_at(p.file) || exists_at(aim::aim_report_path(data, p.file))) continue;
    out.push_back(&p);
  }
  return out;
}

}  // namespace

aim::Watch update_watch_status(const fs::path& data) {
  std::lock_guard lock(aim::status_lock());
  aim::Watch next;
  for (const aim::Job& j : aim::list_aim_jobs(data))
    next.jobs.push_back({j.file, j.started_at_ms, j.stopped_at_ms, j.queued_at_ms, j.attempts, j.progress, j.read_ms});
  const fs::path path = aim::film_status_path(data);
  aim::Watch old;
  if (auto v = read_json_file(path))
    if (auto parsed = aim::parse_watch(*v)) old = std::move(*parsed);
  const std::int64_t now = now_ms();
  for (const aim::Skipped& s : old.skipped)
    if (Wide(now) - s.at_ms <= kSkippedKeptMs && !film_entry_exists(data, s.key)) next.skipped.push_back(s);
  for (const aim::Seen& job : old.jobs) {
    if (std::any_of(next.jobs.begin(), next.jobs.end(), [&](const aim::Seen& s) { return same_path(s.file, job.file); }))
      continue;
    auto why = why_not_read(data, job, now);
    if (!why) continue;
    std::string stem = aim::recording_stem(job.file);
    std::erase_if(next.skipped, [&](const aim::Skipped& s) { return s.key == stem; });
    next.skipped.push_back({stem, job.started_at_ms, duration_of(job.started_at_ms, job.stopped_at_ms),
                            std::move(why->reason), std::move(why->detail), now});
  }
  std::stable_sort(next.skipped.begin(), next.skipped.end(),
                   [](const aim::Skipped& a, const aim::Skipped& b) { return a.at_ms > b.at_ms; });
  if (next.skipped.size() > aim::kMaxSkipped) next.skipped.resize(aim::kMaxSkipped);
  // A failed write is not reported: the content still differs next time, and it is tried again.
  if (next != old)
    if (auto value = aim::watch_to_value(next)) (void)write_json_atomic(path, *value);
  return next;
}

Json film_list_view() {
  const fs::path data = data_dir();
  const std::vector<Entry> entries = list_film_entries(data);
  Json matches = short_views(data, entries);
  const State st = load_state();
  const bool analysis = st.aimAnalysis == true;
  const aim::Watch watch = update_watch_status(data);
  std::vector<const Pending*> shorts;
  if (analysis) shorts = short_recordings(data, st, watch);
  const std::int64_t now = now_ms();
  const bool match = in_match();
  const auto reading = aim::reading_job();

  std::vector<Json> jobs;
  std::int64_t place = 0;
  for (const aim::Seen& s : watch.jobs) {
    Json e = job_entry(s);
    if (reading && same_path(s.file, reading->file)) {
      e["state"] = "reading";
      e["readingSinceMs"] = reading->since_ms;
      Wide since = Wide(now) - reading->since_ms;
      Wide read = Wide(reading->read_ms_at_start) + (since >= 1 ? since : 0);
      e["readMs"] = static_cast<std::uint64_t>(std::min<Wide>(read, UINT64_MAX));
      e["progress"] = progress_value(reading->progress);
      e["paused"] = match ? Json("match") : Json(nullptr);
    } else if (s.progress > 0 || s.read_ms != 0) {
      e["state"] = "reading";
      e["place"] = ++place;
      e["readMs"] = s.read_ms;
      e["progress"] = progress_value(s.progress);
      e["paused"] = match ? "match" : "waiting";
      e["othersReading"] = reading.has_value();
    } else {
      e["state"] = "queued";
      e["place"] = ++place;
      if (match) e["paused"] = "match";
    }
    jobs.push_back(std::move(e));
  }
  std::stable_partition(jobs.begin(), jobs.end(), [](const Json& e) { return e.contains("readingSinceMs"); });

  std::vector<Json> tail;
  for (const Pending* p : shorts)
    tail.push_back({{"key", aim::recording_stem(p->file)},
                    {"state", "skipped"},
                    {"startedAtMs", p->started_at_ms},
                    {"durationMs", duration_of(p->started_at_ms, p->stopped_at_ms)},
                    {"reason", "short"}});
  for (const aim::Skipped& s : watch.skipped)
    tail.push_back({{"key", s.key},
                    {"state", "skipped"},
                    {"startedAtMs", s.started_at_ms},
                    {"durationMs", s.duration_ms},
                    {"reason", s.duration_ms < aim::kMinRecordingMs ? std::string("short") : s.reason},
                    {"detail", s.detail.empty() ? Json(nullptr) : Json(s.detail)},
                    {"atMs", s.at_ms}});
  std::stable_sort(tail.begin(), tail.end(), [](const Json& a, const Json& b) {
    return a["startedAtMs"].get<std::int64_t>() > b["startedAtMs"].get<std::int64_t>();
  });

  Json pipeline = Json::array();
  for (auto& e : jobs) pipeline.push_back(std::move(e));
  for (auto& e : tail) pipeline.push_back(std::move(e));
  return {{"analysis", analysis},
          {"bytes", film_entries_bytes(data, entries)},
          {"inMatch", match},
          {"matches", std::move(matches)},
          {"now", now},
          {"pipeline", std::move(pipeline)},
          {"queued", watch.jobs.size()}};
}

void register_film_list_commands(Dispatcher& d, const App&) {
  // It reads every match's report (when changed) and the queue: on the task pool, not on the
  // window's thread.
  add_async(d, "film_list", [] { return film_list_view(); });
}

}  // namespace brenx::film
