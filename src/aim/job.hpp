#pragma once
// The aim job: the one background worker that turns queued match recordings into aim reports.
// It runs on its own thread "aim" at the lowest priority and makes one pass every 20 s on the
// program's clock: a pass reads at most one queued recording, saves its report and turn file,
// enters the match in Film and takes the entry out of the queue; a pass that finds the queue
// empty runs the replay step instead. It holds back while the player is in a match; a reading
// that a match interrupts stops with its checkpoint saved and resumes in a later pass.
//
// The reading itself, Film's store and the replay step are reached through the services below,
// which the program installs at start-up; tests install fakes and put the defaults back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "aim/hud_read.hpp"
#include "aim/store/progress.hpp"
#include "aim/store/queue.hpp"
#include "aim/store/report.hpp"
#include "common/error.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

inline constexpr std::int64_t kAimPassMs = 20000;
// Reads one recording: the ffmpeg program, the recording (its duration 0: unknown), the
// checkpoint to resume from (replaced or updated by the reading, and handed back on every path),
// and the progress context.
using ReadRecordingHud = std::function<Result<HudReading>(const std::string& ffmpeg, const RecordingFacts& recording,
                                                          std::optional<Progress>& checkpoint,
                                                          AimProgressContext& context)>;

struct AimJobServices {
  // The HUD reading. Empty until the reader is installed: the job then leaves every entry queued.
  ReadRecordingHud read_recording_hud;
  // Enters a read match in Film's store so that Film cuts its fights; the report is already
  // saved. Film's entry step, which the program hands in at start-up (Film builds on this
  // library, not the other way round); until then a read match is not entered.
  std::function<void(const fs::path& data, const Job& job)> enter_film;
  // The replay step of a pass that found the queue empty, with the job's log. Until it is
  // installed it does nothing.
  std::function<void(const fs::path& data, const std::function<void(std::string_view)>& log)> replay_step;
};

AimJobServices& aim_job_services();
void reset_aim_job_services();

// What the job needs of the program: the log and the ffmpeg program.
struct AimJobIo {
  std::function<void(std::string_view line)> log;
  std::function<std::optional<fs::path>()> find_ffmpeg;
};

// The start of the thread: the lowest priority, then, with the analysis on, the queueing of the
// earlier recordings that still need reading.
void start_aim_work(const AimJobIo& io);
// One pass, without the wait before it.
void aim_pass(const AimJobIo& io);
// The thread's body: the start, then forever a 20 s wait and a pass. Returns only when `stop`
// says so (tests); the program's thread never stops.
void run_aim_job(const AimJobIo& io, const std::function<bool()>& stop = {});
// Starts the thread "aim" running run_aim_job; the caller does not wait for it.
void start_aim_thread(AimJobIo io);

}  // namespace brenx::aim
