/*
 * Checks that a reading of a recording's HUD can be stopped, stored as text and taken up again
 * without changing its result. build_reader_state packs a live HudReader into runs and gaps,
 * write_reader_state turns that into text, and read_reader_state and restore_reader_state undo the
 * two steps, the last one with the weapon tables at hand. checkpoint_hud_reader and
 * resume_hud_reader carry the text inside a Progress. Text that breaks the format is refused by
 * the reader, and series that contradict each other are refused by the restore; on resuming,
 * either one starts the reading over.
 */
#include "aim/reader_checkpoint.hpp"

#include <gtest/gtest.h>

#include <random>

#include "aim/hud_paint.hpp"

namespace brenx::aim {
namespace {

// A live state with every series filled, from a seeded generator.
HudReader random_reader(std::uint32_t seed, std::uint64_t frames) {
  std::mt19937 rng(seed);
  // The remainder is taken directly from the generator because the standard fixes mt19937's output
  // but not that of its distributions, so a seed gives the same state on any platform.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  HudReader r = fresh_hud_reader(60);
  for (std::uint64_t f = 0; f < frames; ++f) {
    FrameObs o;
    // About a quarter of the frames have no ammo value. 65535 is the largest number 16 bits hold,
    // so the top of the range makes the round trip too.
    if (pick(4)) o.ammo = static_cast<std::uint16_t>(pick(3) ? 25 : 65535);
    if (pick(4)) o.health = static_cast<std::uint16_t>(100 - pick(2) * 30);
    o.report = pick(10) == 0;
    o.spectate = !o.report && pick(10) == 0;
    r.obs.push_back(o);
    r.error.push_back(pick(3) ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(pick(400))));
    if (f % r.step == 0) {
      r.clock.push_back(pick(2) ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(100 - f / 60)) : std::nullopt);
      // The melee and ink flags must stay in step with sample_frames, one of each per sampled
      // frame. Report frames give a report look instead, and spectated frames add nothing beyond
      // the clock entry.
      if (!o.report && !o.spectate) {
        r.sample_frames.push_back(f);
        r.melee.push_back({f, pick(5) == 0});
        r.ammo_ink.push_back({f, pick(2) == 0});
      } else if (o.report) {
        r.report_looks.push_back({{static_cast<std::uint16_t>(pick(150))}, f, {}});
      }
    }
  }
  TrackerState& t = r.tracker;
  t.seen = {{test::test_icon(0), "Vandal", 0}, {test::test_icon(3), std::nullopt, 1}};
  // An index into seen, as is the last value of each change below, so with two weapons seen only 0
  // and 1 are valid.
  t.current = 1;
  t.rival = Rival{0, 1, 7};
  t.fresh[1] = {{4, test::test_icon(5)}, {5, test::test_icon(5)}};
  t.changes = {{0, true, 0}, {3, false, 0}, {3, true, 1}};
  t.misses = 2;
  t.first_miss = 9;
  // Must equal the number of sampled frames, or restore_reader_state refuses the state.
  t.n = r.sample_frames.size();
  return r;
}

HudTables tables() { return test::test_tables(); }

// A reader that has seen no frames must produce the very text the store uses for an empty state,
// at either frame rate.
TEST(ReaderState, FreshStateIsTheStoresEmptyState) {
  EXPECT_EQ(write_reader_state(build_reader_state(fresh_hud_reader(60))), empty_reader_state(60));
  EXPECT_EQ(write_reader_state(build_reader_state(fresh_hud_reader(20))), empty_reader_state(20));
}

TEST(ReaderState, RunsAndGaps) {
  HudReader r = fresh_hud_reader(60);
  r.obs.resize(1000);
  r.error.resize(1000);
  for (std::uint64_t f = 0; f < 1000; f += 6) {
    r.sample_frames.push_back(f);
    r.melee.push_back({f, false});
    r.ammo_ink.push_back({f, false});
    r.clock.push_back(std::nullopt);
  }
  r.tracker.n = r.sample_frames.size();
  ReaderState s = build_reader_state(r);
  // A thousand identical frames collapse into one run.
  EXPECT_EQ(s.obs, (std::vector<ObsRun>{{1000, FrameObs{}}}));
  // The samples are frames 0, 6, 12 up to 996, 167 in number. The first is stored as a gap of 0
  // from the start and the other 166 as one run of gaps of 6.
  EXPECT_EQ(s.sample_gaps, (std::vector<GapRun>{{1, 0}, {166, 6}}));
  std::string text = write_reader_state(s);
  EXPECT_NE(text.find(R"("obs":[[1000,null,null,false,false]])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sample_gaps":[[1,0],[166,6]])"), std::string::npos);
}

TEST(ReaderState, EncodeDecodeGivesTheSeriesBack) {
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    // Lengths run from 537 to 685 frames, so the series do not end on the same boundary for each
    // seed.
    HudReader r = random_reader(seed, 500 + seed * 37);
    std::string text = write_reader_state(build_reader_state(r));
    auto read = read_reader_state(text);
    ASSERT_TRUE(read) << read.error().message();
    // Compares the text first, so a fault in reading or writing shows up apart from one in
    // restoring the live series.
    EXPECT_EQ(write_reader_state(*read), text);
    auto back = restore_reader_state(*read, tables());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r);
  }
}

TEST(ReaderState, RestoreRefusesInconsistentStates) {
  HudReader r = random_reader(7, 300);
  ReaderState good = build_reader_state(r);
  ASSERT_TRUE(restore_reader_state(good, tables()));
  // Each change is made to a new copy of the good state, so a refusal can only come from that one
  // change.
  auto refused = [&](auto change) {
    ReaderState s = good;
    change(s);
    return !restore_reader_state(s, tables());
  };
  EXPECT_TRUE(refused([](ReaderState& s) { s.clock.push_back({1, std::nullopt}); })) << "one clock entry too many";
  // Shortens the last run by one entry. If it held a single entry the whole run is removed, so
  // that no run of length zero is left behind.
  EXPECT_TRUE(refused([](ReaderState& s) { --s.clock.back().count ? void() : s.clock.pop_back(); })) << "one too few";
  EXPECT_TRUE(refused([](ReaderState& s) { s.frames += 1; }));
  EXPECT_TRUE(refused([](ReaderState& s) { s.error.push_back({1, 3}); }));
  EXPECT_TRUE(refused([](ReaderState& s) { s.tracker.n += 1; }));
  EXPECT_TRUE(refused([](ReaderState& s) { s.melee.clear(); }));
  EXPECT_TRUE(refused([](ReaderState& s) { s.tracker.seen[0].name = "Peacekeeper"; })) << "unknown weapon";
  EXPECT_TRUE(refused([](ReaderState& s) { s.tracker.changes.push_back({99, true, 2}); })) << "weapon never seen";
  EXPECT_TRUE(refused([](ReaderState& s) { s.tracker.current = 5; }));
  // A huge frame count is refused before anything is expanded.
  EXPECT_TRUE(refused([](ReaderState& s) {
    // obs and error are given the same total, so these two series agree with the frame count and a
    // mismatch between them cannot be the cause of the refusal.
    s.frames = 4'000'000'000ull;
    s.obs = {{4'000'000'000u, FrameObs{}}};
    s.error = {{4'000'000'000u, std::nullopt}};
  }));
  // Extra melee flags are dropped; missing ink flags become false.
  ReaderState extra = good;
  // Lengths are not treated alike: too few melee flags were refused above, too many are cut, and
  // absent ink flags are filled in.
  extra.melee.push_back({3, true});
  extra.ammo_ink.clear();
  auto back = restore_reader_state(extra, tables());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->melee, r.melee);
  for (const auto& f : back->ammo_ink) EXPECT_FALSE(f.flag);
}

TEST(ReaderState, ReaderRules) {
  std::string good = empty_reader_state(60);
  ASSERT_TRUE(read_reader_state(good));
  // Gives "read" on success and the error text otherwise, so one helper serves both the checks for
  // an exact message and those for any refusal.
  auto message = [](std::string_view text) {
    auto r = read_reader_state(text);
    return r ? std::string("read") : r.error().message();
  };
  // Replaces the first occurrence in a copy of the good text. If the pattern is absent, the
  // expectation names it before replace throws for the invalid position.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  EXPECT_EQ(message(with(R"("fps":60)", R"("fps":60,"fps":60)")), "duplicate field `fps`");
  EXPECT_EQ(message(with(R"("fps":60,)", "")), "missing field `fps`");
  EXPECT_EQ(message(with(R"(,"ammo_ink":[])", "")), "read") << "ammo_ink may be missing";
  EXPECT_EQ(message(with(R"("current":null,)", "")), "read") << "current may be missing";
  EXPECT_EQ(message(with(R"("rival":null,)", "")), "read");
  EXPECT_EQ(message(with(R"("fps":60)", R"("fps":60,"later":[1,2])")), "read") << "unknown keys skipped";
  // The count must be written as a plain non-negative integer; 0.0 is refused although its value
  // is whole.
  EXPECT_NE(message(with(R"("n":0)", R"("n":0.0)")), "read");
  EXPECT_NE(message(with(R"("n":0)", R"("n":1e2)")), "read");
  EXPECT_NE(message(with(R"("n":0)", R"("n":-1)")), "read");
  EXPECT_NE(message(with(R"("obs":[])", R"("obs":[[1,65536,null,false,false]])")), "read");
  // 65535 is the last ammo value that fits 16 bits, one below the 65536 refused above.
  EXPECT_EQ(message(with(R"("obs":[])", R"("obs":[[1,65535,null,false,false]])")), "read");
  EXPECT_NE(message(with(R"("obs":[])", R"("obs":[[0,1,null,false,false]])")), "read") << "empty run";
  EXPECT_NE(message(with(R"("obs":[])", R"("obs":[[1,1,null,0,false]])")), "read") << "not a bool";
  // 4294967296 is 2^32, one more than a 32-bit run length can hold.
  EXPECT_NE(message(with(R"("clock":[])", R"("clock":[[4294967296,null]])")), "read");
  // fresh holds exactly two lists; three and one are both refused.
  EXPECT_NE(message(with(R"("fresh":[[],[]])", R"("fresh":[[],[],[]])")), "read");
  EXPECT_NE(message(with(R"("fresh":[[],[]])", R"("fresh":[[]])")), "read");
  EXPECT_NE(message(with(R"("rival":null)", R"("rival":[1,2])")), "read");
  EXPECT_EQ(message(with(R"("rival":null)", R"("rival":[1,2,3])")), "read");
  EXPECT_NE(message(with(R"("fresh":[[],[]])", R"("fresh":[[[1,"00"]],[]])")), "read") << "bad mask";
  EXPECT_NE(message(with(R"("report_looks":[])", R"("report_looks":[[1,[2]]])")), "read");
  EXPECT_EQ(message(with(R"("report_looks":[])", R"("report_looks":[[1,[2],[]]])")), "read");
  EXPECT_NE(message("[60,0,[],[],[]]"), "read");
  // The array form, values in field order.
  auto arr = read_reader_state(R"([60,0,[],[],[],[],[],[],[],[[],null,null,[[],[]],0,0,0,[]]])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->fps, 60u);
}

TEST(ReaderState, ResumingAtFrameKEqualsAnUnbrokenRun) {
  HudTables t = test::test_tables(2);
  auto s = test::Scenario::parse(R"(
    fps 20
    length 160
    from 0: ammo 25, health 100, primary A, sidearm C, error 105, clock 1:40 down
    from 30: ammo 21, primary B
    frames 50-65: report dealt 80 taken 20
    frames 70-75: spectate
    from 90: blank, health 100
    from 120: ammo 30, health 76, primary A, clock 0:25
  )");
  ASSERT_TRUE(s) << s.error().message();
  HudReader whole = fresh_hud_reader(20);
  s->run(whole, 0, s->length(), t);
  // The script names weapons A, B and C, and A returns at frame 120 without being counted again.
  ASSERT_EQ(whole.tracker.seen.size(), 3u);

  // The cuts fall just after the start, in a steady stretch, three frames after the weapon change
  // at 30, inside the report, shortly after the blank at 90 and after the last change.
  for (std::uint64_t k : {1u, 20u, 33u, 60u, 95u, 140u}) {
    SCOPED_TRACE(k);
    HudReader first = fresh_hud_reader(20);
    s->run(first, 0, k, t);
    Progress p;
    p.file_bytes = 1234;
    checkpoint_hud_reader(p, first);
    // Through the checkpoint file's text and back.
    auto stored = parse_progress(serialize_progress(p));
    ASSERT_TRUE(stored);
    HudReader resumed = resume_hud_reader(*stored, 20, t);
    EXPECT_EQ(stored->hud, p.hud) << "a good state is kept";
    // The first part ran from 0 to k and this one starts at k, so the end of a range is exclusive
    // and frame k is processed once.
    s->run(resumed, k, s->length(), t);
    EXPECT_EQ(resumed, whole);
    EXPECT_EQ(write_reader_state(build_reader_state(resumed)), write_reader_state(build_reader_state(whole)));
  }
}

TEST(ReaderState, UnreadableStateStartsTheReadingOver) {
  HudTables t = test::test_tables();
  HudReader r = random_reader(3, 200);
  Progress p;
  p.file_bytes = 99;
  p.read_ms = 5000;
  // hud_done, sight and read_ms get non-default values so that their being reset below can be
  // seen.
  p.hud_done = true;
  p.sight.resize(2);
  checkpoint_hud_reader(p, r);
  // resume_hud_reader may rewrite the Progress it is given, so it works on a copy that can be
  // compared with p afterwards.
  Progress kept = p;
  EXPECT_EQ(resume_hud_reader(kept, 60, t), r);
  EXPECT_EQ(kept, p);
  // A state naming a weapon this table does not know, a damaged state, another rate.
  for (std::string hud : {std::string(p.hud).replace(p.hud.find("\"Vandal\""), 8, "\"Frenzy\""),
                          std::string("{\"fps\":60}"), p.hud}) {
    Progress q = p;
    q.hud = hud;
    std::uint32_t fps = hud == p.hud ? 30 : 60;
    HudReader fresh = resume_hud_reader(q, fps, t);
    EXPECT_EQ(fresh, fresh_hud_reader(fps));
    // The file size is kept, while the read time, the done flag and the sight results go back to
    // their starting values with the state.
    EXPECT_EQ(q.file_bytes, 99u);
    EXPECT_EQ(q.read_ms, 0u);
    EXPECT_FALSE(q.hud_done);
    EXPECT_TRUE(q.sight.empty());
    EXPECT_EQ(q.hud, empty_reader_state(fps));
  }
}

}  // namespace
}  // namespace brenx::aim
