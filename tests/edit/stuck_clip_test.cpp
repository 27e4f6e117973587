// A clip whose file never finishes reading (a FIFO in its place, as a drive that stopped
// answering), with the program's own services and command list in this process, called as the
// window calls them: each open in the clip editor answers with a sentence once its reads are
// given up while the other commands answer meanwhile, and renders of the clip hold their places
// in the render queue only that long.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/ipc.hpp"
#include "app/paths.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "clips/sidecar.hpp"
#include "edit/edit_kit.hpp"
#include "edit/render_queue.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"
#include "program.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StuckClip : public testing::Test {
 protected:
  void SetUp() override {
    install_program_services(app);
    auto& state = capture_state(*app->cap);
    state.ffmpeg_path.set(fs::path("/usr/bin/ffmpeg"));
    state.encoder_probes.set(std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
    register_program_commands(d, *app);

    fs::create_directories(clips);
    test::make_stuck_file(stuck);
    // A clip of the library, with its sidecar: nothing about it needs the service or a decode of
    // its kill feed.
    ClipMeta meta;
    meta.file = stuck.string();
    meta.kind = "triple";
    meta.created_ms = now_ms();
    meta.duration_ms = 10000;
    meta.kills = {3000, 5000, 7000};
    meta.marks_checked = true;
    ASSERT_TRUE(write_clip_meta(meta));
    fs::copy_file(test::colour_clip(), plain);
  }
  void TearDown() override { test::release_stuck_file(stuck); }

  // Sends the command and keeps its reply for later.
  std::future<Reply> send(const std::string& command, Json args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto reply = answer->get_future();
    d.invoke(Request{command, std::move(args), "main", [answer](Reply r) { answer->set_value(std::move(r)); }});
    return reply;
  }

  // Waits for the replies (at most a minute each: a guard against one that never comes) and
  // counts those that came.
  static int answered(std::vector<std::future<Reply>>& replies, const std::string& sentence) {
    int n = 0;
    for (auto& r : replies) {
      if (r.wait_for(60s) != std::future_status::ready) continue;
      ++n;
      const Reply got = r.get();
      EXPECT_EQ(got ? std::string("a reply") : got.error().message(), sentence);
    }
    return n;
  }

  test::DataDir data;
  std::shared_ptr<App> app = std::make_shared<App>(make_app(std::make_shared<test::FakeShell>()));
  Dispatcher d;
  const fs::path clips = data.path() / "clips";
  const fs::path stuck = clips / "stuck.mp4";
  const fs::path plain = clips / "plain.mp4";
};

Json edit_json() {
  return Json{{"segments", Json::array({Json{{"start", 0}, {"end", 1.5}, {"speed", 1}, {"smooth", ""}}})}};
}

TEST_F(StuckClip, EachOpenInTheEditorAnswersAndTheOtherCommandsAnswerMeanwhile) {
  test::ReadStall stall(10s);
  std::vector<std::future<Reply>> opens;
  for (int i = 0; i < 20; ++i) opens.push_back(send("clips_edit_info", Json{{"file", stuck.string()}}));

  // While the opens wait on the clip, the lists answer; the bounds guard against a command that
  // never answers and stay well under the reads' own bound.
  auto film = test::call(d, "film_list", Json::object(), "main", 3s);
  EXPECT_TRUE(film.reply && *film.reply) << test::reply_text(film.reply);
  auto listed = test::call(d, "clips_list", Json::object(), "main", 3s);
  ASSERT_TRUE(listed.reply && *listed.reply) << test::reply_text(listed.reply);
  EXPECT_EQ((**listed.reply)["clips"].size(), 1u);
  // Another clip opens in the editor too (its timeline strip is made by ffmpeg).
  auto other = test::call(d, "clips_edit_info", Json{{"file", plain.string()}}, "main", 60s);
  ASSERT_TRUE(other.reply && *other.reply) << test::reply_text(other.reply);
  EXPECT_EQ((**other.reply)["width"], 160);

  EXPECT_EQ(answered(opens, "The clip could not be read in time"), 20);
}

TEST_F(StuckClip, ItsRendersGiveUpTheirPlacesInTheRenderQueue) {
  test::ReadStall stall(3s);
  std::vector<std::future<Reply>> saves;
  for (int i = 0; i < 2; ++i)
    saves.push_back(send("clips_render", Json{{"file", stuck.string()}, {"edit", edit_json()}}));
  // Both places of the queue are taken by the saves, which wait on the clip.
  for (int i = 0; i < 1000 && render_queue().try_extra_place(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(render_queue().try_extra_place());

  // A preview of another clip gets a place once the saves gave the clip up.
  auto preview = test::call(d, "clips_preview",
                            Json{{"file", plain.string()}, {"edit", edit_json()}, {"from", 0}, {"seconds", 30}},
                            "main", 60s);
  ASSERT_TRUE(preview.reply && *preview.reply) << test::reply_text(preview.reply);
  EXPECT_TRUE(fs::exists((**preview.reply).get<std::string>()));
  EXPECT_EQ(answered(saves, "The clip could not be read in time"), 2);
}

}  // namespace
}  // namespace brenx
