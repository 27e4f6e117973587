/*
 * Checks the capture status from two sides: through the capture_status command, with trial encodes
 * by a real or a fake ffmpeg behind it, and directly through build_capture_status on a Capture
 * filled in by hand. The command tests choose their ffmpeg by setting program_dir before the first
 * request, then register the commands on a Dispatcher and read the JSON reply. Those that expect
 * libx264 to be chosen run the machine's real ffmpeg and rely on its hardware encoders failing to
 * open.
 */
#include "capture/status.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "app/busy.hpp"
#include "app/services.hpp"
#include "app/ui_state.hpp"
#include "capture/encoders.hpp"
#include "capture/fake_ffmpeg.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"
#include "sync/services.hpp"

namespace brenx {
namespace {

App test_app() { return make_app(nullptr); }

TEST(CaptureStatusCommand, AnswersItsKeysInOrderWithThisMachinesEncoders) {
  test::DataDir data;
  std::filesystem::create_directories(data / "clips");
  App app = test_app();
  // No ffmpeg can be found beside the program, so the search goes on to PATH, as the "ffmpeg"
  // check below expects.
  capture_state(*app.cap).env.program_dir = "/nonexistent";
  Dispatcher d;
  register_capture_commands(d, app);
  // The reply waits for real trial encodes, hence the long limit.
  auto out = test::call(d, "capture_status", Json::object(), "main", std::chrono::seconds(60));
  ASSERT_TRUE(out.known);
  ASSERT_TRUE(out.reply && *out.reply) << test::reply_text(out.reply);
  const OJson& j = **out.reply;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Comparing vectors makes the order count too: a key that moved fails the test just like a
  // missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "ffmpeg", "encoders", "chosen",
                                            "recording", "file", "frames", "fps", "speed", "bytes",
                                            "seconds", "free_bytes", "error", "audio", "source",
                                            "backend"}));
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["ffmpeg"], find_on_path("ffmpeg")->string());
  EXPECT_EQ(j["chosen"], "libx264");
  EXPECT_EQ(j["recording"], false);
  EXPECT_TRUE(j["free_bytes"].is_number_unsigned());
  ASSERT_EQ(j["encoders"].size(), 4u);
  const std::string nvenc_row =
      R"({"id":"h264_nvenc","label":"NVIDIA NVENC","hardware":true,"usable":false,)"
      R"("reason":"Cannot load libcuda.so.1"})";
  EXPECT_EQ(j["encoders"][0].dump(), nvenc_row);
  EXPECT_EQ(j["encoders"][1]["reason"], "could not open");
  EXPECT_TRUE(j["encoders"][2]["reason"].get<std::string>().starts_with(
      "Error initializing an internal MFX session"));
  // The delimiter j is needed because the label's `(x264)"` contains the two characters that would
  // end a plain raw string.
  const std::string x264_row =
      R"j({"id":"libx264","label":"CPU (x264)","hardware":false,"usable":true,"reason":null})j";
  EXPECT_EQ(j["encoders"][3].dump(), x264_row);
}

// A new user has no clips folder yet: Live Match still shows the free space, read on the data
// folder, and asking does not make the folder.
TEST(CaptureStatusCommand, FreeSpaceWithoutAClipsFolder) {
  test::DataDir data;
  App app = test_app();
  capture_state(*app.cap).env.program_dir = "/nonexistent";
  Dispatcher d;
  register_capture_commands(d, app);
  auto out = test::call(d, "capture_status", Json::object(), "main", std::chrono::seconds(60));
  ASSERT_TRUE(out.reply && *out.reply) << test::reply_text(out.reply);
  const OJson& j = **out.reply;
  ASSERT_TRUE(j["free_bytes"].is_number_unsigned()) << j.dump();
  EXPECT_GT(j["free_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_FALSE(std::filesystem::exists(data / "clips"));
}

TEST(CaptureStatusCommand, ProbesNeverHoldTheCaller) {
  // Every trial encode hangs; the caller (the window's thread) gets control back at once and
  // the reply arrives once the probes have timed out.
  test::TempDir tmp;
  // `exec` puts sleep in the shell's own process, so ending that process ends the sleep as well.
  // 30 s against a limit of 300 ms leaves the time-out as the only way a trial can end.
  test::write_probe_ffmpeg(tmp / "ffmpeg",
                           {{"h264_nvenc", "exec /bin/sleep 30"}, {"h264_amf", "exec /bin/sleep 30"},
                            {"h264_qsv", "exec /bin/sleep 30"}, {"libx264", "exec /bin/sleep 30"}},
                           tmp / "asked.txt");
  App app = test_app();
  capture_state(*app.cap).env.program_dir = tmp.path();
  capture_state(*app.cap).env.probe_timeout_ms = 300;
  Dispatcher d;
  register_capture_commands(d, app);
  // Shared with the callback, so the promise is still there for a late reply if an assertion ends
  // the test early.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto future = promise->get_future();
  ASSERT_TRUE(d.invoke(Request{"capture_status", Json::object(), "main",
                               [promise](Reply r) { promise->set_value(std::move(r)); }}));
  // A zero wait only polls. No reply can be due yet, since a trial hangs for 300 ms before it is
  // given up.
  EXPECT_NE(future.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto reply = future.get();
  ASSERT_TRUE(reply);
  // An ffmpeg was found, yet `available` is false: it takes an encoder that passed its trial, and
  // the rows still say why each one did not.
  EXPECT_EQ((*reply)["available"], false);
  for (const auto& row : (*reply)["encoders"]) EXPECT_EQ(row["reason"], "timed out");
}

// A background worker (nice 19) asks for the encoder check first while every processor is busy.
// Its trials still run at the program's own priority, so they end with this machine's verdict
// instead of a time-out, and a command gated on them answers with it.
TEST(CaptureStatusCommand, TrialsAskedFirstByABackgroundThreadRunAtTheProgramsPriority) {
  // getpriority may return -1 as a real nice value, so only errno, cleared beforehand, tells a
  // failure apart.
  errno = 0;
  const int own_nice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // At 19 the worker could not be any lower than the program, and the two priorities would look
  // alike.
  if (own_nice >= 19) GTEST_SKIP() << "this test program already runs at background priority";
  const auto real_ffmpeg = find_on_path("ffmpeg");
  ASSERT_TRUE(real_ffmpeg);
  test::DataDir data;
  test::TempDir tmp;
  // The real ffmpeg behind a stand-in that first writes down its nice value and scheduling
  // policy (fields 19 and 41 of its stat line).
  const auto seen = tmp / "priorities.txt";
  // `$$` is the shell's own pid, and `exec` then turns that same process into the real ffmpeg, so
  // the line written describes the process that does the encoding. Lines are appended, one for
  // each trial.
  test::write_program(tmp / "ffmpeg", "/usr/bin/awk '{print $19, $41}' /proc/$$/stat >> '" +
                                          seen.string() + "'\nexec '" + real_ffmpeg->string() +
                                          "' \"$@\"");
  App app = test_app();
  capture_state(*app.cap).env.program_dir = tmp.path();
  Dispatcher d;
  register_capture_commands(d, app);

  // A busy loop at normal priority on every processor this test may use.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Counts only the processors this process may run on: with 4 of 16 allowed, 4 loops keep them
  // all busy.
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  std::vector<std::jthread> loops;
  for (int i = 0; i < CPU_COUNT(&cpus); ++i)
    loops.emplace_back([](std::stop_token stop) {
      // volatile makes each increment a visible effect, so the compiler has to keep the loop's
      // work.
      volatile std::uint64_t n = 0;
      while (!stop.stop_requested()) n = n + 1;
    });

  std::promise<Result<FfmpegChoice>> worker_choice;
  auto worker_result = worker_choice.get_future();
  // On Linux, setpriority with PRIO_PROCESS and 0 changes the calling thread alone, so the test's
  // own thread keeps its priority. The worker is declared after the promise and the app, so it is
  // joined before they are destroyed.
  std::jthread worker([&] {
    (void)::setpriority(PRIO_PROCESS, 0, 19);
    worker_choice.set_value(require_ffmpeg(*app.cap));
  });
  // The worker's trials have begun before the command asks.
  for (int i = 0; i < 6000 && !std::filesystem::exists(seen); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The wait above gives up after 6000 rounds of 10 ms, about 60 s, and this turns that into a
  // failure.
  ASSERT_TRUE(std::filesystem::exists(seen));
  const auto asked = std::chrono::steady_clock::now();
  auto out = test::call(d, "capture_status", Json::object(), "main", std::chrono::seconds(120));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - asked);
  // Destroying a jthread asks it to stop and joins it. The loops end only here, after the reply,
  // so the processors stayed busy for the whole wait.
  loops.clear();
  // Noted in the test's results for information; no limit is set on it.
  RecordProperty("capture_status_ms", static_cast<int>(waited.count()));

  ASSERT_TRUE(out.reply && *out.reply) << test::reply_text(out.reply);
  EXPECT_EQ((**out.reply)["chosen"], "libx264") << (**out.reply)["encoders"].dump();
  ASSERT_EQ(worker_result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto choice = worker_result.get();
  ASSERT_TRUE(choice) << choice.error().message();
  EXPECT_EQ(choice->codec, "libx264");
  // For a program at nice 0 this is "0 0", as SCHED_OTHER is 0 on Linux. Had the trials taken over
  // the worker's priority, the lines would begin with 19.
  const std::string line = fmt::format("{} {}", own_nice, SCHED_OTHER);
  // Four lines for four encoders, although both the worker and the command asked: the two share
  // one round of trials.
  EXPECT_EQ(test::read_text(seen), line + "\n" + line + "\n" + line + "\n" + line + "\n");
}

TEST(BuildCaptureStatus, WithoutFfmpeg) {
  // PATH and program_dir both lead to the same empty folder, so neither can supply an ffmpeg and
  // there are no encoders to list.
  test::EnvGuard env{"PATH"};
  test::TempDir tmp;
  ::setenv("PATH", tmp.path().c_str(), 1);
  Capture cap;
  capture_state(cap).env.program_dir = tmp.path();
  auto s = build_capture_status(cap);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.ffmpeg, std::nullopt);
  EXPECT_EQ(s.chosen, std::nullopt);
  EXPECT_TRUE(s.encoders.empty());
}

TEST(BuildCaptureStatus, ARecordingInProgressThenStopped) {
  test::DataDir data;
  Capture cap;
  CaptureState& st = capture_state(cap);
  st.ffmpeg_path.set("/usr/bin/ffmpeg");  // found and probed already: no trial encodes here
  // An empty list counts as probed; it is not the same as an unset value, which would call for the
  // trials.
  st.encoder_probes.set(std::vector<EncoderProbe>{});
  CaptureStatus last;
  last.frames = 1800;
  last.audio = "with VALORANT's sound only";
  last.source = "the VALORANT window";
  last.backend = "ffmpeg-libx264";
  last.fps = 29.5;
  st.last_status.set(last);
  const auto file = data / "clips" / "brenx-20261214-101010.mp4";
  // The size is read from the file itself, as `last` holds no byte count.
  test::write_text(file, std::string(12345, 'x'));
  ActiveRecording a;
  a.video_path = file;
  a.encoder = {Encoder::Kind::MfH264, ""};
  // Set 2500 ms back on the monotonic clock. The test takes time too, so `seconds` is checked as
  // at least 2.5 and not as equal.
  a.started_mono_ms = clock().mono_ms() - 2500;
  st.active_recording.set(std::move(a));

  auto s = build_capture_status(cap);
  EXPECT_TRUE(s.recording);
  EXPECT_EQ(s.file, file.string());
  EXPECT_EQ(s.bytes, 12345u);
  EXPECT_GE(s.seconds.value_or(0), 2.5);
  // While recording, the backend comes from the active recording's encoder and not from the
  // "ffmpeg-libx264" of the last status.
  EXPECT_EQ(s.backend, "mf-h264");
  // From the last status: frames, fps, audio and source.
  EXPECT_EQ(s.frames, 1800u);
  // 29.5 has an exact binary form, so comparing the doubles for equality holds.
  EXPECT_EQ(s.fps, 29.5);
  EXPECT_EQ(s.audio, "with VALORANT's sound only");
  EXPECT_EQ(s.source, "the VALORANT window");

  // Stopped: the four recording fields keep the last status's values.
  st.active_recording.set(std::nullopt);
  s = build_capture_status(cap);
  EXPECT_FALSE(s.recording);
  EXPECT_EQ(s.file, std::nullopt);
  // The file is still on disk, but without an active recording its size is no longer reported.
  EXPECT_EQ(s.bytes, std::nullopt);
  EXPECT_EQ(s.backend, "ffmpeg-libx264");
}

TEST(BuildCaptureStatus, TheBusyCheckSeesARecording) {
  // The services get a Capture of their own, so the answers below depend on the one passed to
  // busy_reason.
  install_capture_services(std::make_shared<Capture>());
  UiState ui;
  Capture cap;
  EXPECT_EQ(busy_reason(ui, cap), std::nullopt);
  // A default ActiveRecording is enough: its presence makes the program busy, not its contents.
  capture_state(cap).active_recording.set(ActiveRecording{});
  EXPECT_EQ(busy_reason(ui, cap), "a recording is running");
  // The installed services would otherwise carry over into later tests in the same process.
  reset_core_services();
  reset_sync_services();
}

// Later errors are often consequences of the first, so set_first_error writes only while none is
// set. The closed handler bypasses this rule and replaces the message.
TEST(FirstError, KeepsTheFirst) {
  RecorderShared r("o.mp4", std::nullopt, {});
  set_first_error(r, "one");
  set_first_error(r, "two");
  EXPECT_EQ(r.first_error.get(), "one");
}

}  // namespace
}  // namespace brenx
