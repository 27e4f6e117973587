// The Film job's cycle on the fake clock: which entries the cut pass ends and how, what it logs,
// and that a match deleted meanwhile stays deleted. The cutting itself is a stand-in here.
#include "film/job.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "aim/store/files.hpp"
#include "app/busy.hpp"
#include "app/state.hpp"
#include "clips/sidecar.hpp"
#include "film/entries.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::film {
namespace {

using test::read_text;
using test::write_text;

class FilmJob : public ::testing::Test {
 protected:
  FilmJob() {
    film_keep_raw().store(false);
    set_in_match(false);
    io.log = [this](std::string_view line) { logged.emplace_back(line); };
    io.ffmpeg = [this] { return tool; };
    film_job_services().cut_entry = [this](const fs::path& d, const Entry& e, const Json&, const FilmTool&) {
      ++cuts;
      work_seen = clip_work_count().load();
      if (during_cut) during_cut(d, e);
      return outcome;
    };
  }
  ~FilmJob() override {
    reset_film_job_services();
    film_keep_raw().store(false);
    set_in_match(false);
  }
  // A recording of `bytes` bytes (sparse), with its sound file, where the program records.
  std::string recording(const std::string& name, std::uint64_t bytes = 10) {
    fs::path p = dir / "clips" / "raw" / name;
    fs::create_directories(p.parent_path());
    { std::ofstream(p).flush(); }
    fs::resize_file(p, bytes);
    write_text(fs::path(p).replace_extension("wav"), "wav");
    return p.string();
  }
  // An uncut entry of the recording, with a report unless told otherwise.
  Entry put(const std::string& rec, std::uint32_t attempts = 0, bool release = true, bool report = true) {
    Entry e;
    e.key = aim::recording_stem(rec);
    e.recording = rec;
    e.created_ms = 1'760'000'000'000;
    e.played_ms = e.created_ms;
    e.cut_attempts = attempts;
    e.release = release;
    EXPECT_TRUE(write_film_entry(data, e));
    if (report) write_text(aim_report_path_for_key(data, e.key), R"({"fights":[]})");
    return e;
  }
  std::optional<Entry> on_disk(const std::string& key) { return read_film_entry(data, key); }
  // The n-th name the recorder gives its recordings.
  static std::string own_name(int n) { return fmt::format("brenx-20250101-{:06}.mp4", n); }

  test::DataDir dir;
  fs::path data = dir.path();
  test::FakeClock fake{1'765'000'000'000};
  test::ScopedClock use_clock{fake};
  FilmJobIo io;
  std::vector<std::string> logged;
  std::optional<FilmTool> tool = FilmTool{"/usr/bin/ffmpeg", "libx264", false};
  CutOutcome outcome{CutOutcome::End::Done, 1, 0};
  std::function<void(const fs::path&, const Entry&)> during_cut;
  int cuts = 0;
  std::int64_t work_seen = -1;
};

TEST_F(FilmJob, CyclesComeEvery15SecondsFromTheStart) {
  std::vector<std::int64_t> at;
  io.log = [&](std::string_view) {};
  std::string rec = recording("m.mp4");
  put(rec);
  during_cut = [&](const fs::path&, const Entry&) { at.push_back(fake.now_ms()); };
  outcome = {CutOutcome::End::Aborted};
  std::int64_t t0 = fake.now_ms();
  run_film_worker(io, [&] { return at.size() == 3; });
  EXPECT_EQ(at, (std::vector<std::int64_t>{t0 + 15000, t0 + 30000, t0 + 45000}));
  EXPECT_EQ(fake.sleeps().front(), 15000);
}

TEST_F(FilmJob, NoEntriesEndTheCycleAtOnce) {
  (void)update_state([](State& s) { s.aimKeepRaw = true; });
  film_cycle(io);
  EXPECT_FALSE(film_keep_raw().load()) << "nothing after the listing ran";
  EXPECT_TRUE(logged.empty());
  // With an entry the cycle goes on and reads the switch again at its end.
  std::string rec = recording("m.mp4");
  Entry e = put(rec);
  e.cut = true;
  ASSERT_TRUE(write_film_entry(data, e));
  film_cycle(io);
  EXPECT_TRUE(film_keep_raw().load());
  EXPECT_EQ(cuts, 0) << "a cut entry is not cut again";
}

// How the cut ends an entry. One given up keeps its recording for the recordings' own storage
// rule, and waits 10 minutes after its last failure first (here, after the program started);
// the removal is said only when a recording was removed.
TEST_F(FilmJob, EndingsOfTheCut) {
  struct Case {
    std::string name;
    std::uint64_t bytes;
    std::uint32_t attempts;
    bool report, recording_there, ffmpeg;
    std::string log;  // empty: nothing logged and the entry left uncut
    bool removed;     // the recording and its sound went
  } cases[] = {
      {"given-up", 2150ull << 20, 3, true, true, true, "Film: the fights could not be cut from the match recording.",
       false},
      {"given-up-no-ffmpeg", 5ull << 20, 4, true, true, false,
       "Film: the fights could not be cut from the match recording.", false},
      {"no-report", 3ull << 20, 0, false, true, false,
       "Film: the match's facts are gone, so no fights were cut. Removed the match recording (3 MB).", true},
      {"no-recording", 0, 0, true, false, true, "Film: the match recording was gone before its fights could be cut.",
       true},
      {"no-ffmpeg", 10, 2, true, true, false, "", false},
      {"ready", 10, 0, true, true, true, "Film: 1 lost fight ready to review. Removed the match recording (0 MB).",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logged.clear();
    cuts = 0;
    std::string rec = recording(own_name(++n), c.bytes);
    const std::string key = aim::recording_stem(rec);
    if (!c.recording_there) fs::remove(rec);
    put(rec, c.attempts, true, c.report);
    tool = c.ffmpeg ? std::optional<FilmTool>(FilmTool{"/usr/bin/ffmpeg", "libx264", false}) : std::nullopt;
    film_cycle(io);
    if (c.attempts >= kMaxCutAttempts) {
      EXPECT_TRUE(logged.empty());
      fake.advance(cut_retry_ms(c.attempts) - 1);
      film_cycle(io);
      EXPECT_TRUE(logged.empty()) << "not before its wait";
      fake.advance(1);
      film_cycle(io);
    }
    if (c.log.empty()) {
      EXPECT_TRUE(logged.empty());
      EXPECT_FALSE(on_disk(key)->cut);
      EXPECT_EQ(on_disk(key)->cut_attempts, c.attempts);
    } else {
      EXPECT_EQ(logged, std::vector<std::string>{c.log});
      EXPECT_TRUE(on_disk(key)->cut);
    }
    EXPECT_EQ(fs::exists(rec), !c.removed && c.recording_there);
    EXPECT_EQ(fs::exists(fs::path(rec).replace_extension("wav")), !c.removed);
    EXPECT_EQ(cuts, c.name == "ready" ? 1 : 0) << "only a cuttable entry with ffmpeg is cut";
    // Ended entries are not looked at again.
    Entry done = *on_disk(key);
    done.cut = true;
    ASSERT_TRUE(write_film_entry(data, done));
  }
  EXPECT_EQ(clip_work_count().load(), 0);
}

TEST_F(FilmJob, ReadyMessagesCountTheClips) {
  struct Case {
    int lost, won;
    std::string log;
  } cases[] = {
      {1, 0, "Film: 1 lost fight ready to review."},
      {0, 2, "Film: 0 lost fights and 2 won fights ready to review."},
      {3, 1, "Film: 3 lost fights and 1 won fight ready to review."},
  };
  for (const auto& c : cases) {
    logged.clear();
    std::string rec = recording("m.mp4");
    put(rec, 0, false);
    outcome = {CutOutcome::End::Done, c.lost, c.won};
    film_cycle(io);
    EXPECT_EQ(logged, std::vector<std::string>{c.log});
    EXPECT_TRUE(fs::exists(rec)) << "not released to Film";
    EXPECT_EQ(work_seen, 1) << "the cut counts as clip work while it runs";
  }
  EXPECT_EQ(count_phrase(0, "clip"), "0 clips");
  EXPECT_EQ(count_phrase(1, "clip"), "1 clip");
}

TEST_F(FilmJob, KeptRecordingsStayWhenTheCutEnds) {
  std::string rec = recording("m.mp4", 1 << 20);
  put(rec, 0, true, false);
  film_keep_raw().store(true);
  (void)update_state([](State& s) { s.aimKeepRaw = true; });
  film_cycle(io);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: the match's facts are gone, so no fights were cut."});
  EXPECT_TRUE(fs::exists(rec));
}

// A cause that passes (a disk filled for a while) does not cost the match: failed cuts are tried
// again after 15 s, then 2 minutes, and a third failure waits 10 minutes before the entry is
// given up, its recording kept. A cut that succeeds on the third try ends the entry as ready.
TEST_F(FilmJob, FailedCutsAreSpacedOverTenMinutes) {
  std::vector<std::int64_t> tried;
  during_cut = [&](const fs::path&, const Entry&) { tried.push_back(fake.now_ms()); };
  // The cycle every 15 s on the fake clock, the cut taking no time, until `done`.
  auto run_until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 100 && !done(); ++i) {
      fake.advance(kFilmCycleMs);
      film_cycle(io);
    }
  };
  for (bool third_succeeds : {true, false}) {
    SCOPED_TRACE(third_succeeds ? "fails twice, then succeeds" : "fails three times");
    logged.clear();
    tried.clear();
    std::string rec = recording(own_name(third_succeeds ? 1 : 2), 7ull << 20);
    const std::string key = aim::recording_stem(rec);
    put(rec);
    const std::int64_t t0 = fake.now_ms();
    outcome = {CutOutcome::End::Failed};
    run_until([&] { return tried.size() == 2; });
    EXPECT_EQ(on_disk(key)->cut_attempts, 2u);
    if (third_succeeds) outcome = {CutOutcome::End::Done, 2, 0};
    run_until([&] { return !logged.empty(); });
    ASSERT_EQ(tried.size(), 3u);
    EXPECT_EQ(tried[1] - tried[0], 15'000);
    EXPECT_EQ(tried[2] - tried[1], 120'000);
    if (third_succeeds) {
      EXPECT_EQ(logged, std::vector<std::string>{
                            "Film: 2 lost fights ready to review. Removed the match recording (7 MB)."});
      EXPECT_FALSE(fs::exists(rec));
    } else {
      EXPECT_GE(fake.now_ms() - t0, 10 * 60'000) << "the attempts span at least ten minutes";
      EXPECT_EQ(fake.now_ms() - tried[2], 600'000);
      EXPECT_EQ(logged, std::vector<std::string>{"Film: the fights could not be cut from the match recording."});
      EXPECT_TRUE(fs::exists(rec)) << "kept for the recordings' own storage rule";
    }
    EXPECT_TRUE(on_disk(key)->cut);
  }
}

TEST_F(FilmJob, AMatchHoldsTheCutting) {
  std::string rec = recording("m.mp4");
  put(rec, 0, true, false);
  set_in_match(true);
  film_cycle(io);
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(on_disk("m")->cut);
  // A match that starts during a cut: the entry stays as it was.
  set_in_match(false);
  write_text(aim_report_path_for_key(data, "m"), "{}");
  during_cut = [](const fs::path&, const Entry&) { set_in_match(true); };
  outcome = {CutOutcome::End::Aborted};
  std::string rec2 = recording("n.mp4");
  put(rec2);
  film_cycle(io);
  EXPECT_EQ(cuts, 1) << "the second entry waits for the match to end";
  EXPECT_FALSE(on_disk("m")->cut);
  EXPECT_FALSE(on_disk("n")->cut);
  EXPECT_EQ(on_disk("m")->cut_attempts + on_disk("n")->cut_attempts, 0u);
  EXPECT_TRUE(logged.empty());
}

// The user deletes the match while its fights are being cut: neither a finished nor a failed cut
// brings the entry back, and nothing is logged.
TEST_F(FilmJob, AMatchDeletedDuringTheCutStaysDeleted) {
  for (auto end : {CutOutcome::End::Done, CutOutcome::End::Failed}) {
    std::string rec = recording("m.mp4");
    put(rec, 0, false);
    during_cut = [](const fs::path& d, const Entry& e) { ASSERT_TRUE(delete_film(d, e.key, true)); };
    outcome = {end, 1, 0};
    film_cycle(io);
    EXPECT_TRUE(logged.empty());
    EXPECT_FALSE(fs::exists(film_dir(data, "m")));
  }
  EXPECT_FALSE(finish_film_cut(data, "m", "Film: 1 lost fight ready to review."));
}

// Film acts only on what lies inside the data folder: a film.json whose key leads out of the
// Film folder, or that was copied into a folder of another name, is no entry; a recording named
// outside is cut as any other, but left where it is.
TEST_F(FilmJob, NothingOutsideTheDataFolderIsTouched) {
  reset_film_job_services();
  test::TempDir outside;
  write_text(outside / "victim" / "keep.txt", "mine");
  // The report the escaping key names, so that its cut would begin.
  write_text(outside / "victim.json", R"({"fights":[]})");
  Entry escape = put(recording("x.mp4"));
  escape.key = "../../" + outside.path().filename().string() + "/victim";
  write_text(film_json_path(data, "x"), serialize_film_entry(escape));
  const std::string orig = put(recording(own_name(1))).key;
  fs::copy(film_dir(data, orig), film_dir(data, "copy"), fs::copy_options::recursive);
  for (const char* far : {"far", "far-no-report"}) {
    fs::path rec = outside / (std::string(far) + ".mp4");
    write_text(rec, "match");
    write_text(fs::path(rec).replace_extension("wav"), "wav");
    Entry e = put(recording(std::string(far) + ".mp4"), 0, true, std::string(far) == "far");
    e.recording = rec.string();
    ASSERT_TRUE(write_film_entry(data, e));
  }

  std::vector<std::string> keys;
  for (const Entry& e : list_film_entries(data)) keys.push_back(e.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{orig, "far", "far-no-report"}));
  film_cycle(io);
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "Film: 0 lost fights ready to review.",
                        "Film: 0 lost fights ready to review. Removed the match recording (0 MB).",
                        "Film: the match's facts are gone, so no fights were cut.",
                    }));
  EXPECT_EQ(read_text(outside / "victim" / "keep.txt"), "mine");
  for (const char* left : {"far.mp4", "far.wav", "far-no-report.mp4", "far-no-report.wav"})
    EXPECT_TRUE(fs::exists(outside / left)) << left;
  EXPECT_FALSE(on_disk("copy"));
  EXPECT_FALSE(on_disk("x"));
}

// A recording that cannot be looked at now (here a link that leads to itself) is not called
// gone: the entry waits, the reason is said once, and the match is cut once the file is there.
TEST_F(FilmJob, ARecordingThatCannotBeLookedAtWaits) {
  std::string rec = recording(own_name(1));
  const std::string key = put(rec).key;
  fs::remove(rec);
  fs::create_symlink(rec, rec);
  film_cycle(io);
  film_cycle(io);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: the match recording could not be looked at (Too many levels "
                                             "of symbolic links), so its fights wait for a later try."});
  EXPECT_FALSE(on_disk(key)->cut);
  EXPECT_EQ(on_disk(key)->cut_attempts, 0u);
  EXPECT_EQ(cuts, 0);

  logged.clear();
  fs::remove(rec);
  recording(own_name(1));
  film_cycle(io);
  EXPECT_EQ(cuts, 1);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: 1 lost fight ready to review. Removed the match recording (0 MB)."});
}

TEST_F(FilmJob, SeenImagesAndPreviewsOncePerKeyAndRun) {
  std::vector<std::string> seen, previews;
  film_job_services().make_seen_images = [&](const fs::path&, std::string_view key, const Json&, const FilmTool&) {
    seen.emplace_back(key);
  };
  film_job_services().make_previews = [&](const fs::path&, std::string_view key, const Json&, const FilmTool&) {
    previews.emplace_back(key);
    return 2;
  };
  outcome = {CutOutcome::End::Aborted};
  for (const char* name : {"pv-cut", "pv-no-report", "pv-uncut"}) {
    Entry e = put(recording(std::string(name) + ".mp4"), 0, false, std::string(name) != "pv-no-report");
    e.cut = std::string(name) != "pv-uncut";
    ASSERT_TRUE(write_film_entry(data, e));
  }
  using V = std::vector<std::string>;
  set_in_match(true);
  film_cycle(io);
  EXPECT_EQ(seen, V{});
  set_in_match(false);
  film_cycle(io);
  film_cycle(io);
  EXPECT_EQ(seen, V{"pv-cut"});
  EXPECT_EQ(previews, V{"pv-cut"});
  // A new review: the previews again. The match read again: both again.
  forget_previews("pv-cut");
  film_cycle(io);
  EXPECT_EQ(seen, V{"pv-cut"});
  EXPECT_EQ(previews, (V{"pv-cut", "pv-cut"}));
  forget_film_work("pv-cut");
  film_cycle(io);
  EXPECT_EQ(seen, (V{"pv-cut", "pv-cut"}));
  EXPECT_EQ(previews, (V{"pv-cut", "pv-cut", "pv-cut"}));
  // The entry without a report was claimed all the same: it is not looked at again this run.
  EXPECT_FALSE(claim_seen_images("pv-no-report"));
  EXPECT_FALSE(claim_previews("pv-no-report"));
  EXPECT_TRUE(claim_previews("pv-uncut"));
  for (const char* name : {"pv-cut", "pv-no-report", "pv-uncut"}) forget_film_work(name);
}

TEST_F(FilmJob, TheInstalledCutterEndsAMatchWithNothingToCut) {
  reset_film_job_services();
  std::string rec = recording(own_name(1));
  put(rec);
  film_cycle(io);
  EXPECT_TRUE(on_disk(aim::recording_stem(rec))->cut);
  EXPECT_EQ(logged, std::vector<std::string>{"Film: 0 lost fights ready to review. Removed the match recording (0 MB)."});
  EXPECT_FALSE(fs::exists(rec));
}

// The storage cap runs, with the settings' cap, after a cycle that ended a cut or made a
// preview, and not after one that did neither.
TEST_F(FilmJob, TheCapFollowsACycleThatCutOrMadeSomething) {
  (void)update_state([](State& s) { s.clipCapBytes = 1ull << 30; });
  auto clip = [&](const std::string& name, std::int64_t created) {
    ClipMeta m;
    m.file = (data / "clips" / (name + ".mp4")).string();
    m.kind = "ace";
    m.label = name;
    m.created_ms = created;
    m.bytes = 700ull << 20;
    write_text(m.file, "mp4");
    EXPECT_TRUE(write_clip_meta(m));
    return fs::path(m.file);
  };
  fs::path older = clip("older", 1);
  fs::path newer = clip("newer", 2);
  int made = 0;
  film_job_services().make_previews = [&](const fs::path&, std::string_view, const Json&, const FilmTool&) {
    return made;
  };
  // Nothing to cut, no preview made: the clips stay over the cap.
  Entry e = put(recording("m.mp4"));
  e.cut = true;
  ASSERT_TRUE(write_film_entry(data, e));
  film_cycle(io);
  EXPECT_TRUE(fs::exists(older));
  // A preview made: the older clip goes.
  forget_film_work("m");
  made = 1;
  film_cycle(io);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(newer));
  forget_film_work("m");
  // A cut that logged: the cap again, now smaller than the clip that is left.
  (void)update_state([](State& s) { s.clipCapBytes = 100ull << 20; });
  made = 0;
  put(recording("n.mp4"));
  film_cycle(io);
  EXPECT_EQ(logged.size(), 1u);
  EXPECT_FALSE(fs::exists(newer));
}

TEST_F(FilmJob, ACycleThatThrowsIsLoggedAndTheNextRuns) {
  std::string rec = recording("m.mp4");
  put(rec);
  int n = 0;
  during_cut = [&](const fs::path&, const Entry&) {
    ++n;
    if (n == 1) throw std::runtime_error("the film folder vanished");
    if (n == 2) throw 7;
  };
  outcome = {CutOutcome::End::Aborted};
  run_film_worker(io, [&] { return n == 3; });
  EXPECT_EQ(logged, (std::vector<std::string>{"Film: a cycle stopped on an unexpected error: the film folder vanished",
                                              "Film: a cycle stopped on an unexpected error."}));
  EXPECT_EQ(clip_work_count().load(), 0);
}

}  // namespace
}  // namespace brenx::film
