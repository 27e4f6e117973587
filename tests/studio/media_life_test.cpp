// Media work that outlives the program: a real program doing Clip Studio exports, clip editor
// renders, Film cuts and audio imports is killed with SIGKILL; its ffmpeg children end with it,
// and the next start finishes what was made and removes what was left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "app/paths.hpp"
#include "capture/encoders.hpp"
#include "clips/library.hpp"
#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "edit/edit_kit.hpp"
#include "edit/preview.hpp"
#include "film/store.hpp"
#include "kit/child.hpp"
#include "kit/temp_dir.hpp"
#include "program.hpp"
#include "studio/export_media.hpp"
#include "studio/pieces.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;
using Clock = fs::file_time_type::clock;

const fs::path kMedia = BRENX_EXPORT_MEDIA;

std::string cmdline(int pid) {
  auto text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return text ? *text : "";
}

// Processes that a killed program left become this process's children (it is their subreaper),
// so that the test can see whether any still runs, and reap them.
class Subreaper {
 public:
  Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~Subreaper() {
    for (int pid : brenx::test::child_processes("ffmpeg")) ::kill(pid, SIGKILL);
    reap();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  static void reap() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

// A stored project of the first `seconds` of a lavfi clip of `size`, placed in the clips folder
// as "a.mp4".
std::string save_project_of(const fs::path& data, const std::string& name, const std::string& size,
                            int seconds) {
  test::place_studio_clip(data / "clips", test::studio_clip(kMedia, size, "30", seconds, true),
                          "a.mp4", seconds * 1000);
  Project p;
  p.name = name;
  p.transition = "none";
  p.items.push_back(Item{"", "a.mp4", {test::piece(0, seconds)}, std::nullopt, false});
  auto saved = save_project(data, p);
  EXPECT_TRUE(saved);
  return saved ? saved->id : "";
}

TEST(MediaLife, AKilledProgramTakesItsFfmpegAlongAndTheNextStartLeavesNoWork) {
  brenx::test::DataDir data;
  Subreaper subreaper;
  const fs::path clips = data.path() / "clips";
  const std::string project = save_project_of(data.path(), "Long", "640x360", 20);
  test::place_studio_clip(clips, brenx::test::pattern_clip(20), "r.mp4", 20'000);
  const fs::path recording = test::studio_clip(kMedia, "1280x720", "30", 60, false);

  brenx::test::Child program(
      {BRENX_MEDIA_WORK_CHILD, "work", project, (clips / "r.mp4").string(), recording.string()},
      {});
  ASSERT_TRUE(program.wait_line([](const std::string& l) { return l == "ready"; }, 60'000))
      << program.output();
  // The kill lands while an export, a clip render and a Film cut each have their ffmpeg running.
  const std::map<std::string, std::string> kinds = {
      {"export", "/studio/work/"}, {"clip render", "/edit-scratch/"}, {"Film cut", "/film/"}};
  std::set<int> running;
  ASSERT_TRUE(brenx::test::wait_until(
      [&] {
        running.clear();
        std::set<std::string> seen;
        for (int pid : brenx::test::child_processes("ffmpeg", program.pid())) {
          running.insert(pid);
          const std::string args = cmdline(pid);
          for (const auto& [kind, mark] : kinds)
            if (args.find(mark) != std::string::npos) seen.insert(kind);
        }
        return seen.size() == kinds.size();
      },
      120'000))
      << program.output();
  ::kill(program.pid(), SIGKILL);
  ASSERT_TRUE(program.wait_exit(10'000));

  const auto killed = std::chrono::steady_clock::now();
  const bool all_gone = brenx::test::wait_until(
      [&] {
        Subreaper::reap();
        for (int pid : running)
          if (::kill(pid, 0) == 0) return false;
        return brenx::test::child_processes("ffmpeg").empty();
      },
      10'000);
  EXPECT_TRUE(all_gone) << "ffmpeg still running after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - killed)
                               .count()
                        << " ms";

  sweep_media_leftovers(data.path(), Clock::now());
  EXPECT_TRUE(brenx::test::names_in(studio_work_dir(data.path())).empty());
  EXPECT_TRUE(brenx::test::names_in(data.path() / "edit-scratch").empty());
  EXPECT_FALSE(fs::exists(film::film_dir(data.path(), "m1") / "part.mp4"));
  // What the killed run made whole stays listed with its sidecar.
  for (const auto& m : list_clips(clips)) EXPECT_EQ(m.bytes, fs::file_size(m.file)) << m.file;
}

TEST(MediaLife, AnExportKilledBetweenItsSidecarAndItsMoveIsFinishedByTheNextStart) {
  brenx::test::DataDir data;
  Subreaper subreaper;
  const fs::path clips = data.path() / "clips";
  const std::string project = save_project_of(data.path(), "Killed", "320x180", 2);

  brenx::test::Child program({BRENX_MEDIA_WORK_CHILD, "export", project}, {});
  ASSERT_EQ(program.wait_exit(120'000), 128 + SIGKILL) << program.output();
  // The kill came with the sidecar written and the video not yet in the library.
  const fs::path target = clips / "Killed.mp4";
  ASSERT_TRUE(fs::exists(clip_meta_path(target)));
  ASSERT_FALSE(fs::exists(target));

  sweep_media_leftovers(data.path(), Clock::now());
  std::set<std::string> listed;
  for (const auto& m : list_clips(clips)) listed.insert(m.file);
  EXPECT_EQ(listed, (std::set<std::string>{(clips / "a.mp4").string(), target.string()}));
  auto meta = read_clip_meta(target);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, "studio");
  EXPECT_EQ(meta->bytes, fs::file_size(target));
  EXPECT_NEAR(brenx::test::probed_length(target), 2, 0.2);
  EXPECT_TRUE(brenx::test::names_in(studio_work_dir(data.path())).empty());
}

// The files in `folder` whose names begin with `prefix`, with their sizes.
std::map<std::string, std::uintmax_t> sizes_of(const fs::path& folder, const std::string& prefix) {
  std::map<std::string, std::uintmax_t> out;
  for (const auto& name : brenx::test::names_in(folder))
    if (name.starts_with(prefix)) out[name] = fs::file_size(folder / name);
  return out;
}

// The clips folder, or Clip Studio's folder, moved to another drive behind a link: an export
// killed half-way through the copy of its video onto the clips' drive never leaves part of it
// under the clip's name. A start whose copy fails too keeps the render, the only whole copy; the
// next start puts the clip in place whole from it and removes the rest.
TEST(MediaLife, AnExportKilledHalfWayOntoAnotherDriveNeverLeavesATornClip) {
  for (const std::string linked : {"clips", "studio"}) {
    SCOPED_TRACE(linked + " on another drive");
    brenx::test::DataDir data;
    const brenx::test::OtherDrive drive(data.path());
    if (!drive.apart) GTEST_SKIP() << "no second file system here (/dev/shm)";
    Subreaper subreaper;
    const fs::path clips = data.path() / "clips", work = studio_work_dir(data.path());
    const std::string project = save_project_of(data.path(), "Torn", "640x360", 4);
    const fs::path place = data.path() / linked, moved = drive.path / "moved";
    fs::copy(place, moved, fs::copy_options::recursive);
    fs::remove_all(place);
    fs::create_directory_symlink(moved, place);

    brenx::test::Child program({BRENX_MEDIA_WORK_CHILD, "export-copy", project}, {});
    ASSERT_EQ(program.wait_exit(120'000), 128 + SIGKILL) << program.output();
    const fs::path target = clips / "Torn.mp4";
    const auto meta = read_clip_meta(target);
    ASSERT_TRUE(meta) << "the sidecar is written before the move";
    const auto renders = brenx::test::names_in(work);
    ASSERT_EQ(renders.size(), 1u);
    const fs::path render = work / renders[0] / "Torn.mp4";
    ASSERT_EQ(fs::file_size(render), meta->bytes);
    // Killed half-way: part of the video was written on the clips' drive.
    const auto parts = sizes_of(clips, "Torn.mp4");
    ASSERT_TRUE(std::any_of(parts.begin(), parts.end(), [&](const auto& p) {
      return p.second > 0 && p.second < meta->bytes;
    })) << testing::PrintToString(parts);
    auto whole_or_absent = [&] {
      return !fs::exists(target) || fs::file_size(target) == meta->bytes;
    };
    EXPECT_TRUE(whole_or_absent()) << fs::file_size(target) << " of " << meta->bytes;

    {
      // A start on a clips drive that takes no more data.
      brenx::test::NoFileGrowth full;
      sweep_media_leftovers(data.path(), Clock::now());
    }
    EXPECT_TRUE(whole_or_absent());
    EXPECT_TRUE(fs::exists(render)) << "the only whole copy was removed";

    sweep_media_leftovers(data.path(), Clock::now());
    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), meta->bytes);
    EXPECT_NEAR(brenx::test::probed_length(target), 4, 0.3);
    EXPECT_EQ(sizes_of(clips, "Torn.mp4"), (std::map<std::string, std::uintmax_t>{
                                               {"Torn.mp4", meta->bytes}}));
    EXPECT_TRUE(brenx::test::names_in(work).empty());
    bool listed = false;
    for (const auto& m : list_clips(clips)) listed = listed || m.file == target.string();
    EXPECT_TRUE(listed);
    fs::remove(place);
  }
}

// The clips folder moved to another drive behind a link: the clip editor's save over a clip,
// killed half-way through the copy of its render onto that drive, leaves the clip whole and a
// copy of the program's naming beside it, which the next start removes. What the sweep of that
// folder leaves: a link inside it (and what it leads to), and the copy of a program that still
// runs (pid 1 stands for it).
TEST(MediaLife, AnInPlaceSaveKilledHalfWayOntoAnotherDriveLeavesNoCopyAfterTheNextStart) {
  brenx::test::DataDir data;
  const brenx::test::OtherDrive drive(data.path());
  if (!drive.apart) GTEST_SKIP() << "no second file system here (/dev/shm)";
  Subreaper subreaper;
  const fs::path clips = data.path() / "clips", moved = drive.path / "clips";
  fs::create_directories(moved);
  fs::create_directory_symlink(moved, clips);
  test::place_studio_clip(clips, brenx::test::pattern_clip(20), "c0.mp4", 20'000);
  const std::string original = brenx::test::read_text(clips / "c0.mp4");
  const std::string sidecar = brenx::test::read_text(clip_meta_path(clips / "c0.mp4"));

  brenx::test::Child program({BRENX_MEDIA_WORK_CHILD, "replace-copy", (clips / "c0.mp4").string()},
                             {});
  ASSERT_EQ(program.wait_exit(120'000), 128 + SIGKILL) << program.output();
  // Killed half-way: part of the render was written beside the clip, on the clips' drive.
  const auto copies = sizes_of(clips, "c0.mp4.new-");
  ASSERT_EQ(copies.size(), 1u) << testing::PrintToString(brenx::test::names_in(clips));
  std::uintmax_t rendered = 0;
  for (const auto& job : brenx::test::names_in(data.path() / "edit-scratch"))
    rendered = std::max(rendered, sizes_of(data.path() / "edit-scratch" / job, "replace-c0.mp4")["replace-c0.mp4"]);
  EXPECT_GT(copies.begin()->second, 0u);
  EXPECT_LT(copies.begin()->second, rendered);
  EXPECT_TRUE(brenx::test::read_text(clips / "c0.mp4") == original);

  brenx::test::TempDir mine;
  brenx::test::write_text(mine / "keep.mp4.new-7-1", "the player's");
  brenx::test::set_old(mine / "keep.mp4.new-7-1");
  fs::create_symlink(mine / "keep.mp4.new-7-1", clips / "link.mp4.new-7-1");
  fs::create_directory_symlink(mine.path(), clips / "more");
  brenx::test::write_text(clips / "c1.mp4.new-1-1", "a running program's");
  brenx::test::set_old(clips / "c1.mp4.new-1-1");

  sweep_media_leftovers(data.path(), Clock::now());
  std::vector<std::string> left = brenx::test::names_in(clips);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c0.json", "c0.mp4", "c1.mp4.new-1-1", "link.mp4.new-7-1", "more"}));
  EXPECT_TRUE(brenx::test::read_text(clips / "c0.mp4") == original);
  EXPECT_EQ(brenx::test::read_text(clip_meta_path(clips / "c0.mp4")), sidecar);
  EXPECT_TRUE(fs::exists(mine / "keep.mp4.new-7-1"));
  EXPECT_TRUE(brenx::test::names_in(data.path() / "edit-scratch").empty());
  EXPECT_TRUE(fs::is_symlink(clips));
  fs::remove(clips);
}

// A clip that an older build's copy left torn under its name, its whole render still in its job
// folder (Clip Studio's or the clip editor's): a start puts the whole one in its place.
TEST(MediaLife, ATornClipIsMadeWholeFromItsRenderAtTheStart) {
  const std::string whole = brenx::test::read_text(brenx::test::colour_clip());
  ASSERT_GT(whole.size(), 10'000u);
  for (const std::string job : {"studio/work/x_torn", "edit-scratch/job-1-2-3"}) {
    SCOPED_TRACE(job);
    brenx::test::DataDir data;
    const fs::path clips = data.path() / "clips", target = clips / "Torn.mp4";
    brenx::test::write_text(data.path() / job / "Torn.mp4", whole);
    brenx::test::set_old(data.path() / job);
    brenx::test::write_text(target, whole.substr(0, whole.size() / 2));
    ClipMeta meta;
    meta.file = target.string();
    meta.kind = "studio";
    meta.label = "Torn";
    meta.bytes = whole.size();
    ASSERT_TRUE(write_clip_meta(meta));

    sweep_media_leftovers(data.path(), Clock::now());
    EXPECT_TRUE(brenx::test::read_text(target) == whole) << fs::file_size(target);
    EXPECT_FALSE(fs::exists(data.path() / job));
  }
}

TEST(MediaLife, AnImportKilledBeforeItsAnswerLeavesNoOrphanAtTheNextStart) {
  brenx::test::DataDir data;
  const fs::path audio = studio_audio_dir(data.path());
  fs::create_directories(audio);
  // A song a saved project uses, and one that an earlier killed import left.
  brenx::test::write_text(audio / "kept-abc123.wav", "riff");
  brenx::test::set_old(audio / "kept-abc123.wav");
  brenx::test::write_text(audio / "stray-abc124.wav", "riff");
  brenx::test::set_old(audio / "stray-abc124.wav");
  Project p;
  p.name = "With music";
  Music m;
  m.file = "kept-abc123.wav";
  m.name = "Kept";
  p.audio.music = m;
  ASSERT_TRUE(save_project(data.path(), p));

  const fs::path song = kMedia / "song-300s.wav";
  if (!fs::exists(song))
    test::run_lavfi(song, {"-f", "lavfi", "-i", "sine=f=220:beep_factor=4:d=300", "-ac", "1"});
  const std::set<std::string> before = {"kept-abc123.wav", "stray-abc124.wav"};
  {
    brenx::test::Child program({BRENX_MEDIA_WORK_CHILD, "import", song.string()}, {});
    // Killed once its copy is stored, while it is measured and its beats are found.
    ASSERT_TRUE(brenx::test::wait_until(
        [&] {
          for (const auto& name : brenx::test::names_in(audio))
            if (!before.contains(name) && name.ends_with(".wav")) return true;
          return false;
        },
        60'000))
        << program.output();
    ::kill(program.pid(), SIGKILL);
    ASSERT_TRUE(program.wait_exit(10'000));
  }
  ASSERT_GT(brenx::test::names_in(audio).size(), before.size());

  // An import of this run, newer than its start, is not touched. (File times come from a clock
  // that may lag a few milliseconds behind.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  brenx::test::write_text(audio / "fresh-abc125.wav", "riff");
  sweep_media_leftovers(data.path(), started);
  std::vector<std::string> left = brenx::test::names_in(audio);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fresh-abc125.wav", "kept-abc123.wav"}));
}

// Laid out by hand: what a start removes of Clip Studio's work, the clip editor's scratch jobs
// and Film's cuts, and what it leaves because this run made it, because the program did not name
// it, or because it lies outside through a link; the same whether BRENX_DATA names the data
// folder plainly or through "..", and with Clip Studio's folder moved to another drive behind a
// link.
TEST(MediaLife, AStartRemovesOnlyWhatAKilledRunLeft) {
  for (const std::string layout :
       {"named plainly", "named through ..", "studio on another drive"}) {
    SCOPED_TRACE(layout);
    brenx::test::DataDir data;
    if (layout == "named through ..")
      ::setenv("BRENX_DATA", brenx::test::named_through_dot_dot(data.path()).c_str(), 1);
    const brenx::test::OtherDrive drive(data.path());
    if (layout == "studio on another drive") {
      fs::create_directories(drive.path / "studio");
      fs::create_directory_symlink(drive.path / "studio", data.path() / "studio");
    }
    brenx::test::TempDir outside;
    const fs::path work = studio_work_dir(data.path());
    fs::create_directories(work / "x_old");
    brenx::test::write_text(work / "x_old" / "graph.txt", "[0:v]null[vout]");
    brenx::test::set_old(work / "x_old");
    brenx::test::write_text(work / "preview-old.mp4", "half");
    brenx::test::set_old(work / "preview-old.mp4");
    brenx::test::write_text(work / "notes.txt", "the player's");
    brenx::test::set_old(work / "notes.txt");
    const fs::path scratch = data.path() / "edit-scratch";
    brenx::test::write_text(scratch / "job-1-2-3" / "abc-edit-1.mp4", "half");
    brenx::test::set_old(scratch / "job-1-2-3");
    const fs::path film = film::film_root(data.path());
    fs::create_directories(film / "m_old");
    brenx::test::write_text(film / "m_old" / "part.mp4", "half");
    brenx::test::set_old(film / "m_old" / "part.mp4");
    brenx::test::write_text(film / "m_old" / "fight-1.mp4", "clip");
    brenx::test::set_old(film / "m_old" / "fight-1.mp4");
    brenx::test::write_text(outside / "part.mp4", "not ours");
    brenx::test::set_old(outside / "part.mp4");
    fs::create_directory_symlink(outside.path(), film / "m_link");

    const auto started = Clock::now() - std::chrono::seconds(1);
    fs::create_directories(work / "x_new");
    brenx::test::write_text(work / "x_new" / "out.mp4", "rendering");
    fs::create_directories(film / "m_new");
    brenx::test::write_text(film / "m_new" / "part.mp4", "cutting");

    // As the program's start runs it, on the data folder as it reads it.
    sweep_media_leftovers(data_dir(), started);
    std::vector<std::string> left = brenx::test::names_in(work);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "x_new"}));
    EXPECT_TRUE(brenx::test::names_in(scratch).empty());
    EXPECT_FALSE(fs::exists(film / "m_old" / "part.mp4"));
    EXPECT_TRUE(fs::exists(film / "m_old" / "fight-1.mp4"));
    EXPECT_TRUE(fs::exists(film / "m_new" / "part.mp4"));
    EXPECT_TRUE(fs::exists(outside / "part.mp4"));
  }
}

// Every file below `root` (links not followed), by its path from `root`.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(e.path().lexically_relative(root).string() + (e.is_directory() ? "/" : ""));
  return out;
}

// A data folder whose sub-folder points through a link at a folder of the user's full of
// hour-old files that look like what the sweeps remove: a start (its sweeps, as the program runs
// them) and a preview leave every one of them, while the same files in real folders would go.
TEST(MediaLife, AStartAndAPreviewLeaveWhatLiesBehindALink) {
  struct Case {
    std::string linked;             // the data sub-folder that is a link to the user's folder
    std::vector<std::string> files;  // laid out in the user's folder, all an hour old
  } cases[] = {
      {"studio/work", {"x_old/graph.txt", "preview-old.mp4", "notes.txt"}},
      {"studio/audio", {"song.mp3", "mix.wav", "notes.txt"}},
      // The player's own folder as "studio": the work folder in it is the program's, but holds
      // nothing of the program's naming.
      {"studio", {"work/notes.txt", "work/renders/graph.txt", "audio/song.mp3", "audio/mix.wav"}},
      {"film", {"trip/photo.jpg", "m_old/part.mp4", "m_old/fight-1.mp4"}},
      {"edit-scratch", {"job-1-2-3/abc-edit-1.mp4", "job-1-2-4/graph.txt"}},
      {"gif-scratch", {"job-1-2-6/gif-1.mp4"}},
      {"previews", {"a.mp4", "b.mp4", "c.mp4", "d.mp4", "e.mp4"}},
      // The clips folder stays the program's where the player moved it, but an empty reserved
      // name says nothing of whose it is, and a copy goes only once its writer (here pid 1,
      // which always runs) is gone.
      {"clips", {"abc-edit-1.mp4", "abc.mp4.new-1-2"}},
  };
  const fs::path clip = brenx::test::colour_clip();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linked);
    brenx::test::DataDir data;
    brenx::test::TempDir mine;
    const fs::path user = mine / "folder";
    for (const auto& f : c.files) {
      // Empty like a reserved name, or holding a little.
      brenx::test::write_text(user / f, f.ends_with("-edit-1.mp4") ? "" : "mine");
      for (fs::path p = user / f; p != user; p = p.parent_path()) brenx::test::set_old(p);
    }
    brenx::test::set_old(user);
    fs::create_directories((data / c.linked).parent_path());
    fs::create_directory_symlink(user, data / c.linked);
    const std::set<std::string> before = files_below(user);

    // The start, as the program runs it: the data folder tidied, the media leftovers swept, and
    // the Film folder's orphans removed as the Film job starts.
    const auto started = Clock::now();
    tidy_data_folder(started);
    sweep_media_leftovers(data.path(), started);
    (void)film::remove_film_orphans(data.path());
    // One preview of a clip.
    Edit e;
    e.segments = {test::piece(0, 2)};
    auto preview = render_edit_preview(FfmpegChoice{"ffmpeg", "libx264", false}, clip, e, 0, 1,
                                       nullptr, data.path(), {});
    ASSERT_TRUE(preview) << preview.error().message();
    EXPECT_TRUE(fs::exists(*preview));

    const std::set<std::string> after = files_below(user);
    for (const auto& f : before) EXPECT_TRUE(after.contains(f)) << f << " was removed";
    EXPECT_TRUE(fs::is_symlink(data / c.linked));
  }
}

}  // namespace
}  // namespace brenx::studio
