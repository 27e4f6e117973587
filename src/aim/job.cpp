#include "aim/job.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "aim/store/files.hpp"
#include "aim/store/retention.hpp"
#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "common/bounded_read.hpp"
#include "common/clock.hpp"
#include "common/threads.hpp"
#include "platform/priority.hpp"

namespace brenx::aim {

namespace {

AimJobServices defaults() {
  AimJobServices s;
  s.replay_step = [](const fs::path&, const std::function<void(std::string_view)>&) {};
  return s;
}

const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }

bool analysis_on() { return load_state().aimAnalysis.value_or(false); }

// Whether the recording's file can still be found. Even looking a file up may never answer on a
// drive that stopped answering: after the bound without an answer the file counts as there, so
// that its reading is tried, given up and counted as a failed attempt like any stuck read.
bool recording_present(const std::string& file) {
  auto found = read_bounded<bool>(fs::path(file).filename().string(), read_key(file), [file]() -> Result<bool> {
    std::error_code ec;
    auto st = fs::status(file, ec);
    return !ec && fs::exists(st);
  });
  return !found || *found;
}

// What the reading of one entry works on. It is the reading's own: a reading given up as stuck
// goes on until its read returns, after the pass that started it has ended.
struct EntryReading {
  std::string ffmpeg;
  RecordingFacts recording;
  std::optional<Progress> checkpoint;
  AimProgressContext context;
};

// Reads one selected entry and settles its outcome; the pass ends after it.
void read_one(const AimJobIo& io, const fs::path& data, const fs::path& ffmpeg, const Job& job) {
  auto& services = aim_job_services();
  auto reading = std::make_shared<EntryReading>(
      EntryReading{ffmpeg.string(), RecordingFacts{job.file, 0, job.started_at_ms, job.first_frame_ms},
                   read_aim_progress(data, job.file), make_progress_context(data, job)});
  const bool resumed = reading->checkpoint && reading->checkpoint->read_ms > 0;
  Result<HudReading> outcome = fail("the reading did not run");
  {
    ReadingSlot slot(ReadingJob{job.file, now_ms(), job.read_ms, job.read_ms, job.progress});
    // A recording on a drive that stopped answering would hold this thread, and every later
    // entry, for good: the reading runs on a thread of its own and is given up after a while
    // without progress (no bytes read, no frame decoded), which counts as a failed attempt. A
    // slow reading that moves goes on. An exception becomes a failed reading, as any error.
    outcome = read_bounded<HudReading>(
        fs::path(job.file).filename().string(), read_key(job.file), [reading, read = services.read_recording_hud] {
          return read(reading->ffmpeg, reading->recording, reading->checkpoint, reading->context);
        });
  }

  if (!outcome) {
    // A match began: the reading saved its checkpoint; the entry waits for a later pass as it is.
    if (outcome.error().is_cancelled()) return;
    note_failed_attempt(data, job);
    io.log("Aim: could not read the match recording: " + outcome.error().full());
    return;
  }

  // Finished: the checkpoint is back, and nothing else touches it.
  const double seconds = reading->checkpoint ? static_cast<double>(reading->checkpoint->read_ms) / 1000.0 : 0.0;
  HudReading& read = *outcome;
  if (read.turn) write_turn_file(data, job.file, *read.turn);

  // A report that could not be saved is a failed attempt: the entry, its checkpoint and the
  // recording stay, so a full disk loses neither the reading done so far nor the match.
  if (auto saved = write_aim_report(data, job.file, read.report); !saved) {
    note_failed_attempt(data, job);
    io.log("Aim: could not save the result: " + saved.error().full());
    return;
  }

  std::string message;
  const AimReport& report = read.report;
  if (!report.readable) {
    message = "Aim: the match recording could not be read. " + report.reason.value_or("");
  } else {
    if (services.enter_film) services.enter_film(data, job);
    message = fmt::format("Aim: read the match recording in {:.0f} s{} ({} bullets, {} lost fight{}).", seconds,
                          resumed ? " of reading, across pauses for matches" : "", report.totals.bullets,
                          report.fights.size(), plural(report.fights.size()));
  }
  Removed removed = remove_aim_job(data, job);
  if (removed.deleted) message = fmt::format("{} Removed the match recording ({} MB).", message, removed.mib);
  io.log(message);
}

}  // namespace


AimJobServices& aim_job_services() {
  static AimJobServices s = defaults();
  return s;
}

void reset_aim_job_services() { aim_job_services() = defaults(); }

void start_aim_work(const AimJobIo& io) {
  platform::lower_thread_priority();
  if (!analysis_on()) return;
  std::size_t n = backfill_aim_queue(data_dir());
  if (n > 0) io.log(fmt::format("Film: {} earlier match recording{} queued to be read.", n, plural(n)));
}

void aim_pass(const AimJobIo& io) {
  fs::path data = data_dir();
  if (list_aim_jobs(data).empty()) {
    aim_job_services().replay_step(data, io.log);
    return;
  }
  std::optional<fs::path> ffmpeg = io.find_ffmpeg();
  bool on = analysis_on();
  std::vector<Job> jobs = list_aim_jobs(data);
  if (jobs.empty()) return;
  if (!on) {
    for (const auto& job : jobs) remove_aim_job(data, job);
    return;
  }
  std::vector<Job> kept;
  for (auto& job : jobs) {
    if (job.stopped_at_ms - job.started_at_ms < kMinRecordingMs) remove_aim_job(data, job);
    else kept.push_back(std::move(job));
  }
  if (kept.empty() || in_match()) return;
  if (std::size_t n = prune_aim_queue(data); n > 0) {
    io.log(fmt::format(
        "Aim: let {} older match recording{} go unread, to keep room on the disk (Film keeps at most {} waiting).", n,
        plural(n), kKeepWaiting));
    return;
  }
  std::int64_t now = now_ms();
  const Job* selected = nullptr;
  for (const auto& job : kept) {
    if (!recording_present(job.file) || now - job.queued_at_ms > kMaxWaitMs || job.attempts >= kMaxAttempts) {
      remove_aim_job(data, job);
      continue;
    }
    selected = &job;
    break;
  }
  // Without ffmpeg, or before the reader is installed, the entry waits untouched.
  if (!selected || !ffmpeg || !aim_job_services().read_recording_hud) return;
  read_one(io, data, *ffmpeg, *selected);
}

void run_aim_job(const AimJobIo& io, const std::function<bool()>& stop) {
  start_aim_work(io);
  // An exception must not end the thread: the next pass tries again, and the log says why this
  // one stopped.
  run_every(kAimPassMs, stop, [&] { aim_pass(io); }, [&](std::optional<std::string_view> what) {
    io.log(what ? fmt::format("Aim: a pass stopped on an unexpected error: {}", *what)
                : std::string("Aim: a pass stopped on an unexpected error."));
  });
}

void start_aim_thread(AimJobIo io) {
  // Without its thread the program goes on without reading recordings; the log says why.
  (void)start_detached("the aim reader", [io = std::move(io)] {
    pthread_setname_np(pthread_self(), "aim");
    run_aim_job(io);
  });
}

}  // namespace brenx::aim
