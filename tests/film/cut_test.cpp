// Cutting a match's fights with the real ffmpeg from a small recording that the tests make
// (cached in the build folder), and the same through the Film job's cycle.
#include "film/cut.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "aim/store/files.hpp"
#include "aim/store/queue.hpp"
#include "app/paths.hpp"
#include "app/busy.hpp"
#include "clips/media.hpp"
#include "film/cap.hpp"
#include "common/config.hpp"
#include "common/process.hpp"
#include "film/fights.hpp"
#include "film/previews.hpp"
#include "kit/child_processes.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::film {
namespace {

using test::write_text;

// What ffprobe says of a media file: its streams and its length.
Json probe(const fs::path& file) {
  Command cmd{"ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,width,height,avg_frame_rate:format=duration",
                          "-of", "json", file.string()}};
  auto run = run_process(cmd);
  if (!run || !run->ok()) return Json();
  return Json::parse(run->out, nullptr, false);
}

std::uint64_t bytes(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// A match recording's key, as the recorder names its files.
const std::string kKey = "brenx-20250101-120000";

class FilmCut : public ::testing::Test {
 protected:
  FilmCut() {
    set_in_match(false);
    // Where the program records.
    place_recording(data / "clips" / "raw");
  }
  ~FilmCut() override {
    set_in_match(false);
    forget_film_work(kKey);
  }
  // The entry's recording, made in `folder` (a new one, or one that may be a link).
  void place_recording(const fs::path& folder) {
    fs::path rec = folder / (kKey + ".mp4");
    fs::create_directories(folder);
    fs::copy_file(test::recording_60s(), rec, fs::copy_options::overwrite_existing);
    entry.key = kKey;
    entry.recording = rec.string();
    entry.created_ms = 1'760'000'000'000;
    EXPECT_TRUE(write_film_entry(data, entry));
  }
  fs::path file(const std::string& name) { return film_dir(data, kKey) / name; }
  // After a cycle whose ffmpeg was stopped on the entry `held`: the plain match beside it is cut,
  // `held` counts one failed attempt and keeps no part of a clip, and no ffmpeg is left running.
  // A stand-in for ffmpeg in `dir`: the shell lines `act` for the runs whose arguments match the
  // shell pattern `runs`, then (unless `act` ends it) the real ffmpeg.
  fs::path stand_in(const fs::path& dir, const std::string& runs, const std::string& act) {
    const fs::path program = dir / "ffmpeg";
    write_text(program, "#!/bin/sh\ncase \"$*\" in " + runs + ")\n" + act + ";;\nesac\nexec '" + tool.ffmpeg +
                            "' \"$@\"\n");
    fs::permissions(program, fs::perms::owner_all);
    return program;
  }
  void expect_cut_beside(const Entry& held) {
    EXPECT_GT(bytes(file("fight-1.mp4")), 10000u);
    EXPECT_TRUE(read_film_entry(data, kKey)->cut);
    auto after = read_film_entry(data, held.key);
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->cut);
    EXPECT_EQ(after->cut_attempts, 1u);
    EXPECT_FALSE(fs::exists(film_dir(data, held.key) / "part.mp4"));
    EXPECT_TRUE(test::child_processes("ffmpeg").empty()) << "the held ffmpeg was ended";
  }
  // Runs `act` as soon as the first clip is in place, while the cut goes on.
  std::jthread after_first_clip(std::function<void()> act) {
    return std::jthread([this, act = std::move(act)](std::stop_token st) {
      while (!st.stop_requested() && !fs::exists(file("fight-1.mp4")))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (!st.stop_requested()) act();
    });
  }

  test::DataDir dir;
  fs::path data = dir.path();
  Entry entry;
  FilmTool tool{test::ffmpeg_program().string(), "libx264", false};
};

TEST_F(FilmCut, CutsTheLostFightsAndThePickedWonFights) {
  // Life 3 dies past the recording's end: ffmpeg leaves a file too small to be a clip.
  Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":10000},{"life":2,"death_ms":30000},
                                          {"life":3,"death_ms":70000}],
    "won":[{"life":4,"start_ms":45000,"end_ms":46000,"bullets":[1,2],"sight":{"enemy_seen_ms":44000,"reaction_ms":200}},
           {"life":4,"start_ms":40000}]})");
  CutOutcome out = cut_film_entry(data, entry, report, tool);
  EXPECT_EQ(out.end, CutOutcome::End::Failed);
  EXPECT_EQ(out.lost, 2);
  EXPECT_EQ(out.won, 1);
  for (const char* clip : {"fight-1.mp4", "fight-2.mp4", "fight-w4-2.mp4"}) EXPECT_GT(bytes(file(clip)), 10000u) << clip;
  for (const char* image : {"fight-1.jpg", "fight-2.jpg", "fight-w4-2.jpg"}) {
    Json p = probe(file(image));
    ASSERT_TRUE(p.contains("streams")) << image;
    EXPECT_EQ(p["streams"][0]["width"], 640) << image;
  }
  for (const char* absent : {"fight-3.mp4", "fight-3.jpg", "fight-w4-1.mp4", "part.mp4"})
    EXPECT_FALSE(fs::exists(file(absent))) << absent;
  Json clip = probe(file("fight-1.mp4"));
  ASSERT_EQ(clip["streams"].size(), 1u) << "no sound";
  EXPECT_LE(clip["streams"][0]["height"].get<int>(), 1080);
  EXPECT_NEAR(std::stod(clip["format"]["duration"].get<std::string>()), 11.0, 0.2);
}

TEST_F(FilmCut, ClipsAboveTheMinimumAreNotCutAgain) {
  write_text(file("fight-1.mp4"), std::string(10001, 'x'));
  write_text(file("fight-2.mp4"), std::string(10000, 'x'));
  Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":10000},{"life":2,"death_ms":30000}]})");
  CutOutcome out = cut_film_entry(data, entry, report, tool);
  EXPECT_EQ(out.end, CutOutcome::End::Done);
  EXPECT_EQ(out.lost, 2);
  EXPECT_EQ(bytes(file("fight-1.mp4")), 10001u);
  EXPECT_GT(bytes(file("fight-2.mp4")), 10000u);
  EXPECT_FALSE(probe(file("fight-2.mp4")).is_null()) << "a real clip now";
}

TEST_F(FilmCut, AHardwareEncoderThatCannotRunFallsBackToSoftware) {
  FilmTool nvenc{tool.ffmpeg, "h264_nvenc", true};
  Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":10000}]})");
  CutOutcome out = cut_film_entry(data, entry, report, nvenc);
  EXPECT_EQ(out.end, CutOutcome::End::Done);
  EXPECT_EQ(out.lost, 1);
  EXPECT_GT(bytes(file("fight-1.mp4")), 10000u);
}

TEST_F(FilmCut, AMatchStartingStopsBeforeTheNextFight) {
  Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":10000},{"life":2,"death_ms":30000}]})");
  auto watch = after_first_clip([] { set_in_match(true); });
  CutOutcome out = cut_film_entry(data, entry, report, tool);
  EXPECT_EQ(out.end, CutOutcome::End::Aborted);
  EXPECT_GT(bytes(file("fight-1.mp4")), 10000u) << "the first clip stays";
  EXPECT_FALSE(fs::exists(file("fight-2.mp4")));
}

TEST_F(FilmCut, AMatchDeletedWhileCutLeavesNothingBehind) {
  Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":10000},{"life":2,"death_ms":30000}]})");
  auto watch = after_first_clip([this] { (void)delete_film(data, kKey, false); });
  CutOutcome out = cut_film_entry(data, entry, report, tool);
  EXPECT_EQ(out.end, CutOutcome::End::Aborted);
  EXPECT_FALSE(fs::exists(film_dir(data, kKey)));
}

// The whole chain a user meets: the job's cycle cuts a released match and hands its recording
// back; the same when BRENX_DATA names the data folder through "..", with the recording where the
// recorder puts it in the data folder as the program reads it.
TEST_F(FilmCut, TheJobCutsAMatchAndRemovesItsRecording) {
  for (const std::string& named : {dir.path().string(), test::named_through_dot_dot(dir.path())}) {
    SCOPED_TRACE(named);
    ::setenv("BRENX_DATA", named.c_str(), 1);
    data = data_dir();
    fs::remove_all(film_dir(data, kKey));
    forget_film_work(kKey);
    place_recording(data / "clips" / "raw");
    fs::path rec = entry.recording;
    entry.release = true;
    ASSERT_TRUE(write_film_entry(data, entry));
    write_text(aim_report_path_for_key(data, kKey),
               R"({"fights":[{"life":1,"death_ms":10000},{"life":2,"death_ms":30000,"sight":{"enemy_seen_ms":25000}}],
                   "won":[{"life":4,"start_ms":45000,"sight":{"enemy_seen_ms":44000,"reaction_ms":200}}]})");
    std::vector<std::string> logged;
    FilmJobIo io{[&](std::string_view line) { logged.emplace_back(line); }, [this] { return std::optional(tool); }};
    std::uint64_t mb = bytes(rec) >> 20;
    film_cycle(io);
    EXPECT_EQ(logged, std::vector<std::string>{fmt::format(
                          "Film: 2 lost fights and 1 won fight ready to review. Removed the match recording ({} MB).", mb)});
    EXPECT_TRUE(read_film_entry(data, kKey)->cut);
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_TRUE(fs::exists(file("fight-w4-1.mp4")));
    EXPECT_FALSE(fs::exists(file("fight-1-p.mp4"))) << "previews come in the cycles after the cut";
    film_cycle(io);
    for (const char* made : {"fight-1-p.mp4", "fight-2-p.mp4", "fight-w4-1-p.mp4", "fight-2-seen.jpg"})
      EXPECT_TRUE(fs::exists(file(made))) << made;
    EXPECT_EQ(logged.size(), 1u);
  }
}

// The player moved the recordings, or the whole clips folder, to another drive behind a link:
// the job still cuts the match, and hands its recording back once released.
TEST_F(FilmCut, TheJobCutsAMatchWhoseRecordingLiesBehindALink) {
  write_text(aim_report_path_for_key(data, kKey), R"({"fights":[{"life":1,"death_ms":10000}]})");
  std::vector<std::string> logged;
  FilmJobIo io{[&](std::string_view line) { logged.emplace_back(line); }, [this] { return std::optional(tool); }};
  for (const std::string linked : {"clips/raw", "clips"}) {
    SCOPED_TRACE(linked);
    logged.clear();
    fs::remove_all(data / "clips");
    fs::remove_all(film_dir(data, kKey));
    forget_film_work(kKey);
    test::TempDir drive;
    fs::create_directories((data / linked).parent_path());
    fs::create_directory_symlink(drive.path(), data / linked);
    place_recording(data / "clips" / "raw");
    entry.release = true;
    ASSERT_TRUE(write_film_entry(data, entry));
    const fs::path stored = fs::canonical(entry.recording);
    ASSERT_TRUE(stored.string().starts_with(fs::canonical(drive.path()).string())) << stored;
    std::uint64_t mb = bytes(stored) >> 20;
    film_cycle(io);
    EXPECT_EQ(logged, std::vector<std::string>{fmt::format(
                          "Film: 1 lost fight ready to review. Removed the match recording ({} MB).", mb)});
    EXPECT_GT(bytes(file("fight-1.mp4")), 10000u);
    EXPECT_TRUE(read_film_entry(data, kKey)->cut);
    EXPECT_FALSE(fs::exists(stored));
  }
}

// A recording that an entry names outside the data folder (one made by hand, or an altered
// entry) is read and cut, but nothing that releases or deletes recordings removes it.
TEST_F(FilmCut, ARecordingNamedOutsideTheDataFolderIsCutAndKept) {
  test::TempDir videos;
  place_recording(videos.path());
  write_text(fs::path(entry.recording).replace_extension("wav"), "sound");
  entry.release = true;
  ASSERT_TRUE(write_film_entry(data, entry));
  write_text(aim_report_path_for_key(data, kKey), R"({"fights":[{"life":1,"death_ms":10000}]})");
  std::vector<std::string> logged;
  FilmJobIo io{[&](std::string_view line) { logged.emplace_back(line); }, [this] { return std::optional(tool); }};
  film_cycle(io);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: 1 lost fight ready to review."});
  EXPECT_GT(bytes(file("fight-1.mp4")), 10000u);
  EXPECT_TRUE(read_film_entry(data, kKey)->cut);

  // Deleting the match while Film held it, the aim queue letting it go, and the storage cap.
  ASSERT_TRUE(write_film_entry(data, entry));
  ASSERT_TRUE(delete_film(data, kKey, false));
  aim::Job job;
  job.file = entry.recording;
  job.release = true;
  EXPECT_FALSE(aim::remove_aim_job(data, job).deleted);
  entry.cut = true;
  ASSERT_TRUE(write_film_entry(data, entry));
  enforce_storage_cap(data, 0);
  EXPECT_FALSE(read_film_entry(data, kKey)) << "the cap deleted the match";
  EXPECT_TRUE(fs::exists(entry.recording));
  EXPECT_TRUE(fs::exists(fs::path(entry.recording).replace_extension("wav")));
}

// Film's ffmpeg runs bounded by `ms` without progress while it lives.
struct RunBound {
  explicit RunBound(std::int64_t ms) { config().film_run_floor_ms = ms; }
  ~RunBound() { config().film_run_floor_ms = was; }
  std::int64_t was = config().film_run_floor_ms;
};

// Film's ffmpeg runs bounded by `ms` of processor time while their progress report stands still.
struct SpinBound {
  explicit SpinBound(std::int64_t ms) { config().film_spin_cpu_ms = ms; }
  ~SpinBound() { config().film_spin_cpu_ms = was; }
  std::int64_t was = config().film_spin_cpu_ms;
};

// A recording that never finishes reading (a drive that stopped answering; here a FIFO in the
// player's videos that nobody writes) holds Film's ffmpeg only for the run's bound: the cycle
// counts its entry one failed attempt and goes on to cut the plain match beside it.
TEST_F(FilmCut, ARecordingThatNeverFinishesReadingHoldsTheJobOnlyForItsBound) {
  RunBound bound(3000);
  write_text(aim_report_path_for_key(data, kKey), R"({"fights":[{"life":1,"death_ms":10000}]})");
  test::TempDir videos;
  Entry stuck;
  stuck.key = "brenx-20250101-130000";  // newer: the cycle comes to it first
  stuck.recording = (videos.path() / (stuck.key + ".mp4")).string();
  stuck.created_ms = entry.created_ms;
  ASSERT_EQ(::mkfifo(stuck.recording.c_str(), 0600), 0);
  ASSERT_TRUE(write_film_entry(data, stuck));
  write_text(aim_report_path_for_key(data, stuck.key),
             R"({"fights":[{"life":1,"death_ms":1000,"clip":{"from_ms":0,"to_ms":1000}}]})");

  std::vector<std::string> logged;
  FilmJobIo io{[&](std::string_view line) { logged.emplace_back(line); }, [this] { return std::optional(tool); }};
  auto cycle = std::async(std::launch::async, [&] { film_cycle(io); });
  const bool ended = cycle.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  // Otherwise the stuck ffmpeg is given the end of its input, so that the cycle ends and the
  // test can say what it found.
  while (cycle.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    if (const int fd = ::open(stuck.recording.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
  EXPECT_TRUE(ended) << "the cycle waited on the stuck recording";

  EXPECT_EQ(logged, std::vector<std::string>{"Film: 1 lost fight ready to review."});
  expect_cut_beside(stuck);
}

// On a busy machine Film's idle-priority ffmpeg gets the processor only now and then. A stand-in
// for ffmpeg starves the real one so: its cuts run 10 ms at a time with 0.3 s stopped between,
// so that a one-second cut takes several times the stall bound (well past a bound of wall time
// fit to its length) and gives its first progress report only near its end. The cut goes on as
// long as it works: the entry is cut, with no failed attempt.
TEST_F(FilmCut, ACutStarvedOfTheProcessorGoesOnWhileItWorks) {
  RunBound bound(2000);
  SpinBound spin(2000);
  test::TempDir bin;
  const fs::path starved = stand_in(
      bin.path(), "*part.mp4*",
      // Ends once ffmpeg has ended (its parent is then another).
      "  sh -c 'while read -r _ _ _ parent _ < /proc/$$/stat && [ \"$parent\" = \"$1\" ] &&\n"
      "           kill -STOP \"$1\" 2>/dev/null; do sleep 0.3; kill -CONT \"$1\"; sleep 0.01; done' \\\n"
      "    starve $$ </dev/null >/dev/null 2>&1 &\n");
  write_text(aim_report_path_for_key(data, kKey),
             R"({"fights":[{"life":1,"death_ms":1000,"clip":{"from_ms":0,"to_ms":1000}}]})");

  std::vector<std::string> logged;
  FilmJobIo io{[&](std::string_view line) { logged.emplace_back(line); },
               [&] { return std::optional(FilmTool{starved.string(), "libx264", false}); }};
  film_cycle(io);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: 1 lost fight ready to review."});
  EXPECT_GT(bytes(file("fight-1.mp4")), 10000u);
  auto after = read_film_entry(data, kKey);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->cut);
  EXPECT_EQ(after->cut_attempts, 0u);
}

// An ffmpeg that spins (a decoder looping on a damaged recording; here a stand-in that keeps a
// core busy and writes the same progress report over and over) is stopped once it has used the
// run's processor time without its report moving: the cycle says so, counts the entry one
// failed attempt and goes on to cut the plain match beside it with the real ffmpeg, and no
// ffmpeg is left running.
TEST_F(FilmCut, AnFfmpegThatSpinsIsStoppedAndTheNextMatchIsCut) {
  SpinBound spin(2000);
  test::TempDir bin;
  Entry spun;
  spun.key = "brenx-20250101-130000";  // newer: the cycle comes to it first
  const fs::path spinning = stand_in(bin.path(), "*" + spun.key + "*",
                                     "  while :; do\n"
                                     "    i=0; while [ $i -lt 5000 ]; do i=$((i+1)); done\n"
                                     "    printf 'frame=0\\nout_time_us=0\\nprogress=continue\\n' >&2\n"
                                     "  done\n");
  spun.recording = (data / "clips" / "raw" / (spun.key + ".mp4")).string();
  spun.created_ms = entry.created_ms;
  fs::copy_file(test::recording_60s(), spun.recording);
  ASSERT_TRUE(write_film_entry(data, spun));
  for (const std::string& key : {kKey, spun.key})
    write_text(aim_report_path_for_key(data, key), R"({"fights":[{"life":1,"death_ms":10000}]})");

  std::vector<std::string> logged;
  FilmJobIo io{[&](std::string_view line) { logged.emplace_back(line); },
               [&] { return std::optional(FilmTool{spinning.string(), "libx264", false}); }};
  auto cycle = std::async(std::launch::async, [&] { film_cycle(io); });
  const bool ended = cycle.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  // Otherwise the spinning stand-in is ended, so that the cycle ends and the test can say what
  // it found.
  while (cycle.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (int pid : test::child_processes("ffmpeg")) ::kill(pid, SIGKILL);
  EXPECT_TRUE(ended) << "the cycle waited on the spinning ffmpeg";

  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Film: ffmpeg worked on the match recording without getting anywhere, so it was stopped; its "
                        "fights wait for a later try.",
                        "Film: 1 lost fight ready to review."}));
  expect_cut_beside(spun);
}

TEST_F(FilmCut, SeenFramesAndPreviews) {
  // Life 1 is seen inside its window (1 s to 12 s), life 2 before its window (21 s to 32 s).
  Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":10000,"sight":{"enemy_seen_ms":5000}},
                                          {"life":2,"death_ms":30000,"sight":{"enemy_seen_ms":15000}},
                                          {"life":3,"death_ms":50000,"sight":{"enemy_seen_ms":45000}}],
    "won":[{"life":4,"start_ms":55000,"end_ms":56000,"sight":{"enemy_seen_ms":54000,"reaction_ms":200}}]})");
  ASSERT_EQ(cut_film_entry(data, entry, report, tool).end, CutOutcome::End::Done);
  EXPECT_EQ(probe(file("fight-1-seen.jpg"))["streams"][0]["width"], 640) << "made after the cut";
  EXPECT_TRUE(fs::exists(file("fight-3-seen.jpg")));
  EXPECT_FALSE(fs::exists(file("fight-2-seen.jpg"))) << "seen outside the window";

  // An existing frame is kept; without its clip no frame is made.
  write_text(file("fight-1-seen.jpg"), "kept");
  fs::remove(file("fight-3-seen.jpg"));
  fs::remove(file("fight-3.mp4"));
  make_seen_images(data, kKey, report, tool);
  EXPECT_EQ(test::read_text(file("fight-1-seen.jpg")), "kept");
  EXPECT_FALSE(fs::exists(file("fight-3-seen.jpg")));

  EXPECT_EQ(make_fight_previews(data, kKey, report, tool), 3) << "lives 1 and 2 and w4-1; life 3 has no clip";
  for (const char* name : {"fight-1-p.mp4", "fight-2-p.mp4", "fight-w4-1-p.mp4"}) {
    Json p = probe(file(name));
    ASSERT_EQ(p["streams"].size(), 1u) << name << ": no sound";
    EXPECT_EQ(p["streams"][0]["height"], 480) << name;
    EXPECT_EQ(p["streams"][0]["avg_frame_rate"], "30/1") << name;
    EXPECT_LE(std::stod(p["format"]["duration"].get<std::string>()), 3.0) << name;
  }
  EXPECT_FALSE(fs::exists(file("part.mp4")));
  EXPECT_EQ(make_fight_previews(data, kKey, report, tool), 0) << "made once";
}

// The user deleted the match between the cut and these passes (its film.json is gone while its
// clips are still there): nothing is made of the clips, and what was left goes with the folder.
TEST_F(FilmCut, SeenFramesAndPreviewsOfAMatchDeletedMeanwhile) {
  Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":10000,"sight":{"enemy_seen_ms":5000}}]})");
  for (bool previews : {false, true}) {
    SCOPED_TRACE(previews ? "previews" : "seen frames");
    ASSERT_TRUE(write_film_entry(data, entry));
    ASSERT_EQ(cut_film_entry(data, entry, report, tool).end, CutOutcome::End::Done);
    fs::remove(file("fight-1-seen.jpg"));
    fs::remove(film_json_path(data, kKey));
    if (previews) EXPECT_EQ(make_fight_previews(data, kKey, report, tool), 0);
    else make_seen_images(data, kKey, report, tool);
    EXPECT_FALSE(fs::exists(film_dir(data, kKey)));
  }
}

TEST_F(FilmCut, ReviewsThatMayBeAskedForAgain) {
  auto put = [&](const std::string& key, bool uploaded, const char* review) {
    Entry e;
    e.key = key;
    e.uploaded = uploaded;
    if (*review) write_text(review_path(data, key), review);
    return e;
  };
  std::vector<Entry> entries{
      put("a", true, R"({"fights":[],"rulesVersion":4})"),
      put("b", false, R"({"fights":[],"rulesVersion":4})"),
      put("c", true, R"({"fights":[],"offline":true,"rulesVersion":4})"),
      put("d", true, "{not json"),
      put("e", true, R"({"fights":[]})"),
      put("f", true, R"({"fights":{}})"),
      put("g", true, ""),
      put("h", true, R"({"fights":[],"offline":false,"rulesVersion":2.5})"),
  };
  using V = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(review_rule_versions(entries, data), (V{{"a", 4}, {"e", 0}, {"h", 0}}));
}

}  // namespace
}  // namespace brenx::film
