// The renderer and its jobs against the installed ffmpeg: probing, strips, whole renders checked
// by their length and frame colours, previews in a data folder whose path holds an apostrophe,
// cancels before and during a render, renders running at once, GIF clips, and runs that spin.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "clips/cut.hpp"
#include "clips/sidecar.hpp"
#include "edit/edit_kit.hpp"
#include "edit/gif.hpp"
#include "edit/normalize.hpp"
#include "edit/preview.hpp"
#include "edit/probe.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"
#include "edit/render_job.hpp"
#include "edit/strip.hpp"
#include "kit/forged_clip.hpp"
#include "kit/spinning_ffmpeg.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
const fs::path kFfmpeg = "ffmpeg";

FfmpegChoice x264() { return {kFfmpeg, "libx264", false}; }

ClipInfo probed(const fs::path& clip) {
  auto info = probe_clip(kFfmpeg, clip);
  EXPECT_TRUE(info.has_value()) << info.error().message();
  return info.value_or(ClipInfo{});
}

// Near enough to a pure colour: noise and the encoder move each channel a little.
bool looks(const std::array<int, 3>& c, int r, int g, int b) {
  return std::abs(c[0] - r) < 60 && std::abs(c[1] - g) < 60 && std::abs(c[2] - b) < 60;
}

TEST(ProbeClip, ReadsAClipAndRefusesWhatIsNotOne) {
  auto info = probed(test::colour_clip());
  EXPECT_EQ(info.width, 160u);
  EXPECT_EQ(info.height, 90u);
  EXPECT_DOUBLE_EQ(info.fps, 30);
  EXPECT_NEAR(info.duration, 8, 0.1);
  EXPECT_TRUE(info.has_audio);

  test::TempDir dir;
  EXPECT_EQ(probe_clip(kFfmpeg, dir / "missing.mp4").error().message(),
            "ffmpeg could not read that clip");
  test::write_text(dir / "text.mp4", "not a clip");
  EXPECT_EQ(probe_clip(kFfmpeg, dir / "text.mp4").error().message(),
            "ffmpeg could not read that clip");
}

TEST(ProbeClip, AClipWhoseNameAndTitleForgeTheDescription) {
  test::TempDir dir;
  auto info = probed(test::forged_clip(dir.path()));
  EXPECT_NEAR(info.duration, test::kForgedSeconds, 0.05);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 240u);
  EXPECT_DOUBLE_EQ(info.fps, test::kForgedFps);
}

TEST(RunFfmpeg, FailureNamesTheProductAndTheLastLine) {
  test::TempDir dir;
  auto r = run_ffmpeg(kFfmpeg, {"-hide_banner", "-i", (dir / "missing.mp4").string(), "x.mp4"},
                      "GIF");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("ffmpeg could not make the GIF: "))
      << r.error().message();
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
  // A run that fails after it began to write keeps its progress report on the error output after
  // the error: the last line is still the error's.
  auto late = run_ffmpeg(kFfmpeg,
                         {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=d=1", "-f", "image2",
                          (dir / "missing" / "%d.jpg").string()},
                         "poster frame");
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().message().ends_with("Input/output error")) << late.error().message();
  EXPECT_EQ(run_ffmpeg(dir / "no-ffmpeg", {}, "poster frame").error().message(),
            "running ffmpeg for the poster frame");
}

TEST(TimelineStrip, MadeOnceThenReused) {
  test::TempDir dir;
  auto clip = dir / "a.b.mp4";
  fs::copy_file(test::colour_clip(), clip);
  auto strip = make_timeline_strip(kFfmpeg, clip, 8);
  ASSERT_TRUE(strip.has_value()) << strip.error().message();
  EXPECT_EQ(*strip, dir / "a.b.strip.jpg");
  EXPECT_GT(fs::file_size(*strip), 1000u);
  // A strip of more than 1000 bytes is reused: no ffmpeg is needed.
  EXPECT_EQ(make_timeline_strip(dir / "no-ffmpeg", clip, 8).value(), *strip);
  // One of 1000 bytes is a failed attempt and is made again.
  fs::resize_file(*strip, 1000);
  ASSERT_TRUE(make_timeline_strip(kFfmpeg, clip, 8).has_value());
  EXPECT_GT(fs::file_size(*strip), 1000u);

  EXPECT_EQ(make_timeline_strip(kFfmpeg, dir / "gone.mp4", 8).error().message(),
            "ffmpeg could not make the timeline strip");
  EXPECT_EQ(make_timeline_strip(dir / "no-ffmpeg", dir / "gone.mp4", 8).error().message(),
            "making the timeline strip");
}

// An ffmpeg that spins on its input (a decoder looping on a damaged clip or recording): the GIF
// maker, the timeline strip and a cut from the recording each stop it once it used its bound of
// processor time, the first two saying that the clip could not be read and the cut leaving no
// clip behind, and no ffmpeg is left running. The strip's bound grows with the clip's length,
// which is short here.
TEST(RunFfmpeg, ARunThatSpinsOnItsInputIsStopped) {
  test::SpinBound spin(&Config::ffmpeg_spin_cpu_ms, 1000);
  test::TempDir dir;
  const fs::path clip = dir / "spun.mp4";
  fs::copy_file(test::colour_clip(), clip);
  const fs::path ffmpeg = test::spinning_ffmpeg(dir.path(), "*spun.mp4*");
  const fs::path cut = dir / "cut.mp4";
  auto said = [](const auto& made) { return made ? std::string("made") : made.error().message(); };
  const std::string unreadable = "The clip could not be read: ffmpeg worked on it without getting anywhere";
  struct Case {
    std::string what;
    std::function<std::string()> run;
    std::string said;
  };
  const std::vector<Case> cases{
      {"GIF", [&] { return said(make_gif_clip(ffmpeg, clip, dir / "gif", "g", 0, 1)); }, unreadable},
      {"timeline strip", [&] { return said(make_timeline_strip(ffmpeg, clip, 1.5)); }, unreadable},
      {"cut",
       [&] {
         auto made = cut_clip(ffmpeg, "libx264", false, clip, std::nullopt, 0, 1000, cut);
         return made && !*made ? std::string("no clip") : said(made);
       },
       "no clip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = std::async(std::launch::async, c.run);
    EXPECT_TRUE(test::ended_by_itself(run)) << "the spinning ffmpeg was not stopped";
    EXPECT_EQ(run.get(), c.said);
    EXPECT_TRUE(test::child_processes("ffmpeg").empty());
  }
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(strip_path(clip)));
}

TEST(RenderEdit, ThreePiecesWithFadesAtTheirOffsets) {
  const auto clip = test::colour_clip();
  const auto info = probed(clip);
  Edit e;
  e.segments = {test::piece(0, 2), test::piece(2, 3.5), test::piece(4, 7)};
  e.transition = "fade";
  auto clean = normalize_edit(e, info.duration);
  ASSERT_TRUE(clean.has_value());

  test::TempDir dir;
  std::vector<double> progress;
  RenderOptions options;
  options.progress = [&](double p) { progress.push_back(p); };
  auto out = dir / "out.mp4";
  auto size = render_edit(kFfmpeg, "libx264", false, clip, info, *clean, out, dir / "work",
                          options);
  ASSERT_TRUE(size.has_value()) << size.error().message();
  EXPECT_EQ(*size, fs::file_size(out));

  // 2 + 1.5 + 3 seconds less two overlaps of 0.3 s.
  EXPECT_NEAR(test::probed_length(out), 5.9, 0.08);
  EXPECT_TRUE(looks(test::frame_colour(out, 1.0), 255, 0, 0));
  EXPECT_TRUE(looks(test::frame_colour(out, 2.5), 0, 128, 0));
  EXPECT_TRUE(looks(test::frame_colour(out, 4.5), 0, 0, 255));
  auto mid = test::frame_colour(out, 1.85);  // halfway through the first fade
  EXPECT_GT(mid[0], 60);
  EXPECT_GT(mid[1], 30);

  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i], std::floor(progress[i]));
    EXPECT_LE(progress[i], 99);
    if (i) {
      EXPECT_GT(progress[i], progress[i - 1]);
    }
  }
  // The caption, script and graph files are gone; the fonts stay for the next render.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "work"))
    left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"display.ttf", "font.ttf"}));
}

TEST(RenderEdit, FailuresAndTinyOutputs) {
  test::TempDir dir;
  const auto clip = test::colour_clip();
  const auto info = probed(clip);
  Edit e;
  e.segments = {test::piece(0, 1)};
  e.texts = {test::caption("x", 0, 1)};

  // ffmpeg's own last words: an encoder it does not know.
  auto bad = render_edit(kFfmpeg, "no-such-encoder", false, clip, info, e, dir / "bad.mp4",
                         dir / "work", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("ffmpeg could not render the edit: "));
  EXPECT_EQ(bad.error().message().find("no detail"), std::string::npos) << bad.error().message();
  EXPECT_FALSE(fs::exists(dir / "bad.mp4"));
  EXPECT_FALSE(fs::exists(dir / "work" / "text-0.txt"));

  auto gone = render_edit(dir / "no-ffmpeg", "libx264", false, clip, info, e, dir / "g.mp4",
                          dir / "work", {});
  EXPECT_EQ(gone.error().message(), "ffmpeg could not render the edit: starting ffmpeg");

  // A flat, silent second squeezes below 10,000 bytes: reported as empty, and deleted.
  const auto flat = test::media_file(
      "flat.mp4", {"-f", "lavfi", "-i", "color=c=gray:s=160x90:r=30:d=2", "-c:v", "libx264",
                   "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  e.texts.clear();
  auto tiny = render_edit(kFfmpeg, "libx264", false, flat, probed(flat), e, dir / "t.mp4",
                          dir / "work", {});
  EXPECT_EQ(tiny.error().message(), "the rendered edit came out empty");
  EXPECT_FALSE(fs::exists(dir / "t.mp4"));
}

// A render slow enough to be caught running: a quarter-speed stretch with motion interpolation.
Edit slow_edit() {
  Edit e;
  Segment s = test::piece(0, 8, 0.25);
  s.smooth = "flow";
  e.segments = {s};
  return e;
}

TEST(RenderEdit, CancelBeforeAndDuring) {
  test::TempDir dir;
  const auto clip = test::colour_clip();
  const auto info = probed(clip);
  auto clean = normalize_edit(slow_edit(), info.duration);
  ASSERT_TRUE(clean.has_value());
  const std::string cancelled = "ffmpeg could not render the edit: Export cancelled.";

  {
    RenderOptions before;
    before.job = std::make_shared<RenderJob>();
    cancel_job(*before.job);
    auto r = render_edit(kFfmpeg, "libx264", false, clip, info, *clean, dir / "a.mp4",
                         dir / "work", before);
    EXPECT_EQ(r.error().message(), cancelled);
    EXPECT_FALSE(fs::exists(dir / "a.mp4"));
  }
  {
    RenderOptions during;
    during.job = std::make_shared<RenderJob>();
    std::atomic<bool> cancelling{false};
    std::thread canceller;
    // The first progress line shows ffmpeg at work; the cancel comes from another thread, as
    // the UI's cancel command does.
    during.progress = [&, job = during.job](double) {
      if (cancelling.exchange(true)) return;
      canceller = std::thread([job] { job->cancel(); });
    };
    auto r = render_edit(kFfmpeg, "libx264", false, clip, info, *clean, dir / "b.mp4",
                         dir / "work", during);
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(cancelling.load());
    EXPECT_EQ(r.error().message(), cancelled);
    EXPECT_FALSE(fs::exists(dir / "b.mp4"));
  }
}

TEST(EditPreview, CaptionWithPercentInAFolderWithAnApostrophe) {
  test::TempDir dir;
  const fs::path data = dir.path() / "it's data";
  Edit e;
  e.segments = {test::piece(0, 6)};
  e.texts = {test::caption("100% {x} it's: done", 0, 3), test::caption("%{pts}", 1, 4, "lyric",
                                                                          "pop")};
  std::vector<double> progress;
  auto job = std::make_shared<RenderJob>();
  auto r = render_edit_preview(x264(), test::colour_clip(), e, 2, 3, job, data,
                               [&](double p) { progress.push_back(p); });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  fs::path out(*r);
  EXPECT_EQ(out.parent_path(), data / "previews");
  EXPECT_TRUE(out.filename().string().starts_with("edit-"));
  EXPECT_NEAR(test::probed_length(out), 3, 0.1);
  // The preview is 540 lines high, whatever the source.
  EXPECT_EQ(probed(out).height, 540u);
  // The job's work folder went with the job.
  EXPECT_TRUE(fs::is_empty(data / "edit-scratch"));
}

TEST(EditPreview, TwoAtOnceDoNotClash) {
  test::TempDir dir;
  const auto clip = test::colour_clip();
  Edit red, blue;
  red.segments = {test::piece(0, 2)};
  blue.segments = {test::piece(4, 8)};
  Result<std::string> a = fail("not run"), b = fail("not run");
  std::thread ta([&] { a = render_edit_preview(x264(), clip, red, 0, 12, nullptr, dir.path(), {}); });
  std::thread tb([&] { b = render_edit_preview(x264(), clip, blue, 0, 12, nullptr, dir.path(), {}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_NE(*a, *b);
  EXPECT_NEAR(test::probed_length(*a), 2, 0.1);
  EXPECT_NEAR(test::probed_length(*b), 4, 0.1);
  EXPECT_TRUE(looks(test::frame_colour(*a, 1), 255, 0, 0));
  EXPECT_TRUE(looks(test::frame_colour(*b, 1), 0, 0, 255));
}

TEST(GifClip, VideoAndPoster) {
  test::TempDir dir;
  auto gif = make_gif_clip(kFfmpeg, test::colour_clip(), dir / "gif-scratch", "gif-1", 5, 2);
  ASSERT_TRUE(gif.has_value()) << gif.error().message();
  EXPECT_EQ(gif->video, dir / "gif-scratch" / "gif-1.mp4");
  EXPECT_EQ(gif->poster, dir / "gif-scratch" / "gif-1.jpg");
  EXPECT_EQ(gif->width, 160u);
  EXPECT_EQ(gif->height, 90u);
  auto info = probed(gif->video);
  EXPECT_NEAR(info.duration, 3, 0.1);
  EXPECT_DOUBLE_EQ(info.fps, 20);
  EXPECT_FALSE(info.has_audio);
  EXPECT_TRUE(looks(test::frame_colour(gif->video, 0.5), 0, 128, 0));
  EXPECT_GT(fs::file_size(gif->poster), 0u);

  const auto short_clip = test::media_file(
      "short.mp4", {"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30:d=0.8", "-c:v", "libx264",
                    "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
  EXPECT_EQ(make_gif_clip(kFfmpeg, short_clip, dir / "g", "gif-2", 0, 5).error().message(),
            "that clip is shorter than a second");
}

}  // namespace
}  // namespace brenx

namespace brenx {
namespace {

TEST(EditPreview, WindowDeepInTheClipShowsTheSameMoments) {
  test::TempDir dir;
  const auto clip = test::colour_clip();
  // One piece of the whole clip, 3.5 s to 4.5 s: green turns blue halfway (at 4 s of the source).
  Edit whole;
  whole.segments = {test::piece(0, 8)};
  auto r = render_edit_preview(x264(), clip, whole, 3.5, 1, nullptr, dir.path(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NEAR(test::probed_length(*r), 1, 0.1);
  EXPECT_TRUE(looks(test::frame_colour(*r, 0.25), 0, 128, 0));
  EXPECT_TRUE(looks(test::frame_colour(*r, 0.75), 0, 0, 255));

  // Three cut pieces (red 2 s, green 1.5 s, blue 3 s), from 5 s: the last 1.5 s, blue.
  Edit cuts;
  cuts.segments = {test::piece(0, 2), test::piece(2, 3.5), test::piece(4, 7)};
  r = render_edit_preview(x264(), clip, cuts, 5, 6, nullptr, dir.path(), {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_NEAR(test::probed_length(*r), 1.5, 0.1);
  EXPECT_TRUE(looks(test::frame_colour(*r, 0.1), 0, 0, 255));
}

}  // namespace
}  // namespace brenx
