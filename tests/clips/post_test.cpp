// Posting a clip to the fake service: the stages shown while it runs, the clip streamed to a
// presigned store, the post body in key order, the sidecar marked posted, and the path checks
// that keep anything but the library's own clip from being uploaded.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "app/commands.hpp"
#include "app/ui_state.hpp"
#include "kit/service_fixture.hpp"
#include "capture/state.hpp"
#include "clips/media.hpp"
#include "clips/post.hpp"
#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "kit/ipc_call.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// Prepares a signed-in service, a capture state and a real video in the clips folder, so that
// post_clip can run from upload request to final post. Each test still writes the sidecar itself
// and picks the store's answer for the video and the service's answer for the post, which lets it
// break one step at a time.
class PostTest : public test::ServiceTest {
 protected:
  PostTest() {
    sign_in_as("a1");
    auto& state = capture_state(cap);
    state.ffmpeg_path.set(test::ffmpeg_program());
    state.encoder_probes.set(
        std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
    fs::create_directories(clips_dir());
    fs::copy_file(test::recording_60s(), clip);
    // This must name the clip itself: a sidecar whose file differs from the clip being posted is
    // refused.
    meta.file = clip.string();
    meta.kind = "manual";
    meta.round = 4;
    meta.duration_ms = 60'000;
    meta.marks_checked = true;
    // Each service call notes the stage shown at that moment.
    brenx.on("POST", "/api/kelvane/clips/upload", [this](const test::Received& r) {
      note_stage();
      const bool video = r.json().at("kind") == "video";
      // The two addresses differ on purpose: uploadUrl is where the bytes are PUT, while url is
      // what the post body later carries. The store's replies are registered by path without the
      // signature query.
      return Reply::json({{"provider", "r2"},
                          {"uploadUrl", store.url(video ? "/b/v.mp4?X-Amz-Signature=s"
                                                        : "/b/t.jpg?X-Amz-Signature=s",
                                                  "store.example")},
                          {"url", video ? "https://media.example/v.mp4"
                                        : "https://media.example/t.jpg"}});
    });
    // The thumbnail is accepted in every test; the video's answer is left to each one.
    store.reply("PUT", "/b/t.jpg", Reply::text("", 200));
  }
  void store_accepts_video() { store.reply("PUT", "/b/v.mp4", Reply::text("", 200)); }
  // Called from the fake service's handlers while post_clip waits for their answer, hence the
  // lock. A call made with no post under way would show up as "none" in the list.
  void note_stage() {
    std::lock_guard lock(mu);
    auto p = ui.read().posting;
    stages.push_back(p ? p->at("stage").get<std::string>() : "none");
  }
  // The answer is captured by value because the handler runs after this function has returned.
  void answer_post(Json answer) {
    brenx.on("POST", "/api/kelvane/clips/post", [this, answer](const test::Received&) {
      note_stage();
      return Reply::json(answer);
    });
  }

  UiState ui;
  Capture cap;
  // Only the path is set here; the constructor body then creates the folder and copies the
  // recording to it.
  fs::path clip = clips_dir() / "ace.mp4";
  ClipMeta meta;
  test::FakeHttpsServer store{{"store.example"}};
  std::mutex mu;
  std::vector<std::string> stages;
};

TEST_F(PostTest, PostsTheClipAndMarksItPosted) {
  meta.match_id = "";  // no match: matchId null
  ASSERT_TRUE(write_clip_meta(meta));
  answer_post({{"path", "/c/xyz"}, {"duplicate", false}});
  store_accepts_video();

  auto r = post_clip(ui, cap, clip.string(), "my ace", false);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The service sent just path and duplicate: the missing dailyEntry is returned as null, and ok
  // is added.
  EXPECT_EQ(r->dump(), R"({"dailyEntry":null,"duplicate":false,"ok":true,"path":"/c/xyz"})");

  // The clip went out whole, streamed from its file.
  EXPECT_EQ(store.requests("PUT", "/b/v.mp4").at(0).body, read_file(clip).value());
  EXPECT_EQ(store.requests("PUT", "/b/t.jpg").size(), 1u);
  // The record has no width or height, so the body carries 1920 by 1080 even though the picture is
  // 160x90. The empty marks list and empty match id both go out as null.
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/clips/post").at(0).body,
            R"({"caption":"my ace","dailyChallenge":false,"durationMs":60000,"height":1080,)"
            R"("kind":"manual","marks":null,"matchId":null,"round":4,)"
            R"("thumbnailUrl":"https://media.example/t.jpg","url":"https://media.example/v.mp4",)"
            R"("width":1920})");
  // One "uploading" for each upload address requested, thumbnail and video, then one for the post.
  // The PUTs to the store note nothing.
  EXPECT_EQ(stages, (std::vector<std::string>{"uploading", "uploading", "posting"}));
  EXPECT_FALSE(ui.read().posting.has_value());

  auto after = read_clip_meta(clip);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->posted);
  EXPECT_EQ(after->post_url, "/c/xyz");
  EXPECT_EQ(test::log_lines(ui),
            std::vector<std::string>{"Posted to Brenx: " + site_url() + "/c/xyz"});
}

TEST_F(PostTest, AnswerWithoutPathAndMarksSent) {
  meta.match_id = "m-9";
  meta.width = 1280;
  meta.height = 720;
  meta.marks = {{1'500, true}};
  ASSERT_TRUE(write_clip_meta(meta));
  // An empty object stands for an answer without a path; "/" then takes its place in the result,
  // the sidecar and the log line.
  answer_post(Json::object());
  store_accepts_video();
  auto r = post_clip(ui, cap, clip.string(), "c", true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->at("path"), "/");
  auto body = brenx.requests("POST", "/api/kelvane/clips/post").at(0).json();
  EXPECT_EQ(body.at("marks"), Json::parse(R"([{"head":true,"ms":1500}])"));
  EXPECT_EQ(body.at("matchId"), "m-9");
  EXPECT_EQ(body.at("width"), 1280);
  EXPECT_EQ(body.at("dailyChallenge"), true);
  EXPECT_EQ(read_clip_meta(clip)->post_url, "/");
  EXPECT_EQ(test::log_lines(ui).back(), "Posted to Brenx: " + site_url() + "/");
}

TEST_F(PostTest, OnlyTheLibrarysOwnClipIsUploaded) {
  // A path outside the clips folder is refused before anything is read.
  auto outside = post_clip(ui, cap, (data_.path() / "ace.mp4").string(), "c", false);
  EXPECT_EQ(outside.error().message(), "That file is not in the Brenx clips folder.");

  // A sidecar whose `file` names another file (here a file outside the folder) is refused.
  const fs::path secret = data_.path() / "session.json";
  std::ofstream(secret) << "secret";
  meta.file = secret.string();
  // Written directly to the clip's own sidecar path. write_clip_meta places the sidecar by
  // meta.file, which here would resolve to session.json itself and overwrite it.
  ASSERT_TRUE(write_file_atomic(clip_meta_path(clip), clip_meta_pretty(meta)));
  auto other = post_clip(ui, cap, clip.string(), "c", false);
  EXPECT_EQ(other.error().message(), "that clip's metadata names another file");
  // The refusal comes before even an upload address is requested, so neither server sees a call.
  EXPECT_TRUE(brenx.requests().empty());
  EXPECT_TRUE(store.requests().empty());
  EXPECT_EQ(test::log_lines(ui).back(),
            "Could not post that clip: that clip's metadata names another file");

  // The video is still in the right folder, but without a sidecar it is refused too.
  fs::remove(clip_meta_path(clip));
  EXPECT_EQ(post_clip(ui, cap, clip.string(), "c", false).error().message(),
            "that clip has no metadata");
}

TEST_F(PostTest, AFailedUploadLeavesTheSidecar) {
  ASSERT_TRUE(write_clip_meta(meta));
  // The store's XML error code ends up in the message next to the status, so both must survive
  // into the result and the log.
  store.reply("PUT", "/b/v.mp4", Reply::text("<Error><Code>AccessDenied</Code></Error>", 403));
  auto r = post_clip(ui, cap, clip.string(), "c", false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store answered 403: AccessDenied");
  // The whole record is compared, so a failed upload may change no field, posted and post_url
  // included.
  EXPECT_EQ(read_clip_meta(clip), meta);
  EXPECT_FALSE(ui.read().posting.has_value());
  EXPECT_EQ(test::log_lines(ui).back(), "Could not post that clip: store answered 403: AccessDenied");
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/clips/post").empty());
}

}  // namespace
}  // namespace brenx
