// The shell's services that run without a display: the media scope and server, the loopback
// bridge, the single-instance socket and the desktop entries. Real servers on loopback, real
// sockets, real GIO lookups in temporary XDG folders.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "kit/net.hpp"
#include "kit/temp_dir.hpp"
#include "shell/bridge.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/http_guard.hpp"
#include "shell/instance.hpp"
#include "shell/media.hpp"

namespace brenx::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

// Exercises the shell's background services end to end, each test starting the real thing, acting
// on it as an outside client would and checking what comes back. Two fixtures build on each other:
// one lays out a data folder and a scope that decides which files may be read, and the next adds a
// loopback bridge over that same scope. Requests then travel over HTTP or a Unix socket, often
// from helper threads or forked children, so results return through promises, atomics and exit
// codes. Helper threads are joined before the objects they use go away, and environment changes
// made through the guard are undone at the end of their block.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold it afterwards. A variable that was not set leaves old_ empty.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  // An unset variable and one set to an empty text are told apart, since the options test below
  // treats them differently. Guards in one block undo themselves in reverse order, so two on the
  // same name still end at the outer value.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A data folder with one file of each kind that the scope admits or refuses.
struct MediaFixture : ::testing::Test {
  // The three members depend on each other in this order: data needs tmp, and scope needs data.
  // The scope is built before SetUp creates the folder, so its root does not exist yet at that
  // moment.
  TempDir tmp;
  // The space in the folder's name makes each URL built from a path in it depend on percent
  // encoding.
  fs::path data = tmp / "Brenx Kelvane";
  std::shared_ptr<MediaScope> scope = std::make_shared<MediaScope>(data);

  void SetUp() override {
    // Every file holds its own relative path after "data of ", so a reply's body proves which file
    // was served. The clips2 folder catches a scope that compares names by prefix alone, as its
    // name begins with "clips".
    for (auto rel : {"clips/a.mp4", "clips/2024-05-01/deep/b.mp4", "previews/p.mp4",
                     "previews/p.wav", "previews/sub/q.mp4", "studio/audio/a.wav",
                     "studio/audio/sub/b.wav", "studio/music-cache/t.m4a",
                     "studio/music-cache/t.mp3", "state.json", "clips2/c.mp4", "film/k/f.mp4"})
      write_text(data / rel, std::string("data of ") + rel);
    write_text(tmp / "outside.txt", "secret");
    // The link has an admitted folder and an admitted ending; only following it to its target
    // shows that it leaves the data folder.
    fs::create_symlink(tmp / "outside.txt", data / "clips" / "escape.mp4");
    fs::create_symlink(data / "clips" / "a.mp4", data / "clips" / "alias.mp4");
    // A folder that looks like a clip by name, so that the ending alone cannot admit it.
    fs::create_directories(data / "clips" / "folder.mp4");
  }
};

TEST_F(MediaFixture, ScopeAdmitsOnlyItsFolders) {
  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {
      {"clips/a.mp4", true},
      {"clips/2024-05-01/deep/b.mp4", true},
      {"clips/alias.mp4", true},  // a link that stays inside
      {"previews/p.mp4", true},
      {"previews/p.wav", false},
      {"previews/sub/q.mp4", false},
      {"studio/audio/a.wav", true},
      {"studio/audio/sub/b.wav", false},
      {"studio/music-cache/t.m4a", true},
      {"studio/music-cache/t.mp3", false},
      {"state.json", false},
      {"clips2/c.mp4", false},
      {"clips/escape.mp4", false},  // a link out of the folder
      {"clips/../state.json", false},
      {"clips/missing.mp4", false},
      {"clips/folder.mp4", false},
      {"film/k/f.mp4", false},
  };
  // Each path is joined to the data folder and so is absolute. Folders differ in depth: clips
  // admits files at any level, while previews and studio/audio admit only those directly inside,
  // as the refused "sub" cases show.
  for (const auto& c : cases)
    EXPECT_EQ(scope->resolve(data / c.rel).has_value(), c.ok) << c.rel;
  EXPECT_FALSE(scope->resolve("clips/a.mp4"));  // relative
  // The table has just seen this film file refused, so the success that follows comes from the
  // added tree, and it shows that a scope can be widened after it was made.
  scope->allow_tree(data / "film");
  EXPECT_TRUE(scope->resolve(data / "film/k/f.mp4"));
}

TEST_F(MediaFixture, ServerAnswersRangesOnlyWithTheSecret) {
  MediaServer server(scope);
  ASSERT_TRUE(server.running());
  std::string file = (data / "clips/2024-05-01/deep/b.mp4").string();
  std::string body = "data of clips/2024-05-01/deep/b.mp4";
  // The address is the origin, a slash, the secret and the encoded absolute path. The client is
  // already bound to host and port, so the origin is cut off and the rest is sent as the request
  // path.
  std::string url = server.url_for(file);
  ASSERT_EQ(url.rfind(server.base_url(), 0), 0u);
  std::string path = url.substr(server.origin().size());

  httplib::Client client("127.0.0.1", server.port());
  auto full = client.Get(path);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, body);
  EXPECT_EQ(full->get_header_value("Content-Type"), "video/mp4");

  // Both ends of a byte range count, so 5-9 is five bytes. The body is 35 bytes long, which gives
  // "of cl" and the header "bytes 5-9/35".
  auto part = client.Get(path, {{"Range", "bytes=5-9"}});
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, body.substr(5, 5));
  EXPECT_EQ(part->get_header_value("Content-Range"),
            "bytes 5-9/" + std::to_string(body.size()));
  // A range without a start counts from the end: the last four bytes, ".mp4".
  auto tail = client.Get(path, {{"Range", "bytes=-4"}});
  EXPECT_EQ(tail->body, body.substr(body.size() - 4));
  // Byte 1000 lies past the 35 bytes there are, so nothing can be served and the answer is 416,
  // not an empty 206.
  auto past = client.Get(path, {{"Range", "bytes=1000-"}});
  EXPECT_EQ(past->status, 416);

  // Without the secret, with another secret, outside the scope, climbing out, or a name cut
  // short by an encoded NUL: refused.
  std::string secret = server.base_url().substr(server.origin().size() + 1);
  // The wrong secret has the length of the real one, so its refusal cannot rest on the length
  // alone.
  std::string other = std::string(secret.size(), '0');
  for (std::string bad : {encode_path(file), "/" + other + encode_path(file),
                          "/" + secret + encode_path((data / "state.json").string()),
                          "/" + secret + encode_path((data / "clips/escape.mp4").string()),
                          "/" + secret + encode_path((data / "clips").string()) +
                              "/%2E%2E/state.json",
                          "/" + secret + encode_path(file) + "%00.txt"}) {
    auto r = client.Get(bad);
    // A refusal has to be a proper HTTP answer; a dropped connection would leave r empty, and
    // reading its status would then be invalid.
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 403) << bad;
  }
}

// Returns a connected socket that the caller has to close. The check is an EXPECT because gtest's
// ASSERT macros return without a value and so do not compile in a function that returns one.
int connect_loopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return s;
}

// Connections that send nothing or drip one byte at a time, as any local user could open
// them; they stay open until the object goes.
class IdleClients {
 public:
  // All sockets are opened before the thread starts, and the list does not change while it runs,
  // so it is read without a lock. With a count of 40, the 20 at even positions drip and the other
  // 20 stay silent.
  IdleClients(int port, int count) {
    for (int i = 0; i < count; ++i) fds_.push_back(connect_loopback(port));
    dripper_ = std::thread([this] {
      while (!stop_) {
        // MSG_NOSIGNAL matters because the server may have closed a connection already: a plain
        // send would then raise SIGPIPE and end the whole test program. The failed send itself is
        // of no interest.
        for (std::size_t i = 0; i < fds_.size(); i += 2) (void)::send(fds_[i], "G", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  // The thread is joined before the sockets are closed. In the other order it could write to a
  // descriptor number that the system has already given to something else.
  ~IdleClients() {
    stop_ = true;
    dripper_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread dripper_;
};

TEST_F(MediaFixture, IdleConnectionsDoNotStallTheServer) {
  MediaServer server(scope);
  ASSERT_TRUE(server.running());
  // Declared after the server, so these connections close before the server is destroyed.
  IdleClients idle(server.port(), 40);
  // Gives the server time to take up the idle connections, and the dripping ones time for about
  // two bytes each, before the real request arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client client("127.0.0.1", server.port());
  // Turns a stalled server into a failed request after three seconds.
  client.set_read_timeout(3, 0);
  auto r = client.Get(server.url_for((data / "clips/a.mp4").string()).substr(server.origin().size()));
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "data of clips/a.mp4");
}

// Requests that arrive together each get a worker at once, also when an idle worker is already
// there: each answer here waits until all of them run, as a video's download runs on while the
// player asks for its next range.
TEST(GuardedServer, RequestsThatArriveTogetherRunTogether) {
  constexpr int kTogether = 6;
  // Whether a worker is free at the right moment depends on timing, so the case runs five times,
  // each with a new server and a new count.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    shell::GuardedServer server;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    server.Get("/warm", [](const httplib::Request&, httplib::Response& res) { res.set_content("warm", "text/plain"); });
    server.Get("/together", [&](const httplib::Request&, httplib::Response& res) {
      // Waiting on the condition releases the lock, which lets the other handlers in to add
      // themselves. The count never goes down, so a handler that wakes late still sees all six.
      // With only five workers, those five would wait out their three seconds and answer "alone".
      std::unique_lock l(mu);
      ++running;
      cv.notify_all();
      const bool all = cv.wait_for(l, std::chrono::seconds(3), [&] { return running >= kTogether; });
      res.set_content(all ? "together" : "alone", "text/plain");
    });
    // Binding comes before the listener thread, so the port is known here before any client needs
    // it.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread listener([&] { server.listen_after_bind(); });
    {
      // One worker, idle when the others come.
      httplib::Client c("127.0.0.1", port);
      // The client lives only in this block; its connection is closed at the end, so the worker is
      // not kept busy by it. The pause after the block lets that worker go idle.
      ASSERT_TRUE(c.Get("/warm"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<int> fds;
    // All six connections are open before the first request is sent, which keeps the requests
    // close together in time.
    for (int i = 0; i < kTogether; ++i) fds.push_back(connect_loopback(port));
    // "Connection: close" makes the server end the connection after its answer. The receive loop
    // below reads until that end and would otherwise wait for more.
    const std::string head = "GET /together HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (int fd : fds) ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    for (int fd : fds) {
      std::string reply;
      char buf[1024];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
      // The reply still contains the status line and headers, so only its end is compared.
      EXPECT_TRUE(reply.ends_with("together")) << reply;
    }
    // Shutting down is what makes listen_after_bind return; joining first would wait forever.
    server.shut_down();
    listener.join();
  }
}

// The file is "data of clips/a.mp4", 19 bytes. Ranges may touch and may come in any order, and
// four are accepted where five are not. "0-5,3-8" shares bytes 3 to 5; "-5,10-" means 14 to 18 and
// 10 to 18; "5-2" runs backwards.
TEST_F(MediaFixture, ManyOrOverlappingRangesAreRefused) {
  MediaServer server(scope);
  std::string path = server.url_for((data / "clips/a.mp4").string()).substr(server.origin().size());
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    std::string range;
    int status;
  } cases[] = {
      {"bytes=0-3", 206},
      {"bytes=0-1,4-5", 206},  // a few that do not overlap
      {"bytes=4-5,0-1", 206},
      {"bytes=0-1,2-3,4-5,6-7", 206},
      {"bytes=0-1,2-3,4-5,6-7,8-9", 416},  // too many
      {"bytes=0-5,3-8", 416},              // overlapping
      {"bytes=0-,0-,0-", 416},
      {"bytes=-5,10-", 416},  // the suffix covers byte 14 onwards
      {"bytes=5-2", 416},
  };
  for (const auto& c : cases) {
    auto r = client.Get(path, {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
  }
  // A thousand copies of the whole file ask for far more than the file: refused at once.
  std::string many = "bytes=0-";
  // With the first one that makes 1001 ranges, which would add up to 19019 bytes of a 19 byte
  // file.
  for (int i = 0; i < 1000; ++i) many += ",0-";
  auto r = client.Get(path, {{"Range", many}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 416);
  EXPECT_TRUE(r->body.empty());
}

// The loopback bridge with a stand-in for the shell's invoke that answers from another thread.
struct BridgeFixture : MediaFixture {
  std::atomic<int> port{0};
  std::string token = "t0ken-of-this-run";
  std::vector<std::string> windows;
  // Guards windows, which the bridge's callback fills while the test's own thread reads it.
  std::mutex windows_mutex;
  AssetTable assets{embedded_ui()};
  // Declared last and so destroyed first: the bridge's callback uses the window list and its lock,
  // which must still exist while the bridge winds down.
  std::unique_ptr<LoopbackBridge> bridge;

  // Called by each test instead of from SetUp. The callback notes the window, then hands the
  // request to a thread of its own, so the bridge has to cope with a reply that comes after the
  // callback has returned.
  void start() {
    int p = test::free_port();
    port = p;
    bridge = std::make_unique<LoopbackBridge>(BridgeOptions{p, token}, assets, scope,
                                              [this](Request r) {
      {
        std::lock_guard lock(windows_mutex);
        windows.push_back(r.window);
      }
      // The detached thread owns the request by move and touches nothing of the fixture, so it may
      // outlast the callback.
      std::thread([r = std::move(r)] {
        if (r.command == "snapshot") {
          // The ordered JSON type keeps "status" before "detail"; a type that sorts its keys would
          // swap them and break the exact text compared in the IPC test.
          OJson snap;
          snap["status"] = "waiting";
          snap["detail"] = "Stand-in.";
          r.reply(snap);
        }
        else if (r.command == "echo")
          r.reply(r.args);
        else
          r.reply(fail("Command " + r.command + " not found"));
      }).detach();
    });
    ASSERT_TRUE(bridge->start());
  }
  httplib::Headers auth(std::string window = "main") {
    return {{"X-Brenx-Token", token}, {"X-Brenx-Window", window}};
  }
};

// The third case is the right token with one character more, which a comparison of only the
// beginning would let through. Pages, commands and the event stream are each tried, as a check
// missing on one of them would not show on the others.
TEST_F(BridgeFixture, EveryRequestNeedsTheToken) {
  start();
  httplib::Client c("127.0.0.1", port);
  for (auto headers : {httplib::Headers{}, httplib::Headers{{"X-Brenx-Token", "wrong"}},
                       httplib::Headers{{"X-Brenx-Token", token + "x"}}}) {
    EXPECT_EQ(c.Get("/index.html", headers)->status, 401);
    EXPECT_EQ(c.Post("/ipc/snapshot", headers, "{}", "application/json")->status, 401);
    EXPECT_EQ(c.Get("/events", headers)->status, 401);
  }
  auto page = c.Get("/index.html", auth());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  EXPECT_EQ(c.Get("/nothing.html", auth())->status, 404);
}

// Tests and benchmarks pick a free port and hand it to the program; two doing so at once may
// pick the same one. The second bridge must be refused rather than share the port.
TEST_F(BridgeFixture, ASecondBridgeOnATakenPortIsRefused) {
  start();
  // The other token and the other reply make a mix-up visible: a call that landed on this bridge
  // would not pass with the first bridge's token.
  LoopbackBridge second(BridgeOptions{port.load(), "another-token"}, assets, scope,
                        [](Request r) { r.reply(OJson("the wrong program")); });
  auto started = second.start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "The loopback bridge cannot listen on 127.0.0.1:" + std::to_string(port.load()) + ".");
  // Every call still reaches the first bridge.
  httplib::Client client("127.0.0.1", port);
  // If two listeners shared the port, the system could give a connection to either, so a single
  // good answer would prove little; twenty make a stray one likely to show.
  for (int i = 0; i < 20; ++i) {
    auto r = client.Post("/ipc/echo", auth(), R"({"n":1})", "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
}

TEST_F(BridgeFixture, IpcRepliesAndErrors) {
  start();
  httplib::Client c("127.0.0.1", port);
  // An empty body is accepted as a call without arguments.
  auto snap = c.Post("/ipc/snapshot", auth(), "", "application/json");
  EXPECT_EQ(snap->status, 200);
  EXPECT_EQ(snap->body, R"({"status":"waiting","detail":"Stand-in."})");  // keys as given
  auto echo = c.Post("/ipc/echo", auth("overlay-lobby"), R"({"on":true})", "application/json");
  EXPECT_EQ(Json::parse(echo->body), (Json{{"on", true}}));
  auto unknown = c.Post("/ipc/nope", auth(), "{}", "application/json");
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(Json::parse(unknown->body)["error"], "Command nope not found");
  // Arguments must be a JSON object and the window must be a known one; either mistake gives 400
  // even for a command that exists.
  EXPECT_EQ(c.Post("/ipc/echo", auth(), "[1]", "application/json")->status, 400);
  EXPECT_EQ(c.Post("/ipc/echo", auth("somewhere"), "{}", "application/json")->status, 400);
  auto headers = auth();
  // The token is right here, so it is the foreign Origin alone that leads to 403.
  headers.emplace("Origin", "http://evil.example");
  EXPECT_EQ(c.Post("/ipc/echo", headers, "{}", "application/json")->status, 403);
  std::lock_guard lock(windows_mutex);
  // Six commands were posted but only three are listed: those with bad arguments, an unknown
  // window or a foreign origin were stopped before the callback. The unknown command did reach it,
  // since only the callback knows the commands.
  EXPECT_EQ(windows, (std::vector<std::string>{"main", "overlay-lobby", "main"}));
}

TEST_F(BridgeFixture, EventsReachListeningWindowsOnly) {
  start();
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/events?window=overlay-focus", auth("overlay-focus"))->status, 403);

  std::promise<std::string> got;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    httplib::Client stream("127.0.0.1", port);
    std::string buf;
    stream.Get("/events", auth(), [&](const char* data, std::size_t n) {
      buf.append(data, n);
      // A chunk may hold part of an event, so the text is gathered until "data: " is followed by a
      // blank line. The payload starts 6 characters after the match, the length of "data: ".
      if (auto p = buf.find("data: "); p != std::string::npos && buf.find("\n\n", p) != std::string::npos) {
        got.set_value(buf.substr(p + 6, buf.find("\n\n", p) - p - 6));
        done = true;
        // Returning false ends the request. That also keeps set_value to a single call, though the
        // loop below may send several events.
        return false;
      }
      return true;
    });
  });
  auto fut = got.get_future();
  // The stream may not be registered yet: emit until the page has it, within a bound.
  for (int i = 0; i < 100 && fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
    bridge->emit("film-link", nullptr);
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(Json::parse(fut.get()), (Json{{"event", "film-link"}, {"payload", nullptr}}));
  reader.join();
}

// The bridge goes while a page still listens (the program's exit): the stream's worker ends
// before the client list and its lock go. The sanitizer build sees a use after their end.
TEST_F(BridgeFixture, GoesWhileAPageStillListens) {
  start();
  std::atomic<bool> heard{false};
  std::thread reader([&] {
    httplib::Client stream("127.0.0.1", port);
    stream.Get("/events", auth(), [&](const char*, std::size_t) {
      heard = true;
      // The reader never ends the stream by itself, so only the bridge's end can finish its
      // request.
      return true;
    });
  });
  // The stream is registered once an event reaches it.
  for (int i = 0; i < 3000 && !heard; ++i) {
    bridge->emit("film-link", nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(heard);
  // Destroys the bridge with the stream still open. Were the stream left hanging, the join that
  // follows would not return.
  bridge.reset();
  reader.join();
}

TEST_F(BridgeFixture, IdleConnectionsDoNotStallTheBridge) {
  start();
  // These connections never present a token; they must not use up what a caller with the token
  // needs.
  IdleClients idle(port, 40);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(3, 0);
  auto r = c.Post("/ipc/echo", auth(), R"({"a":1})", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"a":1})");
}

TEST_F(BridgeFixture, MediaThroughTheBridgeKeepsTheScope) {
  start();
  httplib::Client c("127.0.0.1", port);
  // Here the token travels in a header, so the path carries no secret, only "/media" and the
  // encoded absolute path.
  auto ok = c.Get("/media" + encode_path((data / "clips/a.mp4").string()), auth());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "data of clips/a.mp4");
  EXPECT_EQ(c.Get("/media" + encode_path((data / "state.json").string()), auth())->status, 403);
}

TEST(BridgeOptions, BothVariablesOrNothing) {
  ::unsetenv("BRENX_BRIDGE_PORT");
  ::unsetenv("BRENX_BRIDGE_TOKEN");
  // Without the variables the call succeeds and holds nothing, which is not an error: value()
  // would throw on one.
  EXPECT_EQ(bridge_options_from_env().value(), std::nullopt);
  {
    ScopedEnv p("BRENX_BRIDGE_PORT", "4567");
    // A port without a token also counts as no bridge asked for.
    EXPECT_EQ(bridge_options_from_env().value(), std::nullopt);
    ScopedEnv t("BRENX_BRIDGE_TOKEN", "abc");
    auto o = bridge_options_from_env();
    // Two layers are checked: that reading did not fail, and that there are options inside.
    ASSERT_TRUE(o && *o);
    EXPECT_EQ((*o)->port, 4567);
  }
  // The port must be a whole number from 1 to 65535: 0 and 65536 lie just outside, "12a" has a
  // tail, and an empty text is an error although an unset variable is not.
  for (auto bad : {"0", "65536", "12a", ""}) {
    ScopedEnv p("BRENX_BRIDGE_PORT", bad);
    ScopedEnv t("BRENX_BRIDGE_TOKEN", "abc");
    EXPECT_FALSE(bridge_options_from_env()) << bad;
  }
  ScopedEnv p("BRENX_BRIDGE_PORT", "4567");
  // An empty token is refused, unlike a missing one, which only means that there is no bridge.
  ScopedEnv t("BRENX_BRIDGE_TOKEN", "");
  EXPECT_FALSE(bridge_options_from_env());
}

TEST(SingleInstance, SecondLaunchHandsOver) {
  TempDir dir;
  // Two acquires in one process stand for two launches; the folder is what they compete for.
  auto first = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)->role(), SingleInstance::Role::Primary);
  std::promise<Launch> received;
  ASSERT_TRUE((*first)->listen([&](Launch l) { received.set_value(std::move(l)); }));

  auto second = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(second);
  ASSERT_EQ((*second)->role(), SingleInstance::Role::Secondary);
  ASSERT_TRUE((*second)->hand_over({{"prog", "brenx-kelvane://film?key=abc"}, "/somewhere"}));
  // Blocks until the listener has delivered the launch, so no sleep is needed.
  Launch l = received.get_future().get();
  EXPECT_EQ(l.args, (std::vector<std::string>{"prog", "brenx-kelvane://film?key=abc"}));
  EXPECT_EQ(l.cwd, "/somewhere");
  // The mask drops the set-id and sticky bits; what remains must be read and write for the owner
  // and nothing for others.
  EXPECT_EQ(fs::status(dir / "brenx-kelvane.sock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Once the first lets go, the next launch runs as the first, over the stale socket.
  (*first)->release();
  auto third = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->role(), SingleInstance::Role::Primary);
}

TEST(SingleInstance, SilentAndDrippingClientsDoNotHoldUpALaunch) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(first);
  std::promise<Launch> received;
  ASSERT_TRUE((*first)->listen([&](Launch l) { received.set_value(std::move(l)); }));
  auto connect_raw = [&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "brenx-kelvane.sock").c_str());
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return s;
  };
  // Both connect before the real launch does, so a listener that served one client to its end
  // before the next would meet these first.
  int silent = connect_raw();
  int dripping = connect_raw();
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // A message is one line of JSON, and this one never gets its newline. As bytes keep coming, a
    // time limit on each single read would not end it.
    while (!stop) {
      (void)::send(dripping, "{", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  auto second = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(second);
  auto handed = (*second)->hand_over({{"prog", "--hidden"}, "/"});
  // The thread is stopped and joined before the result is checked: a failed ASSERT returns at
  // once, and destroying a thread that is still joinable ends the program.
  stop = true;
  drip.join();
  ::close(silent);
  ::close(dripping);
  ASSERT_TRUE(handed) << handed.error().message();
  EXPECT_EQ(received.get_future().get().args, (std::vector<std::string>{"prog", "--hidden"}));
}

TEST(SingleInstance, SilentPrimaryTimesOut) {
  TempDir dir;
  auto first = SingleInstance::acquire(dir.path());  // holds the lock but never listens
  auto second = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(first && second);
  // The small limit ends the wait, as nobody answers and the lock is never let go.
  auto r = (*second)->hand_over({{"prog"}, "/"}, 300);
  ASSERT_FALSE(r);
}

// A launch that meets a copy on its way out: the handing over ends as soon as the copy lets its
// lock go, and the wait for the lock lasts while its holder is there. The holder here is another
// process (the system lists its pid), which ends while the launch waits, or which stays.
TEST(SingleInstance, ALaunchWaitsForACopyOnItsWayOut) {
  TempDir dir;
  auto quitting = SingleInstance::acquire(dir.path());
  auto launch = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(quitting && launch);
  // Its socket is gone, its lock still held.
  fs::remove(dir / "brenx-kelvane.sock");
  const auto began = std::chrono::steady_clock::now();
  std::thread lets_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (*quitting)->release();
  });
  // The limit is far above the 300 ms after which the lock is released, so ending in under ten
  // seconds shows that the release ended the wait and not the limit.
  auto handed = (*launch)->hand_over({{"prog"}, "/"}, 20000);
  lets_go.join();
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error().message(), "The running Brenx Kelvane has quit.");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));

  const fs::path lock = SingleInstance::lock_path(dir.path());
  // Starts a child that takes the lock and then sleeps. The child writes one byte once it has the
  // lock and the parent reads that byte, so the parent goes on only after the lock is held.
  auto held_by_child = [&](int& ready) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(lock.c_str(), O_RDWR);
      // The child leaves through _exit, never by returning, because otherwise it would run on
      // through the rest of the test and delete the shared temporary folder.
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(pipe_fds[1], "x", 1);
      for (;;) ::pause();
    }
    ::close(pipe_fds[1]);
    char c;
    // The parent has closed its own writing end first; if the child dies early, the read returns 0
    // instead of blocking.
    EXPECT_EQ(::read(pipe_fds[0], &c, 1), 1);
    ::close(pipe_fds[0]);
    ready = 1;
    return pid;
  };
  // Tries to become the primary and drops the result on return, so a success leaves no lock behind
  // for the next round or for the last check.
  auto take = [&] {
    auto again = SingleInstance::acquire(dir.path());
    return again && (*again)->role() == SingleInstance::Role::Primary;
  };
  for (const bool holder_ends : {true, false}) {
    SCOPED_TRACE(holder_ends ? "the holder ends" : "the holder stays");
    int ready = 0;
    const pid_t holder = held_by_child(ready);
    ASSERT_EQ(ready, 1);
    EXPECT_EQ(lock_holder(lock), holder);
    std::thread ends([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (holder_ends) ::kill(holder, SIGKILL);
    });
    // A holder killed after 300 ms frees the lock well within the limit, so the wait succeeds; one
    // that stays makes it fail. The expected result is therefore holder_ends itself.
    EXPECT_EQ(wait_for_lock(lock, take, 2000), holder_ends);
    ends.join();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  EXPECT_FALSE(lock_holder(lock));
}

TEST(SingleInstance, OtherUsersAreNotHeard) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto first = SingleInstance::acquire(dir.path());
  ASSERT_TRUE(first);
  std::atomic<int> launches{0};
  // The socket is opened to everyone right after this, so file permissions cannot be what stops
  // the other user; the listener has to turn the connection away.
  ASSERT_TRUE((*first)->listen([&](Launch) { ++launches; }));
  ::chmod((dir / "brenx-kelvane.sock").c_str(), 0666);
  // The child cannot report through gtest, so its exit code tells the parent how far it came: 3 to
  // 6 name the step that went wrong and 0 means that it was not heard.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, since a process that has given up root may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto other = SingleInstance::acquire(dir.path());
    // The lock file is not ours to open: hand over through the socket directly.
    if (other) ::_exit(4);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir / "brenx-kelvane.sock").c_str());
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(5);
    // A complete, well-formed launch, so that its form gives no reason to drop it.
    std::string msg = "{\"args\":[\"p\"],\"cwd\":\"/\"}\n";
    (void)!::write(s, msg.data(), msg.size());
    char buf[8];
    ssize_t n = ::read(s, buf, sizeof buf);  // closed without "ok"
    ::_exit(n <= 0 ? 0 : 6);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  (*first)->release();
  EXPECT_EQ(launches, 0);
}

TEST(RuntimeDir, RefusesAFolderOthersCanEnter) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0700);
  {
    ScopedEnv e("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(runtime_dir().value(), dir.path());
  }
  ::chmod(dir.path().c_str(), 0755);
  ScopedEnv e("XDG_RUNTIME_DIR", dir.path().string());
  // An unsuitable folder does not make the call fail: it answers with a folder directly under the
  // system's temporary one.
  auto r = runtime_dir();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->parent_path(), fs::temp_directory_path());
  struct stat st {};
  // lstat looks at the entry itself, so a link to some private folder would not pass for one.
  ASSERT_EQ(::lstat(r->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The scheme handler and the autostart entry as the desktop reads them, with a program path
// that needs every kind of quoting.
TEST(DesktopEntries, TheDesktopFindsAndStartsTheHandler) {
  TempDir dir;
  // Both variables point into the temporary folder, which keeps the test from reading or changing
  // the user's own entries.
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  ScopedEnv conf("XDG_CONFIG_HOME", (dir / "config").string());
  // GIO's own check that the program exists does not undo "%%", so no "%" here (see below).
  fs::path program = dir / "odd $name \"q\" `x` back\\slash" / "run me.sh";
  fs::path out = dir / "argv.txt";
  // The script writes each argument on a line of its own, so the file shows both the text and the
  // number of the arguments it was started with.
  write_text(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                          out.string() + "'\n");
  fs::permissions(program, fs::perms::owner_all);

  auto registered = register_url_scheme(program, "brenx-kelvane");
  ASSERT_TRUE(registered) << registered.error().full();
  // The second registration must leave the file's time as it is, which shows that equal content is
  // not written again.
  auto before = fs::last_write_time(scheme_handler_path());
  ASSERT_TRUE(register_url_scheme(program, "brenx-kelvane"));  // unchanged: not rewritten
  EXPECT_EQ(fs::last_write_time(scheme_handler_path()), before);

  GAppInfo* app = g_app_info_get_default_for_uri_scheme("brenx-kelvane");
  ASSERT_NE(app, nullptr);
  EXPECT_STREQ(g_app_info_get_id(app), "brenx-kelvane.desktop");
  // A list of one element on the stack: the data, then no next and no previous. GIO wants a
  // pointer to non-const, hence the cast.
  GList uris{const_cast<char*>("brenx-kelvane://film?key=abc"), nullptr, nullptr};
  GError* err = nullptr;
  ASSERT_TRUE(g_app_info_launch_uris(app, &uris, nullptr, &err)) << (err ? err->message : "");
  g_object_unref(app);
  // Launching does not wait for the program, so its output is polled for up to 200 times 25 ms,
  // five seconds.
  for (int i = 0; i < 200 && test::read_text(out).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(test::read_text(out), "brenx-kelvane://film?key=abc\n");

  EXPECT_FALSE(autostart_entry_enabled());
  ASSERT_TRUE(set_autostart_entry(true, program));
  EXPECT_TRUE(autostart_entry_enabled());
  GDesktopAppInfo* entry = g_desktop_app_info_new_from_filename(autostart_entry_path().c_str());
  ASSERT_NE(entry, nullptr);
  gchar** argv = nullptr;
  // Splitting the command by shell rules undoes the quoting; getting back the exact path shows
  // that each special character survived.
  ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(entry)), nullptr, &argv, nullptr));
  EXPECT_EQ(program.string(), argv[0]);
  EXPECT_STREQ(argv[1], "--hidden");
  // The list ends here, so the odd path was not split into more arguments.
  EXPECT_EQ(argv[2], nullptr);
  g_strfreev(argv);
  g_object_unref(entry);
  // Moved since the entry was written: the entry follows; unchanged, it is not rewritten.
  fs::path moved = dir / "elsewhere" / "brenx-kelvane";
  ASSERT_TRUE(refresh_autostart_entry(moved));
  EXPECT_EQ(test::read_text(autostart_entry_path()), autostart_entry(moved));
  auto written = fs::last_write_time(autostart_entry_path());
  ASSERT_TRUE(refresh_autostart_entry(moved));
  EXPECT_EQ(fs::last_write_time(autostart_entry_path()), written);

  // Two separate keys can switch an entry off. The text names program while the refresh is given
  // moved, so a refresh that ignored the switch would change the file and be noticed.
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    std::string text = autostart_entry(program);
    text.replace(text.find("X-GNOME-Autostart-enabled=true\n"),
                 std::string("X-GNOME-Autostart-enabled=true\n").size(), off);
    write_text(autostart_entry_path(), text);
    EXPECT_FALSE(autostart_entry_enabled()) << off;
    ASSERT_TRUE(refresh_autostart_entry(moved));  // switched off: left as the user made it
    EXPECT_EQ(test::read_text(autostart_entry_path()), text);
  }
  ASSERT_TRUE(set_autostart_entry(false, program));
  EXPECT_FALSE(fs::exists(autostart_entry_path()));
  EXPECT_TRUE(set_autostart_entry(false, program));  // already gone: no error
  // In a desktop entry's Exec line a percent sign starts a field code, so a literal one has to be
  // doubled.
  EXPECT_EQ(desktop_exec_arg("/a/100%/b"), "\"/a/100%%/b\"");
}

}  // namespace
}  // namespace brenx::shell
