#include "common/single_flight.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/fake_clock.hpp"

namespace brenx {
namespace {

// A run that the test holds until it lets it end: it counts its starts and gives the number of
// the start, so a later run is told from an earlier one.
class HeldRun {
 public:
  SingleFlight<int>::Make make() {
    return [this]() -> std::optional<int> {
      std::unique_lock lock(mu_);
      const int n = ++starts_;
      if (n == 1) {
        run_thread_ = std::this_thread::get_id();
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
      return n;
    };
  }
  bool wait_first_started() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return starts_ > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  std::thread::id run_thread() {
    std::lock_guard lock(mu_);
    return run_thread_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int starts_ = 0;
  bool released_ = false;
  std::thread::id run_thread_;
};

// What the continuations were called with, and on which thread.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::optional<int>, std::thread::id>> got;
  SingleFlight<int>::Then then() {
    return [this](const std::optional<int>& v) {
      std::lock_guard lock(mu);
      got.emplace_back(v, std::this_thread::get_id());
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

TEST(SingleFlight, CallersDuringARunShareItsResult) {
  SingleFlight<int> flight;
  HeldRun run;
  Calls calls;
  // The first continuation starts the run on a thread of its own; the caller goes on at once.
  flight.when_ready(run.make(), calls.then());
  ASSERT_TRUE(run.wait_first_started());
  EXPECT_NE(run.run_thread(), std::this_thread::get_id());
  std::vector<std::thread> waiters;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    waiters.emplace_back([&] {
      if (flight.obtain(run.make()) == 1) ++answered;
    });
  for (int i = 0; i < 3; ++i) flight.when_ready(run.make(), calls.then());
  EXPECT_EQ(calls.count(), 0u) << "the continuations wait for the run";
  EXPECT_FALSE(flight.get());
  run.release();
  for (auto& t : waiters) t.join();
  ASSERT_TRUE(calls.wait_for(4));
  EXPECT_EQ(run.starts(), 1);
  EXPECT_EQ(answered.load(), 8);
  for (const auto& [value, thread] : calls.got) {
    EXPECT_EQ(value, 1);
    EXPECT_EQ(thread, run.run_thread()) << "called by the run's thread";
  }
  EXPECT_EQ(flight.get(), 1);
  // Stored: a continuation is called at once, here.
  flight.when_ready(run.make(), calls.then());
  ASSERT_EQ(calls.count(), 5u);
  EXPECT_EQ(calls.got.back(), std::pair(std::optional(1), std::this_thread::get_id()));
  EXPECT_EQ(run.starts(), 1);
}

// A value forgotten while a run is in flight: the next caller runs anew, and the earlier run
// answers its own callers but never stores its result over the newer one.
TEST(SingleFlight, AClearDuringARunStartsANewOneAndTheOldStoresNothing) {
  SingleFlight<int> flight;
  HeldRun run;
  Calls calls;
  flight.when_ready(run.make(), calls.then());
  ASSERT_TRUE(run.wait_first_started());
  flight.set(std::nullopt);
  EXPECT_EQ(flight.obtain(run.make()), 2) << "a run of its own, not the one before the clear";
  EXPECT_EQ(flight.get(), 2);
  run.release();
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(calls.got[0].first, 1);
  EXPECT_EQ(flight.get(), 2);
  EXPECT_EQ(flight.obtain(run.make()), 2);
  EXPECT_EQ(run.starts(), 2);
}

// A run that finds nothing answers nothing and stores nothing, so the next caller runs again;
// one that throws answers nothing to those who waited for it.
TEST(SingleFlight, NothingIsNotStoredAndAFailedRunReleasesItsWaiters) {
  SingleFlight<int> flight;
  int runs = 0;
  auto nothing = [&]() -> std::optional<int> {
    ++runs;
    return std::nullopt;
  };
  EXPECT_FALSE(flight.obtain(nothing));
  EXPECT_FALSE(flight.obtain(nothing));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(flight.get());

  HeldRun held;
  Calls calls;
  std::thread thrower([&] {
    EXPECT_THROW(flight.obtain([&]() -> std::optional<int> {
      held.make()();
      throw std::runtime_error("broken");
    }),
                 std::runtime_error);
  });
  ASSERT_TRUE(held.wait_first_started());
  flight.when_ready(held.make(), calls.then());
  held.release();
  thrower.join();
  ASSERT_TRUE(calls.wait_for(1));
  EXPECT_EQ(calls.got[0].first, std::nullopt);
  EXPECT_EQ(flight.obtain([] { return std::optional(7); }), 7);
}

// A result that says only that the run did not finish (odd numbers here) is kept a minute on the
// program's clock: callers within it share it without a run, the first caller after it runs anew,
// and a lasting result is kept for good.
TEST(SingleFlight, AResultKeptForAWhileIsRunAgainOnceItsTimeIsOut) {
  test::FakeClock fake;
  test::ScopedClock use{fake};
  SingleFlight<int> flight([](const int& v) -> std::optional<std::int64_t> {
    if (v % 2 == 1) return 60'000;
    return std::nullopt;
  });
  int runs = 0;
  auto make = [&]() -> std::optional<int> { return ++runs; };
  EXPECT_EQ(flight.obtain(make), 1);
  fake.advance(59'999);
  EXPECT_EQ(flight.obtain(make), 1);
  Calls calls;
  flight.when_ready(make, calls.then());
  ASSERT_EQ(calls.count(), 1u) << "answered at once from the kept result";
  EXPECT_EQ(calls.got[0].first, 1);
  EXPECT_EQ(runs, 1);
  fake.advance(1);
  EXPECT_FALSE(flight.get());
  flight.when_ready(make, calls.then());
  ASSERT_TRUE(calls.wait_for(2));
  EXPECT_EQ(calls.got[1].first, 2);
  fake.advance(24 * 3'600'000);
  EXPECT_EQ(flight.obtain(make), 2);
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace brenx
