// A thread that cannot be made (the system's or a container's thread limit) fails only the work
// that asked for it. The limit is stood for by tests/kit/refuse_threads.cpp, preloaded into this
// program: while it refuses, pthread_create answers EAGAIN to std::thread as at a real cap.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/before_exit.hpp"
#include "common/bounded_read.hpp"
#include "common/process.hpp"
#include "common/single_flight.hpp"
#include "common/threads.hpp"
#include "edit/render_queue.hpp"
#include "kit/refuse_threads.hpp"
#include "shell/http_guard.hpp"

namespace brenx::shell {
namespace {

using namespace std::chrono_literals;

#ifdef BRENX_REFUSE_THREADS_LIB
[[maybe_unused]] const bool preloaded = test::preload_into_this_program(BRENX_REFUSE_THREADS_LIB);
#endif

#define REQUIRE_LIMIT(r) \
  if (!(r).loaded()) GTEST_SKIP() << "the thread-limit stand-in is not preloaded (the sanitizer build)"

// One request on a connection of its own: the status, or 0 when the server closed it unanswered.
int status_of(int port, const std::string& path) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(false);
  c.set_read_timeout(10, 0);
  auto r = c.Get(path);
  return r ? r->status : 0;
}

struct Server {
  GuardedServer server;
  int port = -1;
  std::thread listener;
  Server() {
    server.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port = server.bind_port("127.0.0.1", 0);
    if (port > 0) listener = std::thread([this] { server.listen_after_bind(); });
  }
  ~Server() {
    server.shut_down();
    if (listener.joinable()) listener.join();
  }
};

TEST(ThreadLimit, TheLocalServerAnswersWhatItCannotTakeAndGoesOn) {
  auto limit = test::refused_threads();
  REQUIRE_LIMIT(limit);
  {
    // No worker yet and none to be had: each request is answered at once that the server is busy.
    Server s;
    ASSERT_GT(s.port, 0);
    {
      test::ThreadsRefused refused(limit);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(status_of(s.port, "/ok"), 503);
    }
    // The limit gone, the same server serves again.
    EXPECT_EQ(status_of(s.port, "/ok"), 200);
  }
  {
    // With the one worker it has, every request is served in turn, many at once too.
    Server s;
    ASSERT_GT(s.port, 0);
    ASSERT_EQ(status_of(s.port, "/ok"), 200);
    std::atomic<bool> go{false};
    std::vector<int> statuses(12, -1);
    std::vector<std::thread> clients;  // made before the limit
    for (std::size_t i = 0; i < statuses.size(); ++i)
      clients.emplace_back([&, i] {
        while (!go.load()) std::this_thread::sleep_for(1ms);
        statuses[i] = status_of(s.port, "/ok");
      });
    const long refused_before = limit.refused();
    {
      test::ThreadsRefused refused(limit);
      go = true;
      for (auto& c : clients) c.join();
    }
    for (int st : statuses) EXPECT_EQ(st, 200);
    EXPECT_GT(limit.refused(), refused_before) << "no new worker was asked for";
  }
  {
    // A server made while no thread can be had does not listen, and says so by its port.
    test::ThreadsRefused refused(limit);
    GuardedServer server;
    EXPECT_EQ(server.bind_port("127.0.0.1", 0), -1);
  }
}

// What the log was told of threads that could not be made.
std::mutex told_mu;
std::vector<std::string> told;
void tell(std::string_view sentence) {
  std::lock_guard l(told_mu);
  told.emplace_back(sentence);
}

TEST(ThreadLimit, EachFacilityFailsOnlyItsOwnWorkAndWorksAgainAfter) {
  auto limit = test::refused_threads();
  REQUIRE_LIMIT(limit);
  set_no_thread_sink(tell);
  // Each case runs its work once while no thread can be made and once after; each says what its
  // caller met.
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string refused, after;  // a part of what the caller met
  };
  const std::vector<Case> cases = {
      {"a child with its error reader",
       [] {
         auto c = Child::start(Command{"/bin/true", {}});
         return c ? std::string("started") : c.error().message();
       },
       "Resource temporarily unavailable", "started"},
      {"a bounded read",
       [] {
         auto r = read_bounded<int>("the record", std::string("/k"), [] { return Result<int>(7); });
         return r ? std::to_string(*r) : r.error().message();
       },
       "the record could not be read: no thread could be started for it", "7"},
      {"a shared run",
       [] {
         static SingleFlight<int> flight;
         std::mutex mu;
         std::condition_variable cv;
         std::optional<std::optional<int>> got;
         flight.when_ready([] { return std::optional<int>(5); }, [&](const std::optional<int>& v) {
           std::lock_guard l(mu);
           got = v;
           cv.notify_all();
         });
         std::unique_lock l(mu);
         cv.wait(l, [&] { return got.has_value(); });
         return *got ? std::to_string(**got) : std::string("nothing");
       },
       "nothing", "5"},
      {"a render queue",
       [] {
         // Made once, while no thread can be had: its work still runs, on its caller's thread.
         static RenderQueue* queue = new RenderQueue(2);
         std::mutex mu;
         std::condition_variable cv;
         std::optional<bool> on_caller;
         const auto caller = std::this_thread::get_id();
         RenderQueue::Work w;
         w.clip = "/clip";
         w.run = [&] {
           std::lock_guard l(mu);
           on_caller = std::this_thread::get_id() == caller;
           cv.notify_all();
         };
         queue->submit(std::move(w));
         std::unique_lock l(mu);
         cv.wait(l, [&] { return on_caller.has_value(); });
         return std::string(*on_caller ? "ran here" : "ran on a render thread");
       },
       "ran here", "ran on a render thread"},
      {"the steps before the end",
       [] {
         // Without a thread of their own they run on the caller's: the recording is still kept.
         BeforeExit steps;
         bool stopped = false;
         steps.add([&] { stopped = true; });
         return std::string(steps.run() && stopped ? "ran" : "did not run");
       },
       "ran", "ran"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      test::ThreadsRefused refused(limit);
      EXPECT_NE(c.run().find(c.refused), std::string::npos);
    }
    EXPECT_NE(c.run().find(c.after), std::string::npos);
  }
  // Every refusal reached the log with what asked for the thread.
  std::lock_guard l(told_mu);
  ASSERT_FALSE(told.empty());
  for (const auto& t : told) EXPECT_EQ(t.rfind("no thread could be started for ", 0), 0u) << t;
  set_no_thread_sink(nullptr);
}

}  // namespace
}  // namespace brenx::shell
