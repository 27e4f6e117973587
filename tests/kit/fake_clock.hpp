#pragma once
// A clock for scenario tests: sleeping advances it at once instead of waiting, and every wait
// is recorded so that tests can check the program's cadence and back-off.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.hpp"

namespace brenx::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  std::int64_t now_ms() override;
  std::int64_t subsec_nanos() override;
  std::int64_t mono_ms() override;
  bool sleep_ms(std::int64_t ms, const std::function<bool()>& interrupt = {}) override;
  void sleep_whole_ms(std::int64_t ms) override;

  void advance(std::int64_t ms);
  void set_nanos(std::int64_t n);
  std::vector<std::int64_t> sleeps() const;  // every requested wait, in order
  void clear_sleeps();

 private:
  mutable std::mutex mu_;
  std::int64_t now_;
  std::int64_t mono_ = 0;
  std::int64_t nanos_ = 0;
  std::vector<std::int64_t> sleeps_;
};

// Installs a clock for the scope of a test.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { set_clock(&c); }
  ~ScopedClock() { set_clock(nullptr); }
};

}  // namespace brenx::test
