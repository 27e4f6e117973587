// The real program on a busy machine: its two cores taken by four busy loops at normal priority,
// standing for the game, an export and a browser. Background work at the lowest priority is slow
// and goes on, the window answers meanwhile, a quit ends the program at once so that a start
// right after it becomes the running program, and a clip record that never answers costs the
// program nothing once its lists answered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "aim/store/files.hpp"
#include "aim/store/queue.hpp"
#include "clips/sidecar.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "kit/busy_loops.hpp"
#include "kit/child.hpp"
#include "kit/net.hpp"
#include "kit/program_env.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStartMs = 60000;  // a cold web view on a loaded machine
const std::string kToken = "busy-machine-test";

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The program's private world: X server, runtime, data folder, and the two cores it runs on
// (the test's own first two).
struct World {
  Xvfb x{1280, 800};
  TempDir home;
  std::vector<int> cores = own_cores(2);
  World() {
    fs::create_directories(home / "runtime");
    ::chmod((home / "runtime").c_str(), 0700);
  }
  fs::path data() const { return home / "brenx"; }
  EnvList env(int port, EnvList extra = {}) const {
    EnvList e = private_program_env(home, x);
    for (auto [k, v] : EnvList{{"BRENX_DATA", data().string()},
                               {"BRENX_BRIDGE_PORT", std::to_string(port)},
                               {"BRENX_BRIDGE_TOKEN", kToken}})
      e.emplace_back(k, v);
    for (auto& kv : extra) e.push_back(kv);
    return e;
  }
  // The program pinned to the world's cores.
  std::vector<std::string> pinned(const std::string& program) const {
    return {"/usr/bin/taskset", "-c", core_list(cores), program};
  }
  std::string log() const {
    std::ifstream in(data() / "kelvane.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// A command through the bridge: the status and the reply's JSON (status 0: no answer).
std::pair<int, Json> call(int port, const std::string& command, int timeout_s = 120) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(timeout_s, 0);
  auto r = c.Post("/ipc/" + command, {{"X-Brenx-Token", kToken}}, "{}", "application/json");
  if (!r) return {0, Json()};
  return {r->status, Json::parse(r->body, nullptr, false)};
}

bool bridge_up(int port) {
  return wait_until([&] { return call(port, "snapshot", 10).first == 200; }, kStartMs);
}

// A plain recording such as the recorder makes: 40 s of a moving test picture at 1280 x 720.
void make_recording(const fs::path& file) {
  fs::create_directories(file.parent_path());
  auto made = run_process(Command{"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                             "testsrc2=s=1280x720:r=30:d=40", "-c:v", "libx264",
                                             "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                             file.string()}});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err_tail : made.error().full());
}

// A recording of a match waits in the aim queue: Film analysis on, a plain recording of a match
// that lasted three minutes. The program reads it at its first pass, 20 s after its start.
fs::path queue_recording(const World& w) {
  const fs::path recording = w.data() / "clips" / "raw" / "brenx-20250301-201500.mp4";
  make_recording(recording);
  std::ofstream(w.data() / "state.json") << R"({"aimAnalysis": true})";
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
  aim::Job job;
  job.file = recording.string();
  job.started_at_ms = now - 200'000;
  job.stopped_at_ms = now - 20'000;
  job.first_frame_ms = job.started_at_ms;
  job.queued_at_ms = now - 10'000;
  EXPECT_TRUE(aim::save_aim_job(w.data(), job));
  return recording;
}

// Whether the Film list shows a recording being read.
bool reading(int port) {
  auto [status, film] = call(port, "film_list");
  for (const auto& job : film.value("pipeline", Json::array()))
    if (job.contains("readingSinceMs")) return true;
  return false;
}

// The reading beside the loops, with a read bound of 3 s in place of 20 s.
TEST(BusyMachine, TheAimReadingGoesOnSlowlyWhileTheWindowAnswers) {
  World w;
  const fs::path recording = queue_recording(w);
  const int port = free_port();
  Child app(w.pinned(BRENX_UI_APP), w.env(port, {{"BRENX_UI_READ_STALL_MS", "3000"}}));
  ASSERT_TRUE(bridge_up(port)) << app.output();

  BusyLoops loops(w.cores, 2);
  const auto loops_began = Clock::now();
  // The main page's poll, and Clip Studio's list of projects, whose command the window's thread
  // hands to a thread it starts.
  std::map<std::string, long long> slowest_ms{{"snapshot", 0}, {"studio_projects_list", 0}};
  bool seen_reading = false;
  while (ms_since(loops_began) < 75'000) {
    for (auto& [command, slowest] : slowest_ms) {
      const auto asked = Clock::now();
      const int status = call(port, command).first;
      const long long took = ms_since(asked);
      ASSERT_EQ(status, 200) << command << "\n" << app.output();
      slowest = std::max(slowest, took);
    }
    seen_reading = seen_reading || reading(port);
    std::this_thread::sleep_for(500ms);
  }
  loops.stop();
  EXPECT_TRUE(seen_reading) << "the reading never began while the loops ran";
  for (const auto& [command, slowest] : slowest_ms) EXPECT_LT(slowest, 2000) << command;
  EXPECT_EQ(w.log().find("Aim: could not read the match recording"), std::string::npos) << w.log();

  // On free cores the reading ends: its report is written and the entry leaves the queue. The
  // test picture shows no HUD, so the report says the recording could not be read.
  const std::string outcome = "Aim: the match recording could not be read.";
  EXPECT_TRUE(wait_until([&] { return w.log().find(outcome) != std::string::npos; }, 180'000)) << w.log();
  EXPECT_TRUE(fs::exists(aim::aim_report_path(w.data(), recording.string())));
  EXPECT_FALSE(fs::exists(aim::aim_job_path(w.data(), recording.string())));
  const std::string log = w.log();
  EXPECT_EQ(log.find("Aim: could not read the match recording"), std::string::npos) << log;
}

// SIGTERM while the loops run and a recording is being read: the program leaves through its event
// loop as "Quit" does, its locks first, and is gone within 5 s; a start a second after the signal
// waits for it and becomes the running program.
TEST(BusyMachine, AQuitSignalEndsTheProgramAndAStartRightAfterRuns) {
  World w;
  queue_recording(w);
  const int port = free_port();
  std::optional<Child> first(std::in_place, w.pinned(BRENX_PROGRAM), w.env(port));
  ASSERT_TRUE(bridge_up(port)) << first->output();

  BusyLoops loops(w.cores, 2);
  ASSERT_TRUE(wait_until([&] { return reading(port); }, kStartMs)) << "the reading never began";
  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  auto ended = first->wait_exit(1000);
  long long quit_ms = ms_since(signalled);
  std::this_thread::sleep_until(signalled + 1s);
  const int next_port = free_port();
  Child next(w.pinned(BRENX_PROGRAM), w.env(next_port));
  if (!ended) {
    ended = first->wait_exit(29'000);
    quit_ms = ms_since(signalled);
  }
  EXPECT_TRUE(ended) << "still running 30 s after SIGTERM";
  if (ended) {
    EXPECT_EQ(*ended, 0) << first->output();
  }
  EXPECT_LT(quit_ms, 5000);

  EXPECT_TRUE(bridge_up(next_port)) << next.output();
  loops.stop();
  EXPECT_TRUE(next.running()) << next.output();
  EXPECT_EQ(next.output().find("did not take the launch"), std::string::npos) << next.output();
}

// A clips folder that holds a plain clip and one whose record never answers (a FIFO in its
// place, as a network drive that stopped answering).
void stage_stuck_clip(const fs::path& clips) {
  fs::create_directories(clips);
  for (const char* name : {"plain.mp4", "f.mp4"}) {
    auto made = run_process(Command{"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                               "testsrc2=s=320x240:r=30:d=1", "-c:v", "libx264",
                                               "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                               (clips / name).string()}});
    ASSERT_TRUE(made && made->ok()) << (made ? made->err_tail : made.error().full());
  }
  ClipMeta meta;
  meta.file = (clips / "plain.mp4").string();
  meta.kind = "manual";
  meta.created_ms = 1'700'000'000'000;
  meta.duration_ms = 1000;
  meta.marks_checked = true;
  ASSERT_TRUE(write_clip_meta(meta));
  make_stuck_file(clips / "f.json");
}

// The real program with its window up (the sign-in page) and such a clips folder, beside four
// busy loops on its two cores: 20 clip lists at once answer with the plain clip after the read
// bound, and the program then runs on for a minute with its page up. The page's own list of the
// clips waits as long as the bound, longer than the web engine keeps the JavaScript context of
// its messages; its answer once broke a string of the engine, which crashed the program when the
// engine next let a context go (in most runs, within half a minute). Ten runs.
TEST(BusyMachine, AClipRecordThatNeverAnswersLeavesTheProgramRunning) {
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    World w;
    stage_stuck_clip(w.data() / "clips");
    if (HasFatalFailure()) return;
    const int port = free_port();
    std::optional<Child> app(std::in_place, w.pinned(BRENX_PROGRAM), w.env(port));
    ASSERT_TRUE(bridge_up(port)) << app->output();

    BusyLoops loops(w.cores, 2);
    std::atomic<int> answered{0};
    {
      std::vector<std::jthread> lists;
      for (int n = 0; n < 20; ++n)
        lists.emplace_back([&] {
          auto [status, listed] = call(port, "clips_list");
          if (status == 200 && listed.value("clips", Json::array()).size() == 1) ++answered;
        });
    }
    EXPECT_EQ(answered.load(), 20);
    EXPECT_NE(w.log().find("Clips: the clip record \"f.json\" could not be read in time and is left out of the list."),
              std::string::npos)
        << w.log();
    const auto idle_from = Clock::now();
    while (ms_since(idle_from) < 60'000 && app->running()) std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app->running()) << "the program ended within " << ms_since(idle_from) << " ms after the lists\n"
                                << app->output();
    loops.stop();
    // The program goes before its stuck file: a reader still on it is let go.
    app.reset();
    release_stuck_file(w.data() / "clips" / "f.json");
  }
}

}  // namespace
}  // namespace brenx::test
