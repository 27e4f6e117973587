// The HTTPS client against real TLS servers on loopback: verification, the loopback exception,
// time limits, size caps, uploads and what its error texts may show.
#include "common/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/config.hpp"
#include "kit/https_server.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using test::FakeHttpsServer;
using test::Reply;

TEST(Http, VerifiedRoundTripKeepsMethodHeadersAndBody) {
  FakeHttpsServer server({"brenx.gg"});
  server.on("POST", "/api/kelvane/echo", [](const test::Received& r) {
    return Reply::json({{"got", r.json()}}, 201).header("X-Request-Id", "r-1");
  });

  http::Request req{.method = "POST", .url = server.url("/api/kelvane/echo?current=1.2.0")};
  req.header("Authorization", "Bearer tok").header("X-Riot-ClientVersion", "");
  EXPECT_EQ(req.json(OJson{{"b", 2}, {"a", 1}}).body, R"({"b":2,"a":1})");  // declared order
  req.json({{"b", 2}, {"a", 1}});  // a run-time value: sorted keys
  auto resp = http::send(req);

  ASSERT_TRUE(resp) << resp.error().full();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->header("x-request-id"), "r-1");
  EXPECT_EQ(resp->header("Content-Type"), "application/json");
  EXPECT_EQ(resp->body, R"({"got":{"a":1,"b":2}})");

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/kelvane/echo");
  EXPECT_EQ(got[0].query, "current=1.2.0");
  EXPECT_EQ(got[0].body, R"({"a":1,"b":2})");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok");
  EXPECT_EQ(got[0].header("x-riot-clientversion"), "");  // sent although empty
  std::vector<std::string> ours;
  for (const auto& [name, value] : got[0].headers)
    if (name == "authorization" || name == "x-riot-clientversion" || name == "content-type")
      ours.push_back(name);
  EXPECT_EQ(ours,
            (std::vector<std::string>{"authorization", "x-riot-clientversion", "content-type"}));
  EXPECT_EQ(got[0].header("host"), "brenx.gg:" + std::to_string(server.port()));
}

TEST(Http, UntrustedCertificatesAreRefused) {
  FakeHttpsServer trusted({"brenx.gg"});
  FakeHttpsServer riot(test::self_signed);
  struct Case {
    const char* name;
    std::string url;
    bool trust_test_ca;
  };
  const Case cases[] = {
      {"test CA not trusted", trusted.url("/api/kelvane/status"), false},
      {"self-signed without the loopback option", riot.url("/chat/v1/session"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config().ca_file = c.trust_test_ca ? test::test_ca_file().string() : "";
    auto resp = http::send({.url = c.url});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::Unreachable);
    EXPECT_TRUE(resp.error().root().starts_with(c.url + ": TLS failure (")) << resp.error().root();
  }
  EXPECT_TRUE(trusted.requests().empty());
  EXPECT_TRUE(riot.requests().empty());
}

TEST(Http, LoopbackExceptionReachesTheSelfSignedApiWithBasicAuth) {
  FakeHttpsServer riot(test::self_signed);
  riot.reply("GET", "/chat/v4/presences", Reply::json({{"presences", Json::array()}}));

  auto resp = http::send({.url = riot.url("/chat/v4/presences"),
                          .basic_auth = http::BasicAuth{"riot", "pass:word"},
                          .timeout_ms = 10'000,
                          .loopback_self_signed = true});

  ASSERT_TRUE(resp) << resp.error().full();
  EXPECT_EQ(resp->body, R"({"presences":[]})");
  ASSERT_EQ(riot.requests().size(), 1u);
  EXPECT_EQ(riot.last().header("authorization"), "Basic cmlvdDpwYXNzOndvcmQ=");
}

TEST(Http, RequestsThatMustNotLeaveAreRefusedBeforeSending) {
  FakeHttpsServer server({"brenx.gg", "localhost"});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    bool loopback;
    http::Headers headers;
    std::string message;
  };
  const std::string only_loopback = "certificate checks may only be skipped for 127.0.0.1";
  const Case cases[] = {
      {"https://localhost:" + port + "/x", true, {}, only_loopback},
      {"https://brenx.gg:" + port + "/x", true, {}, only_loopback},
      {"https://127.0.0.2:" + port + "/x", true, {}, only_loopback},
      {"https://[::1]:" + port + "/x", true, {}, only_loopback},
      {"https://127.0.0.1@brenx.gg:" + port + "/x", true, {}, only_loopback},
      {"https://127.0.0.1.brenx.gg:" + port + "/x", true, {}, only_loopback},
      {"http://brenx.gg:" + port + "/x", false, {}, "not a valid https address"},
      {"brenx.gg:" + port + "/x", false, {}, "not a valid https address"},
      {"https://brenx.gg:" + port + "/x", false, {{"X-Evil", "a\r\nHost: other"}},
       "the header \"X-Evil\" is not valid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp =
        http::send({.url = c.url, .headers = c.headers, .loopback_self_signed = c.loopback});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().kind(), ErrorKind::Other);
    EXPECT_NE(resp.error().root().find(c.message), std::string::npos) << resp.error().root();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(Http, TransportFailuresNameTheAddressButNoSecrets) {
  FakeHttpsServer server({"brenx.gg"});
  server.reply("GET", "/slow", Reply::json({}).after(std::chrono::seconds(30)));
  server.reply("PUT", "/drop", Reply::no_answer());
  const std::string closed = std::to_string(test::closed_port());
  config().resolve.push_back("store.example:" + closed + ":127.0.0.1");

  struct Case {
    std::string url;
    std::string method;
    std::int64_t timeout_ms;
    ErrorKind kind;
    std::string shown;  // what the error text starts with
  };
  const Case cases[] = {
      {server.url("/slow?X-Amz-Signature=SECRET1#frag"), "GET", 300, ErrorKind::Timeout,
       server.url("/slow") + ": timed out ("},
      {server.url("/drop?X-Amz-Signature=SECRET2"), "PUT", 20'000, ErrorKind::Transport,
       server.url("/drop") + ": connection lost ("},
      {"https://127.0.0.1:" + closed + "/chat/v1/session?q=SECRET3", "GET", 20'000,
       ErrorKind::Unreachable,
       "https://127.0.0.1:" + closed + "/chat/v1/session: could not connect ("},
      {"https://user:SECRET4@store.example:" + closed + "/clips/a.mp4?X-Amz-Credential=SECRET5",
       "PUT", 20'000, ErrorKind::Unreachable,
       "https://store.example:" + closed + "/clips/a.mp4: could not connect ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = http::send({.method = c.method, .url = c.url, .timeout_ms = c.timeout_ms});
    ASSERT_FALSE(resp);
    const Error& e = resp.error();
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_TRUE(e.root().starts_with(c.shown)) << e.root();
    EXPECT_EQ(e.full().find("SECRET"), std::string::npos) << e.full();
    EXPECT_EQ(e.full().find("frag"), std::string::npos) << e.full();
  }
  config().resolve.pop_back();
}

TEST(Http, DownloadsLandWholeOrNotAtAll) {
  FakeHttpsServer server({"cdn.brenx.gg"});
  const std::string big(5000, 'x');
  server.on("GET", "/song.mp3", [](const test::Received&) { return Reply::text("tune"); });
  server.reply("GET", "/missing", Reply::json({{"error", "gone"}}, 404));
  server.reply("GET", "/big", Reply::text(big));
  Reply streamed = Reply::text(big);
  streamed.chunked = true;
  server.reply("GET", "/big-streamed", streamed);

  test::TempDir dir;
  const auto dest = dir / "song.mp3";
  auto part = [&] { return std::filesystem::exists(dest.string() + ".part"); };

  auto ok = http::download({.url = server.url("/song.mp3", "cdn.brenx.gg")}, dest, 1000);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(test::read_text(dest), "tune");
  EXPECT_FALSE(part());

  auto missing = http::download({.url = server.url("/missing", "cdn.brenx.gg")}, dest, 1000);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"error":"gone"})");
  EXPECT_EQ(test::read_text(dest), "tune");

  // With a Content-Length the reply is refused at once; a streamed one once the cap is passed.
  for (const char* path : {"/big", "/big-streamed"}) {
    SCOPED_TRACE(path);
    auto r = http::download({.url = server.url(path, "cdn.brenx.gg")}, dest, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().root(),
              server.url(path, "cdn.brenx.gg") + ": the reply is larger than 1000 bytes");
    EXPECT_EQ(test::read_text(dest), "tune");
    EXPECT_FALSE(part());
  }

  // In-memory replies have their own cap.
  auto mem = http::send({.url = server.url("/song.mp3", "cdn.brenx.gg"), .max_body = 3});
  ASSERT_FALSE(mem);
  EXPECT_NE(mem.error().root().find("larger than 3 bytes"), std::string::npos);
}

TEST(Http, UploadsReportProgressAndStopOnCancel) {
  FakeHttpsServer store({"bucket.r2.example"});
  store.on("PUT", "/clips/*", [](const test::Received& r) {
    return Reply::json({{"size", r.body.size()}});
  });
  test::TempDir dir;
  const std::string data(3 << 20, 'v');
  test::write_text(dir / "clip.mp4", data);

  std::vector<std::uint64_t> seen;
  std::uint64_t total_seen = 0;
  http::Request put{.method = "PUT", .url = store.url("/clips/a.mp4", "bucket.r2.example")};
  put.body_file = dir / "clip.mp4";
  put.header("content-length", std::to_string(data.size()));  // as a presigned upload names it
  put.on_upload = [&](std::uint64_t sent, std::uint64_t total) {
    seen.push_back(sent);
    total_seen = total;
  };
  auto ok = http::send(put);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(ok->body, R"({"size":3145728})");
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), data.size());
  EXPECT_EQ(total_seen, data.size());
  ASSERT_EQ(store.requests().size(), 1u);
  const test::Received sent = store.last();
  EXPECT_EQ(std::count_if(sent.headers.begin(), sent.headers.end(),
                          [](const auto& h) { return h.first == "content-length"; }),
            1);
  EXPECT_EQ(sent.header("content-length"), std::to_string(data.size()));
  EXPECT_EQ(sent.body, data);

  // An empty buffer still goes out as a body of length 0.
  auto empty = http::send({.method = "PUT",
                           .url = store.url("/clips/empty.mp4", "bucket.r2.example"),
                           .body = std::string()});
  ASSERT_TRUE(empty) << empty.error().full();
  EXPECT_EQ(store.last().header("content-length"), "0");

  store.clear_requests();
  std::atomic<bool> cancel{false};
  http::Request big{.method = "PUT", .url = store.url("/clips/b.mp4", "bucket.r2.example")};
  big.body = std::string(16 << 20, 'w');
  big.cancel = &cancel;
  big.on_upload = [&](std::uint64_t, std::uint64_t) { cancel = true; };
  auto stopped = http::send(big);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(stopped.error().root().ends_with(": cancelled")) << stopped.error().root();
  EXPECT_TRUE(store.requests().empty());  // the server never saw a whole request
}

TEST(Http, ManyThreadsSendAtOnce) {
  FakeHttpsServer server({"brenx.gg"});
  server.on("GET", "/api/kelvane/status", [](const test::Received& r) {
    return Reply::json({{"n", r.query}});
  });
  std::atomic<int> good{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        std::string q = std::to_string(t * 10 + i);
        auto r = http::send({.url = server.url("/api/kelvane/status?" + q)});
        if (r && r->body == R"({"n":")" + q + R"("})") ++good;
      }
    });
  EXPECT_TRUE(server.wait_for_requests(32));
  threads.clear();
  EXPECT_EQ(good, 32);
}

}  // namespace
}  // namespace brenx
