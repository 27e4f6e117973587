#include "aim/job.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <stdexcept>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "aim/hud_media.hpp"
#include "aim/hud_paint.hpp"
#include "aim/reader_checkpoint.hpp"
#include "aim/summary.hpp"
#include "app/busy.hpp"
#include "app/state.hpp"
#include "kit/fake_clock.hpp"
#include "kit/stuck_file.hpp"
#include "film/enter.hpp"
#include "film/job.hpp"
#include "film/store.hpp"
#include "kit/self_run.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

using brenx::test::write_text;

// A short match at 20 frames per second: two shots, a hit taken, a death at 10 s.
constexpr std::string_view kMatch = R"(
  fps 20
  length 400
  from 0: health 100, ammo 25, primary A
  from 100: ammo 24
  from 150: health 70
  from 160: ammo 23
  frames 200-259: report dealt 80 taken 150, health none, ammo none
)";

// Stands in for the HUD decoding: reads the painted frames of a scenario through the real HUD
// reader, a second of video at a time, checkpointing and stopping as the reading does when a
// match begins, and hands the series to the summary. Each frame counts 50 ms of reading time.
struct PaintedReader {
  test::Scenario scenario = test::parse_scenario(kMatch);
  HudTables tables = test::test_tables(1);
  std::function<void(std::uint64_t frame)> on_frame;
  int calls = 0;
  std::optional<Progress> given;         // the checkpoint the last call was given
  std::optional<ReadingJob> slot_seen;   // the reading slot during the last call

  Result<HudReading> operator()(const std::string&, const RecordingFacts& rec, std::optional<Progress>& checkpoint,
                                AimProgressContext& ctx) {
    ++calls;
    given = checkpoint;
    slot_seen = reading_job();
    std::uint32_t fps = scenario.fps();
    Progress p = accept_aim_progress(std::move(checkpoint), rec.path, fps);
    HudReader r = resume_hud_reader(p, fps, tables);
    std::uint64_t read_before = p.read_ms, first = r.obs.size();
    auto stamp = [&] {
      checkpoint_hud_reader(p, r);
      p.read_ms = read_before + (r.obs.size() - first) * 50;
    };
    for (std::uint64_t f = first; f < scenario.length(); ++f) {
      if (f % fps == 0 && in_match()) {
        stamp();
        save_aim_progress(ctx, kCheckpointMode, ctx.cell->load(), p);
        checkpoint = std::move(p);
        return std::unexpected(aim_cancelled());
      }
      scenario.run(r, f, f + 1, tables);
      if (on_frame) on_frame(f);
    }
    stamp();
    p.hud_done = true;
    checkpoint = p;
    RecordingFacts facts = rec;
    facts.duration_ms = static_cast<std::int64_t>(scenario.length() * 1000 / fps);
    HudReading out;
    summarize_aim(out.report, facts, *geometry_for(1920, 1080), hud_series(r, false));
    // One turn window per lost fight, as the turn stage would measure it.
    if (!out.report.fights.empty()) {
      out.turn = Turn{};
      for (const auto& f : out.report.fights) out.turn->windows.push_back({f.death_ms - 1000, {0.5f, std::nullopt}});
    }
    return out;
  }
};

class AimJob : public ::testing::Test {
 protected:
  void SetUp() override {
    update_state([](State& s) { s.aimAnalysis = true; });
    // Room on the disk, so that the queue's retention keeps its usual three.
    aim_hooks().free_disk_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    io.log = [this](std::string_view line) { logged.emplace_back(line); };
    io.find_ffmpeg = [this]() -> std::optional<fs::path> { return ffmpeg; };
    aim_job_services().read_recording_hud = [this](const std::string& f, const RecordingFacts& rec,
                                                   std::optional<Progress>& cp, AimProgressContext& ctx) {
      return reader(f, rec, cp, ctx);
    };
    aim_job_services().enter_film = [this](const fs::path&, const Job& j) { film_entries.push_back(j.file); };
  }
  void TearDown() override {
    reset_aim_job_services();
    reset_hud_read_stages();
    reset_aim_hooks();
    set_in_match(false);
    end_reading();
  }
  std::string recording(const std::string& name) {
    fs::path p = dir / "rec" / name;
    write_text(p, std::string(100, 'x'));
    return p.string();
  }
  // An entry queued one hour ago for a recording of `length` ms.
  Job queue(const std::string& file, std::int64_t started, std::int64_t length = 180000) {
    Job j;
    j.file = file;
    j.started_at_ms = started;
    j.stopped_at_ms = started + length;
    j.queued_at_ms = fake.now_ms() - 3600000;
    EXPECT_TRUE(save_aim_job(data, j));
    return j;
  }
  std::optional<Job> entry(const std::string& file) {
    auto text = read_file(aim_job_path(data, file));
    if (!text) return std::nullopt;
    auto j = parse_aim_job(*text);
    return j ? std::optional<Job>(*j) : std::nullopt;
  }

  brenx::test::DataDir dir;
  fs::path data = dir.path();
  brenx::test::FakeClock fake{1'765'000'000'000};
  brenx::test::ScopedClock use_clock{fake};
  AimJobIo io;
  std::vector<std::string> logged;
  std::vector<std::string> film_entries;
  std::optional<fs::path> ffmpeg = fs::path("/usr/bin/ffmpeg");
  PaintedReader reader;
};

TEST_F(AimJob, QueuedRecordingBecomesAReport) {
  std::string rec = recording("brenx-20251206-030000.mp4");
  Job j = queue(rec, 1'764'990'000'000);
  j.release = true;
  ASSERT_TRUE(save_aim_job(data, j));

  aim_pass(io);

  ASSERT_EQ(reader.calls, 1);
  ASSERT_TRUE(reader.slot_seen) << "the reading slot names the recording while it is read";
  EXPECT_EQ(reader.slot_seen->file, rec);
  EXPECT_EQ(reader.slot_seen->since_ms, fake.now_ms());
  EXPECT_FALSE(reading_job()) << "and is empty afterwards";
  EXPECT_FALSE(reader.given) << "no checkpoint on disk";

  auto report = read_aim_report(aim_report_path(data, rec));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->readable);
  EXPECT_EQ(report->recording.file, "brenx-20251206-030000.mp4");
  EXPECT_EQ(report->recording.started_at_ms, 1'764'990'000'000);
  EXPECT_EQ(report->fights.size(), 1u);
  EXPECT_EQ(film_entries, std::vector<std::string>{rec});
  auto turn = read_turn_file(data, rec);
  ASSERT_TRUE(turn) << "the turn file is written beside the report";
  EXPECT_EQ(turn->windows.size(), 1u);
  // 400 frames at 50 ms of reading each; the entry was released, so the recording goes.
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Aim: read the match recording in 20 s (2 bullets, 1 lost fight). Removed the match "
                        "recording (0 MB)."});
  EXPECT_FALSE(fs::exists(rec));
  EXPECT_FALSE(entry(rec));
  EXPECT_FALSE(fs::exists(aim_progress_path(data, rec)));
}

// A released recording that is gone by the time its entry leaves the queue is not reported as
// removed.
TEST_F(AimJob, ARecordingAlreadyGoneIsNotReportedRemoved) {
  std::string rec = recording("Match 1.mp4");
  Job j = queue(rec, 1'764'990'000'000);
  j.release = true;
  ASSERT_TRUE(save_aim_job(data, j));
  aim_job_services().enter_film = [](const fs::path&, const Job& job) { fs::remove(job.file); };
  aim_pass(io);
  EXPECT_EQ(logged, std::vector<std::string>{"Aim: read the match recording in 20 s (2 bullets, 1 lost fight)."});
}

// The real Film entry step: a match read again keeps its entry's history and its lost-fight
// clips, drops what came from the previous report, and Film takes the recording over.
TEST_F(AimJob, ReadMatchIsEnteredInFilm) {
  reset_aim_job_services();
  aim_job_services().read_recording_hud = [this](const std::string& f, const RecordingFacts& rec,
                                                 std::optional<Progress>& cp, AimProgressContext& ctx) {
    return reader(f, rec, cp, ctx);
  };
  film::install_film_store();
  aim_job_services().enter_film = [](const fs::path& d, const Job& j) { film::enter_film(d, j.file); };
  std::string rec = recording("Match-2.mp4");
  Job j = queue(rec, 1'764'990'000'000);
  j.release = true;
  ASSERT_TRUE(save_aim_job(data, j));
  film::Entry old;
  old.key = "Match-2";
  old.recording = "elsewhere.mp4";
  old.created_ms = 5;
  old.played_ms = 6;
  old.cut = true;
  old.cut_attempts = 2;
  old.uploaded = true;
  old.upload_attempts = 3;
  old.next_upload_ms = 9;
  old.reviewed_ms = 7;
  old.facts_ms = 8;
  ASSERT_TRUE(film::write_film_entry(data, old));
  fs::path dir = film::film_dir(data, "Match-2");
  for (const char* f : {"fight-1.mp4", "fight-1.jpg", "fight-1-seen.jpg", "fight-1-p.mp4", "fight-w1-1.mp4",
                        "fight-w1-1.jpg", "fight-w1-1-p.mp4"})
    write_text(dir / f, "x");
  film::claim_seen_images("Match-2");
  film::claim_previews("Match-2");

  aim_pass(io);

  auto e = film::read_film_entry(data, "Match-2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->recording, rec);
  EXPECT_EQ(e->created_ms, 5) << "kept on a rewrite";
  EXPECT_EQ(e->played_ms, 1'764'990'000'000) << "from the report";
  EXPECT_FALSE(e->cut) << "a lost fight to cut";
  EXPECT_EQ(e->cut_attempts, 0u);
  EXPECT_FALSE(e->uploaded);
  EXPECT_EQ(e->upload_attempts, 0u);
  EXPECT_EQ(e->next_upload_ms, 0);
  EXPECT_EQ(e->reviewed_ms, 7);
  EXPECT_EQ(e->facts_ms, 8);
  EXPECT_TRUE(e->release) << "Film took the recording over";
  EXPECT_TRUE(fs::exists(rec));
  std::set<std::string> left;
  for (const auto& f : fs::directory_iterator(dir)) left.insert(f.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"film.json", "fight-1.jpg", "fight-1.mp4"}));
  EXPECT_TRUE(film::claim_seen_images("Match-2")) << "out of the list again";
  EXPECT_TRUE(film::claim_previews("Match-2"));
  EXPECT_EQ(logged, std::vector<std::string>{"Aim: read the match recording in 20 s (2 bullets, 1 lost fight)."});
}

TEST_F(AimJob, UnreadableReportIsSavedAndTheEntryRemoved) {
  std::string rec = recording("Small.mp4");
  queue(rec, 1000);
  aim_job_services().read_recording_hud = [](const std::string&, const RecordingFacts& r, std::optional<Progress>&,
                                             AimProgressContext&) -> Result<HudReading> {
    return HudReading{new_aim_report(r, 60, std::nullopt, "The recording is 800x600: too small to read the HUD."),
                      std::nullopt};
  };
  aim_pass(io);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Aim: the match recording could not be read. The recording is 800x600: too small to read the "
                        "HUD."});
  EXPECT_TRUE(film_entries.empty());
  EXPECT_TRUE(fs::exists(aim_report_path(data, rec)));
  EXPECT_FALSE(entry(rec));
  EXPECT_TRUE(fs::exists(rec)) << "not released";
}

TEST_F(AimJob, PassesComeEvery20SecondsFromTheStart) {
  std::vector<std::int64_t> at;
  aim_job_services().replay_step = [&](const fs::path&, const std::function<void(std::string_view)>&) { at.push_back(fake.now_ms()); };
  std::int64_t t0 = fake.now_ms();
  run_aim_job(io, [&] { return at.size() == 3; });
  EXPECT_EQ(at, (std::vector<std::int64_t>{t0 + 20000, t0 + 40000, t0 + 60000}));
  auto sleeps = fake.sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 20000);
  EXPECT_EQ(reader.calls, 0) << "an empty queue runs the replay step, not a reading";
}

// A pass that throws leaves the thread running and says so in the log.
TEST_F(AimJob, APassThatThrowsIsLoggedAndTheNextRuns) {
  int passes = 0;
  aim_job_services().replay_step = [&](const fs::path&, const std::function<void(std::string_view)>&) {
    ++passes;
    if (passes == 1) throw std::runtime_error("the aim folder vanished");
    if (passes == 2) throw 7;
  };
  run_aim_job(io, [&] { return passes == 3; });
  EXPECT_EQ(logged, (std::vector<std::string>{"Aim: a pass stopped on an unexpected error: the aim folder vanished",
                                              "Aim: a pass stopped on an unexpected error."}));
}

TEST_F(AimJob, StartQueuesEarlierRecordings) {
  std::string rec = recording("Earlier.mp4");
  update_state([&](State& s) {
    Pending p;
    p.file = rec;
    p.started_at_ms = 1000;
    p.stopped_at_ms = 200000;
    s.pendingClips.push_back(p);
  });
  start_aim_work(io);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: 1 earlier match recording queued to be read."});
  EXPECT_TRUE(entry(rec));
}

TEST_F(AimJob, NothingIsReadInAMatch) {
  std::string rec = recording("M.mp4");
  queue(rec, 1000);
  set_in_match(true);
  aim_pass(io);
  EXPECT_EQ(reader.calls, 0);
  EXPECT_TRUE(entry(rec));
  set_in_match(false);
  aim_pass(io);
  EXPECT_EQ(reader.calls, 1);
  EXPECT_FALSE(entry(rec));
}

TEST_F(AimJob, SelectionRules) {
  struct Case {
    const char* name;
    std::int64_t length;
    std::int64_t queued_ago;
    std::uint32_t attempts;
    bool read;
  };
  const std::vector<Case> cases = {
      {"119999 ms is too short", 119999, 0, 0, false},
      {"120000 ms is read", 120000, 0, 0, true},
      {"queued exactly 48 h ago", 180000, 172800000, 0, true},
      {"queued 48 h and 1 ms ago", 180000, 172800001, 0, false},
      {"two attempts used", 180000, 0, 2, true},
      {"three attempts used", 180000, 0, 3, false},
  };
  for (const auto& c : cases) {
    std::string rec = recording("R.mp4");
    Job j = queue(rec, 1000, c.length);
    j.queued_at_ms = fake.now_ms() - c.queued_ago;
    j.attempts = c.attempts;
    ASSERT_TRUE(save_aim_job(data, j));
    reader.calls = 0;
    aim_pass(io);
    EXPECT_EQ(reader.calls, c.read ? 1 : 0) << c.name;
    EXPECT_FALSE(entry(rec)) << c.name << ": read or removed";
    EXPECT_EQ(fs::exists(aim_report_path(data, rec)), c.read) << c.name;
    fs::remove(aim_report_path(data, rec));
  }
}

TEST_F(AimJob, MissingFileIsRemovedAndTheNextIsRead) {
  std::string gone = (dir / "rec" / "Gone.mp4").string();
  std::string rec = recording("There.mp4");
  queue(gone, 5000);  // newest first in queue order
  queue(rec, 1000);
  aim_pass(io);
  EXPECT_FALSE(entry(gone));
  EXPECT_EQ(reader.calls, 1);
  EXPECT_TRUE(fs::exists(aim_report_path(data, rec)));
}

TEST_F(AimJob, AnalysisOffRemovesEveryEntry) {
  update_state([](State& s) { s.aimAnalysis.reset(); });
  std::string a = recording("A.mp4"), b = recording("B.mp4");
  queue(a, 1000);
  queue(b, 2000);
  aim_pass(io);
  EXPECT_EQ(reader.calls, 0);
  EXPECT_FALSE(entry(a));
  EXPECT_FALSE(entry(b));
  EXPECT_TRUE(logged.empty());
}

TEST_F(AimJob, WithoutFfmpegTheEntryWaitsUntouched) {
  ffmpeg.reset();
  std::string rec = recording("A.mp4");
  Job j = queue(rec, 1000);
  aim_pass(io);
  EXPECT_EQ(reader.calls, 0);
  EXPECT_EQ(entry(rec), j);
}

TEST_F(AimJob, SurplusEntriesGoUnreadFirst) {
  for (int i = 0; i < 4; ++i) queue(recording("R" + std::to_string(i) + ".mp4"), 1000 + i);
  aim_pass(io);
  EXPECT_EQ(reader.calls, 0);
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Aim: let 1 older match recording go unread, to keep room on the disk (Film keeps at most 3 "
                        "waiting)."});
  aim_pass(io);
  EXPECT_EQ(reader.calls, 1);
}

TEST_F(AimJob, FailedReadingsUseUpTheAttempts) {
  std::string rec = recording("A.mp4");
  Job j = queue(rec, 1000);
  j.attempts = 2;
  ASSERT_TRUE(save_aim_job(data, j));
  int calls = 0;
  aim_job_services().read_recording_hud = [&](const std::string&, const RecordingFacts&, std::optional<Progress>&,
                                              AimProgressContext&) -> Result<HudReading> {
    ++calls;
    return fail("ffmpeg produced no frames");
  };
  aim_pass(io);
  EXPECT_EQ(logged, std::vector<std::string>{"Aim: could not read the match recording: ffmpeg produced no frames"});
  ASSERT_TRUE(entry(rec));
  EXPECT_EQ(entry(rec)->attempts, 3u);
  aim_pass(io);
  EXPECT_EQ(calls, 1) << "the third failure was the last attempt";
  EXPECT_FALSE(entry(rec));
}

// A report that cannot be saved is a failed attempt: the entry, its checkpoint and the released
// recording all stay.
TEST_F(AimJob, FailedSaveKeepsTheEntryAndTheRecording) {
  std::string rec = recording("Full.mp4");
  Job j = queue(rec, 1000);
  j.release = true;
  ASSERT_TRUE(save_aim_job(data, j));
  fs::create_directories(aim_report_path(data, rec));  // the rename over it fails
  aim_pass(io);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Aim: could not save the result: ", 0), 0u) << logged[0];
  ASSERT_TRUE(entry(rec));
  EXPECT_EQ(entry(rec)->attempts, 1u);
  EXPECT_TRUE(entry(rec)->release);
  EXPECT_TRUE(fs::exists(rec));
  EXPECT_TRUE(film_entries.empty());

  // Once the disk has room again the next pass saves it.
  fs::remove(aim_report_path(data, rec));
  aim_pass(io);
  EXPECT_TRUE(read_aim_report(aim_report_path(data, rec)));
  EXPECT_FALSE(entry(rec));
}

TEST_F(AimJob, MatchStartingMidReadingStopsAndTheNextPassResumes) {
  std::string rec = recording("Long.mp4");
  queue(rec, 1000);
  reader.on_frame = [](std::uint64_t f) {
    if (f == 250) set_in_match(true);
  };
  aim_pass(io);
  EXPECT_EQ(reader.calls, 1);
  EXPECT_TRUE(logged.empty()) << "a stop for a match is not logged";
  ASSERT_TRUE(entry(rec));
  EXPECT_EQ(entry(rec)->attempts, 0u);
  EXPECT_EQ(entry(rec)->read_ms, 260u * 50) << "the checkpoint updated the entry";
  EXPECT_FALSE(reading_job());
  EXPECT_FALSE(fs::exists(aim_report_path(data, rec)));

  aim_pass(io);  // still in the match
  EXPECT_EQ(reader.calls, 1);

  set_in_match(false);
  reader.on_frame = {};
  aim_pass(io);
  ASSERT_EQ(reader.calls, 2);
  ASSERT_TRUE(reader.given) << "the checkpoint is handed to the reading";
  EXPECT_EQ(reader.given->read_ms, 260u * 50);
  auto report = read_aim_report(aim_report_path(data, rec));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->fights.size(), 1u);
  EXPECT_EQ(report->totals.bullets, 2u) << "the resumed reading kept the frames read before";
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Aim: read the match recording in 20 s of reading, across pauses for matches (2 bullets, 1 "
                        "lost fight)."});
}

// A recording that never finishes reading (a FIFO in its place, as a drive that stopped
// answering), read by the real HUD reading: the pass gives it up after the bound without
// progress as a failed attempt and says why, the reading slot is free again, and a match
// recorded meanwhile is read in the next pass. The reading given up writes nothing when its read
// returns at last.
TEST_F(AimJob, ARecordingThatNeverAnswersIsAFailedAttemptAndTheNextMatchIsRead) {
  using namespace std::chrono_literals;
  const test::Scenario& painted = reader.scenario;
  aim_job_services().read_recording_hud = read_recording_hud;
  hud_read_stages().tables = &reader.tables;
  hud_read_stages().summarize_aim = [](AimReport& out, const RecordingFacts& rec, const Geometry& g,
                                       const HudSeries& s, SummarySpans& spans) {
    summarize_aim(out, rec, g, s, &spans);
  };
  fs::create_directories(dir / "rec");
  const std::string stuck = (dir / "rec" / "Stuck.mp4").string();
  brenx::test::make_stuck_file(stuck);
  queue(stuck, 1'764'990'000'000);
  brenx::test::ReadStall stall(4s);

  // The pass runs where the test can still let the file go should it wait for ever.
  auto pass = std::async(std::launch::async, [&] { aim_pass(io); });
  // A later match is recorded and queued while the reading waits.
  for (int i = 0; i < 2000 && !reading_job(); ++i) std::this_thread::sleep_for(10ms);
  const std::string later = (dir / "rec" / "Later.mp4").string();
  fs::copy_file(test::painted_recording("job-match-v1.mp4", painted), later);
  queue(later, 1'764'995'000'000);
  const bool ended = pass.wait_for(60s) == std::future_status::ready;
  if (!ended) brenx::test::release_stuck_file(stuck);
  pass.wait();
  ASSERT_TRUE(ended) << "the pass waited on the recording for ever";
  EXPECT_EQ(logged, std::vector<std::string>{
                        "Aim: could not read the match recording: Stuck.mp4 could not be read in time"});
  ASSERT_TRUE(entry(stuck));
  EXPECT_EQ(entry(stuck)->attempts, 1u);
  EXPECT_FALSE(reading_job()) << "the reading slot, which updates wait on, is free";

  logged.clear();
  aim_pass(io);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("Aim: read the match recording in ", 0), 0u) << logged[0];
  EXPECT_TRUE(read_aim_report(aim_report_path(data, later)));
  EXPECT_FALSE(entry(later));
  EXPECT_EQ(film_entries, std::vector<std::string>{later});

  // The reading given up ends when the file answers at last, and leaves the entry as it is.
  brenx::test::release_stuck_file(stuck);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(entry(stuck)->attempts, 1u);
  EXPECT_FALSE(fs::exists(aim_progress_path(data, stuck)));
  EXPECT_FALSE(fs::exists(aim_report_path(data, stuck)));
  EXPECT_FALSE(reading_job());
}

TEST(AimJobCancel, TheStopIsKnownByItsKind) {
  Error e = aim_cancelled();
  EXPECT_TRUE(e.is_cancelled());
  EXPECT_EQ(e.message(), "stopped: a match started");
}

}  // namespace
}  // namespace brenx::aim

namespace brenx::aim {
namespace {

// The thread the program starts: named "aim", at nice 19. Run in a fresh run of this test program
// (kit/self_run.hpp), since the thread never ends.
TEST(AimJobThread, StartsNamedAimAtTheLowestPriority) {
  if (brenx::test::self_run_value()) {
    start_aim_thread({[](std::string_view) {}, [] { return std::optional<fs::path>(); }});
    for (int tries = 0; tries < 200; ++tries) {
      std::error_code ec;
      for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "aim") continue;
        // Field 19 of stat is the nice value; the name in parentheses comes before it.
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        for (int i = 3; i <= 19 && rest >> field; ++i) {
        }
        if (field == "19") _exit(0);
      }
      usleep(10000);
    }
    _exit(1);
  }
  const auto code = brenx::test::run_test_again("AimJobThread.StartsNamedAimAtTheLowestPriority");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << "no thread named aim at nice 19";
}

}  // namespace
}  // namespace brenx::aim
