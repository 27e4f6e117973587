// Recording in the real program under Xvfb, through its loopback bridge, as a user meets it: the
// window titled as the game, the X11 capture, the built-in encoder with the real candidate order,
// and the game's sound through a private PulseAudio server. The libx265 trial is forced to fail,
// as on a machine where x265 cannot keep up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/pulse_kit.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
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

constexpr int kStartMs = 60000;  // a cold web view on a loaded machine
const std::string kToken = "recording-test";

// The program's private world: X server, runtime, data folder, the bridge's port.
struct World {
  Xvfb x{1600, 900};
  TempDir home;
  int port = free_port();
  EnvList extra_env;  // for every start of the program in this world
  World() {
    fs::create_directories(home / "runtime");
    ::chmod((home / "runtime").c_str(), 0700);
  }
  fs::path data() const { return home / "brenx"; }
  EnvList env(EnvList extra = {}) const {
    EnvList e = private_program_env(home, x);
    for (auto [k, v] : EnvList{{"BRENX_DATA", data().string()},
                               {"BRENX_BRIDGE_PORT", std::to_string(port)},
                               {"BRENX_BRIDGE_TOKEN", kToken},
                               {"BRENX_TEST_X265_TRIAL", "fail"}})
      e.emplace_back(k, v);
    for (auto& kv : extra_env) e.push_back(kv);
    for (auto& kv : extra) e.push_back(kv);
    return e;
  }

  // A command through the bridge: the status and the reply's JSON.
  std::pair<int, Json> call(const std::string& command, const Json& args = Json::object()) const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    auto r = c.Post("/ipc/" + command, {{"X-Brenx-Token", kToken}}, args.dump(), "application/json");
    if (!r) return {0, Json()};
    auto body = Json::parse(r->body, nullptr, false);
    return {r->status, body};
  }
  bool bridge_up() const {
    return wait_until([&] { return call("capture_status").first == 200; }, kStartMs);
  }
  std::string log() const {
    std::ifstream in(data() / "kelvane.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
};

// The game's window: a moving pattern at 1280 x 720, and its sound when given.
std::unique_ptr<Child> game(const World& w, std::optional<fs::path> sound = {}) {
  std::vector<std::string> argv{FAKE_GAME, "VALORANT", "1280", "720"};
  if (sound) argv.push_back(sound->string());
  auto g = std::make_unique<Child>(argv, w.x.env());
  EXPECT_TRUE(g->wait_line([](const std::string& l) { return l.starts_with("window "); }, 10000));
  return g;
}

struct Probe {
  std::string codec;
  int width = 0, height = 0;
  double seconds = 0;  // the last picture's time: what plays, read from the pictures themselves
  std::string decode_errors;
};

// Decodes the whole file as a player would.
Probe probe(const fs::path& file) {
  Probe p;
  auto info = run_process(Command{"ffprobe", {"-v", "error", "-select_streams", "v:0",
                                              "-show_entries", "stream=codec_name,width,height",
                                              "-of", "csv=p=0", file.string()}});
  if (info && info->ok()) {
    std::istringstream row(info->out);
    std::string width, height;
    std::getline(row, p.codec, ',');
    std::getline(row, width, ',');
    std::getline(row, height);
    if (!width.empty() && !height.empty()) {
      p.width = std::stoi(width);
      p.height = std::stoi(height);
    }
  }
  auto frames = run_process(Command{"ffprobe", {"-v", "error", "-select_streams", "v:0",
                                                "-show_entries", "frame=pts_time", "-of",
                                                "csv=p=0", file.string()}});
  if (frames && frames->ok()) {
    std::istringstream lines(frames->out);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty() && l != "N/A") p.seconds = std::max(p.seconds, std::stod(l));
    p.decode_errors = frames->err_tail;
  } else {
    p.decode_errors = frames ? frames->err_tail : "ffprobe did not run";
  }
  return p;
}

TEST(RecordingByHand, RecordsThePlayableWindowWhereH265CannotKeepUp) {
  World w;
  auto g = game(w);
  Child app({BRENX_PROGRAM}, w.env());
  ASSERT_TRUE(w.bridge_up()) << app.output();

  auto [started, path] = w.call("capture_start", Json{{"fps", 60}, {"height", 720}});
  ASSERT_EQ(started, 200) << path.dump() << "\n" << w.log();
  ASSERT_TRUE(path.is_string());
  std::this_thread::sleep_for(6s);
  auto [stopped, status] = w.call("capture_stop");
  ASSERT_EQ(stopped, 200) << status.dump();
  EXPECT_FALSE(status.contains("error") && !status["error"].is_null()) << status.dump();
  // H.265 was never offered, so the first start used the next candidate.
  EXPECT_EQ(status["backend"], "mf-h264") << status.dump();
  EXPECT_EQ(w.log().find("would not start"), std::string::npos) << w.log();

  const fs::path file = path.get<std::string>();
  EXPECT_EQ(file.parent_path(), w.data() / "clips");
  const Probe p = probe(file);
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  EXPECT_GE(p.seconds, 5.0);
  EXPECT_EQ(p.decode_errors, "");
}

TEST(RecordingByHand, TheWholeChainRecordsTheGamesPictureAndOnlyItsSound) {
  TempDir sounds;
  PulseServer pulse(sounds.path());
  ASSERT_TRUE(pulse.ready());
  const EnvList pulse_env{{"PULSE_SERVER", "unix:" + (sounds / "native").string()}};
  World w;
  auto g = game(w, tone(sounds.path(), 440, 40));
  // Another program's sound at the same time is not the game's.
  Child other({"/usr/bin/paplay", tone(sounds.path(), 1000, 40).string()}, pulse_env);
  Child app({BRENX_PROGRAM}, w.env(pulse_env));
  ASSERT_TRUE(w.bridge_up()) << app.output();
  ASSERT_EQ(w.call("set_record_audio", Json{{"on", true}}).first, 200);

  auto [started, path] = w.call("capture_start");
  ASSERT_EQ(started, 200) << path.dump() << "\n" << w.log();
  std::this_thread::sleep_for(6s);
  auto [stopped, status] = w.call("capture_stop");
  ASSERT_EQ(stopped, 200) << status.dump();
  EXPECT_EQ(status["audio"], "with VALORANT's sound only") << status.dump();

  const fs::path file = path.get<std::string>();
  const Probe p = probe(file);
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  EXPECT_GE(p.seconds, 5.0);
  EXPECT_LE(p.seconds, 8.0);
  EXPECT_EQ(p.decode_errors, "");
  // The stand-in's flat picture codes small (about 65 kB for 6 s), yet well above the 10,000
  // bytes under which the recorder calls a recording empty.
  EXPECT_GT(fs::file_size(file), 20'000u);
  EXPECT_EQ(status["bytes"], fs::file_size(file));

  const Wav wav = read_wav(fs::path(file).replace_extension("wav"));
  const double wav_seconds = static_cast<double>(wav.left.size()) / 48000.0;
  EXPECT_NEAR(wav_seconds, p.seconds, 1.5);
  // The game's 440 Hz tone, far above the other program's 1000 Hz one.
  ASSERT_GT(wav.left.size(), 48000u);
  const std::vector<std::int16_t> middle(wav.left.begin() + 24000, wav.left.end() - 24000);
  EXPECT_GT(power_at(middle, 440), 1e6);
  EXPECT_GT(power_at(middle, 440), 100 * power_at(middle, 1000));
}

// The system's thread limit reached in the middle of a recording (a container's pids cap, the
// user's limit): the program stands, its bridge answers or closes what it cannot take, and the
// recording is finished and kept.
TEST(RecordingByHand, AThreadLimitReachedWhileRecordingEndsNeitherTheProgramNorTheRecording) {
#ifndef BRENX_REFUSE_THREADS_LIB
  GTEST_SKIP() << "the thread-limit stand-in stays out of the sanitizer build";
#else
  World w;
  auto g = game(w);
  const fs::path refuse = w.home / "refuse-threads";
  Child app({BRENX_PROGRAM}, w.env({{"LD_PRELOAD", BRENX_REFUSE_THREADS_LIB},
                                    {"BRENX_REFUSE_THREADS_WHILE", refuse.string()}}));
  ASSERT_TRUE(w.bridge_up()) << app.output();
  auto [started, path] = w.call("capture_start");
  ASSERT_EQ(started, 200) << path.dump() << "\n" << w.log();
  const fs::path file = path.get<std::string>();
  std::this_thread::sleep_for(3s);

  // From here on the program gets no thread of its own making.
  std::ofstream(refuse).put('1');
  // Many calls at once, on connections of their own: each is served, answered busy or closed.
  std::vector<int> statuses(24, -1);
  {
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < statuses.size(); ++i)
      callers.emplace_back([&, i] { statuses[i] = w.call(i % 2 ? "capture_status" : "clips_list").first; });
    for (auto& c : callers) c.join();
  }
  for (int st : statuses) EXPECT_TRUE(st == 200 || st == 503 || st == 0) << st;
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(app.running()) << app.output();
  // The stop itself meets the limit: the recording still ends whole.
  auto [stopped, status] = w.call("capture_stop");
  EXPECT_TRUE(app.running()) << app.output();
  fs::remove(refuse);
  if (stopped != 200) {
    // The stop was refused for want of a thread: asked again, it ends the recording.
    std::tie(stopped, status) = w.call("capture_stop");
  }
  ASSERT_EQ(stopped, 200) << status.dump() << "\n" << w.log();
  EXPECT_TRUE(status["error"].is_null()) << status.dump();

  const Probe p = probe(file);
  EXPECT_EQ(p.width, 1280);
  EXPECT_GE(p.seconds, 5.0);
  EXPECT_EQ(p.decode_errors, "");
  // The refusals were met, and told in the log.
  EXPECT_NE(w.log().find("No thread could be started for "), std::string::npos) << w.log();
  // The limit gone, the program serves again as before.
  EXPECT_EQ(w.call("capture_status").first, 200);
  EXPECT_TRUE(app.running());
#endif
}

TEST(RecordingByHand, AProgramKilledWhileRecordingLeavesAFileThatTheNextStartKeeps) {
  World w;
  auto g = game(w);
  fs::path file;
  {
    Child app({BRENX_PROGRAM}, w.env());
    ASSERT_TRUE(w.bridge_up()) << app.output();
    auto [started, path] = w.call("capture_start");
    ASSERT_EQ(started, 200) << path.dump() << "\n" << w.log();
    file = path.get<std::string>();
    std::this_thread::sleep_for(8s);
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    ASSERT_TRUE(app.wait_exit(10000));
  }
  const fs::path journal = w.data() / "recordings-in-progress" / (file.stem().string() + ".json");
  EXPECT_TRUE(fs::exists(journal));
  const Probe p = probe(file);
  EXPECT_EQ(p.width, 1280);
  EXPECT_GE(p.seconds, 6.0);
  EXPECT_EQ(p.decode_errors, "");

  Child again({BRENX_PROGRAM}, w.env());
  ASSERT_TRUE(w.bridge_up()) << again.output();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(journal); }, kStartMs));
  EXPECT_NE(w.log().find("Kept the recording that stopped when Brenx did: " + file.string()),
            std::string::npos)
      << w.log();
  // Kept where it was, whole, and never waiting for a match's clips.
  EXPECT_EQ(probe(file).seconds, p.seconds);
  auto state = Json::parse(std::ifstream(w.data() / "state.json"), nullptr, false);
  EXPECT_TRUE(state.is_discarded() || !state.contains("pendingClips") ||
              state["pendingClips"].empty())
      << state.dump();
}

// How many times `part` occurs in `text`.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A match recorded by the real program (tests/ui/ui_app, pointed at fakes of the service and of
// the Riot Client that run in a process of their own, set up by `fakes_env`): the fakes put the
// player straight in game, then set off each hitch in turn (SIGHUP) and print `served` followed
// by the line of the hitch once it reaches the program; the match goes on `after` each. One
// recording of the whole match, ended once, must come of it. (That such a recording, once past
// the aim job's two minutes, gets its aim report and Film entry is shown on the watcher with a
// fake clock: a real-time match that long, and a game HUD for the reader, are beyond this test.)
void one_recording_through(World& w, const EnvList& fakes_env, const std::string& served,
                           const std::vector<std::string>& hitches, std::chrono::seconds after) {
  const fs::path whereabouts = w.home / "fakes.json";
  EnvList env = fakes_env;
  env.emplace_back("BRENX_UI_FAKES_ONLY", whereabouts.string());
  env.emplace_back("BRENX_UI_RIOT", "1");
  Child fakes({BRENX_UI_APP}, env);
  ASSERT_TRUE(wait_until([&] { return fs::exists(whereabouts); }, 30000)) << fakes.output();
  auto g = game(w);
  Child app({BRENX_UI_APP},
            w.env({{"BRENX_UI_FAKES_AT", whereabouts.string()},
                   // The program talks only to the fakes on loopback.
                   {"https_proxy", ""},
                   {"HTTPS_PROXY", ""},
                   // The session is sealed with the per-user key file; no bus of GLib's own.
                   {"DBUS_SESSION_BUS_ADDRESS",
                    "unix:path=" + (w.home / "runtime" / "no-bus").string()}}));
  ASSERT_TRUE(w.bridge_up()) << app.output();
  auto asked = [&](const std::string& what) {
    return wait_until([&] {
      auto [status, snap] = w.call("snapshot");
      return status == 200 && snap.value("ask", Json()) == what;
    }, kStartMs);
  };
  ASSERT_TRUE(asked("signin")) << w.log();
  w.call("sign_in", {{"identifier", "ana"}, {"password", "right-password"}});
  ASSERT_TRUE(asked("optin")) << w.log();
  ASSERT_EQ(w.call("opt_in", {{"agreed", true}}).first, 200);
  ASSERT_EQ(w.call("set_auto_clip", {{"on", true}}).first, 200);
  ASSERT_TRUE(wait_until([&] { return count(w.log(), "Riot account Ace#EUW confirmed.") == 1; },
                         kStartMs))
      << w.log();

  // The fakes put the player straight in game: the one start is a late one.
  const std::string started = "This match is already under way";
  ASSERT_EQ(::kill(fakes.pid(), SIGUSR1), 0);
  ASSERT_TRUE(wait_until([&] { return count(w.log(), started) == 1; }, kStartMs)) << w.log();
  const auto match_began = std::chrono::steady_clock::now();
  for (const std::string& hitch : hitches) {
    std::this_thread::sleep_for(5s);
    ASSERT_EQ(::kill(fakes.pid(), SIGHUP), 0);
    ASSERT_TRUE(fakes.wait_line([&](const std::string& l) { return l == served + hitch; },
                                kStartMs))
        << fakes.output();
    std::this_thread::sleep_for(after);
  }
  ASSERT_EQ(::kill(fakes.pid(), SIGUSR2), 0);
  const auto match_ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return count(w.log(), "Match over") >= 1; }, kStartMs)) << w.log();

  // The recording is kept as a pending one just after the line.
  auto pending = [&] {
    auto state = Json::parse(std::ifstream(w.data() / "state.json"), nullptr, false);
    return state.is_object() && state.contains("pendingClips") ? state["pendingClips"] : Json::array();
  };
  ASSERT_TRUE(wait_until([&] { return !pending().empty(); }, kStartMs)) << w.log();

  const std::string log = w.log();
  EXPECT_EQ(count(log, started), 1u) << log;
  EXPECT_EQ(count(log, "Match started"), 0u) << log;
  EXPECT_EQ(count(log, "Match over"), 1u) << log;
  EXPECT_EQ(count(log, "Game closed."), 0u) << log;
  const Json kept = pending();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  const Json& rec = kept[0];
  // It began before its start was seen and ended after the match did, so it spans at least that.
  const auto played =
      std::chrono::duration_cast<std::chrono::milliseconds>(match_ended - match_began).count();
  EXPECT_GE(rec.value("stopped_at_ms", 0LL) - rec.value("started_at_ms", 0LL), played) << rec.dump();
  std::size_t recordings = 0;
  for (const auto& f : fs::directory_iterator(w.data() / "clips" / "raw"))
    if (f.path().extension() == ".mp4") ++recordings;
  EXPECT_EQ(recordings, 1u);

  ::kill(fakes.pid(), SIGTERM);
  EXPECT_TRUE(fakes.wait_exit(10000));
}

// The watcher's own presence read answers 500 once and, later in the same match, a presence
// that does not decode. Each is followed by more than the idle wait of 15 s and the turn after
// it: had the read ended the recording, the next one would have started by then.
TEST(RecordingAMatch, UnusablePresenceReadsDoNotSplitTheRecording) {
  World w;
  one_recording_through(w, {{"BRENX_UI_PRESENCE_FAULTS", "500,undecodable"}},
                        "RIOT PRESENCE SPOILED ", {"500", "undecodable"}, 20s);
}

// The Riot Client answers the chat session once after 11 s, past the 10 s limit of a loopback
// call, and later in the same match the entitlements token. Each is followed by the limit, the
// idle wait of 15 s and the turn after it: had the late answer ended the recording, the next one
// would have started by then.
TEST(RecordingAMatch, ALateAnswerOfTheRiotClientDoesNotSplitTheRecording) {
  World w;
  one_recording_through(w, {{"BRENX_UI_LATE_ANSWERS", "/chat/v1/session,/entitlements/v1/token"}},
                        "RIOT ANSWERING LATE ", {"/chat/v1/session", "/entitlements/v1/token"},
                        30s);
}

// A killed save left its new clip's render in a job folder of the clip editor and of Clip Studio,
// and the clip's sidecar lies on a drive that stopped answering (a FIFO in its place). The
// start's sweep waits on it, but the match is recorded meanwhile; the save is left for a later
// start, which finishes it once the sidecar answers.
TEST(RecordingAMatch, ASidecarThatNeverAnswersAtStartHoldsUpNoRecording) {
  World w;
  // Reads are given up soon; a sweep that held the watcher would hold it for good all the same.
  w.extra_env.emplace_back("BRENX_UI_READ_STALL_MS", "2000");
  const fs::path clips = w.data() / "clips";
  const std::vector<fs::path> jobs{w.data() / "edit-scratch" / "j1", w.data() / "studio" / "work" / "x_k1"};
  const std::string render(4096, 'v');
  fs::create_directories(clips);
  for (const fs::path& job : jobs) {
    fs::create_directories(job);
    std::ofstream(job / "c0.mp4", std::ios::binary) << render;
    // Older than the start, as a killed run's folder is.
    fs::last_write_time(job, fs::file_time_type::clock::now() - 1h);
  }
  const std::string line =
      "Clips: the clip record \"c0.json\" could not be read in time, so the save of its clip is finished at a "
      "later start.";
  {
    StuckFile sidecar(clips / "c0.json");
    one_recording_through(w, {}, "", {}, 0s);
    EXPECT_TRUE(wait_until([&] { return count(w.log(), line) >= 1; }, kStartMs)) << w.log();
    EXPECT_EQ(count(w.log(), line), 1u) << w.log();
    for (const fs::path& job : jobs) EXPECT_TRUE(fs::exists(job / "c0.mp4")) << job;
    EXPECT_FALSE(fs::exists(clips / "c0.mp4"));
  }

  // The drive answers again: the sidecar of the save, written before the move.
  std::ofstream(clips / "c0.json") << Json{{"file", (clips / "c0.mp4").string()},
                                           {"kind", "ace"},
                                           {"label", "Ace"},
                                           {"round", 3},
                                           {"match_id", "m1"},
                                           {"created_ms", 1},
                                           {"duration_ms", 1000},
                                           {"bytes", render.size()},
                                           {"score", 5}}
                                          .dump();
  Child again({BRENX_PROGRAM}, w.env());
  ASSERT_TRUE(w.bridge_up()) << again.output();
  auto put_right = [&] {
    std::error_code ec;
    return fs::file_size(clips / "c0.mp4", ec) == render.size() && !fs::exists(jobs[0]) && !fs::exists(jobs[1]);
  };
  EXPECT_TRUE(wait_until(put_right, kStartMs)) << w.log();
  std::ifstream in(clips / "c0.mp4", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), render);
}

}  // namespace
}  // namespace brenx::test
