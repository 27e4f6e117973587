#include "aim/job.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "aim/store/files.hpp"
#include "aim/store/retention.hpp"
#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "common/clock.hpp"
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

// Whether the recording's file can still be found.
bool recording_present(const std::string& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  return !ec && fs::exists(st);
}

// Reads one selected entry and settles its outcome; the pass ends after it.
void read_one(const AimJobIo& io, const fs::path& data, const fs::path& ffmpeg, const Job& job) {
  auto& services = aim_job_services();
  std::optional<Progress> checkpoint = read_aim_progress(data, job.file);
  bool resumed = checkpoint && checkpoint->read_ms > 0;

  RecordingFacts rec{job.file, 0, job.started_at_ms, job.first_frame_ms};
  AimProgressContext context = make_progress_context(data, job);
  Result<HudReading> outcome = fail("the reading did not run");
  {
    ReadingSlot slot(ReadingJob{job.file, now_ms(), job.read_ms, job.read_ms, job.progress});
    try {
      outcome = services.read_recording_hud(ffmpeg.string(), rec, checkpoint, context);
    } catch (const std::exception& e) {
      // An exception must not end the thread: it counts as a failed reading.
      outcome = fail(e.what());
    }
  }
  double seconds = checkpoint ? static_cast<double>(checkpoint->read_ms) / 1000.0 : 0.0;

  if (!outcome) {
    // A match began: the reading saved its checkpoint; the entry waits for a later pass as it is.
    if (outcome.error().is_cancelled()) return;
    note_failed_attempt(data, job);
    io.log("Aim: could not read the match recording: " + outcome.error().full());
    return;
  }

  HudReading& reading = *outcome;
  if (reading.turn) write_turn_file(data, job.file, *reading.turn);

  // A report that could not be saved is a failed attempt: the entry, its checkpoint and the
  // recording stay, so a full disk loses neither the reading done so far nor the match.
  if (auto saved = write_aim_report(data, job.file, reading.report); !saved) {
    note_failed_attempt(data, job);
    io.log("Aim: could not save the result: " + saved.error().full());
    return;
  }

  std::string message;
  const AimReport& report = reading.report;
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
  try {
    std::thread([io = std::move(io)] {
      pthread_setname_np(pthread_self(), "aim");
      run_aim_job(io);
    }).detach();
  } catch (const std::system_error&) {
    // The program goes on without reading recordings, as it would if the thread had not started.
  }
}

}  // namespace brenx::aim
