#include "studio/velocity.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "edit/ramp.hpp"
#include "studio/names.hpp"
#include "studio/normalize.hpp"

namespace brenx::studio {
namespace {

ClipMeta clip(std::string file, std::int64_t duration_ms, std::vector<std::int64_t> heads,
              std::vector<std::int64_t> kills = {}, std::int64_t score = 0,
              std::int64_t created = 0) {
  ClipMeta c;
  c.file = "/data/clips/" + file;
  c.duration_ms = duration_ms;
  c.heads = std::move(heads);
  c.kills = std::move(kills);
  c.score = score;
  c.created_ms = created;
  return c;
}

// The project's text with its fresh ids and its times (the seed) blanked: the only part two builds may differ in.
std::string masked(Project p) {
  p.id.clear();
  p.createdMs = p.updatedMs = 0;
  for (auto& i : p.items) i.id.clear();
  for (auto& f : p.effects) f.id.clear();
  return project_to_json(p);
}

// Where each item's headshot shows on the output timeline. Every piece holds its freeze 0.03 s
// after the headshot.
struct Hit {
  double source = 0;
  double output = 0;
};
std::vector<Hit> hits(const Project& p) {
  std::vector<Hit> out;
  ProjectTimeline t = project_timeline(p);
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    const Segment& s = p.items[i].segments.at(0);
    EXPECT_TRUE(s.freeze);
    if (!s.freeze) continue;
    double hit = s.freeze->at - 0.03;
    out.push_back({hit, t.items[i].start + ramped_time_at(s.ramp, s.end - s.start, hit - s.start)});
  }
  return out;
}

std::vector<double> grid(double bpm, double first, std::size_t n) {
  std::vector<double> out;
  for (std::size_t k = 0; k < n; ++k) out.push_back(first + k * 60.0 / bpm);
  return out;
}

bool on_beat(double t, const std::vector<double>& beats, double within = 0.001) {
  return std::any_of(beats.begin(), beats.end(), [&](double b) { return std::abs(b - t) <= within; });
}

TEST(VelocityRandom, SeedsDifferingInTheLowestBitAgree) {
  VelocityRandom a(0), b(1), c(2);
  EXPECT_EQ(a.state(), b.state());
  EXPECT_NE(a.state(), c.state());
  for (int i = 0; i < 5; ++i) {
    double u = a.draw();
    EXPECT_EQ(u, b.draw());
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
  // The first step from the seed 0, worked by hand.
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  s ^= s >> 12;
  s ^= s << 25;
  s ^= s >> 27;
  VelocityRandom d(0);
  d.step();
  EXPECT_EQ(d.state(), s);
  EXPECT_EQ(d.output(), s * 0x2545F4914F6CDD1DULL);
}

TEST(VelocityRamp, KeysOfTheShot) {
  // A long lead-in: fast, then up to the peak, down to slow at the headshot, slow, back to 1.
  VelocityRamp r = velocity_ramp(0.5, 1.0, 0.3, 0.4);
  EXPECT_DOUBLE_EQ(r.a, 0.5);
  EXPECT_DOUBLE_EQ(r.h, 0.98);
  std::vector<double> t = {0, 0.16, 0.46, 0.5, 0.7, 0.9, 0.98};
  std::vector<double> v = {1.0, 1.0, 1.7, 0.3, 0.3, 1.0, 1.3};
  ASSERT_EQ(r.keys.size(), t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    EXPECT_NEAR(r.keys[i].t, t[i] / 0.98, 1e-12) << i;
    EXPECT_NEAR(r.keys[i].speed, v[i], 1e-12) << i;
  }
  // A short lead-in starts part of the way up to the peak; the shortest lead and tail apply.
  VelocityRamp s = velocity_ramp(0.02, 1.0, 0.5, 0.0);
  EXPECT_DOUBLE_EQ(s.a, 0.1);
  EXPECT_NEAR(s.h, 0.22, 1e-12);
  ASSERT_EQ(s.keys.size(), 6u);
  EXPECT_NEAR(s.keys[0].speed, 1.0 + 0.7 * 0.8, 1e-12);
  EXPECT_NEAR(s.keys[1].speed, 1.7, 1e-12);
  EXPECT_NEAR(s.keys[2].speed, 0.5, 1e-12);

  auto [to_hit, after] = shot_times(0.5, 1.0, 0.3, 0.4);
  EXPECT_NEAR(to_hit, ramped_time_at(r.keys, r.h, r.a), 1e-12);
  EXPECT_NEAR(to_hit + after, ramped_duration(r.keys, r.h), 1e-12);
  EXPECT_GT(after, 0.4 + 0.08);  // slow motion after the headshot
}

TEST(VelocityLeadIn, FitsTheTargetOrRefuses) {
  struct Case {
    const char* what;
    double target, room;
    bool continuation;
    bool fits;
  };
  const double fast = 1.05, slow = 0.4, after = 0.3;
  for (const Case& c : std::vector<Case>{
           {"too little room", 0.3, 0.09, false, false},
           {"short target: a shorter lead", 0.2, 1.0, false, true},
           {"target below the shortest lead", 0.01, 1.0, false, false},
           {"target beyond the slowest speed", 5.0, 0.7, false, false},
           {"continuation within the speed range", 0.6, 0.7, true, true},
           {"continuation too short", 0.1, 1.2, true, false},
           {"continuation too long", 5.0, 1.2, true, false},
       }) {
    auto lead = fit_lead_in(c.target, c.room, fast, slow, after, c.continuation);
    ASSERT_EQ(lead.has_value(), c.fits) << c.what;
    if (!lead) continue;
    EXPECT_NEAR(shot_times(lead->pre, lead->fast, slow, after).first, c.target, 1e-6) << c.what;
    EXPECT_LE(lead->pre, c.room) << c.what;
    EXPECT_GE(lead->fast, 0.8) << c.what;
    EXPECT_LE(lead->fast, c.continuation ? 1.6 : fast) << c.what;
    if (c.continuation) {
      EXPECT_EQ(lead->pre, c.room) << c.what;
    }
  }
  // Beyond the whole lead at the given speed: the whole lead, slower.
  double quick = shot_times(0.7, fast, slow, after).first;
  double slowest = shot_times(0.7, 0.8, slow, after).first;
  auto lead = fit_lead_in(0.5 * (quick + slowest), 0.7, fast, slow, after, false);
  ASSERT_TRUE(lead);
  EXPECT_EQ(lead->pre, 0.7);
  EXPECT_GT(lead->fast, 0.8);
  EXPECT_LT(lead->fast, fast);
  EXPECT_NEAR(shot_times(0.7, lead->fast, slow, after).first, 0.5 * (quick + slowest), 1e-6);
}

TEST(VelocityEdit, NothingUsableGivesAnEmptyProject) {
  std::vector<ClipMeta> clips = {
      clip("a.mp4", 5000, {}),                             // no headshot
      clip("b.mp4", 400, {100}),                           // too short
      clip("c.mov", 5000, {1000}),                         // no clip file name
      clip("d.mp4", 5000, {6000}),                         // headshot after the clip's end
  };
  clips.back().file = "";
  Project p = build_velocity_edit(clips, "1:1", 1700000000000, {}, {});
  EXPECT_TRUE(p.items.empty());
  EXPECT_TRUE(p.effects.empty());
  EXPECT_EQ(p.aspect, "1:1");
  EXPECT_EQ(p.template_, "velocity");
  EXPECT_EQ(p.montageStyle, "velocity");
  EXPECT_EQ(p.createdMs, 1700000000000);
  EXPECT_TRUE(valid_project_id(p.id, 'p'));
  EXPECT_TRUE(build_velocity_edit({}, "4:3", 5, {}, {}).items.empty());
  EXPECT_EQ(build_velocity_edit({}, "4:3", 5, {}, {}).aspect, "9:16");
}

TEST(VelocityEdit, SameSeedSameEdit) {
  std::vector<ClipMeta> clips = {clip("a.mp4", 6000, {1500, 3500}, {500}, 10, 1),
                                 clip("b.mp4", 5000, {2000}, {}, 30, 2),
                                 clip("c.mp4", 4000, {1200}, {200}, 20, 3)};
  auto beats = grid(128, 0.2, 120);
  Project a = build_velocity_edit(clips, "16:9", 0, beats, {});
  Project b = build_velocity_edit(clips, "16:9", 1, beats, {});
  ASSERT_FALSE(a.items.empty());
  EXPECT_EQ(masked(a), masked(b));
  EXPECT_NE(a.items[0].id, b.items[0].id);
  // Other seeds vary the edit.
  bool varies = false;
  for (std::int64_t seed = 2; seed < 40 && !varies; seed += 2)
    varies = masked(build_velocity_edit(clips, "16:9", seed, beats, {})) != masked(a);
  EXPECT_TRUE(varies);
}

TEST(VelocityEdit, FewBeatsUseTheSteadyGrid) {
  std::vector<ClipMeta> clips = {clip("a.mp4", 5000, {2000})};
  for (const std::vector<double>& beats : {std::vector<double>{}, grid(90, 0.3, 7)}) {
    Project p = build_velocity_edit(clips, "9:16", 7, beats, {});
    auto h = hits(p);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_NEAR(h[0].output, 0.4, 1e-6);
    EXPECT_DOUBLE_EQ(h[0].source, 2.0);
  }
}

TEST(VelocityEdit, HeadshotsCloseTogetherGiveOneShot) {
  // The headshot 0.2 s after another gives no shot of its own; the first one's slow motion has
  // no room before it, so nothing is placed.
  EXPECT_TRUE(build_velocity_edit({clip("a.mp4", 5000, {2000, 2200})}, "9:16", 7, {}, {}).items.empty());
  // 0.4 s after it, it does, and may start right at the first.
  Project p = build_velocity_edit({clip("a.mp4", 5000, {2000, 2400})}, "9:16", 7, {}, {});
  auto h = hits(p);
  ASSERT_EQ(h.size(), 1u);
  EXPECT_DOUBLE_EQ(h[0].source, 2.4);
  EXPECT_GE(p.items[0].segments[0].start, 2.0 - 1e-9);
}

TEST(VelocityEdit, LeadInStartsAfterTheMomentBefore) {
  // After a body kill at 1.2 s the shot of the headshot at 2 s starts 0.35 s later at the
  // earliest.
  Project kill = build_velocity_edit({clip("a.mp4", 4000, {2000}, {1200})}, "9:16", 3, {}, {});
  ASSERT_EQ(kill.items.size(), 1u);
  EXPECT_GE(kill.items[0].segments[0].start, 1.55 - 1e-9);
  // After a headshot at 1.2 s (dropped as a shot, too close to the one at 1.0 s, whose own shot
  // has no room) it may start right at it.
  Project head = build_velocity_edit({clip("a.mp4", 4000, {1000, 1200, 1700})}, "9:16", 3, {}, {});
  ASSERT_EQ(head.items.size(), 1u);
  EXPECT_GE(head.items[0].segments[0].start, 1.2 - 1e-9);
  EXPECT_LT(head.items[0].segments[0].start, 1.55);
  // The same headshot after a body kill at 1.2 s has too little lead for any beat in reach.
  EXPECT_TRUE(build_velocity_edit({clip("a.mp4", 4000, {1700}, {1200})}, "9:16", 3, {}, {}).items.empty());
}

TEST(VelocityEdit, TwoClipsKeepTheirOrder) {
  std::vector<ClipMeta> two = {clip("a.mp4", 5000, {2000}, {}, 5, 1), clip("b.mp4", 5000, {2000}, {}, 9, 2)};
  std::vector<ClipMeta> three = two;
  three.insert(three.begin() + 1, clip("c.mp4", 5000, {2000}, {}, 8, 3));
  bool three_moved = false;
  for (std::int64_t seed = 0; seed < 40; seed += 2) {
    Project p = build_velocity_edit(two, "9:16", seed, {}, {});
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[0].file, "a.mp4");
    EXPECT_EQ(p.items[1].file, "b.mp4");
    Project q = build_velocity_edit(three, "9:16", seed, {}, {});
    ASSERT_EQ(q.items.size(), 3u);
    EXPECT_EQ(q.items[2].file, "b.mp4");  // the best clip always closes
    three_moved = three_moved || q.items[0].file != "a.mp4";
  }
  EXPECT_TRUE(three_moved);
}

TEST(VelocityEdit, LongEditsAreRebuiltSmaller) {
  std::vector<ClipMeta> clips;
  for (int i = 0; i < 30; ++i)
    clips.push_back(clip("c" + std::to_string(i) + ".mp4", 6000, {3000}, {}, i, i));
  Project p = build_velocity_edit(clips, "9:16", 11, {}, {});
  double total = project_timeline(p).total;
  EXPECT_LE(total, 30.000001);
  EXPECT_GE(p.items.size(), 3u);
  EXPECT_LT(p.items.size(), 30u);
}

TEST(VelocityEdit, LastShotCutsOneBeatLaterOnAStrongBeat) {
  std::vector<ClipMeta> clips = {clip("a.mp4", 6000, {3000}, {}, 1, 1), clip("b.mp4", 6000, {3000}, {}, 2, 2),
                                 clip("c.mp4", 6000, {3000}, {}, 3, 3)};
  auto beats = grid(150, 0.4, 200);
  std::vector<double> strong;
  for (std::size_t i = 3; i < beats.size(); i += 4) strong.push_back(beats[i]);
  for (std::int64_t seed : {0, 2, 4, 6}) {
    Project p = build_velocity_edit(clips, "9:16", seed, beats, strong);
    auto h = hits(p);
    ASSERT_EQ(h.size(), 3u);
    double total = project_timeline(p).total;
    EXPECT_TRUE(on_beat(total, beats)) << total;
    EXPECT_TRUE(on_beat(h[2].output, strong)) << h[2].output;
    // Shots in between are cut three beats on (the gap nearest 1.1 s), the last one beat later.
    EXPECT_NEAR(h[1].output + 1.2 - 0.06, project_timeline(p).items[2].start, 1e-6);
    EXPECT_NEAR(total - h[2].output, 1.6, 1e-6);
  }
}

TEST(VelocityEdit, GeneratedClipSetsLandOnTheBeat) {
  std::mt19937_64 gen(20240615);
  auto pick = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen); };
  std::size_t placed = 0;
  for (int round = 0; round < 100; ++round) {
    std::vector<ClipMeta> clips;
    int n = 1 + static_cast<int>(gen() % 8);
    for (int i = 0; i < n; ++i) {
      std::int64_t length = 1000 + static_cast<std::int64_t>(gen() % 7000);
      // Moments at least 100 ms apart, each a headshot or a body kill.
      std::vector<std::int64_t> heads, kills;
      for (std::int64_t t = static_cast<std::int64_t>(gen() % 800); t < length;
           t += 100 + static_cast<std::int64_t>(gen() % 2500))
        (gen() % 3 ? heads : kills).push_back(t);
      clips.push_back(clip("c" + std::to_string(i) + ".mp4", length, heads, kills,
                           static_cast<std::int64_t>(gen() % 50), static_cast<std::int64_t>(gen() % 1000)));
      if (gen() % 2) clips.back().match_id = "m" + std::to_string(gen() % 3);
    }
    auto beats = grid(pick(60, 180), pick(0, 0.5), 300);
    std::int64_t seed = static_cast<std::int64_t>(gen());
    Project p = build_velocity_edit(clips, "16:9", seed, beats, {});
    SCOPED_TRACE(round);
    EXPECT_LE(p.items.size(), 40u);
    EXPECT_TRUE(std::is_sorted(p.effects.begin(), p.effects.end(),
                               [](const Fx& a, const Fx& b) { return a.start < b.start; }));
    auto h = hits(p);
    ASSERT_EQ(h.size(), p.items.size());
    placed += h.size();
    for (std::size_t i = 0; i < h.size(); ++i) {
      EXPECT_TRUE(on_beat(h[i].output, beats)) << i << " at " << h[i].output;
      // The piece's room, from the clip's moments.
      const Item& item = p.items[i];
      const ClipMeta& c = *std::find_if(clips.begin(), clips.end(), [&](const ClipMeta& m) {
        return m.file == "/data/clips/" + item.file;
      });
      std::vector<double> moments;
      for (auto t : c.kills) moments.push_back(t / 1000.0);
      for (auto t : c.heads) moments.push_back(t / 1000.0);
      std::sort(moments.begin(), moments.end());
      double hit = h[i].source, lo = 0, hi = c.duration_ms / 1000.0;
      for (double m : moments) {
        bool is_head = std::find(c.heads.begin(), c.heads.end(), std::llround(m * 1000)) != c.heads.end();
        if (m < hit - 0.05) lo = is_head ? m : m + 0.35;
        if (m > hit + 0.05) {
          hi = std::min(m - 0.25, hi);
          break;
        }
      }
      lo = std::min(lo, hit);
      hi = std::max(hi, hit);
      const Segment& s = item.segments[0];
      EXPECT_GE(s.start, lo - 1e-9) << i;
      EXPECT_LE(s.end, std::max(hi, hit + 0.12) + 1e-9) << i;
      EXPECT_TRUE(std::find(c.heads.begin(), c.heads.end(), std::llround(hit * 1000)) != c.heads.end());
    }
    EXPECT_EQ(masked(p), masked(build_velocity_edit(clips, "16:9", seed, beats, {})));
  }
  EXPECT_GT(placed, 150u);  // most sets place shots; the checks above are not empty
}

}  // namespace
}  // namespace brenx::studio
