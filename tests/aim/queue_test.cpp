/*
 * Checks the on-disk queue of match recordings waiting to be read, from admission through release,
 * progress and failed attempts to removal. A finished recording becomes a Pending,
 * enqueue_recording turns it into an entry file under the data folder, and later calls find that
 * entry again by the recording's path. Several tests skip the first step and store a hand-made Job
 * with save_aim_job. The hooks, core services and reading slot are shared by the whole process, so
 * the fixture resets them after each test. Order matters: a release marks the entry on disk, and
 * removal acts on that mark.
 */
#include "aim/store/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "app/busy.hpp"
#include "app/records.hpp"
#include "app/services.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "kit/temp_dir.hpp"
#include "memory_dir.hpp"

namespace brenx::aim {
namespace {

using test::read_text;
using test::write_text;

Pending finished(std::string file, std::int64_t started, std::int64_t stopped,
                 std::int64_t first_frame = 0) {
  Pending p;
  p.file = std::move(file);
  p.started_at_ms = started;
  p.stopped_at_ms = stopped;
  p.first_frame_ms = first_frame;
  return p;
}

// Recordings are written under the data folder itself, which matters because removal deletes a
// released recording only when it lies inside that folder.
class AimQueue : public ::testing::Test {
 protected:
  // Runs after the test body has returned. Some tests install a hook that captures a local by
  // reference, so the hook must be dropped here before anything can call it again.
  void TearDown() override {
    reset_aim_hooks();
    reset_core_services();
    end_reading();
  }
  // A recording file of `bytes` bytes with its sound file beside it.
  std::string recording(const std::string& name, std::size_t bytes = 10) {
    fs::path p = dir / "rec" / name;
    write_text(p, std::string(bytes, 'x'));
    // replace_extension changes the path in place, so it works on a copy and p still names the
    // recording that is returned.
    fs::path wav = p;
    write_text(wav.replace_extension("wav"), "wav");
    return p.string();
  }
  // Builds an entry without enqueue_recording's length check, so a test can store one of any
  // length. The default of 180000 ms is three minutes, above the two-minute limit.
  Job job(const std::string& file, std::int64_t started, std::int64_t length = 180000) {
    Job j;
    j.file = file;
    j.started_at_ms = started;
    j.stopped_at_ms = started + length;
    j.queued_at_ms = 1;
    return j;
  }
  // Must stay declared before data, whose initializer calls dir.path(); members are initialized in
  // declaration order.
  test::DataDir dir;
  fs::path data = dir.path();
};

TEST_F(AimQueue, EntryReadsDefaultsAndRefusesMissingOrNullFields) {
  auto obj = parse_aim_job(R"({"queued_at_ms":4,"file":"a.mp4","started_at_ms":1,"stopped_at_ms":2})");
  ASSERT_TRUE(obj);
  // Values are in field order: file, start, stop, first frame, queued time, release, attempts,
  // progress, read time. The object above leaves out the first frame and the last four, so those
  // zeros and the false come from the defaults.
  Job want{"a.mp4", 1, 2, 0, 4, false, 0, 0.0, 0};
  EXPECT_EQ(*obj, want);
  EXPECT_EQ(*parse_aim_job(R"(["a.mp4",1,2,0,4])"), want);
  EXPECT_FALSE(parse_aim_job(R"({"file":"a.mp4","started_at_ms":1,"stopped_at_ms":2})"));
  // In the array form the fifth value is queued_at_ms, which is required, so four values are one
  // too few.
  EXPECT_FALSE(parse_aim_job(R"(["a.mp4",1,2,0])"));
  // A null is not the same as an absent field: without progress the entry would read as 0.0, with
  // null it is refused.
  EXPECT_FALSE(parse_aim_job(R"({"file":"a","started_at_ms":1,"stopped_at_ms":2,"queued_at_ms":4,"progress":null})"));
  // Ten values for nine fields: surplus values are refused, not ignored.
  EXPECT_FALSE(parse_aim_job(R"(["a",1,2,0,4,false,0,0.0,0,1])"));
  Job full{"C:\\r\\g.mp4", 1, 2, 3, 4, true, 2, 0.5, 99};
  // The text is compared exactly, so the writer must keep this field order and write out fields
  // even where they have defaults.
  EXPECT_EQ(serialize_aim_job(full),
            R"({"file":"C:\\r\\g.mp4","started_at_ms":1,"stopped_at_ms":2,"first_frame_ms":3,)"
            R"("queued_at_ms":4,"release":true,"attempts":2,"progress":0.5,"read_ms":99})");
  EXPECT_EQ(*parse_aim_job(serialize_aim_job(full)), full);
}

TEST_F(AimQueue, EnqueueOnlyRecordingsOfTwoMinutes) {
  // 120999 - 1000 is 119999 ms, one short of two minutes. The accepted recording below lasts
  // exactly 120000 ms, so the limit itself is included.
  Pending short_one = finished(recording("s.mp4"), 1000, 120999);
  EXPECT_FALSE(enqueue_recording(data, short_one));
  EXPECT_FALSE(fs::exists(aim_queue_dir(data)));  // the disk was not touched

  Pending ok = finished(recording("g.mp4"), 1000, 121000, 1500);
  EXPECT_TRUE(enqueue_recording(data, ok));
  auto jobs = list_aim_jobs(data);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].file, ok.file);
  EXPECT_EQ(jobs[0].first_frame_ms, 1500);
  EXPECT_GT(jobs[0].queued_at_ms, 0);
  EXPECT_FALSE(jobs[0].release);
}

TEST_F(AimQueue, ListingIsNewestFirstTiesByPathAndSkipsOtherFiles) {
  ASSERT_TRUE(save_aim_job(data, job("/r/b.mp4", 5000)));
  ASSERT_TRUE(save_aim_job(data, job("/r/a.mp4", 5000)));
  ASSERT_TRUE(save_aim_job(data, job("/r/new.mp4", 9000)));
  ASSERT_TRUE(save_aim_job(data, job("/r/old.mp4", 1000, 1000)));  // short ones are listed too
  fs::path q = aim_queue_dir(data);
  // These copies hold a valid entry, so it is the file name that must rule them out; if one were
  // listed, /r/new.mp4 would appear twice. broken.json is the reverse, a proper name with cut-off
  // content.
  write_text(q / "new.progress.json", read_text(q / "new.json"));
  write_text(q / "x.y.json", read_text(q / "new.json"));
  write_text(q / "broken.json", "{\"file\":");
  write_text(q / "c.json.tmp", read_text(q / "new.json"));
  std::vector<std::string> files;
  for (const auto& j : list_aim_jobs(data)) files.push_back(j.file);
  EXPECT_EQ(files, (std::vector<std::string>{"/r/new.mp4", "/r/a.mp4", "/r/b.mp4", "/r/old.mp4"}));
  EXPECT_TRUE(list_aim_jobs(data / "nowhere").empty());
}

// The return value says who owns the recording from now on: true means Film or the queue entry has
// taken over its deletion, false leaves it to the caller.
TEST_F(AimQueue, ReleaseGoesToFilmOrTheEntryOrBackToTheCaller) {
  std::string rec = recording("g.mp4");
  // No entry: the caller deletes the recording itself.
  EXPECT_FALSE(release_aim_job(data, rec));

  ASSERT_TRUE(save_aim_job(data, job(rec, 1000)));
  std::string before = read_text(aim_job_path(data, rec));
  bool film_keeps = true;
  // The flag is captured by reference, so setting film_keeps later changes the answer without
  // installing the hook again.
  aim_hooks().film_keeps_recording = [&](const fs::path&, std::string_view) { return film_keeps; };
  EXPECT_TRUE(release_aim_job(data, rec));
  EXPECT_EQ(read_text(aim_job_path(data, rec)), before);  // Film took it over

  film_keeps = false;
  EXPECT_TRUE(release_aim_job(data, rec));
  // With Film declining, the release is recorded in the entry, to be acted on when the entry is
  // removed.
  EXPECT_TRUE(list_aim_jobs(data).at(0).release);

  // An entry that is there but cannot be read is kept, never "not needed".
  write_text(aim_job_path(data, rec), "{\"file\":\"g");
  EXPECT_TRUE(release_aim_job(data, rec));
}

TEST_F(AimQueue, RemoveTakesTheReleaseFromDiskAndAsksFilm) {
  // 3 << 20 is 3145728 bytes, exactly 3 MiB, which is the figure checked after the deletion below.
  std::string rec = recording("brenx-20250101-120000.mp4", 3 << 20);
  Job j = job(rec, 1000);
  ASSERT_TRUE(save_aim_job(data, j));
  ASSERT_TRUE(release_aim_job(data, rec));  // released while being read; the copy says no
  write_text(aim_progress_path(data, rec), "{}");

  // The hook goes in after the release above. Had it already answered yes, release_aim_job would
  // have left the entry unmarked and the removal would have had no release to find.
  bool film_keeps = true;
  aim_hooks().film_keeps_recording = [&](const fs::path&, std::string_view) { return film_keeps; };
  Removed kept = remove_aim_job(data, j);
  EXPECT_FALSE(kept.deleted);
  EXPECT_TRUE(fs::exists(rec));
  EXPECT_FALSE(fs::exists(aim_job_path(data, rec)));
  EXPECT_FALSE(fs::exists(aim_progress_path(data, rec)));

  film_keeps = false;
  // Saving j again writes an unreleased entry, so the release has to be repeated before the second
  // removal.
  ASSERT_TRUE(save_aim_job(data, j));
  ASSERT_TRUE(release_aim_job(data, rec));
  Removed gone = remove_aim_job(data, j);  // no checkpoint this time: no error
  EXPECT_TRUE(gone.deleted);
  EXPECT_EQ(gone.mib, 3u);
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_FALSE(fs::exists(fs::path(rec).replace_extension("wav")));

  // Unreleased: the entry goes, the recording stays.
  std::string rec2 = recording("h.mp4");
  ASSERT_TRUE(save_aim_job(data, job(rec2, 1000)));
  EXPECT_FALSE(remove_aim_job(data, job(rec2, 1000)).deleted);
  EXPECT_TRUE(fs::exists(rec2));

  // Released, but named outside the data folder: the entry goes, the file is not ours to delete.
  test::TempDir outside;
  const fs::path far = outside / "far.mp4";
  write_text(far, "match");
  ASSERT_TRUE(save_aim_job(data, job(far.string(), 1000)));
  ASSERT_TRUE(release_aim_job(data, far.string()));
  EXPECT_FALSE(remove_aim_job(data, job(far.string(), 1000)).deleted);
  EXPECT_TRUE(fs::exists(far));
  EXPECT_FALSE(fs::exists(aim_job_path(data, far.string())));
}

TEST_F(AimQueue, FailedAttemptKeepsEntryCheckpointAndRecording) {
  // A reading whose report could not be saved counts as a failed attempt.
  std::string rec = recording("g.mp4");
  Job at_start = job(rec, 1000);
  at_start.attempts = 1;
  ASSERT_TRUE(save_aim_job(data, at_start));
  write_text(aim_progress_path(data, rec), "{\"format\":1}");
  update_aim_job_progress(data, rec, 0.12345, 700);
  ASSERT_TRUE(release_aim_job(data, rec));
  // at_start still says one attempt, no progress and no release. The stored entry must end up with
  // the count raised to 2 while keeping the progress, read time and release written to disk since.
  note_failed_attempt(data, at_start);

  auto jobs = list_aim_jobs(data);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].attempts, 2u);
  EXPECT_DOUBLE_EQ(jobs[0].progress, 0.123);
  EXPECT_EQ(jobs[0].read_ms, 700u);
  EXPECT_TRUE(jobs[0].release);
  EXPECT_TRUE(fs::exists(aim_progress_path(data, rec)));
  EXPECT_TRUE(fs::exists(rec));

  // With the entry gone, the copy taken at the start stands in for it.
  fs::remove(aim_job_path(data, rec));
  note_failed_attempt(data, at_start);
  EXPECT_EQ(list_aim_jobs(data).at(0).attempts, 2u);
}

TEST_F(AimQueue, ProgressRoundsHalfAwayFromZeroAndLeavesMissingEntriesAlone) {
  EXPECT_DOUBLE_EQ(round_progress(0.12345), 0.123);
  // 0.0005 is half a step of 0.001, so this tells rounding away from zero apart from rounding to
  // even, which would give 0.
  EXPECT_DOUBLE_EQ(round_progress(0.0005), 0.001);
  // An update must not create an entry, or progress arriving after a removal would put the job
  // back in the queue.
  update_aim_job_progress(data, "/r/none.mp4", 0.5, 1);
  EXPECT_FALSE(fs::exists(aim_job_path(data, "/r/none.mp4")));
}

// The checkpoint's progress update and the release race on the same entry; with the queue lock
// neither may be lost.
TEST_F(AimQueue, ReleaseIsNeverLostToAProgressUpdate) {
  test::TempDir memory = samples::memory_dir_or_temp();
  // Hides the fixture's data, so the thousand rounds work in this folder instead.
  fs::path data = memory.path();
  std::string rec = "/r/g.mp4";
  for (int round = 0; round < 1000; ++round) {
    ASSERT_TRUE(save_aim_job(data, job(rec, 1000)));
    // Both threads spin on this flag, so they reach the entry as close together as possible
    // instead of one finishing while the other is being started.
    std::atomic<bool> go{false};
    // A plain bool is enough: one thread writes it, and it is read only after that thread has been
    // joined.
    bool answer = false;
    std::thread checkpoint([&] {
      while (!go.load()) {
      }
      update_aim_job_progress(data, rec, 0.25, static_cast<std::uint64_t>(round));
    });
    std::thread release([&] {
      while (!go.load()) {
      }
      answer = release_aim_job(data, rec);
    });
    go.store(true);
    checkpoint.join();
    release.join();
    auto text = read_text(aim_job_path(data, rec));
    auto j = parse_aim_job(text);
    ASSERT_TRUE(j) << "round " << round << ": " << text;
    ASSERT_TRUE(answer) << "round " << round;
    ASSERT_TRUE(j->release) << "round " << round;
    // read_ms carries the round number, so from the second round on a lost progress update shows
    // up as the 0 that save_aim_job wrote.
    ASSERT_EQ(j->read_ms, static_cast<std::uint64_t>(round)) << "round " << round;
  }
}

TEST_F(AimQueue, BackfillQueuesRecordingsWithoutCurrentReport) {
  State s;
  // Writes the recording and also lists it in s, since the backfill is given only the folder and
  // learns of the clips from the saved state.
  auto pending = [&](const std::string& name, std::int64_t length = 180000) {
    Pending p = finished(recording(name), 1000, 1000 + length);
    s.pendingClips.push_back(p);
    return p.file;
  };
  std::string v5 = pending("v5.mp4"), v4 = pending("v4.mp4"), vs = pending("vs.mp4"),
              none = pending("none.mp4"), junk = pending("junk.mp4");
  pending("short.mp4", 119999);
  // Long enough at 200000 ms, but never written to disk, so the missing file is what keeps it out.
  s.pendingClips.push_back(finished((dir / "rec" / "gone.mp4").string(), 0, 200000));
  write_text(aim_report_path(data, v5), R"({"version":5})");
  write_text(aim_report_path(data, v4), R"({"version":4})");
  // The version is the string "5", not the number, and must not count as a current report.
  write_text(aim_report_path(data, vs), R"({"version":"5"})");
  write_text(aim_report_path(data, none), R"({"kelvane":"x"})");
  write_text(aim_report_path(data, junk), "not json");
  ASSERT_TRUE(save_state(s));

  // Four were queued; the retention that each one runs keeps the newest three.
  EXPECT_EQ(backfill_aim_queue(data), 4u);
  std::vector<std::string> stems;
  for (const auto& j : list_aim_jobs(data)) stems.push_back(recording_stem(j.file));
  std::sort(stems.begin(), stems.end());
  EXPECT_EQ(stems.size(), 3u);
  // The queued recordings share one start time, so the test does not fix which of them the
  // retention drops, only that v5 was never among them.
  for (const auto& st : stems) EXPECT_NE(st, "v5");
  // The three still queued are not queued again; the one the retention let go is.
  EXPECT_EQ(backfill_aim_queue(data), 1u);
}

TEST_F(AimQueue, SwitchLogsAndBackfillsOnlyWhenOn) {
  App app = make_app(nullptr);
  State s;
  s.pendingClips.push_back(
      finished(recording("g.mp4"), 1000, 200000));
  ASSERT_TRUE(save_state(s));

  film_set_analysis(*app.ui, false);
  EXPECT_EQ(load_state().aimAnalysis, false);
  EXPECT_TRUE(app.ui->read().log.back().ends_with("Film is off: match recordings are no longer read."));
  EXPECT_TRUE(list_aim_jobs(data).empty());

  film_set_analysis(*app.ui, true);
  EXPECT_EQ(load_state().aimAnalysis, true);
  auto log = app.ui->read().log;
  ASSERT_GE(log.size(), 2u);
  // Switching on logs two lines, the switch and then the backfill count, so this one is second
  // from the end. ends_with ignores whatever the log puts in front.
  EXPECT_TRUE(log[log.size() - 2].ends_with(
      "  Film is on: each match recording is read on this PC after the match."));
  EXPECT_TRUE(log.back().ends_with("  Film: 1 earlier match recording on this PC queued to be read."));
  EXPECT_EQ(list_aim_jobs(data).size(), 1u);

  // Off again: the entries stay until the aim job's next turn.
  film_set_analysis(*app.ui, false);
  EXPECT_EQ(list_aim_jobs(data).size(), 1u);
}

TEST_F(AimQueue, SlotFeedsTheBusyCheckAndEmptiesHoweverReadingEnds) {
  install_aim_store_services();
  App app = make_app(nullptr);
  EXPECT_EQ(busy_reason(*app.ui, *app.cap), std::nullopt);
  try {
    ReadingSlot slot(ReadingJob{"/r/g.mp4", 5, 10, 10, 0.1});
    // Replaces the last two values of the slot's job, 10 and 0.1, and leaves the file and the
    // first two numbers alone.
    update_reading(20, 0.5);
    EXPECT_EQ(reading_job(), (ReadingJob{"/r/g.mp4", 5, 10, 20, 0.5}));
    EXPECT_EQ(busy_reason(*app.ui, *app.cap), "Film is reading a match");
    // Leaving the block by exception destroys slot before the handler runs, and that destructor is
    // what must empty the reading job.
    throw std::runtime_error("reading failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(reading_job(), std::nullopt);
  EXPECT_EQ(busy_reason(*app.ui, *app.cap), std::nullopt);

  // The recorder and the clips reach the queue through the core's services.
  Pending p = finished(recording("g.mp4"), 0, 200000);
  EXPECT_TRUE(core_services().enqueue_recording(data, p));
  EXPECT_TRUE(core_services().release_aim_job(data, p.file));
  EXPECT_TRUE(list_aim_jobs(data).at(0).release);
}

}  // namespace
}  // namespace brenx::aim
