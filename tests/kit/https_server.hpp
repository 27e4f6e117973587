#pragma once
// Fake HTTPS servers on loopback for the tests of everything that talks to the outside: the
// maker's service, storage targets, Riot's services, the update feed and the Riot Client's own
// loopback API.
//
// A trusted server presents a certificate for realistic host names ("brenx.gg",
// "pd.eu.a.pvp.net"), signed by a test CA made once per test program. While it lives,
// config().ca_file names that CA and config().resolve sends each of its host names (with its
// port) to 127.0.0.1, so the program's verified TLS path runs unchanged; the program only has to
// be given addresses with the server's port (origin() and url() build them).
//
// A self-signed server stands for the Riot Client: its certificate is its own, for 127.0.0.1,
// and nothing trusts it.
//
// Replies are scripted per method and path: queued canned replies are used first, in order,
// then the route's handler; a request that finds neither gets 404 "no fake route for {method}
// {path}". A path ending in "*" matches every path that starts with what comes before it; an
// exact path wins over a prefix. Every complete request is logged, with its headers exactly as
// sent (order, case of values, empty values), before its reply is made; the log can be read from
// any thread. A request whose body never arrived whole is not logged.
//
// The server is a small HTTP/1.1 server of its own over OpenSSL: one thread per connection, one
// request per connection, bodies with a Content-Length. (cpp-httplib drops headers with empty
// values, does not keep header order and cannot hang up on purpose; the tests need all three.)
//
//   FakeHttpsServer brenx({"brenx.gg"});
//   config().site_url = brenx.origin();                  // "https://brenx.gg:{port}"
//   brenx.reply("GET", "/api/kelvane/status", Reply::json({{"ok", true}}));
//   brenx.reply("POST", "/api/kelvane/auth/refresh", Reply::json({{"error", "expired"}}, 401));
//   brenx.on("PUT", "/clips/*",
//            [](const Received& r) { return Reply::json({{"n", r.body.size()}}); });
//   ... run the code under test ...
//   EXPECT_EQ(brenx.requests("GET", "/api/kelvane/status")[0].header("authorization"), "Bearer t");
//
// The test CA, the resolve entries and config().ca_file belong to config(), which the program
// reads without a lock: create servers before the code under test starts its threads.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace brenx::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One reply of the fake server.
struct Reply {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  HeaderList headers{};
  // Waited before answering; cut short when the server stops, so a client's time-out can be
  // tested without the test waiting for the whole delay.
  std::chrono::milliseconds delay{0};
  // Sent in chunks without a Content-Length, as a streaming server would.
  bool chunked = false;
  // The connection is closed without any answer once the request was read.
  bool hang_up = false;
  // The connection is closed once this many bytes of the body went out (the head still
  // announces the whole body), as a server that dies mid-reply.
  std::optional<std::size_t> hang_up_after{};
  // A pause after each 16 KiB piece of the body, as a slow server; cut short when the server
  // stops.
  std::chrono::milliseconds pace{0};

  static Reply json(const Json& value, int status = 200);
  static Reply text(std::string body, int status = 200);
  static Reply no_answer();
  Reply& header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
  }
};

// One request as the fake server received it.
struct Received {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw text after "?", "" when there is none
  HeaderList headers;  // names lower-cased, in the order sent
  std::string body;

  // The first header of that name (any case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON; a discarded value (is_discarded()) when it is not JSON.
  Json json() const;
};

using Handler = std::function<Reply(const Received&)>;

struct SelfSigned {};
inline constexpr SelfSigned self_signed{};

class FakeHttpsServer {
 public:
  // A server trusted through the test CA, for these host names (and 127.0.0.1).
  explicit FakeHttpsServer(std::vector<std::string> hosts = {"brenx.gg"});
  // A server with a self-signed certificate for 127.0.0.1 that nothing trusts; it leaves
  // config() alone.
  explicit FakeHttpsServer(SelfSigned);
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://{host}:{port}"; the host defaults to the first one (127.0.0.1 when self-signed).
  std::string origin(std::string_view host = {}) const;
  // origin(host) followed by the path (with its query), e.g. url("/api/kelvane/status").
  std::string url(std::string_view path, std::string_view host = {}) const;

  // Answers every request to method + path with the handler (replacing an earlier one).
  FakeHttpsServer& on(std::string method, std::string path, Handler handler);
  // Answers the next request to method + path with this reply; queued replies go in order.
  FakeHttpsServer& reply(std::string method, std::string path, Reply reply);

  std::vector<Received> requests() const;
  // A copy of the latest request (an empty one when none came).
  Received last() const;
  std::vector<Received> requests(std::string_view method, std::string_view path) const;
  void clear_requests();
  // Waits until the log holds at least `count` requests (for code under test that runs on its
  // own thread); false when `limit` passes first.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Stops answering and closes the port; the destructor does it too.
  void stop();

 private:
  struct Impl;
  struct Connection;
  void start();
  void accept_loop();
  void serve(Connection& c);
  Reply answer(const Received& r);

  std::vector<std::string> hosts_;
  bool trusted_ = true;
  std::uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mu_;
  std::condition_variable stopping_cv_;
  mutable std::condition_variable logged_cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_;
  std::vector<Received> log_;

  std::string old_ca_file_;
  std::vector<std::string> resolve_entries_;
};

// The test CA's certificate file (made on first use, removed when the test program ends).
const std::filesystem::path& test_ca_file();

// A loopback port on which nothing listens.
std::uint16_t closed_port();

}  // namespace brenx::test
