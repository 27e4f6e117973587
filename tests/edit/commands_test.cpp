// The clip editor's commands as the web UI calls them: a preview into the data folder with its
// progress events, the path check and the edit check, and a cancel that stops a running preview.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/busy.hpp"
#include "app/commands.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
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

}  // namespace
}  // namespace brenx
