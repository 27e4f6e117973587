// Saving a GIF on the maker's service: the GIF job on a real clip, both uploads through the
// storage targets the fake service names (a presigned store and a blob store), the finalize
// request, the log line, and the local files gone afterwards however it ends.
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/records.hpp"
#include "app/session.hpp"
#include "app/ui_state.hpp"
#include "kit/service_fixture.hpp"
#include "capture/state.hpp"
#include "edit/commands.hpp"
#include "edit/edit_kit.hpp"
#include "edit/gif_command.hpp"
#include "kit/ipc_call.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// A missing title and a blank one both become the default name. Tabs, line breaks and the
// ideographic space U+3000 count as blanks like any other: a run of them shrinks to one space, and
// those at the ends go.
TEST(GifTitle, CollapsedTrimmedAndCut) {
  EXPECT_EQ(gif_title(std::nullopt), "My GIF");
  EXPECT_EQ(gif_title("  "), "My GIF");
  EXPECT_EQ(gif_title(" one\t\ttwo\nthree\u3000four "), "one two three four");
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "é";
  EXPECT_EQ(gif_title(long_title), long_title.substr(0, 120));  // 60 characters of 2 bytes
}

// Works signed in as account a1 against two fakes: `brenx`, the service that hands out upload
// targets and takes the finalize request, and `store`, which receives the files. A test names the
// targets and the store's replies first and then calls run().
class GifCommand : public test::ServiceTest {
 protected:
  GifCommand() { sign_in_as("a1"); }

  // A null key leaves the "key" member out of the target altogether instead of sending it as null,
  // which is how a test plays a service that names no key.
  Json presigned(const std::string& name, Json key) {
    Json t = {{"provider", "r2"},
              {"uploadUrl", store.url("/bucket/" + name + "?X-Amz-Signature=s", "store.example")},
              {"url", "https://media.example/" + name}};
    if (!key.is_null()) t["key"] = key;
    return t;
  }
  // Both uploads ask the same endpoint for a target, so the reply is chosen by the "kind" in the
  // request body. The lambda copies both targets because it is called after this function has
  // returned.
  void targets(Json video, Json still) {
    brenx.on("POST", "/api/kelvane/gifs/upload", [=](const test::Received& r) {
      return Reply::json(r.json().at("kind") == "video" ? video : still);
    });
  }
  // Calls the job directly, without a dispatcher or the render queue, on seconds 1 to 3 of the
  // test clip.
  Result<Json> run(std::optional<std::string> title = std::nullopt) {
    return make_and_save_gif(ui, "ffmpeg", test::colour_clip(), 1, 3, title, data_.path());
  }
  // A folder that was never made counts as empty too. The existence check has to come first, since
  // fs::is_empty throws on a path that is not there.
  bool scratch_empty() {
    return !fs::exists(data_.path() / "gif-scratch") || fs::is_empty(data_.path() / "gif-scratch");
  }

  UiState ui;
  test::FakeHttpsServer store{{"store.example"}};
};

TEST_F(GifCommand, UploadsBothFilesAndFinalizes) {
  // The video through a presigned store, the poster through the blob store.
  targets(presigned("v.mp4", "k-video"),
          {{"url", store.url("/blob/s.jpg", "store.example")}, {"token", "t"}, {"key", "k-still"}});
  // The reply is registered under the bare path, although the upload URL carries a signature
  // query.
  store.reply("PUT", "/bucket/v.mp4", Reply::text("", 200));
  store.reply("PUT", "/blob/s.jpg", Reply::json({{"url", "https://blob.example/s.jpg"}}));
  brenx.reply("POST", "/api/kelvane/gifs/finalize", Reply::json({{"item", {{"id", 7}}}}));

  // The blanks in this title are cleaned once for both uses: the finalize request and the log line
  // below each carry "Nice one".
  auto r = run(" Nice \t one ");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->dump(), R"({"item":{"id":7},"ok":true})");

  auto uploads = brenx.requests("POST", "/api/kelvane/gifs/upload");
  // Stops the test here on a wrong count, because the lines below index into the list.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].json().at("kind"), "video");
  EXPECT_EQ(uploads[1].json().at("kind"), "still");
  auto video = store.requests("PUT", "/bucket/v.mp4");
  ASSERT_EQ(video.size(), 1u);
  // The size announced when asking for a target has to be the size of the body that is then sent.
  EXPECT_EQ(uploads[0].json().at("bytes"), video[0].body.size());
  // An MP4 file opens with a four-byte box size followed by the box type, so "ftyp" stands at
  // offset 4.
  EXPECT_EQ(video[0].body.substr(4, 4), "ftyp");
  auto still = store.requests("PUT", "/blob/s.jpg");
  ASSERT_EQ(still.size(), 1u);
  // The blob target's token travels as a bearer authorization header; the presigned target carries
  // its signature in the URL instead.
  EXPECT_EQ(still[0].header("authorization"), "Bearer t");
  EXPECT_EQ(still[0].body.substr(0, 2), "\xFF\xD8");  // a JPEG
  // The keys are those the service named with the targets, not something read from the store's
  // replies. The comparison is on the exact text, so it also relies on the members being written
  // in alphabetical order.
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/gifs/finalize").at(0).body,
            R"({"height":90,"key":"k-video","stillKey":"k-still","title":"Nice one","width":160})");
  EXPECT_EQ(test::log_lines(ui),
            std::vector<std::string>{
                "Made a GIF: \"Nice one\" is in your saved GIFs on Brenx."});
  EXPECT_TRUE(scratch_empty());
}

// Only the video is essential. The poster's upload fails with 500, so stillKey is sent as null
// even though its target named "k-still", and the save still succeeds. A video target without a
// key gives a null key, and a finalize reply without an item gives a null item.
TEST_F(GifCommand, APosterThatFailsAndTargetsWithoutKeys) {
  targets(presigned("v.mp4", nullptr), presigned("s.jpg", "k-still"));
  store.reply("PUT", "/bucket/v.mp4", Reply::text("", 200));
  store.reply("PUT", "/bucket/s.jpg", Reply::text("<Error><Code>Nope</Code></Error>", 500));
  brenx.reply("POST", "/api/kelvane/gifs/finalize", Reply::json(Json::object()));
  auto r = run();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->dump(), R"({"item":null,"ok":true})");
  EXPECT_EQ(brenx.requests("POST", "/api/kelvane/gifs/finalize").at(0).body,
            R"({"height":90,"key":null,"stillKey":null,"title":"My GIF","width":160})");
}

// Without the video there is nothing to finalize: the store's status and the Code from its XML
// body become the error, the same words go to the log, and the scratch files are removed.
TEST_F(GifCommand, AFailedVideoUploadLeavesNothing) {
  targets(presigned("v.mp4", "k"), presigned("s.jpg", "k2"));
  store.reply("PUT", "/bucket/v.mp4", Reply::text("<Error><Code>AccessDenied</Code></Error>", 403));
  auto r = run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store answered 403: AccessDenied");
  EXPECT_EQ(test::log_lines(ui),
            std::vector<std::string>{"Could not make that GIF: store answered 403: AccessDenied"});
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/gifs/finalize").empty());
  EXPECT_TRUE(scratch_empty());
}

// The command as the web UI calls it: a user who is not signed in is told so before anything is
// rendered; signed in, the GIF is made on the render queue and saved.
TEST_F(GifCommand, TheCommandChecksTheSessionBeforeItRenders) {
  // The fixture's constructor has already signed in, so that session has to be taken away before
  // the first call.
  drop_session_override();
  ASSERT_TRUE(delete_session());
  App app = make_app(nullptr);
  auto& state = capture_state(*app.cap);
  state.ffmpeg_path.set(fs::path("/usr/bin/ffmpeg"));
  state.encoder_probes.set(
      std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
  Dispatcher d;
  register_edit_commands(d, app);
  const fs::path clip = clips_dir() / "abc.mp4";
  fs::create_directories(clips_dir());
  fs::copy_file(test::colour_clip(), clip);
  const Json args = {{"file", clip.string()}, {"start", 1}, {"end", 3}, {"title", "Mine"}};

  auto out = test::call(d, "clips_make_gif", args, "main", std::chrono::seconds(60));
  EXPECT_EQ(test::reply_text(out.reply), "error: Not signed in");
  EXPECT_FALSE(fs::exists(data_.path() / "gif-scratch"));  // no render was started
  EXPECT_TRUE(test::log_lines(*app.ui).empty());
  EXPECT_TRUE(brenx.requests("POST", "/api/kelvane/gifs/upload").empty());

  // Same dispatcher and same arguments as the refused call: the session is looked up when the
  // command runs, not when it is registered.
  sign_in_as("a1");
  targets(presigned("v.mp4", "k-video"), presigned("s.jpg", "k-still"));
  store.reply("PUT", "/bucket/v.mp4", Reply::text("", 200));
  store.reply("PUT", "/bucket/s.jpg", Reply::text("", 200));
  brenx.reply("POST", "/api/kelvane/gifs/finalize", Reply::json({{"item", {{"id", 8}}}}));
  auto in = test::call(d, "clips_make_gif", args, "main", std::chrono::seconds(60));
  EXPECT_EQ(test::reply_text(in.reply), R"({"item":{"id":8},"ok":true})");
  EXPECT_EQ(test::log_lines(*app.ui),
            std::vector<std::string>{"Made a GIF: \"Mine\" is in your saved GIFs on Brenx."});
  EXPECT_TRUE(scratch_empty());
}

}  // namespace
}  // namespace brenx
