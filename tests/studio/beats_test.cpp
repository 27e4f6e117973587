// The beat detector on samples and envelopes made here, where every frame of the answer is known.
#include "studio/beats.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace brenx::studio {
namespace {

std::vector<std::int64_t> ms_of(std::vector<std::int64_t> frames) {
  for (auto& f : frames) f = frame_ms(f);
  return frames;
}

// A click every `period` samples: a short decaying burst of 2 kHz.
std::vector<float> clicks(std::size_t n, std::size_t period) {
  std::vector<float> x(n, 0.0f);
  for (std::size_t at = period / 2; at < n; at += period)
    for (std::size_t i = 0; i < 400 && at + i < n; ++i)
      x[at + i] = static_cast<float>(std::sin(2 * std::numbers::pi * 2000.0 * static_cast<double>(i) / 22050.0) *
                                     std::exp(-static_cast<double>(i) / 80.0));
  return x;
}

std::vector<std::int64_t> beats_every(std::size_t count, std::int64_t ms) {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::int64_t>(i) * ms);
  return out;
}

// Seconds of a sine of the given frequency whose amplitude the function gives at each second.
template <class Amp>
std::vector<double> tone(double seconds, double hz, Amp amp) {
  std::vector<double> x(static_cast<std::size_t>(seconds * 22050));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 22050.0;
    x[i] = amp(t) * std::sin(2 * std::numbers::pi * hz * t);
  }
  return x;
}

TEST(BeatDetector, TwoSecondsAreTheShortestInput) {
  auto accepted = analyse_beats(std::vector<float>(44100, 0.0f));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(onset_envelope(std::vector<float>(44100, 0.0f)).size(), 82u);
  auto refused = analyse_beats(std::vector<float>(44099, 0.0f));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "That audio is too short to find a beat in.");
}

TEST(BeatDetector, SilenceTakesTheFirstLagAndTheLastFrame) {
  auto a = analyse_beats(std::vector<float>(44100, 0.0f));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->bpm, 198.8);
  EXPECT_EQ(a->confidence, 0.0);
  EXPECT_TRUE(a->hits.empty());
  EXPECT_EQ(a->beats, ms_of({3, 16, 29, 42, 55, 68, 81}));
  EXPECT_FALSE(a->drop.has_value());
  const Tempo t = find_tempo(std::vector<double>(82, 0.0));
  EXPECT_EQ(t.best_lag, 13);
  EXPECT_EQ(t.period, 13.0);
}

TEST(BeatDetector, SamplesThatAreNotNumbersCountAsSilence) {
  // Long enough for a drop, so the levels read the damaged samples too.
  auto clean = clicks(22050 * 15, 11025);
  auto damaged = clean;
  damaged[3] = std::numeric_limits<float>::quiet_NaN();
  damaged[5000] = std::numeric_limits<float>::infinity();
  damaged[9000] = -std::numeric_limits<float>::infinity();
  auto zeroed = clean;
  zeroed[3] = zeroed[5000] = zeroed[9000] = 0.0f;
  auto a = analyse_beats(damaged);
  auto b = analyse_beats(zeroed);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(a->drop.has_value());
  EXPECT_EQ(*a, *b);
}

TEST(BeatDetector, TheTempoSearchRefinesOnlyInsideTheLagRange) {
  // A pulse every 44 frames: the top lag wins, and is not refined.
  std::vector<double> v(1000, 0.0);
  for (std::size_t f = 0; f < v.size(); f += 44) v[f] = 1.0;
  Tempo top = find_tempo(v);
  EXPECT_EQ(top.best_lag, 44);
  EXPECT_EQ(top.period, 44.0);
  EXPECT_EQ(top.bpm, 58.7);
  // A pulse every 20 frames spread onto the next frame: lag 20 wins and is pulled towards 21.
  std::fill(v.begin(), v.end(), 0.0);
  for (std::size_t f = 0; f + 1 < v.size(); f += 20) {
    v[f] = 1.0;
    v[f + 1] = 0.5;
  }
  Tempo inner = find_tempo(v);
  EXPECT_EQ(inner.best_lag, 20);
  EXPECT_GT(inner.period, 20.0);
  EXPECT_LE(inner.period, 20.5);
  EXPECT_GT(inner.confidence, 0.0);
}

// A slow grid every 32 frames from frame 8 over 200 frames, and onsets of the given strengths
// at each quarter of its gaps: it stays when its beats and midpoints carry the stronger onsets,
// else moves a quarter on to the stronger of the first and third quarters, out to both ends.
TEST(BeatDetector, AHalvedGridKeepsThePhaseWithTheStrongerOnsets) {
  struct Case {
    std::array<double, 4> quarters;  // at the beats, the first quarter, the midpoints, the third
    std::vector<std::int64_t> beats;
  };
  const std::vector<std::int64_t> grid{8, 40, 72, 104, 136, 168};
  const Case cases[] = {
      {{1.0, 0.0, 1.0, 0.0}, grid},
      {{1.0, 1.5, 1.0, 0.0}, grid},  // the bass every other off-beat: weaker than the kicks
      {{1.0, 1.5, 0.0, 0.0}, {16, 48, 80, 112, 144, 176}},
      {{0.2, 0.5, 0.2, 0.9}, {0, 32, 64, 96, 128, 160, 192}},
      {{0.0, 1.0, 0.0, 1.0}, {16, 48, 80, 112, 144, 176}},  // a tie goes to the first quarter
  };
  for (const auto& c : cases) {
    std::vector<double> v(200, 0.0);
    for (std::int64_t f = 8; f < 200; f += 8) v[static_cast<std::size_t>(f)] = c.quarters[((f - 8) / 8) % 4];
    EXPECT_EQ(keep_beat_phase(v, grid, 32.0), c.beats)
        << c.quarters[0] << " " << c.quarters[1] << " " << c.quarters[2] << " " << c.quarters[3];
  }
  EXPECT_EQ(keep_beat_phase(std::vector<double>(50, 1.0), {20}, 32.0), std::vector<std::int64_t>{20});
}

TEST(BeatDetector, FramesAreTimedAtTheirCentres) {
  EXPECT_EQ(frame_ms(0), 46);
  EXPECT_EQ(frame_ms(1), 70);
}

TEST(BeatDetector, ClicksAtOneTwentyGiveTheirTempoAndBeats) {
  // 120 BPM: a click every 11,025 samples, the first at 5,512 (250 ms).
  auto a = analyse_beats(clicks(22050 * 20, 11025));
  ASSERT_TRUE(a.has_value());
  EXPECT_NEAR(a->bpm, 120.0, 1.0);
  EXPECT_GT(a->confidence, 0.0);
  ASSERT_GE(a->beats.size(), 35u);
  for (auto b : a->beats) {
    const auto off = (b - 250) % 500;
    EXPECT_TRUE(off <= 50 || off >= 450) << b;
  }
  // Every click is a hit.
  EXPECT_GE(a->hits.size(), 38u);
}

TEST(BeatDetector, PeaksCloserThanAHitMergeIntoTheHigher) {
  struct Case {
    std::int64_t first, second;
    double first_v, second_v;
    std::vector<std::int64_t> hits;
  };
  const Case cases[] = {
      {10, 15, 3.0, 4.0, {15}},      // 5 frames, 0.116 s: one hit, the higher
      {10, 15, 4.0, 3.0, {10}},
      {10, 16, 3.0, 4.0, {10, 16}},  // 6 frames, 0.139 s: two
      {10, 15, 2.4, 4.0, {15}},      // below the threshold: no hit
  };
  for (const auto& c : cases) {
    std::vector<double> v(40, 0.0);
    v[static_cast<std::size_t>(c.first)] = c.first_v;
    v[static_cast<std::size_t>(c.second)] = c.second_v;
    EXPECT_EQ(find_hits(v), c.hits) << c.first << " " << c.second;
  }
  // A plateau: the first frame is a peak and the second merges into it (not higher).
  std::vector<double> flat(20, 0.0);
  flat[5] = flat[6] = 3.0;
  EXPECT_EQ(find_hits(flat), std::vector<std::int64_t>({5}));
}

TEST(BeatDetector, LevelsPerPairOfBeats) {
  const std::vector<double> x(22050, 0.1);  // mean square 0.01: -20 dB
  const std::vector<double> silent(22050, 0.0);
  EXPECT_TRUE(beat_levels_db(x, std::vector<std::int64_t>{100}).empty());
  auto levels = beat_levels_db(x, std::vector<std::int64_t>{-50, 0, 100, 100, 2000});
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels[0], -90.0);  // both before the start: no samples
  EXPECT_NEAR(levels[1], -20.0, 1e-9);
  EXPECT_EQ(levels[2], -90.0);  // the same sample twice
  EXPECT_NEAR(levels[3], -20.0, 1e-9);  // cut at the end of the samples
  EXPECT_EQ(beat_levels_db(x, std::vector<std::int64_t>{1000, 2000}), std::vector<double>{-90.0});
  EXPECT_NEAR(beat_levels_db(silent, std::vector<std::int64_t>{0, 500})[0], -120.0, 1e-9);
  // What is not a number is silence, in the levels and in the bass alike.
  auto holed = x, zeroed = x;
  holed[10] = std::numeric_limits<double>::quiet_NaN();
  holed[20] = std::numeric_limits<double>::infinity();
  zeroed[10] = zeroed[20] = 0.0;
  const std::vector<std::int64_t> pair{0, 500};
  EXPECT_EQ(beat_levels_db(holed, pair), beat_levels_db(zeroed, pair));
  EXPECT_EQ(lowpass_120hz(holed), lowpass_120hz(zeroed));
}

TEST(BeatDetector, LowpassKeepsTheBassAndDropsTheTop) {
  EXPECT_EQ(lowpass_120hz(std::vector<double>{1.0}), std::vector<double>{0.03361619088336121 * 0.03361619088336121});
  auto bass = lowpass_120hz(tone(1, 40, [](double) { return 1.0; }));
  auto top = lowpass_120hz(tone(1, 3000, [](double) { return 1.0; }));
  const std::vector<std::int64_t> pair{500, 1000};
  EXPECT_GT(beat_levels_db(bass, pair)[0], -6.0);
  EXPECT_LT(beat_levels_db(top, pair)[0], -40.0);
}

TEST(BeatDetector, DropNeedsTwentyFiveBeats) {
  auto x = tone(15, 60, [](double t) { return t < 6 ? 0.5 : 0.05; });
  EXPECT_FALSE(find_drop(x, beats_every(24, 500)).has_value());
  auto drop = find_drop(x, beats_every(25, 500));
  ASSERT_TRUE(drop.has_value());
  EXPECT_EQ(*drop % 500, 0);
}

TEST(BeatDetector, DropIsTheReturnOfTheBassAfterABreakdown) {
  // Bass with a top line; from 20 s to 28 s the top line alone; the bass is back at 28 s.
  auto bass = tone(60, 60, [](double t) { return t >= 20 && t < 28 ? 0.0 : 0.5; });
  auto top = tone(60, 3000, [](double) { return 0.3; });
  for (std::size_t i = 0; i < bass.size(); ++i) bass[i] += top[i];
  EXPECT_EQ(find_drop(bass, beats_every(120, 500)), 28000);
}

TEST(BeatDetector, WithoutABreakdownTheDropIsTheBiggestRise) {
  // The bass stays; a loud top line comes in at 20 s.
  auto x = tone(60, 60, [](double) { return 0.2; });
  auto top = tone(60, 3000, [](double t) { return t < 20 ? 0.0 : 0.8; });
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += top[i];
  EXPECT_EQ(find_drop(x, beats_every(120, 500)), 20000);
}

TEST(BeatDetector, WithoutARiseTheDropIsTheLoudestStretch) {
  // A slow swell: no quiet stretch and no rise of 2 dB, so the last 16 pairs are the loudest.
  auto x = tone(30, 60, [](double t) { return 0.1 + 0.1 * t / 30; });
  const auto beats = beats_every(60, 500);
  EXPECT_EQ(find_drop(x, beats), beats[59 - 16]);
}

TEST(BeatDetector, AnalysisJsonKeepsItsKeyOrder) {
  BeatAnalysis a{120.5, {46, 546}, {70}, 0.25, std::nullopt};
  EXPECT_EQ(dump_compact(beat_analysis_json(a)),
            R"({"bpm":120.5,"beatsMs":[46,546],"hitsMs":[70],"confidence":0.25,"dropMs":null})");
  a.drop = 546;
  EXPECT_EQ(beat_analysis_json(a)["dropMs"], 546);
}

}  // namespace
}  // namespace brenx::studio
