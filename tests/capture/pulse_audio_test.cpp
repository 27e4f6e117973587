// Game sound through a private PulseAudio server: only the game's process tree is recorded,
// silence keeps the file on the wall clock, and the header is kept current while recording.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "capture/pulse_audio.hpp"
#include "capture/pulse_kit.hpp"
#include "common/process.hpp"
#include "kit/child.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

// A process that plays `file`, and when `child_file` is given, first starts a child that plays it.
pid_t player(const fs::path& file, const std::optional<fs::path>& child_file = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (child_file && fork() == 0) test::exec_or_exit({"paplay", child_file->string()});
    test::exec_or_exit({"paplay", file.string()});
  }
  return pid;
}

void stop_group(pid_t pid) {
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Recording {
  GameAudio audio;
  std::optional<AudioAnswer> answer;
  std::thread thread;
  std::mutex mu;
};

void start(Recording& rec, const fs::path& wav, std::uint32_t pid) {
  rec.thread = std::thread([&rec, wav, pid, audio = rec.audio] {
    capture_game_audio_pulse(
        [&rec](AudioAnswer a) {
          std::lock_guard l(rec.mu);
          rec.answer = a;
        },
        wav, pid, audio);
  });
  test::wait_until([&] { std::lock_guard l(rec.mu); return rec.answer.has_value(); }, 8000);
}

void stop(Recording& rec) {
  rec.audio.running->store(false);
  test::wait_until([&] { return rec.audio.done->load(); }, 2000);
  rec.thread.join();
}

TEST(GameAudio, RecordsTheGameAndItsChildrenButNoOtherProgramEvenWhenTheyStartLate) {
  test::TempDir dir;
  PulseServer server(dir.path());
  ASSERT_TRUE(server.ready());
  const auto t440 = tone(dir.path(), 440), t660 = tone(dir.path(), 660), t1000 = tone(dir.path(), 1000);

  // The game's process exists from the start but plays nothing yet.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t game = fork();
  if (game == 0) {
    setpgid(0, 0);
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(1);
    if (fork() == 0) test::exec_or_exit({"paplay", t660.string()});
    test::exec_or_exit({"paplay", t440.string()});
  }
  close(go[0]);

  Recording rec;
  start(rec, dir / "game.wav", static_cast<std::uint32_t>(game));
  ASSERT_TRUE(rec.answer && rec.answer->started) << (rec.answer ? rec.answer->error : "no answer");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pid_t other = player(t1000);
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(2800));
  stop(rec);
  stop_group(game);
  stop_group(other);

  EXPECT_TRUE(rec.audio.done->load());
  EXPECT_FALSE(rec.audio.message->get());
  auto wav = read_wav(dir / "game.wav");
  EXPECT_EQ(wav.data_size + 44, wav.file_size);
  EXPECT_EQ(wav.riff_size, wav.data_size + 36);
  const double p440 = power_at(wav.left, 440), p660 = power_at(wav.left, 660),
               p1000 = power_at(wav.left, 1000);
  EXPECT_GT(p440, 1e6);
  EXPECT_GT(p660, 1e6);
  EXPECT_LT(p1000, p440 / 1000) << p1000 << " vs " << p440;
}

TEST(GameAudio, SilenceFollowsTheWallClockAndTheHeaderIsKeptCurrent) {
  test::TempDir dir;
  PulseServer server(dir.path());
  ASSERT_TRUE(server.ready());
  Recording rec;
  const auto t0 = std::chrono::steady_clock::now();
  start(rec, dir / "quiet.wav", static_cast<std::uint32_t>(getpid()));
  ASSERT_TRUE(rec.answer && rec.answer->started);
  // While it still records, the header comes to count what was written (a refresh every two
  // seconds): a crash now would keep the sound so far.
  Wav mid;
  EXPECT_TRUE(test::wait_until([&] { return (mid = read_wav(dir / "quiet.wav")).data_size > 0; }, 6000));
  EXPECT_FALSE(rec.audio.done->load());
  EXPECT_GE(mid.data_size, 2 * 48000 * 4 - 960 * 4);
  EXPECT_LE(mid.data_size + 44, mid.file_size);
  EXPECT_EQ(mid.riff_size, mid.data_size + 36);
  stop(rec);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  auto wav = read_wav(dir / "quiet.wav");
  EXPECT_EQ(wav.data_size + 44, wav.file_size);
  // The time the thread recorded (it started after t0 and ended before now), less the start-up
  // and the last wake of a thread on a busy machine.
  EXPECT_LE(wav.left.size(), secs * 48000);
  EXPECT_GE(wav.left.size(), (secs - 0.5) * 48000);
  EXPECT_TRUE(std::ranges::all_of(wav.left, [](auto s) { return s == 0; }));
}

TEST(GameAudio, WithoutASoundServerTheAnswerSaysWhy) {
  test::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + (dir / "none").string()).c_str(), 1);
  Recording rec;
  start(rec, dir / "x.wav", 1);
  stop(rec);
  ASSERT_TRUE(rec.answer);
  EXPECT_FALSE(rec.answer->started);
  EXPECT_EQ(rec.answer->error,
            "no sound server can record one app's sound on its own: Connection refused");
  EXPECT_EQ(rec.audio.message->get(), rec.answer->error);
  EXPECT_TRUE(rec.audio.done->load());
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
}

TEST(GameAudio, AStopBeforeTheStartLeavesAnEmptyValidFile) {
  test::TempDir dir;
  PulseServer server(dir.path());
  ASSERT_TRUE(server.ready());
  Recording rec;
  rec.audio.running->store(false);
  start(rec, dir / "x.wav", 1);
  stop(rec);
  ASSERT_TRUE(rec.answer && rec.answer->started);
  auto wav = read_wav(dir / "x.wav");
  EXPECT_EQ(wav.file_size, 44u);
  EXPECT_EQ(wav.data_size, 0u);
  EXPECT_EQ(wav.riff_size, 36u);
}

}  // namespace
}  // namespace brenx
