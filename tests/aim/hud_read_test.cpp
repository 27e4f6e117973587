// The HUD stage on real recordings: made by the tests (painted HUD frames encoded losslessly,
// lavfi clips), probed and decoded by the real ffmpeg libraries and program.
#include "aim/hud_read.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "aim/store/files.hpp"
#include "aim/hud_probe.hpp"
#include "aim/store/queue.hpp"
#include "aim/store/reader_state.hpp"
#include "app/busy.hpp"
#include "hud_media.hpp"
#include "kit/media_libs.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

using test::Scenario;

Scenario scenario(std::string_view text) {
  auto s = Scenario::parse(text);
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  return std::move(*s);
}

// Twenty seconds of a life at 20 frames per second: shots, a reload, a hit, the combat report and
// spectating.
const Scenario& painted20() {
  static Scenario s = scenario(R"(
    fps 20
    length 400
    from 0: ammo 25, health 100, primary A, error 105, clock 1:40 down
    from 41: ammo 22
    from 80: ammo 19, health 76
    from 150: ammo 25
    frames 200-239: report dealt 120 40 taken 25
    from 240: ammo 25, health none
    frames 260-299: spectate
    from 300: ammo 12, health 100, primary B, clock 1:40 down
  )");
  return s;
}

// Sixteen seconds at 60 frames per second, for stopping and resuming.
const Scenario& painted60() {
  static Scenario s = scenario(R"(
    fps 60
    length 960
    from 0: ammo 25, health 100, primary A, clock 1:40 down
    from 130: ammo 24
    from 400: ammo 20, health 64
    frames 500-560: report dealt 88 taken 100
    from 561: ammo 30, health 100, primary B
    from 700: ammo 27
    from 901: ammo 26, health 33
  )");
  return s;
}

class HudRead : public ::testing::Test {
 protected:
  void SetUp() override {
    set_in_match(false);
    reset_hud_read_stages();
    hud_read_stages().tables = &tables;
    hud_read_stages().summarize_aim = [this](AimReport& out, const RecordingFacts& rec, const Geometry& g,
                                             const HudSeries& s, SummarySpans& spans) {
      series = s;
      minimal_summary(out, rec, g, s, spans);
    };
  }
  void TearDown() override {
    set_in_match(false);
    reset_hud_read_stages();
    end_reading();
  }

  AimProgressContext context(const fs::path& file) {
    Job j;
    j.file = file.string();
    j.started_at_ms = 1;
    j.stopped_at_ms = 1000000;
    EXPECT_TRUE(save_aim_job(data.path(), j));
    begin_reading(ReadingJob{j.file, 1, 0, 0, 0});
    return make_progress_context(data.path(), j);
  }

  Result<HudReading> read(const fs::path& file, std::optional<Progress>& slot) {
    auto ctx = context(file);
    return read_recording_hud(test::ffmpeg_program(), RecordingFacts{file.string(), 0, 5, std::nullopt}, slot, ctx);
  }

  HudReader truth(const Scenario& s) {
    HudReader r = fresh_hud_reader(s.fps());
    s.run(r, 0, s.length(), tables);
    return r;
  }

  brenx::test::TempDir data;
  HudTables tables = test::test_tables(2);
  std::optional<HudSeries> series;
};

void expect_same_series(const HudSeries& got, const HudSeries& want) {
  // The decode may end one frame apart from the painting; every frame both have must agree.
  ASSERT_LE(got.obs.size(), want.obs.size() + 1);
  ASSERT_GE(got.obs.size() + 1, want.obs.size());
  std::size_t n = std::min(got.obs.size(), want.obs.size());
  for (std::size_t f = 0; f < n; ++f) {
    ASSERT_EQ(got.obs[f], want.obs[f]) << "frame " << f;
    ASSERT_EQ(got.error[f], want.error[f]) << "frame " << f;
    ASSERT_EQ(got.weapon[f], want.weapon[f]) << "frame " << f;
  }
  std::size_t clocks = std::min(got.clock.size(), want.clock.size());
  EXPECT_TRUE(std::equal(got.clock.begin(), got.clock.begin() + clocks, want.clock.begin()));
  EXPECT_EQ(got.report_looks, want.report_looks);
  EXPECT_EQ(got.seen.size(), want.seen.size());
}

TEST_F(HudRead, PaintedRecordingReadsToTheScenario) {
  // The media libraries go as soon as nothing holds them: the read holds them while it decodes.
  set_media_libs_linger(std::chrono::milliseconds(1));
  fs::path file = test::painted_recording("painted20-v1.mp4", painted20());
  cuda_failed().store(false);
  std::optional<Progress> slot;
  auto r = read(file, slot);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(series);
  HudReader want = truth(painted20());
  expect_same_series(*series, hud_series(want, false));
  EXPECT_EQ(series->obs.size(), 400u);
  EXPECT_EQ(r->report.recording.fps, 20u);
  EXPECT_EQ(r->report.recording.duration_ms, 20000);
  EXPECT_EQ(r->report.geometry, geometry_for(1920, 1080));
  EXPECT_FALSE(r->turn);
  // The checkpoint went back to the caller, finished, and the progress reached 1.
  ASSERT_TRUE(slot);
  EXPECT_TRUE(slot->hud_done);
  EXPECT_FALSE(slot->gave_up);
  EXPECT_EQ(slot->file_bytes, fs::file_size(file));
  EXPECT_DOUBLE_EQ(reading_job()->progress, 1.0);
  EXPECT_EQ(read_aim_progress(data.path(), file.string())->hud_done, true);
  // No CUDA here: the first mode failed, is remembered, and the software decode read the file.
  EXPECT_TRUE(cuda_failed().load());

  // A finished checkpoint is not read again: the summary runs on the stored series.
  series.reset();
  auto again = read(file, slot);
  ASSERT_TRUE(again) << again.error().full();
  expect_same_series(*series, hud_series(want, false));
  EXPECT_TRUE(brenx::test::media_libs_gone_within(std::chrono::seconds(10)));
}

// The reading's own decode gives the same windows as ffmpeg's graph, frame for frame: on the
// painted 1080p file (windows copied, the chroma window area-scaled) and on a 2560 x 1440 clip
// (every window bilinear-scaled).
TEST_F(HudRead, DecodeMatchesTheGraph) {
  struct Case {
    fs::path file;
    std::uint32_t fps, w, h;
    std::optional<std::uint32_t> frames{};  // the first ones only; none: all, the end included
  };
  const Case cases[] = {
      {test::painted_recording("painted20-v1.mp4", painted20()), 20, 1920, 1080, 120},
      {test::lavfi_clip("qhd30-v1.mp4", "testsrc2=s=2560x1440:r=30:d=1"), 30, 2560, 1440, std::nullopt},
      {test::lavfi_clip("hd20-v1.mp4", "testsrc2=s=1920x1080:r=20:d=0.5"), 20, 1920, 1080, std::nullopt},
      // Frames tagged as video range: the graph's scale stretches their levels once more.
      {test::lavfi_clip("qhd30tv-v1.mp4", "testsrc2=s=2560x1440:r=30:d=0.5",
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_range", "tv"}),
       30, 2560, 1440, std::nullopt},
      {test::lavfi_clip("hd20tv-v1.mp4", "testsrc2=s=1920x1080:r=20:d=0.5",
                        {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-color_range", "tv"}),
       20, 1920, 1080, std::nullopt},
  };
  for (const auto& c : cases) {
    Geometry g = *geometry_for(c.w, c.h);
    auto want = test::graph_stacks(c.file, c.fps, g, c.frames);
    ASSERT_FALSE(want.empty());
    auto dec = HudDecoder::open(c.file.string(), DecodeMode::Software, c.fps, g, std::nullopt, 0);
    ASSERT_TRUE(dec) << dec.error().full();
    std::vector<std::uint8_t> stack(kStackBytes);
    std::size_t frames = 0, off_by_one = 0;
    while (true) {
      auto got = (*dec)->next(stack);
      ASSERT_TRUE(got) << got.error().full();
      if (!*got || (c.frames && frames == *c.frames)) break;
      ASSERT_LT(frames, want.size()) << c.file;
      if (std::memcmp(stack.data(), want[frames].data(), kStackBytes) != 0)
        for (std::size_t i = 0; i < kStackBytes; ++i) {
          int d = std::abs(int{stack[i]} - int{want[frames][i]});
          ASSERT_LE(d, 1) << c.file << " frame " << frames << " row " << i / kStackWidth << " column " << i % kStackWidth;
          off_by_one += d;
        }
      ++frames;
    }
    EXPECT_EQ(frames, want.size()) << c.file;
    EXPECT_EQ(off_by_one, 0u) << c.file;
  }
}

TEST_F(HudRead, ProbeRatesAndRefusals) {
  auto rate = [](const fs::path& f) {
    auto p = probe_recording(test::ffmpeg_program(), f.string());
    EXPECT_TRUE(p) << p.error().full();
    return p ? analysis_fps(p->fps) : 0;
  };
  EXPECT_EQ(rate(test::lavfi_clip("ntsc-v1.mp4", "testsrc2=s=320x180:r=30000/1001:d=0.5")), 30u);
  EXPECT_EQ(rate(test::lavfi_clip("fast-v1.mp4", "testsrc2=s=320x180:r=144:d=0.2")), 60u);

  struct Case {
    fs::path file;
    const char* reason;
  };
  const Case cases[] = {
      {test::lavfi_clip("tall-v1.mp4", "color=c=black:s=1920x1200:r=20:d=0.2"),
       "The recording is 1920x1200: only 16:9 is read so far."},
      {test::lavfi_clip("narrow-v2.mkv", "color=c=black:s=959x540:r=20:d=0.2,format=gray", {"-c:v", "ffv1"}),
       "The recording is 959x540: too small to read the HUD."},
  };
  for (const auto& c : cases) {
    Progress kept;
    kept.read_ms = 4321;
    std::optional<Progress> slot = kept;
    auto r = read(c.file, slot);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_FALSE(r->report.readable);
    EXPECT_EQ(r->report.reason, c.reason);
    EXPECT_FALSE(r->report.geometry);
    EXPECT_EQ(r->report.recording.fps, 20u);
    EXPECT_EQ(slot, kept);  // a refusal leaves the caller's checkpoint alone
  }

  std::optional<Progress> slot;
  fs::path text = data.path() / "notes.mp4";
  brenx::test::write_text(text, "not a video");
  auto r = read(text, slot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ffmpeg could not describe " + text.string());
}

// A match starting stops the reading with a checkpoint at a whole second; the next reading
// resumes from it (seeking two seconds early) and ends with the series of an unbroken reading.
TEST_F(HudRead, CancelAndResumeGiveTheUnbrokenResult) {
  fs::path file = test::painted_recording("painted60-v1.mp4", painted60());
  std::optional<Progress> slot;
  ASSERT_TRUE(read(file, slot));
  HudSeries unbroken = *series;
  EXPECT_EQ(unbroken.obs.size(), 960u);
  expect_same_series(unbroken, hud_series(truth(painted60()), false));
  fs::remove(aim_progress_path(data.path(), file.string()));

  auto ctx = context(file);
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    while (!stop.load()) {
      if (ctx.cell->load() >= 0.77 * 0.5) set_in_match(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  slot.reset();
  auto stopped = read_recording_hud(test::ffmpeg_program(), RecordingFacts{file.string(), 0, 5, std::nullopt}, slot, ctx);
  stop = true;
  watcher.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
  EXPECT_EQ(stopped.error().message(), "stopped: a match started");
  auto saved = read_aim_progress(data.path(), file.string());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved, slot);
  EXPECT_FALSE(saved->hud_done);
  auto state = read_reader_state(saved->hud);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->frames % 60, 0u);
  EXPECT_GE(state->frames, 480u);
  EXPECT_LT(state->frames, 960u);
  // The queue entry carries the fraction and the reading time of the checkpoint.
  auto entry = list_aim_jobs(data.path()).at(0);
  EXPECT_DOUBLE_EQ(entry.progress, round_progress(ctx.cell->load()));
  EXPECT_EQ(entry.read_ms, saved->read_ms);

  set_in_match(false);
  series.reset();
  std::optional<Progress> resume = saved;
  auto r = read(file, resume);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(series);
  EXPECT_EQ(series->obs, unbroken.obs);
  EXPECT_EQ(series->error, unbroken.error);
  EXPECT_EQ(series->clock, unbroken.clock);
  EXPECT_EQ(series->weapon, unbroken.weapon);
  EXPECT_EQ(series->report_looks, unbroken.report_looks);
  EXPECT_GE(resume->read_ms, saved->read_ms);

  // A checkpoint of another rate or file size is not used: the reading starts over.
  Progress other = *saved;
  other.file_bytes += 1;
  std::optional<Progress> wrong = other;
  series.reset();
  ASSERT_TRUE(read(file, wrong));
  EXPECT_EQ(series->obs, unbroken.obs);
}

// Five minutes of video without a health counter end the HUD stage there.
TEST_F(HudRead, GivesUpAfterFiveMinutesWithoutHealth) {
  fs::path file = test::lavfi_clip("black301-v1.mp4", "color=c=black:s=960x540:r=20:d=301");
  std::optional<Progress> slot;
  auto r = read(file, slot);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(series);
  EXPECT_EQ(series->obs.size(), 6000u);
  EXPECT_TRUE(series->gave_up);
  EXPECT_TRUE(slot->gave_up);
  EXPECT_FALSE(r->report.readable);
  EXPECT_EQ(r->report.reason, coverage_refusal({}, true));
}

fs::path truncated_copy(const fs::path& from, const fs::path& to, std::uintmax_t size) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::resize_file(to, size);
  return to;
}

// A decode that breaks off before the end of the video is a failure to retry, also when a
// resumed decode yields no new frames at all; it never ends the stage as finished.
TEST_F(HudRead, DecodeThatBreaksOffIsNotFinished) {
  fs::path whole = test::painted_recording("painted60-v1.mp4", painted60());
  fs::path file = truncated_copy(whole, data.path() / "broken.mp4", fs::file_size(whole) / 2);
  std::optional<Progress> slot;
  auto first = read(file, slot);
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().is_cancelled());
  EXPECT_NE(first.error().message().find("ended after"), std::string::npos) << first.error().message();
  ASSERT_TRUE(slot);  // the part read so far goes back to the caller
  EXPECT_FALSE(slot->hud_done);
  auto state = read_reader_state(slot->hud);
  ASSERT_TRUE(state);
  EXPECT_GT(state->frames, 0u);

  auto resumed = read(file, slot);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().message(), "no frames");
  EXPECT_FALSE(slot->hud_done);

  // No frame at all: every mode fails and the last one's failure is the result.
  std::optional<Progress> none;
  fs::path empty = truncated_copy(whole, data.path() / "empty.mp4", 0);
  {
    // Keep the header and the index (the file is written with the index first) and no picture.
    std::string text = brenx::test::read_text(whole);
    auto mdat = text.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    empty = truncated_copy(whole, data.path() / "empty.mp4", mdat + 4);
  }
  auto r = read(empty, none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("ffmpeg produced no frames from " + empty.string() + " (", 0), 0u)
      << r.error().message();
}

}  // namespace
}  // namespace brenx::aim
