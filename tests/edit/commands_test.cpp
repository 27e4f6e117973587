// The clip editor's commands as the web UI calls them: a preview into the data folder with its
// progress events, the path check and the edit check, and a cancel that stops a running preview.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "app/busy.hpp"
#include "app/commands.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "edit/commands.hpp"
#include "edit/edit_kit.hpp"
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
  std::mutex mu;
  std::vector<double> pcts;
  void emit(const std::string& event, const Json& payload) override {
    if (event != "clips-render-progress") return;
    std::lock_guard lock(mu);
    pcts.push_back(payload.at("pct").get<double>());
    progress.fetch_add(1);
  }
};

struct EditCommands : testing::Test {
  test::DataDir data;
  std::shared_ptr<ProgressShell> shell = std::make_shared<ProgressShell>();
  App app = make_app(shell);
  Dispatcher d;
  fs::path clip;

  void SetUp() override {
    auto& state = capture_state(*app.cap);
    state.ffmpeg_path.set(fs::path("/usr/bin/ffmpeg"));
    state.encoder_probes.set(
        std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
    register_edit_commands(d, app);
    clip = clips_dir() / "abc.mp4";
    fs::create_directories(clips_dir());
    fs::copy_file(test::colour_clip(), clip);
  }
};

Json edit_json(double start, double end, double speed = 1, std::string smooth = "") {
  return Json{{"segments",
               Json::array({Json{{"start", start}, {"end", end}, {"speed", speed},
                                 {"smooth", smooth}}})}};
}

TEST_F(EditCommands, PreviewIntoThePreviewsFolderWithProgress) {
  auto r = test::call(d, "clips_preview",
                      {{"file", clip.string()}, {"edit", edit_json(1, 7)}, {"from", 1},
                       {"seconds", 30}},
                      "main", std::chrono::seconds(120));
  ASSERT_TRUE(r.reply && *r.reply) << test::reply_text(r.reply);
  fs::path out((**r.reply).get<std::string>());
  EXPECT_EQ(out.parent_path(), data.path() / "previews");
  EXPECT_NEAR(test::probed_length(out), 5, 0.1);  // from 1 s to the end of the 6 s result
  std::lock_guard lock(shell->mu);
  EXPECT_FALSE(shell->pcts.empty());
  for (size_t i = 1; i < shell->pcts.size(); ++i) EXPECT_GT(shell->pcts[i], shell->pcts[i - 1]);
  EXPECT_EQ(clip_work_count().load(), 0);
}

TEST_F(EditCommands, RefusalsBeforeAnyRender) {
  auto outside = test::call(d, "clips_preview",
                            {{"file", (data.path() / "x.mp4").string()},
                             {"edit", edit_json(0, 1)}, {"from", 0}, {"seconds", 1}});
  EXPECT_EQ(test::reply_text(outside.reply), "error: That file is not in the Brenx clips folder.");
  auto bad = test::call(d, "clips_preview",
                        {{"file", clip.string()}, {"edit", Json{{"segments", 3}}}, {"from", 0},
                         {"seconds", 1}});
  EXPECT_TRUE(test::reply_text(bad.reply).starts_with("error: That edit could not be read: "))
      << test::reply_text(bad.reply);
  auto nothing = test::call(d, "clips_preview",
                            {{"file", clip.string()}, {"edit", Json{{"segments", Json::array()}}},
                             {"from", 0}, {"seconds", 1}});
  EXPECT_EQ(test::reply_text(nothing.reply),
            "error: the edit keeps nothing — at least one piece has to stay");
}

TEST_F(EditCommands, CancelStopsARunningPreview) {
  std::thread canceller([&] {
    while (shell->progress.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto c = test::call(d, "clips_render_cancel");
    EXPECT_EQ(test::reply_text(c.reply), "true");
  });
  auto r = test::call(d, "clips_preview",
                      {{"file", clip.string()}, {"edit", edit_json(0, 8, 0.25, "flow")},
                       {"from", 0}, {"seconds", 12}},
                      "main", std::chrono::seconds(120));
  canceller.join();
  EXPECT_EQ(test::reply_text(r.reply),
            "error: ffmpeg could not render the edit: Export cancelled.");
  EXPECT_TRUE(fs::is_empty(data.path() / "previews"));
}

// The clip's sidecar as the library would have written it after recording.
ClipMeta sidecar_of(const fs::path& clip) {
  ClipMeta m;
  m.file = clip.string();
  m.kind = "ace";
  m.label = "Ace";
  m.round = 7;
  m.map = "Ascent";
  m.match_id = "m-1";
  m.created_ms = 1'000;
  m.duration_ms = 8'000;
  m.score = 3;
  m.kept = true;
  m.favorite = true;
  m.posted = true;
  m.post_url = "/clips/1";
  m.kills = {1'000, 3'000, 6'000};
  m.heads = {6'000};
  m.marks = {{4'000, true}, {2'000, false}, {1'000, false}};
  m.marks_checked = true;
  return m;
}

// Two pieces: 0-2 s as it is and 4-8 s at twice the speed, 4 s in all.
Json two_pieces() {
  return Json{{"segments", Json::array({Json{{"start", 0}, {"end", 2}},
                                        Json{{"start", 4}, {"end", 8}, {"speed", 2}}})}};
}

TEST_F(EditCommands, SaveAsANewClip) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  auto r = test::call(d, "clips_render", {{"file", clip.string()}, {"edit", two_pieces()}},
                      "main", std::chrono::seconds(120));
  ASSERT_TRUE(r.reply && *r.reply) << test::reply_text(r.reply);
  auto meta = parse_clip_meta((**r.reply).dump());
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->file, (clips_dir() / "abc-edit-1.mp4").string());
  EXPECT_EQ(read_clip_meta(clips_dir() / "abc-edit-1.mp4"), *meta);
  EXPECT_NEAR(meta->duration_ms, 4'000, 100);
  EXPECT_EQ(meta->bytes, fs::file_size(clips_dir() / "abc-edit-1.mp4"));
  EXPECT_GT(meta->created_ms, 1'000);
  EXPECT_EQ(meta->kind, "ace");
  EXPECT_EQ(meta->match_id, "m-1");
  EXPECT_FALSE(meta->kept || meta->favorite || meta->posted);
  EXPECT_TRUE(meta->kills.empty() && meta->heads.empty());
  EXPECT_EQ(meta->marks, (std::vector<KillMark>{{1'000, false}, {2'000, true}}));
  EXPECT_TRUE(meta->marks_checked);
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
  EXPECT_EQ((**r.reply).dump(), write_clip_meta_compact(*meta));
  EXPECT_NEAR(test::probed_length(clip), 4, 0.1);
  ClipMeta old = sidecar_of(clip);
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
  EXPECT_TRUE(fs::exists(kill_thumbnail_path(clip)) || fs::exists(plain_thumbnail_path(clip)));
  EXPECT_EQ(test::log_lines(*app.ui).back(),
            fmt::format("Edit saved over the original clip ({:.1f}s).", meta->duration_ms / 1000.0));
  EXPECT_TRUE(fs::is_empty(data.path() / "edit-scratch"));
}

TEST_F(EditCommands, CancelledInPlaceSaveLeavesTheClip) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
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
  const std::string text =
      "ffmpeg could not render the edit: Export cancelled.. Your original clip is unchanged.";
  EXPECT_EQ(test::reply_text(r.reply), "error: " + text);
  EXPECT_EQ(test::log_lines(*app.ui).back(), "Could not replace the clip: " + text);
  EXPECT_EQ(read_file(clip).value(), before);
  EXPECT_EQ(read_clip_meta(clip), sidecar_of(clip));
}

TEST_F(EditCommands, TwoNewClipsAtOnceGetTheirOwnNames) {
  ASSERT_TRUE(write_clip_meta(sidecar_of(clip)));
  std::optional<Reply> a, b;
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
  EXPECT_NEAR(test::probed_length(file_a), 2, 0.1);
  EXPECT_NEAR(test::probed_length(file_b), 4, 0.1);
}

TEST_F(EditCommands, SaveRefusals) {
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
  EXPECT_EQ(info.at("kills"), Json::array());
  EXPECT_EQ(info.at("killsExact"), false);
  EXPECT_EQ(info.at("stripFrames"), 16);
  EXPECT_EQ(info.at("strip"), (clips_dir() / "abc.strip.jpg").string());

  ClipMeta m = sidecar_of(clip);
  m.marks = {{12'345, true}};
  ASSERT_TRUE(write_clip_meta(m));
  auto full = test::call(d, "clips_edit_info", {{"file", clip.string()}}, "main",
                         std::chrono::seconds(60));
  ASSERT_TRUE(full.reply && *full.reply) << test::reply_text(full.reply);
  EXPECT_EQ((**full.reply).at("kills"), Json::parse("[1.0,3.0,6.0]"));
  EXPECT_EQ((**full.reply).at("marks"), Json::parse(R"([{"head":true,"t":12.345}])"));

  // A strip that cannot be made leaves it null; the command still answers.
  fs::remove(clips_dir() / "abc.strip.jpg");
  fs::create_directory(clips_dir() / "abc.strip.jpg");
  auto no_strip = test::call(d, "clips_edit_info", {{"file", clip.string()}}, "main",
                             std::chrono::seconds(60));
  ASSERT_TRUE(no_strip.reply && *no_strip.reply) << test::reply_text(no_strip.reply);
  EXPECT_TRUE((**no_strip.reply).at("strip").is_null());
}

}  // namespace
}  // namespace brenx
