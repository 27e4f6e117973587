// The clip editor's commands as the web UI calls them: a preview into the data folder with its
// progress events, the path check and the edit check, and a cancel that stops a running preview.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "app/busy.hpp"
#include "app/commands.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "clips/library.hpp"
#include "clips/library_commands.hpp"
#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "edit/commands.hpp"
#include "edit/edit_kit.hpp"
#include "edit/render_queue.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

// Counts the progress events as they come, from the rendering thread.
class ProgressShell : public test::FakeShell {
 public:
  std::atomic<int> progress{0};
  // Guards pcts alone: emit writes it on the rendering thread while a test may read it on its own,
  // so a test takes this lock before it looks inside.
  std::mutex mu;
  std::vector<double> pcts;
  // Lets other events through unseen, so a progress above zero means that a render event has come,
  // whatever else the program sent to the page.
  void emit(const std::string& event, const Json& payload) override {
    if (event != "clips-render-progress") return;
    std::lock_guard lock(mu);
    pcts.push_back(payload.at("pct").get<double>());
    // Raised after the percentage is stored, so a thread that sees a count of 1 and then takes the
    // lock finds at least one entry in pcts.
    progress.fetch_add(1);
  }
};

// Each test gets a data folder, an app and a dispatcher of its own. Members are built in this
// order and destroyed in reverse, so the data folder is there before the app and goes after it.
struct EditCommands : testing::Test {
  test::DataDir data;
  std::shared_ptr<ProgressShell> shell = std::make_shared<ProgressShell>();
  App app = make_app(shell);
  Dispatcher d;
  fs::path clip;

  void SetUp() override {
    auto& state = capture_state(*app.cap);
    state.ffmpeg_path.set(fs::path("/usr/bin/ffmpeg"));
    // One software encoder is entered as the whole probe result, so these tests do not depend on
    // what hardware the machine has.
    state.encoder_probes.set(
        std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
    register_edit_commands(d, app);
    clip = clips_dir() / "abc.mp4";
    fs::create_directories(clips_dir());
    // A copy, because the tests overwrite and delete this clip, while the file that colour_clip
    // returns is shared by every test that asks for it.
    fs::copy_file(test::colour_clip(), clip);
  }
};

// An edit of one piece. Its result lasts (end - start) / speed, so 0 to 8 at speed 0.25 gives 32
// s.
Json edit_json(double start, double end, double speed = 1, std::string smooth = "") {
  return Json{{"segments",
               Json::array({Json{{"start", start}, {"end", end}, {"speed", speed},
                                 {"smooth", smooth}}})}};
}

TEST_F(EditCommands, PreviewIntoThePreviewsFolderWithProgress) {
  // The 30 s asked for are an upper bound: the edit keeps 6 s and the preview starts 1 s into
  // them, so it ends with the edit after 5 s.
  auto r = test::call(d, "clips_preview",
                      {{"file", clip.string()}, {"edit", edit_json(1, 7)}, {"from", 1},
                       {"seconds", 30}},
                      "main", std::chrono::seconds(120));
  // The outer check is that an answer came at all, the inner one that it is a value and not an
  // error; only then may the JSON be read with two stars.
  ASSERT_TRUE(r.reply && *r.reply) << test::reply_text(r.reply);
  fs::path out((**r.reply).get<std::string>());
  EXPECT_EQ(out.parent_path(), data.path() / "previews");
  EXPECT_NEAR(test::probed_length(out), 5, 0.1);  // from 1 s to the end of the 6 s result
  std::lock_guard lock(shell->mu);
  EXPECT_FALSE(shell->pcts.empty());
  // Starting at 1 compares each percentage with the one before it, and a render that sent a single
  // event passes too. The same value twice in a row fails.
  for (size_t i = 1; i < shell->pcts.size(); ++i) EXPECT_GT(shell->pcts[i], shell->pcts[i - 1]);
  // By the time the answer is here the work must no longer be counted.
  EXPECT_EQ(clip_work_count().load(), 0);
}

TEST_F(EditCommands, RefusalsBeforeAnyRender) {
  // This file is never created, yet the answer is about the folder: the path is checked before
  // anything looks for the file.
  auto outside = test::call(d, "clips_preview",
                            {{"file", (data.path() / "x.mp4").string()},
                             {"edit", edit_json(0, 1)}, {"from", 0}, {"seconds", 1}});
  EXPECT_EQ(test::reply_text(outside.reply), "error: That file is not in the Brenx clips folder.");
  // A number where a list belongs fails while the edit is being read. Only the start of the
  // message is compared, since the reader's own reason follows it.
  auto bad = test::call(d, "clips_preview",
                        {{"file", clip.string()}, {"edit", Json{{"segments", 3}}}, {"from", 0},
                         {"seconds", 1}});
  EXPECT_TRUE(test::reply_text(bad.reply).starts_with("error: That edit could not be read: "))
      << test::reply_text(bad.reply);
  // An empty list reads without trouble, so it gets past the reader and is refused by the later
  // check on what the edit keeps.
  auto nothing = test::call(d, "clips_preview",
                            {{"file", clip.string()}, {"edit", Json{{"segments", Json::array()}}},
                             {"from", 0}, {"seconds", 1}});
  EXPECT_EQ(test::reply_text(nothing.reply),
            "error: the edit keeps nothing — at least one piece has to stay");
}

TEST_F(EditCommands, CancelStopsARunningPreview) {
  // The preview call below blocks this thread until its answer, so the cancel has to come from
  // another one. It waits for the first progress event, so that there is a preview to stop.
  std::thread canceller([&] {
    while (shell->progress.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto c = test::call(d, "clips_render_cancel");
    EXPECT_EQ(test::reply_text(c.reply), "true");
  });
  // At quarter speed the 12 s asked for are made from the first 3 s of the clip, which leaves the
  // cancel time to arrive before the render is done.
  auto r = test::call(d, "clips_preview",
                      {{"file", clip.string()}, {"edit", edit_json(0, 8, 0.25, "flow")},
                       {"from", 0}, {"seconds", 12}},
                      "main", std::chrono::seconds(120));
  // Joined before any check that could leave the test, because destroying a thread that is still
  // joinable ends the whole program.
  canceller.join();
  EXPECT_EQ(test::reply_text(r.reply),
            "error: ffmpeg could not render the edit: Export cancelled.");
  // The folder itself has to exist, as is_empty throws on a missing path; what a cancelled preview
  // had written so far must be gone from it.
  EXPECT_TRUE(fs::is_empty(data.path() / "previews"));
}

// The clip's sidecar as the library would have written it after recording.
ClipMeta sidecar_of(const fs::path& clip) {
  // The values differ from the defaults wherever a test checks that a field was carried over or
  // reset; with defaults those checks could not tell the two apart.
  ClipMeta m;
  m.file = clip.string();
  m.kind = "ace";
  m.label = "Ace";
  m.round = 7;
  m.map = "Ascent";
  m.match_id = "m-1";
  // One second after the epoch, so a newly stamped clip is certain to compare as later.
  m.created_ms = 1'000;
  m.duration_ms = 8'000;
  m.score = 3;
  m.kept = true;
  m.favorite = true;
  m.posted = true;
  m.post_url = "/clips/1";
  // Against two_pieces these are the three cases of a kill: 1 s is in the first piece, 3 s in the
  // part cut out and 6 s in the fast piece.
  m.kills = {1'000, 3'000, 6'000};
  m.heads = {6'000};
  // Out of time order, with the head mark at 4 s ahead of the plain one at 2 s. Under two_pieces
  // both land on 2 s, so the list order decides which survives, and the result must come out
  // sorted.
  m.marks = {{4'000, true}, {2'000, false}, {1'000, false}};
  m.marks_checked = true;
  return m;
}

// Two pieces: 0-2 s as it is and 4-8 s at twice the speed, 4 s in all.
Json two_pieces() {
  // The first piece names no speed and so runs at 1. A time t in the second piece lands at 2 + (t
  // - 4) / 2, so 6 s becomes 3 s and the end at 8 s becomes 4 s.
  return Json{{"segments", Json::array({Json{{"start", 0}, {"end", 2}},
                                        Json{{"start", 4}, {"end", 8}, {"speed", 2}}})}};
}

TEST_F(EditCommands, SaveAsANewClip) {
  // A save needs the sidecar: without one it is refused, as SaveRefusals shows.
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  auto r = test::call(d, "clips_render", {{"file", clip.string()}, {"edit", two_pieces()}},
                      "main", std::chrono::seconds(120));
  ASSERT_TRUE(r.reply && *r.reply) << test::reply_text(r.reply);
  // The answer is a sidecar in JSON, so it is read back with the sidecar's own parser and can then
  // be compared field by field with the file on disk.
  auto meta = parse_clip_meta((**r.reply).dump());
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->file, (clips_dir() / "abc-edit-1.mp4").string());
  EXPECT_EQ(read_clip_meta(clips_dir() / "abc-edit-1.mp4"), *meta);
  EXPECT_NEAR(meta->duration_ms, 4'000, 100);
  EXPECT_EQ(meta->bytes, fs::file_size(clips_dir() / "abc-edit-1.mp4"));
  EXPECT_GT(meta->created_ms, 1'000);
  EXPECT_EQ(meta->kind, "ace");
  EXPECT_EQ(meta->match_id, "m-1");
  // These flags belong to the clip they were set on, so the new clip starts without them although
  // its source has all three.
  EXPECT_FALSE(meta->kept || meta->favorite || meta->posted);
  // The plain kill and head times are dropped for a new clip; only the marks below are carried
  // over, moved to their new times.
  EXPECT_TRUE(meta->kills.empty() && meta->heads.empty());
  EXPECT_EQ(meta->marks, (std::vector<KillMark>{{1'000, false}, {2'000, true}}));
  EXPECT_TRUE(meta->marks_checked);
  // The source's sidecar sets no width, so this one was not copied from it; it is the width of the
  // picture.
  EXPECT_EQ(meta->width, 160u);
  EXPECT_EQ(meta->edited_from, clip.string());
  EXPECT_EQ(test::log_lines(*app.ui).back(),
            fmt::format("Edit saved as a new clip ({:.1f}s).", meta->duration_ms / 1000.0));
  EXPECT_EQ(read_clip_meta(clip), sidecar_of(clip));  // the old clip is untouched
}

TEST_F(EditCommands, SaveInPlaceRemapsTheKillData) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  auto r = test::call(d, "clips_render",
                      {{"file", clip.string()}, {"edit", two_pieces()}, {"replace", true}},
                      "main", std::chrono::seconds(120));
  ASSERT_TRUE(r.reply && *r.reply) << test::reply_text(r.reply);
  auto meta = read_clip_meta(clip);
  ASSERT_TRUE(meta.has_value());
  // The page gets exactly the compact text of the sidecar that now stands on disk.
  EXPECT_EQ((**r.reply).dump(), write_clip_meta_compact(*meta));
  EXPECT_NEAR(test::probed_length(clip), 4, 0.1);
  ClipMeta old = sidecar_of(clip);
  // Unlike a new clip, a clip saved in place keeps its identity: the creation time, the flags and
  // the post's address stay as they were.
  EXPECT_EQ(meta->created_ms, old.created_ms);
  EXPECT_TRUE(meta->kept && meta->favorite && meta->posted);
  EXPECT_EQ(meta->post_url, old.post_url);
  // 3 s lies in the cut; 6 s lands 1 s into the fast piece; the end of the first piece (2 s)
  // and the start of the second (4 s) meet at 2 s, where the first of them in the list stays.
  EXPECT_EQ(meta->kills, (std::vector<std::int64_t>{1'000, 3'000}));
  EXPECT_EQ(meta->heads, (std::vector<std::int64_t>{3'000}));
  EXPECT_EQ(meta->marks, (std::vector<KillMark>{{1'000, false}, {2'000, true}}));
  EXPECT_EQ(meta->bytes, fs::file_size(clip));
  EXPECT_EQ(meta->edited_from, clip.string());
  // Either of the two thumbnails will do here; the test only asks that the replaced clip is not
  // left without one.
  EXPECT_TRUE(fs::exists(kill_thumbnail_path(clip)) || fs::exists(plain_thumbnail_path(clip)));
  EXPECT_EQ(test::log_lines(*app.ui).back(),
            fmt::format("Edit saved over the original clip ({:.1f}s).", meta->duration_ms / 1000.0));
  // As with the previews, is_empty throws on a missing folder, so this also says that the scratch
  // folder was made and then emptied.
  EXPECT_TRUE(fs::is_empty(data.path() / "edit-scratch"));
}

TEST_F(EditCommands, CancelledInPlaceSaveLeavesTheClip) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  // The whole file is kept in memory, so that the check below compares every byte and not just
  // size or length.
  const auto before = read_file(clip).value();
  std::thread canceller([&] {
    while (shell->progress.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    test::call(d, "clips_render_cancel");
  });
  auto r = test::call(d, "clips_render",
                      {{"file", clip.string()},
                       {"edit", edit_json(0, 8, 0.25, "flow")},
                       {"replace", true}},
                      "main", std::chrono::seconds(120));
  canceller.join();
  // Used for both the reply and the log line, which differ only in the words put in front of it.
  const std::string text =
      "ffmpeg could not render the edit: Export cancelled.. Your original clip is unchanged.";
  EXPECT_EQ(test::reply_text(r.reply), "error: " + text);
  EXPECT_EQ(test::log_lines(*app.ui).back(), "Could not replace the clip: " + text);
  EXPECT_EQ(read_file(clip).value(), before);
  EXPECT_EQ(read_clip_meta(clip), sidecar_of(clip));
}

// A save that waits behind other renders tells the page at once that it is taken, before its own
// render begins: a page whose process ends while it waits then counts the edit as the program's,
// which saves it.
TEST_F(EditCommands, ASaveWaitingBehindOtherRendersIsTakenAtOnce) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  // One signal frees all the blocking jobs at once. A plain future can be read by a single holder,
  // hence the shared one, of which each job captures a copy.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  // Takes up every render slot with a job that does nothing but wait, so that the save sent
  // afterwards has to queue.
  for (std::size_t i = 0; i < kRenderLimit; ++i) {
    RenderQueue::Work w;
    // Each job names a clip of its own, so that no blocker has to wait for another one's clip. The
    // files need not exist, as the work never opens them.
    w.clip = (clips_dir() / fmt::format("other-{}.mp4", i)).string();
    w.run = [released, &holding] {
      holding.fetch_add(1);
      released.wait();
    };
    render_queue().submit(std::move(w));
  }
  // At most 3,000 waits of 10 ms, about 30 s. The check after the loop tells full slots from a
  // wait that ran out.
  for (int i = 0; i < 3'000 && holding.load() < static_cast<int>(kRenderLimit); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding.load(), static_cast<int>(kRenderLimit));

  // Shared, so that the callback can be copied and can still set the promise long after invoke has
  // returned. Invoking directly instead of through test::call leaves this thread free to look
  // around while the save waits.
  auto promise = std::make_shared<std::promise<Reply>>();
  auto answer = promise->get_future();
  ASSERT_TRUE(d.invoke(Request{"clips_render", {{"file", clip.string()}, {"edit", two_pieces()}}, "main",
                               [promise](Reply r) { promise->set_value(std::move(r)); }}));
  for (int i = 0; i < 3'000 && shell->progress.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(shell->mu);
    // Exactly one event, at 0 percent: a second one would mean that the render had already begun.
    EXPECT_EQ(shell->pcts, std::vector<double>{0});
  }
  EXPECT_TRUE(test::child_processes("ffmpeg").empty());
  // A wait of zero seconds only asks for the state: timeout means that the save is taken but not
  // yet answered.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The blockers return, a slot comes free and the waiting save can run to its end.
  release.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // A future gives its value up once, so the reply is moved into a variable before it is used
  // twice.
  const Reply r = answer.get();
  ASSERT_TRUE(r) << test::reply_text(std::optional<Reply>(r));
  EXPECT_TRUE(fs::exists(clips_dir() / "abc-edit-1.mp4"));
}

TEST_F(EditCommands, TwoNewClipsAtOnceGetTheirOwnNames) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  std::optional<Reply> a, b;
  // Only this thread writes a, and it is read after the join, so it needs no lock.
  std::thread ta([&] {
    a = test::call(d, "clips_render", {{"file", clip.string()}, {"edit", edit_json(0, 2)}},
                   "main", std::chrono::seconds(120)).reply;
  });
  b = test::call(d, "clips_render", {{"file", clip.string()}, {"edit", edit_json(4, 8)}}, "main",
                 std::chrono::seconds(120)).reply;
  ta.join();
  ASSERT_TRUE(a && *a && b && *b) << test::reply_text(a) << test::reply_text(b);
  auto file_a = (**a).at("file").get<std::string>();
  auto file_b = (**b).at("file").get<std::string>();
  EXPECT_NE(file_a, file_b);
  // Different names alone would not show that each file holds its own edit; the lengths do, 2 s
  // for the first and 4 s for the second.
  EXPECT_NEAR(test::probed_length(file_a), 2, 0.1);
  EXPECT_NEAR(test::probed_length(file_b), 4, 0.1);
}

// Two in-place saves of one clip sent together: the second waits for the first and applies its
// edit to the clip the first one saved, so the clip and its kill times are one of the two
// compositions, never a mix of both.
TEST_F(EditCommands, InPlaceSavesOfOneClipRunOneAfterTheOther) {
  // The fixture's clip is 8 s long and the second edit reaches to 12 s, so a 20 s clip takes its
  // place under the same name.
  fs::remove(clip);
  fs::copy_file(test::pattern_clip(20), clip);
  ClipMeta m = sidecar_of(clip);
  m.duration_ms = 20'000;
  // Chosen so that the order shows: 1 s falls before the second edit's start, 5 s survives both
  // orders and 11 s survives only when the second edit runs first.
  m.kills = {1'000, 5'000, 11'000};
  m.heads = {};
  m.marks = {};
  ASSERT_TRUE(write_clip_meta(m));
  std::optional<Reply> a, b;
  std::thread ta([&] {
    a = test::call(d, "clips_render",
                   {{"file", clip.string()}, {"edit", edit_json(0, 10)}, {"replace", true}},
                   "main", std::chrono::seconds(120)).reply;
  });
  b = test::call(d, "clips_render",
                 {{"file", clip.string()}, {"edit", edit_json(2, 12)}, {"replace", true}},
                 "main", std::chrono::seconds(120)).reply;
  ta.join();
  ASSERT_TRUE(a && *a && b && *b) << test::reply_text(a) << test::reply_text(b);

  auto meta = read_clip_meta(clip);
  ASSERT_TRUE(meta.has_value());
  // [0,10] then [2,12] (cut to [2,10] of the 10 s result): 8 s, the kill at 5 s now at 3 s.
  // [2,12] then [0,10]: 10 s, the kills at 5 s and 11 s now at 3 s and 9 s.
  using Outcome = std::pair<std::int64_t, std::vector<std::int64_t>>;
  const Outcome first_then_second{8'000, {3'000}}, second_then_first{10'000, {3'000, 9'000}};
  // The length is rounded to whole seconds, so a result of 8,020 ms still counts as 8,000. The
  // kill times are compared exactly.
  const Outcome got{std::llround(meta->duration_ms / 1000.0) * 1000, meta->kills};
  EXPECT_TRUE(got == first_then_second || got == second_then_first)
      << meta->duration_ms << " ms, " << meta->kills.size() << " kills";
  EXPECT_NEAR(test::probed_length(clip), meta->duration_ms / 1000.0, 0.1);
  // The save that ended last answered the sidecar that stands.
  const auto last = (**a).at("duration_ms") == meta->duration_ms ? *a : *b;
  // The length picks the right reply in both orders. If the first save ran last, its length is the
  // sidecar's; if it ran first, it answered about 10 s while the sidecar says about 8 s, so the
  // second reply is taken.
  EXPECT_EQ(last->dump(), write_clip_meta_compact(*meta));
}

// A clip whose MP4 is gone while its sidecar stays: every command on it says so first.
TEST_F(EditCommands, ACommandOnAClipWhoseFileIsGone) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  fs::remove(clip);
  const std::string file = clip.string();
  // The sidecar is still readable, so each of these commands could get some way before failing;
  // all must stop with the same plain message.
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"clips_render", {{"file", file}, {"edit", two_pieces()}}},
           {"clips_render", {{"file", file}, {"edit", two_pieces()}, {"replace", true}}},
           {"clips_preview", {{"file", file}, {"edit", two_pieces()}, {"from", 0}, {"seconds", 2}}},
           {"clips_make_gif", {{"file", file}, {"start", 0}, {"end", 2}}},
           {"clips_edit_info", {{"file", file}}},
       }) {
    auto r = test::call(d, command, args, "main", std::chrono::seconds(60));
    EXPECT_EQ(test::reply_text(r.reply), "error: The clip file is gone.") << command;
  }
  // Not even the in-place save writes its line about a clip that could not be replaced: the
  // refusal comes before that point.
  EXPECT_TRUE(test::log_lines(*app.ui).empty());
}

// Previews asked for faster than they render: a new preview of a clip cancels the one before,
// the renders run at most kRenderLimit at once, and a quick command answers while they run.
TEST_F(EditCommands, PreviewsWithinTheLimitWhileQuickCommandsAnswer) {
  // The fixture registers the edit commands only; the library's are added for the clips_list call
  // below.
  register_clip_commands(d, app);
  std::vector<fs::path> clips;
  for (int i = 0; i < 3; ++i) {
    clips.push_back(clips_dir() / fmt::format("c{}.mp4", i));
    fs::copy_file(test::colour_clip(), clips.back());
  }
  // The sampler counts this process's ffmpeg children about every 5 ms until the flag drops: most
  // keeps the highest count, seen adds them all up and serves only to tell that a render has
  // begun.
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0}, seen{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const auto n = test::child_processes("ffmpeg").size();
      // Only this thread writes most, so a separate load and store cannot lose a higher value.
      if (n > most.load()) most.store(n);
      seen.fetch_add(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // Three previews of each clip, one after another as a user scrubbing through them asks.
  struct Asked {
    // The reply must be declared before the answer, since members are initialised in that order
    // and the answer takes its future from the reply.
    size_t clip;
    std::shared_ptr<std::promise<Reply>> reply = std::make_shared<std::promise<Reply>>();
    std::future<Reply> answer = reply->get_future();
  };
  std::vector<Asked> asked;
  // Rounds outside and clips inside give the order c0, c1, c2, c0 and so on, so entry i is round i
  // / 3 of clip i % 3, and the last three of the nine are the final preview of each clip.
  for (int round = 0; round < 3; ++round)
    for (size_t c = 0; c < clips.size(); ++c) {
      asked.push_back({c});
      auto promise = asked.back().reply;
      ASSERT_TRUE(d.invoke(Request{"clips_preview",
                                   {{"file", clips[c].string()},
                                    {"edit", edit_json(0, 8, 0.5, "flow")},
                                    {"from", 0},
                                    {"seconds", 4}},
                                   "main",
                                   [promise](Reply r) { promise->set_value(std::move(r)); }}));
    }

  // Waits up to 60 s for the first ffmpeg process, so that the list is asked for while renders are
  // really running.
  for (int i = 0; i < 6'000 && seen.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(seen.load(), 0u);
  auto listed = test::call(d, "clips_list");
  ASSERT_TRUE(listed.reply && *listed.reply) << test::reply_text(listed.reply);
  // The list came while the renders still ran: the last preview of every clip is still to come.
  size_t pending = 0;
  for (size_t i = asked.size() - clips.size(); i < asked.size(); ++i)
    if (asked[i].answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++pending;
  EXPECT_GT(pending, 0u);

  const std::string cancelled = "error: ffmpeg could not render the edit: Export cancelled.";
  for (size_t i = 0; i < asked.size(); ++i) {
    // Taken in the order of asking, though the answers may arrive in any order; each future keeps
    // its own until it is read.
    ASSERT_EQ(asked[i].answer.wait_for(std::chrono::seconds(300)), std::future_status::ready);
    const std::optional<Reply> r = asked[i].answer.get();
    // Entries 0 to 5 were each overtaken by a newer preview of the same clip and must end as
    // cancelled; 6 to 8 must finish. Adding on the left keeps the unsigned sizes from wrapping
    // below zero.
    if (i + clips.size() < asked.size()) {
      EXPECT_EQ(test::reply_text(r), cancelled) << "preview " << i;
    } else {
      ASSERT_TRUE(*r) << test::reply_text(r);
      EXPECT_NEAR(test::probed_length((**r).get<std::string>()), 4, 0.2);
    }
  }
  // The sampler is stopped and joined before its highest count is read, so no sample can still
  // change it.
  sampling.store(false);
  sampler.join();
  EXPECT_LE(most.load(), kRenderLimit);
  EXPECT_EQ(clip_work_count().load(), 0);
}

TEST_F(EditCommands, SaveRefusals) {
  // A null for replace is accepted like a missing one: the call gets as far as the sidecar, which
  // the fixture never writes, and is refused for that.
  auto r = test::call(d, "clips_render", {{"file", clip.string()}, {"edit", two_pieces()},
                                          {"replace", nullptr}});
  EXPECT_EQ(test::reply_text(r.reply), "error: That clip has no metadata.");
  EXPECT_TRUE(test::log_lines(*app.ui).empty());
}

TEST_F(EditCommands, EditInfoWithAndWithoutASidecar) {
  auto bare = test::call(d, "clips_edit_info", {{"file", clip.string()}}, "main",
                         std::chrono::seconds(60));
  ASSERT_TRUE(bare.reply && *bare.reply) << test::reply_text(bare.reply);
  Json info = **bare.reply;
  EXPECT_NEAR(info.at("durationS").get<double>(), 8, 0.1);
  EXPECT_EQ(info.at("width"), 160);
  EXPECT_EQ(info.at("height"), 90);
  EXPECT_EQ(info.at("fps"), 30.0);
  EXPECT_EQ(info.at("hasAudio"), true);
  // With no sidecar there are no kill times to give, so the list is empty and not marked as exact;
  // the picture and sound values above are there all the same.
  EXPECT_EQ(info.at("kills"), Json::array());
  EXPECT_EQ(info.at("killsExact"), false);
  EXPECT_EQ(info.at("stripFrames"), 16);
  EXPECT_EQ(info.at("strip"), (clips_dir() / "abc.strip.jpg").string());

  ClipMeta m = sidecar_of(clip);
  // Later than the end of the 8 s clip: the times are turned from milliseconds into seconds,
  // 12,345 into 12.345, and are not cut to the clip's length.
  m.marks = {{12'345, true}};
  ASSERT_TRUE(write_clip_meta(m));
  auto full = test::call(d, "clips_edit_info", {{"file", clip.string()}}, "main",
                         std::chrono::seconds(60));
  ASSERT_TRUE(full.reply && *full.reply) << test::reply_text(full.reply);
  EXPECT_EQ((**full.reply).at("kills"), Json::parse("[1.0,3.0,6.0]"));
  EXPECT_EQ((**full.reply).at("marks"), Json::parse(R"([{"head":true,"t":12.345}])"));

  // A strip that cannot be made leaves it null; the command still answers.
  fs::remove(clips_dir() / "abc.strip.jpg");
  // A folder under the strip's name stands in the way of writing the file. The strip made by the
  // earlier calls had to go first, because a folder cannot be created over it.
  fs::create_directory(clips_dir() / "abc.strip.jpg");
  auto no_strip = test::call(d, "clips_edit_info", {{"file", clip.string()}}, "main",
                             std::chrono::seconds(60));
  ASSERT_TRUE(no_strip.reply && *no_strip.reply) << test::reply_text(no_strip.reply);
  EXPECT_TRUE((**no_strip.reply).at("strip").is_null());
}

}  // namespace
}  // namespace brenx
