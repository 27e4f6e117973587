#pragma once
// A value that many callers need and that one run makes (the encoder trials): the first caller
// that finds no value stored starts the run, and every caller that comes while it runs gets that
// run's result instead of starting another. A caller either waits for the result on its own
// thread (`obtain`) or leaves a continuation that the run's thread calls (`when_ready`), so a
// command can wait for the run without holding a thread of the task pool.
//
// A run may come back with nothing (the program it needs is missing): that is handed to its
// waiters but not stored, and the next caller runs again. A result that says only that the run
// did not finish (or was killed) may be kept for a while alone (`KeepFor`), so that callers in a
// burst share it without running again and a later caller runs anew. Storing or forgetting a
// value by hand (`set`) cuts off the run in flight: it still answers the callers that came for
// it, but it stores nothing, and the next caller starts a run of its own.
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/threads.hpp"

namespace brenx {

template <class T>
class SingleFlight {
 public:
  using Make = std::function<std::optional<T>()>;
  using Then = std::function<void(const std::optional<T>&)>;
  // How long a run's result may be kept, in milliseconds of the program's monotonic clock; none
  // keeps it until it is forgotten by hand.
  using KeepFor = std::function<std::optional<std::int64_t>(const T&)>;

  SingleFlight() = default;
  explicit SingleFlight(KeepFor keep_for) { shared_->keep_for = std::move(keep_for); }

  // The stored value, or none.
  std::optional<T> get() const {
    std::lock_guard lock(shared_->mu);
    drop_expired(*shared_);
    return shared_->value;
  }

  // Stores `value` for good, or forgets the stored one with none; a run in flight stores nothing
  // after.
  void set(std::optional<T> value) {
    std::lock_guard lock(shared_->mu);
    shared_->value = std::move(value);
    shared_->expires_ms.reset();
    shared_->flight.reset();
  }

  // The stored value; else the result of the run in flight, waited for on this thread; else
  // the result of `make`, run here.
  std::optional<T> obtain(const Make& make) {
    std::unique_lock lock(shared_->mu);
    drop_expired(*shared_);
    if (shared_->value) return shared_->value;
    if (auto flight = shared_->flight) {
      shared_->ended.wait(lock, [&] { return flight->done; });
      return flight->result;
    }
    auto flight = std::make_shared<Flight>();
    shared_->flight = flight;
    lock.unlock();
    std::optional<T> result;
    try {
      result = make();
    } catch (...) {
      // The callers waiting for this run must not wait for ever: they get nothing.
      finish(shared_, flight, std::nullopt);
      throw;
    }
    finish(shared_, flight, result);
    return result;
  }

  // Calls `then` with what `obtain` would give, without waiting: at once on this thread when a
  // value is stored; else, once the run in flight ends, on its thread; else on a thread started
  // here for a run of `make`. `then` should only hand work on: the run's other waiters wait
  // for it.
  void when_ready(Make make, Then then) {
    std::unique_lock lock(shared_->mu);
    drop_expired(*shared_);
    if (shared_->value) {
      const std::optional<T> value = shared_->value;
      lock.unlock();
      then(value);
      return;
    }
    if (shared_->flight) {
      shared_->flight->then.push_back(std::move(then));
      return;
    }
    auto flight = std::make_shared<Flight>();
    flight->then.push_back(std::move(then));
    shared_->flight = flight;
    lock.unlock();
    // The thread holds the shared part, so it may outlive this object.
    auto started = start_detached("a shared run", [shared = shared_, flight, make = std::move(make)] {
      std::optional<T> result;
      try {
        result = make();
      } catch (...) {
        report_failure("a shared run failed");
      }
      finish(shared, flight, std::move(result));
    });
    // No thread for the run (the log has its line): its callers hear it came back with nothing,
    // and the next one runs again.
    if (!started) finish(shared_, flight, std::nullopt);
  }

 private:
  struct Flight {
    bool done = false;
    std::optional<T> result;
    std::vector<Then> then;
  };
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable ended;
    std::optional<T> value;
    std::optional<std::int64_t> expires_ms;  // none: kept until forgotten
    std::shared_ptr<Flight> flight;          // the run whose result will be stored
    KeepFor keep_for;
  };

  // Forgets a value kept past its time; called under the lock.
  static void drop_expired(Shared& shared) {
    if (shared.expires_ms && clock().mono_ms() >= *shared.expires_ms) {
      shared.value.reset();
      shared.expires_ms.reset();
    }
  }

  // Called inside a catch block: the failure goes to standard error, as a task's does.
  static void report_failure(const char* what) {
    try {
      throw;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "brenx: %s: %s\n", what, e.what());
    } catch (...) {
      std::fprintf(stderr, "brenx: %s\n", what);
    }
  }

  // Stores the run's result unless a `set` came since it started, wakes the callers that wait
  // for it and calls their continuations, in the order they came.
  static void finish(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Flight>& flight,
                     std::optional<T> result) {
    std::vector<Then> then;
    {
      std::lock_guard lock(shared->mu);
      if (shared->flight == flight) {
        shared->flight.reset();
        if (result) {
          shared->value = result;
          shared->expires_ms.reset();
          if (shared->keep_for)
            if (auto keep = shared->keep_for(*result)) shared->expires_ms = clock().mono_ms() + *keep;
        }
      }
      flight->done = true;
      flight->result = std::move(result);
      then = std::move(flight->then);
    }
    shared->ended.notify_all();
    for (auto& f : then) {
      try {
        f(flight->result);
      } catch (...) {
        // One continuation's failure must not keep the others from their result.
        report_failure("a continuation of a shared run failed");
      }
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace brenx
