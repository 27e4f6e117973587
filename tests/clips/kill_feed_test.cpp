// The kill feed's pixel tests, entry rows, event finder and icon matcher on painted frames, and
// the decoding of the feed region on painted game pictures, held to the installed ffmpeg's own
// answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "clips/feed_paint.hpp"
#include "clips/kill_feed.hpp"
#include "clips/kill_feed_decode.hpp"
#include "common/process.hpp"
#include "kit/media_libs.hpp"

namespace brenx {
namespace {

using test::PaintedEntry;

TEST(FeedColours, TestsRunValueThenSaturationThenHue) {
  struct Case {
    std::uint8_t r, g, b;
    bool yellow, green;
  };
  const Case cases[] = {
      {255, 255, 0, true, false},   // hue 60
      {169, 169, 0, false, false},  // value below 170
      {170, 170, 0, true, false},
      {0, 200, 120, false, true},   // hue 156
      {0, 200, 200, false, false},  // hue 180
      {255, 225, 70, true, false},
      {200, 200, 150, false, false},  // too pale
      {139, 255, 0, false, false},    // greenish yellow: hue 92
      {100, 139, 100, false, false},  // value below 140
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    EXPECT_EQ(is_feed_yellow(c.r, c.g, c.b), c.yellow);
    EXPECT_EQ(is_feed_green(c.r, c.g, c.b), c.green);
  }
}

// A feed frame whose rows in [from, to] have `pixels` yellow pixels in the feed columns.
void yellow_rows(std::vector<std::uint8_t>& rgb, std::uint32_t from, std::uint32_t to,
                 int pixels = 4) {
  for (auto y = from; y <= to; ++y)
    for (int i = 0; i < pixels; ++i) {
      auto* p = rgb.data() + (std::size_t{y} * kFeedWidth + kFeedFirstColumn + 10 + i) * 3;
      p[0] = 255, p[1] = 255, p[2] = 0;
    }
}

TEST(FeedRows, RunsOfTwentyRowsBridgingGapsOfTwo) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> yellow;
    std::vector<FeedEntry> entries;
  };
  const Case cases[] = {
      {"19 rows", {{0, 18}}, {}},
      {"20 rows", {{0, 19}}, {{0, 19}}},
      {"gap of two bridged", {{10, 30}, {33, 60}}, {{10, 60}}},
      {"gap of three splits", {{10, 30}, {34, 60}}, {{10, 30}, {34, 60}}},
      {"to the last row", {{250, 280}}, {{250, 280}}},
      {"a plain row 279 ends the run", {{255, 278}, {280, 280}}, {{255, 278}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> rgb(kFeedRgbBytes, 0);
    for (auto [a, b] : c.yellow) yellow_rows(rgb, a, b);
    EXPECT_EQ(find_feed_rows(rgb), c.entries);
  }
  std::vector<std::uint8_t> single(kFeedRgbBytes, 0);
  yellow_rows(single, 0, 40, 1);
  EXPECT_TRUE(find_feed_rows(single).empty()) << "one yellow pixel does not make a row";
  std::vector<std::uint8_t> pair(kFeedRgbBytes, 0);
  yellow_rows(pair, 0, 40, 2);
  EXPECT_EQ(find_feed_rows(pair), (std::vector<FeedEntry>{{0, 40}}));
  pair.pop_back();
  EXPECT_TRUE(find_feed_rows(pair).empty()) << "a frame one byte short";
}

TEST(FeedRows, PaintedEntriesAndTheirGreen) {
  const auto rgb = test::feed_rgb({{0, 40}, {0, 90}});
  const auto rows = find_feed_rows(rgb);
  ASSERT_EQ(rows, (std::vector<FeedEntry>{{40, 69}, {90, 119}}));
  EXPECT_EQ(count_green_pixels(rgb, 40, 69), 150u * 16u);
  EXPECT_EQ(count_green_pixels(rgb, 69, 40), 0u);
}

std::vector<double> steps(std::size_t n, std::vector<std::pair<std::size_t, double>> rises) {
  std::vector<double> s(n, 0.0);
  for (auto [at, by] : rises)
    for (std::size_t i = at; i < n; ++i) s[i] += by;
  return s;
}

TEST(FeedEvents, RisesMoreThanEightTenthsApart) {
  EXPECT_TRUE(find_feed_events(steps(18, {{5, 0.01}})).empty());
  // 19 samples are tested at i = 3 only.
  const auto first = find_feed_events(steps(19, {{3, 0.01}}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NEAR(first[0], 0.3, 1e-9);
  EXPECT_TRUE(find_feed_events(steps(19, {{4, 0.01}})).empty());
  // A rise that stays high gives one event, at its first sample.
  const auto one = find_feed_events(steps(60, {{10, 0.01}}));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_DOUBLE_EQ(one[0], 1.0);
  // 0.5 s after a kept event: nothing then; the step still counts as a rise for the next four
  // samples, so the first one more than 0.8 s after the kept event is the second.
  const auto half = find_feed_events(steps(60, {{10, 0.01}, {15, 0.01}}));
  ASSERT_EQ(half.size(), 2u);
  EXPECT_NEAR(half[1], 1.9, 1e-9);
  const auto two = find_feed_events(steps(60, {{10, 0.01}, {20, 0.01}}));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_DOUBLE_EQ(two[1], 2.0);
  // A rise of 0.0007 is not enough.
  EXPECT_TRUE(find_feed_events(steps(60, {{10, 0.0007}})).empty());
}

std::vector<std::uint8_t> noisy_gray(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(0, 255);
  std::vector<std::uint8_t> g(kFeedPixels);
  for (auto& v : g) v = static_cast<std::uint8_t>(d(rng));
  return g;
}

void paint_icon(std::vector<std::uint8_t>& gray, std::uint32_t x, std::uint32_t y) {
  const auto icon = headshot_icon();
  for (std::uint32_t r = 0; r < kIconHeight; ++r)
    for (std::uint32_t q = 0; q < kIconWidth; ++q)
      gray[std::size_t{y + r} * kFeedWidth + x + q] = icon[r * kIconWidth + q];
}

TEST(IconMatcher, FindsPaintedIconsAndAgreesWithThePlainScan) {
  auto gray = noisy_gray(7);
  paint_icon(gray, 400, 100);
  paint_icon(gray, 192, 0);    // the first window
  paint_icon(gray, 740, 252);  // the last window
  const auto fast = find_icon_matches(gray, 0.5);
  const auto plain = find_icon_matches_plain(gray, 0.5);
  ASSERT_EQ(fast.size(), 3u);
  ASSERT_EQ(fast.size(), plain.size());
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].x, plain[i].x);
    EXPECT_EQ(fast[i].y, plain[i].y);
    EXPECT_NEAR(fast[i].score, plain[i].score, 1e-9);
    EXPECT_NEAR(fast[i].score, 1.0, 1e-9);
  }
  // Lower thresholds let noise windows through too: still the same list as the plain scan.
  const auto loose = find_icon_matches(gray, 0.2);
  const auto loose_plain = find_icon_matches_plain(gray, 0.2);
  ASSERT_EQ(loose.size(), loose_plain.size());
  for (std::size_t i = 0; i < loose.size(); ++i) EXPECT_EQ(loose[i].x, loose_plain[i].x);
}

TEST(IconMatcher, FlatShortAndNeighbours) {
  std::vector<std::uint8_t> flat(kFeedPixels, 200);
  EXPECT_TRUE(find_icon_matches(flat, -1.0).empty());
  EXPECT_TRUE(find_icon_matches_plain(flat, -1.0).empty());
  auto gray = noisy_gray(3);
  gray.pop_back();
  EXPECT_TRUE(find_icon_matches(gray, -1.0).empty());

  const auto kept = keep_best_icon_matches(
      {{300, 100, 0.8}, {312, 112, 0.9}, {400, 100, 0.7}, {413, 100, 0.6}, {400, 113, 0.6}});
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].x, 312u);  // best first; (300, 100) lies 12 and 12 away: dropped
  EXPECT_EQ(kept[1].x, 400u);
  EXPECT_EQ(kept[2].x, 413u);  // 13 apart in x: kept
  EXPECT_EQ(kept[3].y, 113u);  // 13 apart in y: kept
}

std::filesystem::path ffmpeg() { return find_on_path("ffmpeg").value(); }

TEST(FeedDecoding, SignalRisesWhenAnEntryShowsUp) {
  const auto clip = test::feed_clip({{1.2, 60}, {2.4, 100, true}}, 4.0, 30);
  auto signal = feed_signal(ffmpeg(), clip, -1.0, 4.0, 10);
  ASSERT_TRUE(signal) << signal.error().full();
  EXPECT_NEAR(static_cast<double>(signal->size()), 40, 1);
  const auto events = find_feed_events(*signal);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NEAR(events[0], 1.2, 0.1);
  EXPECT_NEAR(events[1], 2.4, 0.1);

  const auto rgb = grab_feed_frame(ffmpeg(), clip, 3.0, "rgb24", 3);
  ASSERT_TRUE(rgb);
  const auto rows = find_feed_rows(*rgb);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NEAR(rows[0].first, 60, 2);
  EXPECT_NEAR(rows[1].last, 129, 2);
  EXPECT_GE(count_green_pixels(*rgb, rows[0].first, rows[0].last), 400u);

  const auto gray = grab_feed_frame(ffmpeg(), clip, 3.0, "gray", 1);
  ASSERT_TRUE(gray);
  const auto icons = find_icon_matches(*gray, 0.75);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_NEAR(icons[0].x, 520, 2);
  EXPECT_NEAR(icons[0].y, 100, 2);
  const auto before = grab_feed_frame(ffmpeg(), clip, 2.0, "gray", 1);
  ASSERT_TRUE(before);
  EXPECT_TRUE(find_icon_matches(*before, 0.6).empty());
}

TEST(FeedDecoding, NothingPastTheEndOrFromAMissingFile) {
  const auto clip = test::feed_clip({{0.5, 60}}, 2.0, 30);
  EXPECT_FALSE(grab_feed_frame(ffmpeg(), clip, 5.0, "rgb24", 3));
  EXPECT_FALSE(grab_feed_frame(ffmpeg(), clip / "missing.mp4", 1.0, "gray", 1));
  auto none = feed_signal(ffmpeg(), clip.parent_path() / "missing.mp4", 0, 2, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(FeedDecode::run(clip.parent_path() / "missing.mp4", {}));
}

// The ffmpeg program's own answers to the reading's questions, through the command lines the
// reading ran before it decoded in process: the reference for the one decode.
std::string program_out(std::vector<std::string> args) {
  auto run = run_process(Command{"ffmpeg", std::move(args)});
  return run ? run->out : std::string();
}
std::string crop_graph(std::optional<double> rate) {
  return (rate ? "fps=" + rate_text(*rate) + "," : std::string()) + std::string(kFeedCrop);
}
std::vector<double> program_signal(const std::filesystem::path& clip, double start, double duration,
                                   double rate) {
  const auto out = program_out({"-v", "error", "-ss", fmt::format("{:.3f}", std::max(start, 0.0)), "-t",
                                fmt::format("{:.3f}", duration), "-i", clip.string(), "-an", "-vf",
                                crop_graph(rate), "-pix_fmt", "rgb24", "-f", "rawvideo", "-"});
  std::vector<double> s;
  for (std::size_t at = 0; at + kFeedRgbBytes <= out.size(); at += kFeedRgbBytes)
    s.push_back(feed_rows_of(std::span(reinterpret_cast<const std::uint8_t*>(out.data()) + at,
                                       kFeedRgbBytes))
                    .yellow_share);
  return s;
}
std::optional<std::vector<std::uint8_t>> program_frame(const std::filesystem::path& clip, double t,
                                                       bool gray) {
  const auto out = program_out({"-v", "error", "-ss", fmt::format("{:.3f}", std::max(t, 0.0)), "-i",
                                clip.string(), "-an", "-frames:v", "1", "-vf", crop_graph(std::nullopt),
                                "-pix_fmt", gray ? "gray" : "rgb24", "-f", "rawvideo", "-"});
  if (out.size() != (gray ? 1 : 3) * kFeedPixels) return std::nullopt;
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

TEST(FeedDecoding, OneDecodeAnswersAsTheProgramDoes) {
  // The media libraries go as soon as nothing holds them: the answers after the decode hold them
  // as long as the decode's result lives.
  set_media_libs_linger(std::chrono::milliseconds(1));
  // 30 and 60 frames/s, times on frame boundaries and between them, before the start and past
  // the end, stretches that end with the clip.
  const auto clip30 = test::feed_clip({{0.5, 60, true}, {1.3, 100}, {2.1, 140, true}}, 3.0, 30);
  const auto clip60 = test::feed_clip({{0.45, 60}, {1.75, 100, true}}, 2.5, 60);
  const std::vector<FeedWants::Signal> signals = {
      {-1.0, 2.0, 10}, {0.0, 3.0, 10}, {0.517, 0.55, 60}, {1.0, 0.5, 60},
      {0.2333, 1.0, 60}, {2.2, 3.0, 10}, {1.95, 2.0, 60}, {0.05, 0.0, 10}};
  const std::vector<FeedWants::Frame> frames = {
      {-0.3, true}, {0.0, false}, {1.0, false}, {1.0 / 30, true}, {0.7167, false},
      {1.4, true}, {2.48, false}, {2.9, true}, {4.0, false}};
  for (const auto& clip : {clip30, clip60}) {
    SCOPED_TRACE(clip.filename().string());
    FeedWants wants{signals, frames, {{0.0, 1.2}, {2.0, 3.0}}};
    auto d = FeedDecode::run(clip, wants);
    ASSERT_TRUE(d) << d.error().full();
    for (std::size_t i = 0; i < signals.size(); ++i) {
      const auto& s = signals[i];
      SCOPED_TRACE(testing::Message() << "signal from " << s.start << " for " << s.duration << " at " << s.rate);
      const auto want = program_signal(clip, s.start, s.duration, s.rate);
      EXPECT_EQ(d->signal(i), want);
      // The zones hold the frames of these stretches too.
      if (s.start >= 0 && s.start + s.duration <= 1.2 && s.duration > 0) {
        EXPECT_EQ(d->zone_signal(s.start, s.duration, s.rate), want);
      }
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      SCOPED_TRACE(testing::Message() << "frame at " << f.t << (f.gray ? " gray" : " rgb24"));
      const auto want = program_frame(clip, f.t, f.gray);
      ASSERT_EQ(d->frame(i).has_value(), want.has_value());
      if (!want) continue;
      EXPECT_TRUE(*d->frame(i) == *want);
      const bool zoned = (f.t >= 0 && f.t <= 1.1) || (f.t >= 2.0 && f.t <= 2.9);
      if (!f.gray && zoned) {
        const auto rows = d->zone_frame(f.t);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->yellow, feed_rows_of(*want).yellow);
        EXPECT_EQ(rows->green, feed_rows_of(*want).green);
      }
    }
    // Outside the zones nothing is answered later.
    EXPECT_FALSE(d->zone_frame(1.6));
    EXPECT_FALSE(d->zone_signal(1.5, 0.3, 60));
  }
  EXPECT_TRUE(test::media_libs_gone_within(std::chrono::seconds(10)));
}

TEST(FeedDecoding, TheRegionFollowsThePictureSize) {
  const auto clip = test::feed_clip({{0.0, 80}}, 1.0, 20, 2560, 1440);
  const auto rgb = grab_feed_frame(ffmpeg(), clip, 0.5, "rgb24", 3);
  ASSERT_TRUE(rgb);
  const auto rows = find_feed_rows(*rgb);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NEAR(rows[0].first, 80, 2);
}

TEST(FeedDecoding, RateText) {
  EXPECT_EQ(rate_text(10), "10");
  EXPECT_EQ(rate_text(60), "60");
  EXPECT_EQ(rate_text(59.94), "59.94");
}

}  // namespace
}  // namespace brenx
