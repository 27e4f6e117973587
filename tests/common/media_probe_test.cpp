// The shared media probe on real files made by ffmpeg: a clip whose file name and metadata forge
// ffmpeg's printed description, files without a usable first video stream, and values out of
// range refused with a sentence.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "common/media_libs.hpp"
#include "common/media_probe.hpp"
#include "common/process.hpp"
#include "kit/busy_loops.hpp"
#include "kit/forged_clip.hpp"
#include "kit/media_libs.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

fs::path made(const fs::path& out, std::vector<std::string> args) {
  std::vector<std::string> all = {"-v", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(out.string());
  auto run = run_process(Command{"ffmpeg", all});
  EXPECT_TRUE(run && run->ok()) << (run ? run->err_tail : run.error().message());
  return out;
}

TEST(MediaProbe, AForgedDescriptionDoesNotFoolIt) {
  test::TempDir dir;
  const auto clip = test::forged_clip(dir.path());
  // ffmpeg's own text names the forged values first: a reader of that text is fooled.
  RunOptions o;
  o.capture_stdout = false;
  o.stderr_tail_bytes = 1 << 16;
  auto text = run_process(Command{"ffmpeg", {"-hide_banner", "-i", clip.string()}}, o);
  ASSERT_TRUE(text);
  const auto first = text->err_tail.find("Duration:");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text->err_tail.substr(first, 22), "Duration: 10:00:00.00,");

  auto info = probe_media(clip);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(*info);
  ASSERT_TRUE((*info)->duration_s && (*info)->video);
  EXPECT_NEAR(*(*info)->duration_s, test::kForgedSeconds, 0.05);
  EXPECT_EQ((*info)->video->width, 320u);
  EXPECT_EQ((*info)->video->height, 240u);
  EXPECT_EQ((*info)->video->fps, test::kForgedFps);
  EXPECT_TRUE((*info)->has_audio);
}

TEST(MediaProbe, FilesWithoutAUsableVideoAndRatesOutOfRange) {
  test::TempDir dir;
  const auto tiny = made(dir / "tiny.mp4", {"-f", "lavfi", "-i", "testsrc2=size=8x8:rate=10:d=1",
                                            "-c:v", "mpeg4"});
  const auto sound = made(dir / "sound.m4a", {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
  // The first video stream is too small; a usable second one does not count.
  const auto second = made(dir / "second.mkv",
                           {"-f", "lavfi", "-i", "testsrc2=size=8x8:rate=10:d=1", "-f", "lavfi", "-i",
                            "testsrc2=size=64x48:rate=10:d=1", "-map", "0", "-map", "1", "-c:v",
                            "mpeg4"});
  for (const auto& f : {tiny, sound, second}) {
    SCOPED_TRACE(f.filename().string());
    auto info = probe_media(f);
    ASSERT_TRUE(info) << info.error().message();
    ASSERT_TRUE(*info);
    EXPECT_FALSE((*info)->video);
  }
  EXPECT_TRUE((*probe_media(sound))->has_audio);
  auto missing = probe_media(dir / "missing.mp4");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  test::write_text(dir / "text.mp4", "not a video");
  EXPECT_FALSE(*probe_media(dir / "text.mp4"));

  const auto fast = made(dir / "fast.mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x48:rate=300:d=0.2",
                                            "-c:v", "mpeg4"});
  auto refused = probe_media(fast);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The video's frame rate of 300 frames a second is above 240.");
}

// A file that never finishes reading is given up after the bound without progress, with a
// sentence naming it; one that arrives slowly but steadily is read however long it takes, since
// every read counts as progress.
TEST(MediaProbe, AFileThatNeverAnswersIsGivenUpAndASlowOneIsRead) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const auto stuck = dir / "stuck.mp4";
  test::make_stuck_file(stuck);
  {
    test::ReadStall stall(300ms);
    auto probe = std::async(std::launch::async, [&] { return probe_media(stuck, "The clip"); });
    // A guard against a probe that waits for ever, far beyond the bound: not a measure of speed.
    const bool answered = probe.wait_for(20s) == std::future_status::ready;
    if (!answered) test::release_stuck_file(stuck);
    ASSERT_TRUE(answered) << "the probe of a file that never answers did not end";
    auto r = probe.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "The clip could not be read in time");
  }
  test::release_stuck_file(stuck);
  fs::remove(stuck);

  // A clip that comes through the FIFO a small piece at a time: its header alone takes longer
  // than the bound to arrive. The writer stops once the probe has closed its end.
  const auto clip = made(dir / "c.mkv", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=2",
                                         "-c:v", "mpeg4"});
  std::ifstream in(clip, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  test::make_stuck_file(stuck);
  test::ReadStall stall(1500ms);
  // A reader that gave up would close its end: the writer then gets an error, not the signal.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  std::thread writer([&] {
    const int fd = ::open(stuck.c_str(), O_WRONLY);
    if (fd < 0) return;
    constexpr std::size_t piece = 256;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      std::this_thread::sleep_for(50ms);
      if (::write(fd, bytes.data() + at, std::min(piece, bytes.size() - at)) < 0) break;
    }
    ::close(fd);
  });
  const auto started = std::chrono::steady_clock::now();
  auto slow = probe_media(stuck, "The clip");
  const auto took = std::chrono::steady_clock::now() - started;
  writer.join();
  std::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(slow) << slow.error().message();
  ASSERT_TRUE(*slow && (*slow)->video);
  EXPECT_EQ((*slow)->video->width, 320u);
  EXPECT_GT(took, 1500ms) << "the probe read for less than the bound: this shows nothing";
}

TEST(MediaProbe, ValuesOutOfRange) {
  struct Case {
    const char* name;
    MediaInfo info;
    const char* refusal;  // none: accepted
  };
  auto video = [](std::uint32_t w, std::uint32_t h, std::optional<double> fps) {
    MediaInfo i;
    i.duration_s = 10;
    i.video = MediaVideo{w, h, fps, std::nullopt};
    return i;
  };
  MediaInfo endless = video(1920, 1080, 60);
  endless.duration_s = INFINITY;
  MediaInfo nan_length = video(1920, 1080, 60);
  nan_length.duration_s = NAN;
  const Case cases[] = {
      {"the limits themselves", video(8192, 8192, 240), nullptr},
      {"no rate", video(1920, 1080, std::nullopt), nullptr},
      {"fast", video(320, 240, 960), "The video's frame rate of 960 frames a second is above 240."},
      {"not a number", video(320, 240, NAN), "The video's frame rate is not a finite number."},
      {"wide", video(8193, 1080, 60), "The video's picture of 8193x1080 is larger than 8192 pixels a side."},
      {"tall", video(1920, 9000, 60), "The video's picture of 1920x9000 is larger than 8192 pixels a side."},
      {"endless", endless, "The file's length is not a finite number."},
      {"length not a number", nan_length, "The file's length is not a finite number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_media_values(c.info);
    if (!c.refusal)
      EXPECT_TRUE(r);
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error().message(), c.refusal);
  }
}

TEST(MediaLibs, LoadedForTheWorkAndGoneAfterItsLinger) {
  set_media_libs_linger(std::chrono::milliseconds(100));
  test::TempDir dir;
  const auto clip = made(dir / "c.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1",
                                         "-c:v", "libx264", "-preset", "ultrafast"});
  // The program starts without them.
  EXPECT_FALSE(media_libs_loaded());
  EXPECT_TRUE(test::mapped_media_libs().empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first load" : "loaded again after they went");
    {
      auto libs = MediaLibs::hold();
      ASSERT_TRUE(libs) << libs.error().message();
      EXPECT_EQ(test::mapped_media_libs().size(), 5u);
      // What the libraries pulled in is reached through them.
      EXPECT_NE(media_symbol("x265_cleanup"), nullptr);
      // Calls looked up in the first load are looked up again in the second.
      auto info = probe_media(clip);
      ASSERT_TRUE(info && *info) << (info ? "no media" : info.error().message());
      ASSERT_TRUE((*info)->video);
      EXPECT_EQ((*info)->video->width, 320u);
      EXPECT_NEAR(*(*info)->duration_s, 1.0, 0.05);
    }
    ASSERT_TRUE(test::media_libs_gone_within(std::chrono::seconds(10)));
  }
}

TEST(MediaLibs, ThreadsProbeWhileTheLibrariesComeAndGo) {
  // A linger this short unloads them between most probes of a thread, while other threads probe.
  set_media_libs_linger(std::chrono::milliseconds(1));
  test::TempDir dir;
  const auto clip = made(dir / "c.mp4", {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:duration=1",
                                         "-c:v", "libx264", "-preset", "ultrafast"});
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        auto info = probe_media(clip);
        if (info && *info && (*info)->video && (*info)->video->height == 240) ++right;
        std::this_thread::sleep_for(std::chrono::milliseconds(t * 3));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 60);
  EXPECT_TRUE(test::media_libs_gone_within(std::chrono::seconds(10)));
}

// Background work that needs the libraries while busy loops take its cores: the load runs at the
// program's own priority, whoever asks for it. Starting a thread waits for the dynamic loader's
// lock while a load holds it; a load on the background thread itself, which gets under 1 % of a
// core beside two loops a core, would hold every thread start of the program (the window's among
// them) for as long as it waits for its turns.
TEST(MediaLibs, ALoadForBackgroundWorkNeverHoldsUpAThreadStart) {
  set_media_libs_linger(std::chrono::milliseconds(1));
  ASSERT_TRUE(test::media_libs_gone_within(std::chrono::seconds(10)));
  const std::vector<int> cores = test::own_cores(2);
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  ASSERT_TRUE(test::pin_to(cores));
  test::BusyLoops loops(cores, 2);
  std::atomic<bool> done{false}, held{false};
  std::thread background([&] {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
    {
      auto libs = MediaLibs::hold();
      held = libs.has_value();
    }
    done = true;
  });
  // Meanwhile threads start here, at normal priority on the same cores.
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  Clock::duration slowest{};
  while (!done && Clock::now() - began < std::chrono::seconds(120)) {
    const auto at = Clock::now();
    std::thread([] {}).join();
    slowest = std::max(slowest, Clock::now() - at);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  background.join();
  loops.stop();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  const auto slowest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count();
  EXPECT_TRUE(held);
  // A load at normal priority beside the loops takes a second or two, a starved one minutes.
  EXPECT_LT(slowest_ms, 5000);
  EXPECT_TRUE(test::media_libs_gone_within(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace brenx
