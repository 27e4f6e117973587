// Uploads to storage targets against a fake object store and a fake blob store: the requests,
// the refusals read from their bodies, the one repeat of a failed connection, and messages that
// never show a presigned address's query.
#include "brenx/upload.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "common/config.hpp"
#include "kit/https_server.hpp"
#include "kit/nested_json.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::FakeHttpsServer;
using test::Received;
using test::Reply;

// Uploads small bodies and files to a local HTTPS server that answers under two host names, and
// checks both the request received and the address or error returned. The fixture builds two kinds
// of target: a presigned one, with provider r2 and the query below, and a blob one, with a token
// and no provider. Which kind is passed decides the headers sent and where the final address comes
// from. Replies are scripted before the upload, and the recorded requests are read after it.
constexpr const char* kSignature =
    "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20260101&"
    "X-Amz-Signature=5ec7e75ecre7";

class UploadTest : public testing::Test {
 protected:
  // The configuration is shared by the whole process and some tests shorten its time limits. The
  // copy taken here is put back by the destructor; without that, a connect limit of 300 ms would
  // carry over into later tests.
  UploadTest() { old_ = config(); }
  ~UploadTest() override { config() = old_; }

  // Port 0 stands for the fake store's own port. Another port keeps the same host and path but
  // leads elsewhere, such as to a closed port or a listener that stays silent.
  std::string presigned_url(std::uint16_t port = 0) const {
    std::string origin =
        port ? "https://store.example:" + std::to_string(port) : store.origin("store.example");
    return origin + "/bucket/clips/c1.mp4?" + kSignature;
  }
  // The bytes go to uploadUrl, while url is the public address handed back on success. Their hosts
  // differ, so a mix-up of the two shows in the tests.
  Json presigned(std::uint16_t port = 0) const {
    return {{"provider", "r2"},
            {"uploadUrl", presigned_url(port)},
            {"url", "https://media.example/clips/c1.mp4"},
            {"contentType", "video/mp4"}};
  }
  // Members of extra are merged over the defaults: one with the same name replaces the default,
  // another is added.
  Json blob(Json extra = Json::object()) const {
    Json t = {{"url", store.url("/clips/c1.gif", "blob.example")}, {"token", "blob-token"}};
    t.update(extra);
    return t;
  }
  // Messages must never carry the signature of a presigned address.
  static void expect_no_query(const std::string& message) {
    // The question mark catches a query shown whole; the other two checks catch parts of it quoted
    // without the mark.
    EXPECT_EQ(message.find('?'), std::string::npos) << message;
    EXPECT_EQ(message.find("Amz"), std::string::npos) << message;
    EXPECT_EQ(message.find("5ec7e75ecre7"), std::string::npos) << message;
  }

  FakeHttpsServer store{{"store.example", "blob.example"}};

 private:
  Config old_;
};

TEST_F(UploadTest, PresignedPutSendsTheFileAndReturnsThePublicAddress) {
  // The reply body is empty, so the address returned can only come from the target.
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::text("", 200));
  auto r = upload_to_target(presigned(), "frame-bytes");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "https://media.example/clips/c1.mp4");

  auto got = store.last();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.query, kSignature);
  EXPECT_EQ(got.body, "frame-bytes");
  EXPECT_EQ(got.header("content-type"), "video/mp4");
  EXPECT_EQ(got.header("content-length"), "11");
  EXPECT_EQ(got.header("cache-control"), "public, max-age=31536000, immutable");
  // The signature in the query is what authorises this request, so no bearer header goes with it.
  EXPECT_FALSE(got.header("authorization"));

  // An empty file goes out with a length of 0, and the type defaults.
  Json t = presigned();
  t.erase("contentType");
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::text("", 200));
  ASSERT_TRUE(upload_to_target(t, ""));
  EXPECT_EQ(store.last().header("content-length"), "0");
  EXPECT_EQ(store.last().header("content-type"), "application/octet-stream");
}

TEST_F(UploadTest, AFileIsStreamedFromDisk) {
  test::TempDir dir;
  const auto file = dir / "clip.mp4";
  std::string bytes(300'000, 'v');
  // The temporary stream closes at the end of this statement, which writes out its buffer. The
  // file is therefore complete before the upload opens it.
  std::ofstream(file, std::ios::binary) << bytes;
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::text("", 200));
  auto r = upload_file_to_target(presigned(), file, bytes.size());
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, "https://media.example/clips/c1.mp4");
  EXPECT_EQ(store.last().body, bytes);
  EXPECT_EQ(store.last().header("content-length"), "300000");

  // The same file now goes the blob way, where the length is also sent in a header of its own.
  store.reply("PUT", "/clips/c1.gif", Reply::json({{"url", "https://blob.example/c1.gif"}}));
  ASSERT_TRUE(upload_file_to_target(blob(), file, bytes.size()));
  EXPECT_EQ(store.last().header("x-content-length"), "300000");
  EXPECT_EQ(store.last().body, bytes);
}

TEST_F(UploadTest, BlobStorePutSendsItsHeadersInOrder) {
  const std::string stored = "https://blob.example/clips/c1-stored.gif";
  struct Case {
    const char* name;
    Json extra;
    std::string version, store_id, type;
  };
  // Only the exact text r2 selects the presigned way: R2 is sent as a blob upload and its
  // uploadUrl is ignored. A member of the wrong type falls back to its default, so the number 11
  // as apiVersion still sends 12.
  const Case cases[] = {
      {"defaults", Json::object(), "12", "", "application/octet-stream"},
      {"given",
       {{"apiVersion", "11"}, {"storeId", "s_1"}, {"contentType", "image/gif"}},
       "11",
       "s_1",
       "image/gif"},
      {"provider not exactly r2",
       {{"provider", "R2"}, {"uploadUrl", "https://nowhere.example/x"}},
       "12",
       "",
       "application/octet-stream"},
      {"members of other types count as absent",
       {{"apiVersion", 11}, {"provider", nullptr}},
       "12",
       "",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stored address differs from the target's url, so the result must have been read from the
    // reply.
    store.reply("PUT", "/clips/c1.gif", Reply::json({{"url", stored}}));
    auto r = upload_to_target(blob(c.extra), "GIF89a");
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(*r, stored);
    auto got = store.last();
    EXPECT_EQ(got.header("host"), "blob.example:" + std::to_string(store.port()));
    test::HeaderList ours;
    // These three headers are set aside and the rest is compared as an ordered list, so an added,
    // missing or moved header fails the test. An absent store id is still sent, as an empty value.
    for (const auto& h : got.headers)
      if (h.first != "host" && h.first != "accept" && h.first != "content-length")
        ours.push_back(h);
    EXPECT_EQ(ours, (test::HeaderList{{"authorization", "Bearer blob-token"},
                                      {"x-api-version", c.version},
                                      {"x-vercel-blob-store-id", c.store_id},
                                      {"x-vercel-blob-access", "public"},
                                      {"x-add-random-suffix", "0"},
                                      {"x-content-type", c.type},
                                      {"x-cache-control-max-age", "31536000"},
                                      {"content-type", c.type},
                                      {"x-content-length", "6"}}));
    EXPECT_EQ(got.body, "GIF89a");
  }
}

TEST_F(UploadTest, IncompleteTargetsFailBeforeAnyTraffic) {
  // The first missing member is the one reported: uploadUrl before url for r2, and url before
  // token otherwise. A token that is not text counts as missing, and a target that is not an
  // object is read as a blob target without members.
  const std::pair<Json, const char*> cases[] = {
      {{{"provider", "r2"}}, "upload target has no uploadUrl"},
      {{{"provider", "r2"}, {"url", "https://media.example/a"}}, "upload target has no uploadUrl"},
      {{{"provider", "r2"}, {"uploadUrl", "https://store.example/a"}}, "upload target has no url"},
      {{{"token", "t"}}, "upload target has no url"},
      {{{"url", store.url("/clips/c1.gif", "blob.example")}}, "upload target has no token"},
      {{{"url", "https://blob.example/a"}, {"token", 5}}, "upload target has no token"},
      {Json("not an object"), "upload target has no url"},
  };
  for (const auto& [target, message] : cases) {
    auto r = upload_to_target(target, "x");
    ASSERT_FALSE(r) << target.dump();
    EXPECT_EQ(r.error().full(), message);
  }
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(UploadTest, RefusalsAreReportedByTheStoresOwnCode) {
  struct Case {
    const char* name;
    bool presigned;
    Reply reply;
    std::string message;
  };
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
      "<Message>Access Denied</Message></Error>";
  // For the object store the text of the Code element is reported, not that of Message, and a byte
  // that is not valid UTF-8 becomes U+FFFD. For the blob store, error may be an object with a
  // message or a plain string. A success status is not enough there: an answer without an address,
  // or one nested too deep, still fails.
  const Case cases[] = {
      {"object store XML error", true, Reply::text(xml, 403), "store answered 403: AccessDenied"},
      {"object store empty body", true, Reply::text("", 403), "store answered 403: upload refused"},
      {"object store code with bad bytes", true, Reply::text("<Code>Sig\xFFned</Code>", 400),
       "store answered 400: Sig\xEF\xBF\xBDned"},
      {"blob error object", false,
       Reply::json({{"error", {{"code", "forbidden"}, {"message", "Access denied, check token"}}}},
                   400),
       "store answered 400: Access denied, check token"},
      {"blob error string", false, Reply::json({{"error", "store suspended"}}, 402),
       "store answered 402: store suspended"},
      {"blob error without text", false, Reply::text("<html>Bad gateway</html>", 502),
       "store answered 502: upload refused"},
      {"blob accepted without address", false, Reply::json({{"pathname", "c1.gif"}}),
       "the store did not return a URL"},
      {"blob answer nested too deep", false, Reply::text(test::nested_arrays(100'000)),
       "store answered 200: the value is nested more than 256 levels deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests of earlier cases are dropped, so the count below covers this case alone.
    store.clear_requests();
    store.reply("PUT", c.presigned ? "/bucket/clips/c1.mp4" : "/clips/c1.gif", c.reply);
    auto r = upload_to_target(c.presigned ? presigned() : blob(), "data");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), c.message);
    EXPECT_EQ(store.requests().size(), 1u);  // a refusal is not repeated
  }
}

TEST_F(UploadTest, BrokenConnectionIsTriedOnceMore) {
  // Hung up twice: two attempts, then the interruption, without the signature.
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::no_answer());
  // Scripted replies are used up in order, one for each attempt, so both attempts meet a hang-up.
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::no_answer());
  auto r = upload_to_target(presigned(), "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(store.requests().size(), 2u);
  EXPECT_TRUE(r.error().full().starts_with(
      "the upload was interrupted (https://store.example:" + std::to_string(store.port()) +
      "/bucket/clips/c1.mp4: connection lost ("))
      << r.error().full();
  EXPECT_TRUE(r.error().full().ends_with(")). Try again")) << r.error().full();
  expect_no_query(r.error().full());

  // Hung up once: the repeat succeeds.
  store.clear_requests();
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::no_answer());
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::text("", 200));
  ASSERT_TRUE(upload_to_target(presigned(), "data"));
  auto sent = store.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The repeat must send the body from its start again, not what was left of it.
  EXPECT_EQ(sent[1].body, "data");
}

TEST_F(UploadTest, UnreachableStoreIsNamedWithoutTheSignature) {
  // Nothing listens on this port, so the connection itself fails. That gives a different sentence
  // from a connection lost after it was made.
  auto r = upload_to_target(presigned(test::closed_port()), "data");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().full().starts_with("couldn't reach the store (https://store.example:"))
      << r.error().full();
  EXPECT_TRUE(r.error().full().ends_with("). Check your connection and try again"))
      << r.error().full();
  expect_no_query(r.error().full());
}

TEST_F(UploadTest, TimeOutIsNotRepeated) {
  // A first upload sets up the TLS trust, so the short limit below is spent waiting for the reply.
  store.reply("PUT", "/bucket/clips/c1.mp4", Reply::text("", 200));
  ASSERT_TRUE(upload_to_target(presigned(), "warm-up"));
  store.clear_requests();

  config().upload_min_timeout_ms = 500;
  // The reply is held back for 30 s, far past the 500 ms limit, so the upload ends while waiting
  // for it.
  store.on("PUT", "/bucket/clips/c1.mp4",
           [](const Received&) { return Reply::text("", 200).after(std::chrono::seconds(30)); });
  auto r = upload_to_target(presigned(), "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "the upload timed out, your connection may be slow. Try again");
  // Unlike a hang-up, a time-out gets no second attempt, which would make the user wait through
  // the limit twice.
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(UploadTest, AConnectionThatIsNeverMadeInTimeIsATimeOut) {
  // A listener that takes connections but never answers the TLS greeting.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the system picks a free one; getsockname reads it back below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes TCP connections to a listening socket even though accept is not called.
  // The client thus connects, sends its TLS greeting and waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  const std::uint16_t port = ntohs(addr.sin_port);
  // This entry, in host:port:address form, sends the store's name on this port to the loopback
  // address without a DNS lookup.
  config().resolve.push_back("store.example:" + std::to_string(port) + ":127.0.0.1");
  config().upload_connect_timeout_ms = 300;
  auto r = upload_to_target(presigned(port), "data");
  ::close(fd);
  ASSERT_FALSE(r);
  // The user reads the same sentence as for a slow reply, not the one for a store that couldn't be
  // reached.
  EXPECT_EQ(r.error().full(), "the upload timed out, your connection may be slow. Try again");
}

}  // namespace
}  // namespace brenx
