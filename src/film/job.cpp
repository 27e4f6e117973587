#include "film/job.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "aim/store/files.hpp"
#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "capture/encoders.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/threads.hpp"
#include "film/cap.hpp"
#include "film/cut.hpp"
#include "film/entries.hpp"
#include "film/exchange.hpp"
#include "film/list.hpp"
#include "film/previews.hpp"
#include "platform/priority.hpp"

namespace brenx::film {

namespace {

constexpr std::string_view kFactsGone = "Film: the match's facts are gone, so no fights were cut.";
constexpr std::string_view kRecordingGone = "Film: the match recording was gone before its fights could be cut.";
constexpr std::string_view kRecordingUnreachable =
    "Film: the match recording could not be looked at ({}), so its fights wait for a later try.";
constexpr std::string_view kGaveUp = "Film: the fights could not be cut from the match recording.";
constexpr std::string_view kCutSpun =
    "Film: ffmpeg worked on the match recording without getting anywhere, so it was stopped; its fights wait "
    "for a later try.";

FilmJobServices defaults() {
  FilmJobServices s;
  s.cut_entry = cut_film_entry;
  s.make_seen_images = make_seen_images;
  s.make_previews = make_fight_previews;
  return s;
}

// The entry's recording looked up on disk: there, truly not there (the entry ends as gone), or
// not to be looked at now, with the system's reason; a recording that may well exist is never
// called gone.
struct RecordingLookup {
  bool present = false;
  std::string why_not;  // empty: the recording is there, or truly gone
};

RecordingLookup look_up_recording(const Entry& e) {
  struct stat st {};
  if (::stat(film_recording(e).c_str(), &st) == 0) return {true, {}};
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return {false, os_error_text(errno)};
}

// The reason last said for each entry whose recording could not be looked up, by its folder, so
// that a cycle says it again only when it changed; only the film thread touches it.
std::map<std::string, std::string> g_lookup_said;

// When each entry that failed to cut may be tried again (or given up), by its folder; only the
// film thread touches it. The attempts it was set for tell a record from an older one.
struct CutWait {
  std::uint32_t attempts = 0;
  std::int64_t due_ms = 0;
};
std::map<std::string, CutWait> g_cut_waits;

// Whether an entry may be cut, or given up, now. An entry whose failures this run has not seen
// (the program started since, or the aim job wrote the entry) waits its whole wait from now, so
// that a restart never shortens the span of the three attempts.
bool cut_due(const fs::path& data, const Entry& e, std::int64_t now) {
  if (e.cut_attempts == 0) return true;
  CutWait& wait = g_cut_waits[film_dir(data, e.key).native()];
  if (wait.attempts != e.cut_attempts) wait = {e.cut_attempts, now + cut_retry_ms(e.cut_attempts)};
  return now >= wait.due_ms;
}

std::string ready_message(const CutOutcome& out) {
  std::string won = out.won > 0 ? " and " + count_phrase(out.won, "won fight") : std::string();
  return fmt::format("Film: {}{} ready to review.", count_phrase(out.lost, "lost fight"), won);
}

// The cut pass: true when it logged a message.
bool cut_pass(const FilmJobIo& io, const fs::path& data, const std::vector<Entry>& entries) {
  bool logged = false;
  for (const Entry& e : entries) {
    if (e.cut || in_match()) continue;
    std::optional<FilmTool> tool = io.ffmpeg();
    ClipWorkGuard busy;
    std::string message;
    bool gave_up = false;
    auto report = read_json_file(aim_report_path_for_key(data, e.key));
    const RecordingLookup recording = report ? look_up_recording(e) : RecordingLookup{};
    if (!report) {
      message = kFactsGone;
    } else if (!recording.why_not.empty()) {
      // The entry waits for a later cycle; the reason is said once, as it stays the same.
      std::string& said = g_lookup_said[film_dir(data, e.key).native()];
      if (said != recording.why_not) {
        said = recording.why_not;
        io.log(fmt::format(kRecordingUnreachable, said));
      }
      continue;
    } else if (!recording.present) {
      message = kRecordingGone;
    } else if (!cut_due(data, e, now_ms())) {
      // After a failed cut the next try, and giving up, wait their turn.
      continue;
    } else if (e.cut_attempts >= kMaxCutAttempts) {
      message = kGaveUp;
      gave_up = true;
    } else if (!tool) {
      // Without ffmpeg the entry waits, silently, until it is there.
      continue;
    } else {
      CutOutcome out = film_job_services().cut_entry(data, e, *report, *tool);
      if (out.end == CutOutcome::End::Aborted) continue;
      if (out.end == CutOutcome::End::Failed) {
        // Said, as a spin leaves no other trace of why the match waits.
        if (out.spun) io.log(kCutSpun);
        // One more attempt on the entry as it is on disk now; one deleted meanwhile stays deleted.
        std::uint32_t failed = 0;
        if (update_film_entry(data, e.key, [&](Entry& on_disk) { failed = ++on_disk.cut_attempts; }))
          g_cut_waits[film_dir(data, e.key).native()] = {failed, now_ms() + cut_retry_ms(failed)};
        continue;
      }
      message = ready_message(out);
    }
    g_cut_waits.erase(film_dir(data, e.key).native());
    g_lookup_said.erase(film_dir(data, e.key).native());
    // A match given up keeps its recording for the recordings' own storage rule: what failed
    // the cuts (a full disk) may pass, and the recording is all that is left of the fights.
    if (auto said = finish_film_cut(data, e.key, std::move(message), !gave_up)) {
      io.log(*said);
      logged = true;
    }
  }
  return logged;
}

struct KeyList {
  std::mutex mu;
  std::set<std::string, std::less<>> keys;
  bool claim(std::string_view key) {
    std::lock_guard lock(mu);
    return keys.emplace(key).second;
  }
  void forget(std::string_view key) {
    std::lock_guard lock(mu);
    if (auto it = keys.find(key); it != keys.end()) keys.erase(it);
  }
};
KeyList g_seen_images_done;
KeyList g_previews_done;

// The seen-image and preview passes: for each cut entry, out of a match, whose key the pass's
// list did not hold yet, `make` with the tool and the report when both are there.
void once_per_run_pass(const FilmJobIo& io, const fs::path& data, const std::vector<Entry>& entries, KeyList& done,
                       const std::function<void(const std::string& key, const Json& report, const FilmTool& tool)>& make) {
  for (const Entry& e : entries) {
    if (!e.cut || in_match() || !done.claim(e.key)) continue;
    std::optional<FilmTool> tool = io.ffmpeg();
    auto report = read_json_file(aim_report_path_for_key(data, e.key));
    if (tool && report) make(e.key, *report, *tool);
  }
}

std::mutex g_cap_mutex;
std::shared_ptr<Capture> g_cap;

}  // namespace

FilmJobServices& film_job_services() {
  static FilmJobServices s = defaults();
  return s;
}

void reset_film_job_services() { film_job_services() = defaults(); }

bool claim_seen_images(std::string_view key) { return g_seen_images_done.claim(key); }
bool claim_previews(std::string_view key) { return g_previews_done.claim(key); }
void forget_film_work(std::string_view key) {
  g_seen_images_done.forget(key);
  g_previews_done.forget(key);
}
void forget_previews(std::string_view key) { g_previews_done.forget(key); }

std::string count_phrase(std::int64_t n, std::string_view word) {
  if (n == 1) return fmt::format("1 {}", word);
  return fmt::format("{} {}s", n, word);
}

std::int64_t cut_retry_ms(std::uint32_t failed) {
  constexpr std::int64_t kWaits[] = {15'000, 120'000, 600'000};
  return kWaits[std::clamp<std::uint32_t>(failed, 1, 3) - 1];
}

std::optional<std::string> finish_film_cut(const fs::path& data, std::string_view key, std::string message,
                                           bool delete_released) {
  std::lock_guard lock(film_lock());
  auto e = read_film_entry(data, key);
  if (!e) return std::nullopt;
  e->cut = true;
  (void)write_film_entry(data, *e);
  if (!delete_released || !e->release || film_keep_raw().load()) return message;
  // Only a recording inside the data folder is deleted, and the removal is said only when there
  // was one to remove.
  if (auto mb = aim::delete_recording_files(data, e->recording))
    message = fmt::format("{} Removed the match recording ({} MB).", message, *mb);
  return message;
}

void film_cycle(const FilmJobIo& io) {
  fs::path data = data_dir();
  // The reasons why recordings were not read are kept while the Film screen is closed.
  (void)update_watch_status(data);
  std::vector<Entry> entries = list_film_entries(data);
  if (entries.empty()) return;
  bool logged = cut_pass(io, data, entries);
  auto& services = film_job_services();
  once_per_run_pass(io, data, entries, g_seen_images_done, [&](const std::string& key, const Json& report, const FilmTool& tool) {
    services.make_seen_images(data, key, report, tool);
  });
  int previews = 0;
  once_per_run_pass(io, data, entries, g_previews_done, [&](const std::string& key, const Json& report, const FilmTool& tool) {
    previews += services.make_previews(data, key, report, tool);
  });
  if (previews > 0 || logged) enforce_storage_cap(data, load_state().clipCapBytes.value_or(kDefaultClipCapBytes));
  const std::int64_t now = now_ms();
  film_keep_raw().exchange(load_state().aimKeepRaw == true);
  film_exchange(io, data, now);
}

void run_film_worker(const FilmJobIo& io, const std::function<bool()>& stop) {
  // An exception must not end the thread: the next cycle tries again.
  run_every(kFilmCycleMs, stop, [&] { film_cycle(io); }, [&](std::optional<std::string_view> what) {
    io.log(what ? fmt::format("Film: a cycle stopped on an unexpected error: {}", *what)
                : std::string("Film: a cycle stopped on an unexpected error."));
  });
}

std::optional<FilmTool> film_ffmpeg() {
  std::shared_ptr<Capture> cap;
  {
    std::lock_guard lock(g_cap_mutex);
    cap = g_cap;
  }
  if (!cap) return std::nullopt;
  auto choice = ffmpeg_and_encoder(*cap);
  if (!choice) return std::nullopt;
  return FilmTool{choice->ffmpeg.string(), choice->codec, choice->hardware};
}

void start_film_worker(const App& app, ShellApi& shell) {
  {
    std::lock_guard lock(g_cap_mutex);
    if (!g_cap) g_cap = app.cap;
  }
  film_keep_raw().exchange(load_state().aimKeepRaw == true);
  fs::path folder = film_root(data_dir());
  std::error_code ec;
  fs::create_directories(folder, ec);
  // What a kill inside a deletion left would count against the storage cap for ever.
  (void)remove_film_orphans(data_dir());
  shell.allow_media_folder(folder);
  FilmJobIo io{[ui = app.ui](std::string_view line) { ui->log_line(line); }, [] { return film_ffmpeg(); }};
  // Without its thread the program goes on without Film's cycles; the log says why.
  (void)start_detached("Film's work", [io = std::move(io)] {
    pthread_setname_np(pthread_self(), "film");
    // Its ffmpeg children inherit the lowest priority.
    platform::lower_thread_priority();
    run_film_worker(io);
  });
}

}  // namespace brenx::film
