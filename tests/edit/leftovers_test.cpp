// What renders leave when the program dies, and the start that puts it right: a real program
// saving edits as new clips is killed at random moments around the ends of its renders, and after each start every clip in the
// library has its sidecar, no made save is lost, and no job folder or reserved name is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "app/commands.hpp"
#include "clips/library.hpp"
#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "edit/clip_save.hpp"
#include "edit/edit_kit.hpp"
#include "edit/leftovers.hpp"
#include "kit/child.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using Clock = fs::file_time_type::clock;

ClipMeta sidecar_of(const fs::path& clip) {
  ClipMeta m;
  m.file = clip.string();
  m.kind = "ace";
  m.label = "Ace";
  m.match_id = "m-1";
  m.created_ms = 1'000;
  m.duration_ms = 8'000;
  m.marks = {{1'000, false}};
  std::error_code ec;
  m.bytes = fs::file_size(clip, ec);
  return m;
}

// The states a killed run leaves, laid out by hand: what the next start keeps, finishes and
// removes.
TEST(RenderLeftovers, AStartFinishesMadeSavesAndRemovesTheRest) {
  test::DataDir data;
  const fs::path clips = clips_dir(), scratch = data / "edit-scratch";
  fs::create_directories(clips);
  const fs::path source = clips / "abc.mp4";
  fs::copy_file(test::colour_clip(), source);
  ASSERT_TRUE(write_clip_meta(sidecar_of(source)));

  // Killed between the sidecar and the move: the render is whole, the name still empty.
  const fs::path made_job = scratch / "job-1-2-3";
  fs::create_directories(made_job);
  fs::copy_file(test::colour_clip(), made_job / "abc-edit-1.mp4");
  test::write_text(clips / "abc-edit-1.mp4", "");
  ClipMeta made = sidecar_of(clips / "abc-edit-1.mp4");
  made.bytes = fs::file_size(made_job / "abc-edit-1.mp4");
  ASSERT_TRUE(write_clip_meta(made));
  test::set_old(made_job);
  // Killed during a render: a part of a file, no sidecar, the name reserved empty.
  const fs::path cut_job = scratch / "job-1-2-4";
  fs::create_directories(cut_job);
  test::write_text(cut_job / "abc-edit-2.mp4", "part of a render");
  test::write_text(cut_job / "graph.txt", "[0:v]null[vout]");
  test::write_text(clips / "abc-edit-2.mp4", "");
  test::set_old(clips / "abc-edit-2.mp4");
  test::set_old(cut_job);
  // A killed in-place save and a killed GIF.
  fs::create_directories(scratch / "job-1-2-5");
  test::write_text(scratch / "job-1-2-5" / "replace-abc.mp4", "half");
  test::set_old(scratch / "job-1-2-5");
  fs::create_directories(data / "gif-scratch" / "job-1-2-6");
  test::write_text(data / "gif-scratch" / "job-1-2-6" / "gif-1.mp4", "half");
  test::set_old(data / "gif-scratch" / "job-1-2-6");
  // What this run is doing: a render under way and a name it has just reserved; and an empty
  // file that is no reserved name.
  const auto started = Clock::now() - std::chrono::minutes(1);
  fs::create_directories(scratch / "job-9-9-9");
  test::write_text(scratch / "job-9-9-9" / "abc-edit-3.mp4", "rendering");
  test::write_text(clips / "abc-edit-3.mp4", "");
  test::write_text(clips / "notes.mp4", "");
  test::set_old(clips / "notes.mp4");

  sweep_render_leftovers(data.path(), started);

  EXPECT_EQ(fs::file_size(clips / "abc-edit-1.mp4"), made.bytes);
  EXPECT_FALSE(fs::exists(clips / "abc-edit-2.mp4"));
  EXPECT_EQ(test::names_in(scratch), std::vector<std::string>{"job-9-9-9"});
  EXPECT_TRUE(test::names_in(data / "gif-scratch").empty());
  EXPECT_TRUE(fs::exists(clips / "abc-edit-3.mp4"));
  EXPECT_TRUE(fs::exists(clips / "notes.mp4"));
  std::set<std::string> listed;
  for (const auto& m : list_clips(clips)) listed.insert(m.file);
  EXPECT_EQ(listed, (std::set<std::string>{source.string(), (clips / "abc-edit-1.mp4").string()}));
}

// The processes that the killed program left (its ffmpeg renders) are this process's children
// (it is their subreaper): killed and reaped, as a machine that stops would.
void kill_orphans() {
  for (int pid : test::child_processes("ffmpeg")) ::kill(pid, SIGKILL);
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST(RenderLeftovers, AProgramKilledWhileSavingLosesNoSaveAndLeavesNothing) {
  test::DataDir data;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const fs::path clips = clips_dir();
  fs::create_directories(clips);
  const fs::path source = clips / "abc.mp4";
  fs::copy_file(test::pattern_clip(3), source);
  ASSERT_TRUE(write_clip_meta(sidecar_of(source)));

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::set<std::string> answered;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    {
      test::Child program({BRENX_EDIT_SAVE_CHILD, source.string()}, {});
      // The kill lands at a random point of a render or shortly after: its end, the probe of the
      // new file, the sidecar, the move under its name, the answer, the start of the next save.
      const int from = std::uniform_int_distribution<int>(1, 99)(random);
      ASSERT_TRUE(program.wait_line(
          [&](const std::string& l) {
            return l.starts_with("progress ") && std::stoi(l.substr(9)) >= from;
          },
          60'000))
          << program.output();
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 800)(random)));
      ::kill(program.pid(), SIGKILL);
      ASSERT_TRUE(program.wait_exit(10'000));
      std::istringstream lines(program.output());
      for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("saved ")) answered.insert(line.substr(6));
        EXPECT_FALSE(line.starts_with("failed ")) << line;
      }
    }
    kill_orphans();

    sweep_render_leftovers(data.path(), Clock::now());

    std::set<std::string> listed;
    for (const auto& m : list_clips(clips)) {
      listed.insert(m.file);
      EXPECT_EQ(m.bytes, fs::file_size(m.file)) << m.file;
    }
    for (const auto& file : answered) EXPECT_TRUE(listed.contains(file)) << file;
    for (const auto& name : test::names_in(clips)) {
      if (name.ends_with(".mp4")) {
        EXPECT_TRUE(listed.contains((clips / name).string())) << name;
      }
    }
    EXPECT_TRUE(test::names_in(data / "edit-scratch").empty());
  }
  // Every clip in the library plays as the edit made it.
  for (const auto& m : list_clips(clips)) {
    if (m.file != source.string()) {
      EXPECT_NEAR(test::probed_length(m.file), 2, 0.1) << m.file;
    }
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

}  // namespace
}  // namespace brenx
