// The renderer's pure parts: reading ffmpeg's error and progress output, the windows of
// GIFs and previews, the strip's filter, the render's arguments and rate sets, and the folders and
// names that keep jobs running at once apart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <fstream>
#include <limits>
#include <thread>

#include "edit/edit_kit.hpp"
#include "edit/gif.hpp"
#include "edit/preview.hpp"
#include "edit/probe.hpp"
#include "edit/render.hpp"
#include "edit/render_queue.hpp"
#include "edit/edit_graph.hpp"
#include "edit/job_folder.hpp"
#include "edit/render_args.hpp"
#include "edit/render_job.hpp"
#include "edit/strip.hpp"
#include "kit/fake_shell.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

// Comparisons with NaN are false, so range checks alone need not catch it; the progress event and
// both window functions are fed it below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Lines holding only whitespace are skipped from the end backwards and the carriage return is cut
// off, so the message can go straight into an error text. With no usable line the answer is a
// fixed phrase, never an empty string.
TEST(ErrorOutput, LastLineThatIsNotBlank) {
  EXPECT_EQ(last_error_line("a\nConversion failed!\r\n\n  \n"), "Conversion failed!");
  EXPECT_EQ(last_error_line(""), "no detail");
  EXPECT_EQ(last_error_line("\n \n"), "no detail");
}

// A clock time needs three fields, and a fourth is ignored: 1:2:3 is 3600 + 120 + 3 seconds. Both
// out_time_us and out_time_ms count microseconds, as ffmpeg writes them. Negative, partly numeric
// and overflowing values give no time instead of a wrong one. Whitespace around the whole line is
// accepted, but not between the key and its equals sign.
TEST(ProgressLine, ReadsTimes) {
  struct Case {
    const char* line;
    std::optional<double> seconds;
  };
  for (const Case& c : std::vector<Case>{
           {"out_time=00:01:02.500000", 62.5},
           {"out_time=1:2:3", 3723},
           {"out_time=1:2:3:4", 3723},
           {"out_time=00:00", std::nullopt},
           {"out_time=N/A", std::nullopt},
           {"out_time_us=1500000", 1.5},
           {"out_time_ms=1500000", 1.5},
           {"out_time_us=+25", 0.000025},
           {"out_time_us=-5", std::nullopt},
           {"out_time_us=", std::nullopt},
           {"out_time_us=-", std::nullopt},
           {"out_time_us=12a", std::nullopt},
           {"out_time_us=99999999999999999999", std::nullopt},
           {"  out_time_us=2000000  ", 2.0},
           {"out_time_us =2000000", std::nullopt},
           {"frame=120", std::nullopt},
           {"progress=end", std::nullopt},
       }) {
    auto got = parse_progress_line(c.line);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.seconds) << c.line;
    }
  }
}

// The meter calls back only when the whole percent rises. Of 10 s, 0.05 s is 0.5 percent and stays
// silent, and 5.55 s gives 55. The last time is past the end and is capped at 99, which was
// already reported, so it adds nothing.
TEST(ProgressMeter, WholePercentsRisingBelowAHundred) {
  std::vector<double> seen;
  ProgressMeter meter(10, [&](double p) { seen.push_back(p); });
  for (double t : {0.05, 0.1, 0.25, 5.55, 9.99, 20.0}) meter.feed(t);
  EXPECT_EQ(seen, (std::vector<double>{1, 2, 55, 99}));

  seen.clear();
  // The floor on the total avoids a division by zero: 0.05 of 0.1 s is 50 percent.
  ProgressMeter zero(0, [&](double p) { seen.push_back(p); });  // treated as 0.1 s
  zero.feed(0.05);
  EXPECT_EQ(seen, (std::vector<double>{50}));
}

// JSON has no NaN, so a percent that is not a number must go out as null for the event to stay
// parseable.
TEST(RenderProgressEvent, CarriesThePercentOrNull) {
  test::FakeShell shell;
  emit_render_progress(shell, 42);
  emit_render_progress(shell, kNaN);
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"emit clips-render-progress {\"pct\":42.0}",
                                                    "emit clips-render-progress {\"pct\":null}"}));
}

// The slot is shared by the whole process, and clips_render_cancel takes no job: it reaches
// whichever start_clip_render_job made last. The first check therefore holds only while nothing in
// this process has started such a job.
TEST(RenderSlot, CancelAnswersWhetherARenderWasEverStarted) {
  EXPECT_FALSE(clips_render_cancel());
  auto first = start_clip_render_job();
  auto second = start_clip_render_job();
  EXPECT_TRUE(clips_render_cancel());
  EXPECT_TRUE(second->cancelled());
  EXPECT_FALSE(first->cancelled());  // only the latest is reached
  EXPECT_EQ(export_cancelled().message(), "Export cancelled.");
}

// A window lasts from 1 to 6 seconds and its ends may come in either order. The start is held at
// least a second before the clip's end, so 29.5 to 29.8 of 30 becomes 29 to 30. If either end is
// not finite, both are dropped for the default 0 to 6, even where the start was usable. Times are
// rounded to milliseconds, as 1.00049 shows.
TEST(GifWindow, ClampedOrderedAndRounded) {
  struct Case {
    double length, start, end, s, e;
  };
  for (const Case& c : std::vector<Case>{
           {30, 10, 20, 10, 16},
           {30, 20, 10, 10, 16},
           {30, 29.5, 29.8, 29, 30},
           {30, 40, 50, 29, 30},
           {30, kNaN, 5, 0, 6},
           {30, 1, INFINITY, 0, 6},
           {30, 1.00049, 2.5, 1, 2.5},
           {1.5, 0, 5, 0, 1.5},
       }) {
    auto [s, e] = gif_window(c.length, c.start, c.end);
    EXPECT_DOUBLE_EQ(s, c.s) << c.start << " " << c.end;
    EXPECT_DOUBLE_EQ(e, c.e) << c.start << " " << c.end;
  }
}

// The width is capped at 480 and the height follows the source's shape, then both sides are made
// even: 1080 by 1920 scales to a height of 853.3, which becomes 854. A small clip is not enlarged
// beyond that rounding. A zero side has no shape to follow, so a fixed size is used.
TEST(GifSize, EvenSidesWidthCapped) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(gif_size(1920, 1080), P(480, 270));
  EXPECT_EQ(gif_size(1080, 1920), P(480, 854));
  EXPECT_EQ(gif_size(400, 300), P(400, 300));
  EXPECT_EQ(gif_size(401, 301), P(402, 302));
  EXPECT_EQ(gif_size(0, 300), P(480, 270));
}

TEST(GifSize, FilesOutsideTheLimitsAreRefusedAndDeleted) {
  test::TempDir dir;
  struct Case {
    std::uint64_t bytes;
    const char* error;
  };
  // Both limits are themselves accepted: 1000 bytes and exactly kGifMaxBytes pass, and one byte
  // beyond either is refused.
  for (const Case& c : std::vector<Case>{{999, "the GIF came out empty"},
                                         {1000, nullptr},
                                         {kGifMaxBytes, nullptr},
                                         {kGifMaxBytes + 1,
                                          "the GIF came out larger than 8 MB; pick a shorter "
                                          "stretch"}}) {
    auto p = dir / "g.mp4";
    { std::ofstream(p, std::ios::binary); }
    // Only the size matters to the check, so the file is stretched to it without writing that much
    // data. It has to exist first, hence the empty stream above.
    std::filesystem::resize_file(p, c.bytes);
    auto r = check_gif_size(p);
    EXPECT_EQ(r.has_value(), c.error == nullptr) << c.bytes;
    if (c.error) {
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_FALSE(std::filesystem::exists(p));
    }
  }
  // A file that is not there is reported like one that is too small.
  EXPECT_EQ(check_gif_size(dir / "missing.mp4").error().message(), "the GIF came out empty");
}

TEST(PreviewWindow, ClampsStartAndLength) {
  struct Case {
    double total, from, seconds, start, length;
  };
  for (const Case& c : std::vector<Case>{
           {5, -3, 6, 0, 5},
           {5, 4.8, 6, 4.5, 0.5},
           {5, 2, 6, 2, 3},
           {60, 0, 30, 0, 12},
           {60, 0, 0.2, 0, 1},
           {60, kNaN, kNaN, 0, 6},
           {0.3, 2, 6, 0, 0.5},
       }) {
    auto w = preview_window(c.total, c.from, c.seconds);
    EXPECT_DOUBLE_EQ(w.start, c.start) << c.total << " " << c.from << " " << c.seconds;
    EXPECT_DOUBLE_EQ(w.length, c.length) << c.total << " " << c.from << " " << c.seconds;
  }
}

TEST(PrunePreviews, KeepsTheThreeLatest) {
  test::TempDir dir;
  auto folder = dir.path() / "previews";
  std::filesystem::create_directories(folder / "sub");
  auto now = std::filesystem::file_time_type::clock::now();
  for (int i = 0; i < 5; ++i) {
    auto p = folder / fmt::format("edit-{}.mp4", i);
    std::ofstream(p) << i;
    // Explicit times make the order certain, since files written this quickly could share a
    // timestamp. Number 0 is ten minutes old and number 4 six, so 0 and 1 are the ones to go.
    std::filesystem::last_write_time(p, now - std::chrono::minutes(10 - i));
  }
  // The folder is made older than every preview, so it would be among the first removed if pruning
  // counted it.
  std::filesystem::last_write_time(folder / "sub", now - std::chrono::hours(1));
  EXPECT_EQ(prune_previews(dir.path()), folder);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(std::filesystem::exists(folder / fmt::format("edit-{}.mp4", i)), i >= 2) << i;
  EXPECT_TRUE(std::filesystem::exists(folder / "sub"));  // not a file: stays
}

// Nothing is written between the two calls, so the first must claim its name by itself for the
// second to see it as taken and add a number.
TEST(ReserveOutput, SameMillisecondGetsAnotherName) {
  test::TempDir dir;
  auto a = reserve_output(dir.path(), "edit-5");
  auto b = reserve_output(dir.path(), "edit-5");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->filename(), "edit-5.mp4");
  EXPECT_EQ(b->filename(), "edit-5-1.mp4");
}

// Two jobs under one parent get separate folders, and each folder lives as long as its JobFolder
// object. The file written into one shows that the removal takes the contents too. The path is
// copied out because the object is gone by the time it is checked.
TEST(JobFolder, OwnFolderRemovedAtTheEnd) {
  test::TempDir dir;
  std::filesystem::path first;
  {
    auto a = JobFolder::make(dir.path() / "edit-scratch");
    auto b = JobFolder::make(dir.path() / "edit-scratch");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    std::ofstream(a->path() / "graph.txt") << "x";
    first = a->path();
  }
  EXPECT_FALSE(std::filesystem::exists(first));
}

// The render queue: at most its limit at once, in the order the work came, and a save over a
// clip alone on that clip; cancelled work answers without running.
TEST(RenderQueue, LimitOrderAndSavesAloneOnTheirClip) {
  // This mutex guards the event list, the released names and both counters, which the queue's
  // threads and the test share.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::set<std::string> released;
  int running = 0, most = 0;
  auto work = [&](std::string name, std::string clip, bool changes,
                  std::shared_ptr<RenderJob> job = nullptr) {
    RenderQueue::Work w{std::move(clip), changes, std::move(job), {}, {}, false};
    // The name is captured by value because it is a parameter that ends when this helper returns,
    // long before the queue runs the work. Everything else is captured by reference and has to
    // outlive the queue.
    w.run = [&, name] {
      std::unique_lock lock(mu);
      events.push_back("start " + name);
      most = std::max(most, ++running);
      cv.notify_all();
      // Work holds its place until the test releases its name, so the test decides the order of
      // the endings. Waiting gives up the mutex, which lets other work record its events.
      cv.wait(lock, [&] { return released.contains(name); });
      --running;
      events.push_back("end " + name);
      cv.notify_all();
    };
    w.dropped = [&, name] {
      std::lock_guard lock(mu);
      events.push_back("dropped " + name);
      cv.notify_all();
    };
    return w;
  };
  // Call this with the mutex held; it reads the shared event list without locking.
  auto has = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  };
  // Waits until `event` happened, then lets `name` end.
  auto after = [&](const std::string& event, const std::string& name = "") {
    std::unique_lock lock(mu);
    // The time limit turns a queue that never starts the work into a failed check instead of an
    // endless wait.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return has(event); })) << event;
    if (!name.empty()) released.insert(name);
    cv.notify_all();
  };
  {
    // The inner scope matters: the queue ends its work before it is destroyed, so the events can
    // be compared afterwards without the lock.
    RenderQueue q(2);
    q.submit(work("a1", "a", false));
    q.submit(work("a2", "a", true));   // the save over a waits for a1
    q.submit(work("a3", "a", false));  // and a3 waits for the save
    q.submit(work("b1", "b", false));  // b1 takes the second place beside a1
    q.submit(work("c1", "c", false));  // c1 waits for a place
    auto cancelled = std::make_shared<RenderJob>();
    q.submit(work("c2", "c", false, cancelled));
    after("start b1", "a1");
    after("start a2", "b1");  // a2 took a1's place; b1's goes to c1, not to a3
    after("start c1");
    {
      std::lock_guard lock(mu);
      // By now c1 has started, although a3 was submitted before it. That shows a3 being passed
      // over because of the save, not for want of a place.
      EXPECT_FALSE(has("start a3"));
    }
    cancelled->cancel();
    q.drop_cancelled();  // answered at once, though no place is free
    after("dropped c2", "a2");
    after("start a3", "c1");
    after("end c1", "a3");
    after("end a3");
    auto before = std::make_shared<RenderJob>();
    before->cancel();
    // This job was cancelled before it was submitted, so its run is never called, but its dropped
    // callback still answers. All earlier work has ended, which puts this event last.
    q.submit(work("d1", "d", false, before));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"start a1", "start b1", "end a1", "start a2",
                                              "end b1", "start c1", "dropped c2", "end a2",
                                              "start a3", "end c1", "end a3", "dropped d1"}));
  // The peak shows both that two pieces of work really overlapped and that the limit was kept.
  EXPECT_EQ(most, 2);
}

// Extra places for the pieces of a running render: only idle ones, never beyond the limit,
// never waited for, and held against new work until given back.
TEST(RenderQueue, ExtraPlacesOnlyWhenIdle) {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> started, released;
  auto work = [&](std::string name) {
    RenderQueue::Work w{name, false, nullptr, {}, {}, false};
    w.run = [&, name] {
      std::unique_lock lock(mu);
      started.insert(name);
      cv.notify_all();
      cv.wait(lock, [&] { return released.contains(name); });
    };
    return w;
  };
  auto wait_started = [&](const std::string& name) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started.contains(name); });
  };
  auto release = [&](const std::string& name) {
    std::lock_guard lock(mu);
    released.insert(name);
    cv.notify_all();
  };
  // Declared after the mutex, the condition and the sets, so it is destroyed before them while its
  // work may still use them.
  RenderQueue q(2);
  {
    // A borrowed place goes back when the returned object is destroyed, so this block's end frees
    // both for the work submitted next.
    auto first = q.try_extra_place();
    auto second = q.try_extra_place();
    EXPECT_TRUE(first && second) << "an idle queue lends both places";
    EXPECT_FALSE(q.try_extra_place());
  }
  q.submit(work("a"));
  ASSERT_TRUE(wait_started("a"));
  {
    auto extra = q.try_extra_place();
    ASSERT_TRUE(extra) << "one place beside the running render";
    EXPECT_FALSE(q.try_extra_place()) << "none beyond the limit";
    q.submit(work("b"));
    // That something does not start cannot be waited for, so the queue gets a moment in which it
    // could have started b by mistake.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Declared after the borrowed place, so it unlocks before that place is given back and b can
    // take the mutex to record its start.
    std::lock_guard lock(mu);
    EXPECT_FALSE(started.contains("b")) << "the borrowed place is not free for new work";
  }
  ASSERT_TRUE(wait_started("b")) << "given back, the place goes to the waiting work";
  q.submit(work("c"));
  EXPECT_FALSE(q.try_extra_place()) << "every place is taken and work waits";
  release("a");
  ASSERT_TRUE(wait_started("c"));
  // The queue waits for running work when it is destroyed, so b and c have to be let go here.
  release("b");
  release("c");
}

// A preview is asked by someone watching the screen: it goes ahead of waiting work that is not
// a preview (previews in the order they came, the rest too), reading work of its own clip
// included, but never ahead of a save of its own clip.
TEST(RenderQueue, PreviewsGoAheadOfWaitingWorkButNotOfASaveOfTheirClip) {
  std::mutex mu;
  std::condition_variable cv;
  bool busy_started = false, busy_released = false;
  std::vector<std::string> started;
  auto work = [&](std::string name, std::string clip, bool changes, bool preview) {
    RenderQueue::Work w{std::move(clip), changes, nullptr, {}, {}, preview};
    w.run = [&, name] {
      std::lock_guard lock(mu);
      started.push_back(name);
    };
    return w;
  };
  {
    // With a single place held by the busy work, all six later submissions are waiting together
    // before the queue chooses among them. Its own clip name keeps the busy work from blocking any
    // of them by clip.
    RenderQueue q(1);
    RenderQueue::Work busy{"z", false, nullptr, {}, {}, false};
    busy.run = [&] {
      std::unique_lock lock(mu);
      busy_started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return busy_released; });
    };
    q.submit(std::move(busy));
    {
      // The busy work must have taken the place before anything else is submitted; while it was
      // still waiting, a preview could go ahead of it.
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return busy_started; }));
    }
    q.submit(work("export a", "a", false, false));
    q.submit(work("export b", "b", false, false));
    q.submit(work("save c", "c", true, false));
    q.submit(work("preview a", "a", false, true));
    q.submit(work("preview c", "c", false, true));
    q.submit(work("preview d", "d", false, true));
    // This lock is declared after the queue and so is released first. In the other order the queue
    // would wait for the busy work, which itself needs the mutex to wake.
    std::lock_guard lock(mu);
    busy_released = true;
    cv.notify_all();
  }  // the queue's work runs to its end
  // Preview a passes export a, since both only read the clip. Preview c stays behind the save of
  // c, so it is overtaken by preview d and by both exports.
  EXPECT_EQ(started, (std::vector<std::string>{"preview a", "preview d", "export a", "export b",
                                               "save c", "preview c"}));
}

// Sixteen frames are spread over the clip, so the rate is 16 divided by its length: 16 / 30 is
// 0.53333. A clip shorter than a second counts as one second, which gives 16 for 0.5 s and not 32.
TEST(Strip, Rate) {
  EXPECT_EQ(strip_filter(0.5), "fps=16.00000,scale=-2:90,tile=16x1");
  EXPECT_EQ(strip_filter(32), "fps=0.50000,scale=-2:90,tile=16x1");
  EXPECT_EQ(strip_filter(30), "fps=0.53333,scale=-2:90,tile=16x1");
}

// Names are matched exactly, including case. Cuts and crossfades give no name here; the graph
// tests below show a crossfade built from xfade instead.
TEST(TransitionName, OnlyTheMotionTransitions) {
  for (const char* t : {"whip", "zoomblur", "flash", "glitch", "smoothzoom"})
    EXPECT_EQ(transition_name(t), std::optional<std::string>(t));
  for (const char* t : {"cut", "fade", "Whip", ""}) EXPECT_EQ(transition_name(t), std::nullopt);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The audio flag decides whether the arguments map a sound output or carry -an. The height of 1080
// is what the caption sizes below are scaled by.
ClipInfo source(bool audio = true) {
  ClipInfo info;
  info.width = 1920;
  info.height = 1080;
  info.fps = 60;
  info.duration = 30;
  info.has_audio = audio;
  return info;
}

TEST(RenderGraph, OnePieceWithoutExtras) {
  Edit e;
  e.segments = {test::piece(1, 3)};
  auto g = build_edit_graph(e, source(), {});
  ASSERT_GE(g.chains.size(), 4u);
  // A single piece has nothing to join, so pass-through filters rename its streams to the labels
  // the closing steps read. The size is asserted first because stepping back four from the end of
  // a shorter list would be out of range.
  auto tail = std::vector<std::string>(g.chains.end() - 4, g.chains.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"[v0]null[vc]", "[a0]anull[ac]",
                                            "[vc]format=yuv420p[vout]",
                                            "[ac]volume=1.000[aout]"}));
  EXPECT_FALSE(g.high_rate);
}

// The offsets count on the joined output, not on the source. The first fade starts at 2 - 0.3 =
// 1.7. The joined part then lasts 2 + 1.5 - 0.3 = 3.2, so the second starts at 2.9. Sound takes no
// offset, since acrossfade works from the end of its first input.
TEST(RenderGraph, CrossfadeOffsets) {
  Edit e;
  e.segments = {test::piece(0, 2), test::piece(2, 3.5), test::piece(4, 7)};
  e.transition = "fade";
  auto g = build_edit_graph(e, source(), {});
  auto text = joined(g.chains);
  for (const char* chain :
       {"[v0][v1]xfade=transition=fade:duration=0.300:offset=1.700[x1]",
        "[a0][a1]acrossfade=d=0.300[y1]",
        "[x1][v2]xfade=transition=fade:duration=0.300:offset=2.900[vc]",
        "[y1][a2]acrossfade=d=0.300[ac]"})
    EXPECT_NE(text.find(chain), std::string::npos) << chain;
  EXPECT_FALSE(g.high_rate);  // a crossfade alone keeps the lower rate set
}

TEST(RenderArgs, RateSetsAndPreview) {
  Edit e;
  e.segments = {test::piece(0, 2), test::piece(3, 5), test::piece(6, 8)};
  e.transition = "whip";
  auto whip = build_edit_graph(e, source(false), {});
  // Motion transitions choose the higher rate set, here a cap of 12M; the cut below is encoded
  // with a cap of 6M.
  EXPECT_TRUE(whip.high_rate);
  EXPECT_EQ(joined(render_args(whip, "libx264", false, "in.mp4", "out.mp4", {})),
            "-y -hide_banner -loglevel error -nostats -progress pipe:1 -i in.mp4 "
            "-filter_complex_script graph.txt -map [vout] -an -c:v libx264 -preset veryfast "
            "-crf 23 -maxrate 12M -bufsize 16M -movflags +faststart out.mp4");

  e.transition = "cut";
  e.volume = 0.5;
  auto plain = build_edit_graph(e, source(), {});
  EXPECT_EQ(joined(render_args(plain, "h264_nvenc", true, "in.mp4", "out.mp4", {})),
            "-y -hide_banner -loglevel error -nostats -progress pipe:1 -i in.mp4 "
            "-filter_complex_script graph.txt -map [vout] -map [aout] -c:a aac -b:a 160k "
            "-c:v h264_nvenc -preset p6 -rc vbr -b:v 4M -maxrate 6M -bufsize 8M "
            "-movflags +faststart out.mp4");

  // A preview ignores the hardware encoder it is given and uses fast x264 settings. The -ss and -t
  // come after the input, so they trim the output: the graph still has to produce the 2.5 s that
  // are thrown away. plan_preview, tested further down, keeps that part short.
  RenderOptions preview;
  preview.preview = true;
  preview.from = 2.5;
  preview.seconds = 3;
  preview.height = 540;
  auto g = build_edit_graph(e, source(false), preview);
  EXPECT_EQ(g.chains.back(), "[vout]scale=-2:540[vprev]");
  EXPECT_EQ(joined(render_args(g, "h264_nvenc", true, "in.mp4", "out.mp4", preview)),
            "-y -hide_banner -loglevel error -nostats -progress pipe:1 -i in.mp4 "
            "-filter_complex_script graph.txt -map [vprev] -an -c:v libx264 -preset ultrafast "
            "-crf 30 -ss 2.500 -t 3.000 -movflags +faststart out.mp4");
}

// xfade needs two inputs, so with one piece the transition must have no effect on the graph.
TEST(RenderGraph, FadeWithOnePieceIsACut) {
  Edit single;
  single.segments = {test::piece(0, 2)};
  single.transition = "fade";
  auto g = build_edit_graph(single, source(), {});
  EXPECT_EQ(joined(g.chains).find("xfade"), std::string::npos);
  EXPECT_FALSE(g.high_rate);
}

// A caption's size is a share of the frame height: 0.07 of 1080 is 75.6, written as 76. The second
// would be 5.4 and is raised to the smallest size, 12. Turning expansion off makes drawtext show
// percent signs as they are.
TEST(RenderGraph, CaptionFontSizes) {
  Edit e;
  e.segments = {test::piece(0, 2)};
  e.texts = {test::caption("a", 0, 1), test::caption("b", 0, 1)};
  e.texts[0].size = 0.07;
  e.texts[1].size = 0.005;
  auto text = joined(build_edit_graph(e, source(), {}).chains);
  EXPECT_NE(text.find("textfile='text-0.txt':expansion=none:fontsize=76:"), std::string::npos);
  EXPECT_NE(text.find("textfile='text-1.txt':expansion=none:fontsize=12:"), std::string::npos);
}

}  // namespace
}  // namespace brenx

namespace brenx {
namespace {

TEST(PreviewPlan, SkipsWhatLiesBeforeTheWindow) {
  Edit e;
  e.segments = {test::piece(0, 60)};
  // The plan starts one second ahead of the window, at 24. Everything is then counted from there:
  // the window begins at 1 and the piece ends at 60 - 24 = 36.
  auto plan = plan_preview(e, 25, 12);
  EXPECT_DOUBLE_EQ(plan.seek, 24);
  EXPECT_DOUBLE_EQ(plan.from, 1);
  ASSERT_EQ(plan.edit.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(plan.edit.segments[0].start, 0);
  EXPECT_DOUBLE_EQ(plan.edit.segments[0].end, 36);

  // A caption running at the planned start pulls it back to the caption's own start; the
  // caption keeps its place relative to the pictures.
  e.texts = {test::caption("a", 23.5, 26), test::caption("gone", 1, 2)};
  plan = plan_preview(e, 25, 12);
  EXPECT_DOUBLE_EQ(plan.seek, 23.5);
  EXPECT_DOUBLE_EQ(plan.from, 1.5);
  // The other caption ended before the planned start, so it is left out.
  ASSERT_EQ(plan.edit.texts.size(), 1u);
  EXPECT_DOUBLE_EQ(plan.edit.texts[0].start, 0);
  EXPECT_DOUBLE_EQ(plan.edit.texts[0].end, 2.5);

  // Too close to the start to gain anything.
  EXPECT_DOUBLE_EQ(plan_preview(e, 0.5, 12).seek, 0);
}

TEST(PreviewPlan, CutsWithTransitionsAndLaterPieces) {
  Edit e;
  e.segments = {test::piece(0, 10), test::piece(20, 30, 2), test::piece(40, 50)};
  e.transition = "whip";
  // The window starts 0.3 s after the first cut (at 10 s): the first piece stays whole.
  auto plan = plan_preview(e, 11.3, 2);
  // The second's lead puts the planned start at 10.3, too near the cut, so nothing is skipped and
  // the window keeps its place in the edit.
  EXPECT_DOUBLE_EQ(plan.seek, 0);
  EXPECT_DOUBLE_EQ(plan.from, 11.3);
  EXPECT_EQ(plan.edit.segments.size(), 3u);

  // Well inside the double-speed piece: entered part-way, the source skipped up to it.
  plan = plan_preview(e, 13, 1);
  // The planned start is 12, two output seconds into a piece that begins at 10. At double speed
  // that is four source seconds, so the seek is 20 + 4 and the piece has 6 left. The third piece
  // begins at 15, after the window ends at 14, and is dropped.
  EXPECT_DOUBLE_EQ(plan.seek, 24);
  EXPECT_DOUBLE_EQ(plan.from, 1);
  ASSERT_EQ(plan.edit.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(plan.edit.segments[0].start, 0);
  EXPECT_DOUBLE_EQ(plan.edit.segments[0].end, 6);

  // A crossfade whose length would change with the pieces kept is rendered whole.
  Edit fade;
  fade.segments = {test::piece(0, 0.6), test::piece(1, 20), test::piece(21, 40)};
  fade.transition = "fade";
  plan = plan_preview(fade, 30, 2);
  // The 0.6 s piece holds the overlap at 0.2 s. Without it the overlap would grow to 0.3 s and
  // every later moment would shift, so the preview would not match the full render.
  EXPECT_DOUBLE_EQ(plan.seek, 0);
  EXPECT_EQ(plan.edit.segments.size(), 3u);
}

}  // namespace
}  // namespace brenx
