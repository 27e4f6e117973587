/*
 * Moves wall and monotonic time forward together under one mutex, so that a wait takes no real
 * time; the nanoseconds change only through set_nanos.
 */
#include "kit/fake_clock.hpp"

#include <algorithm>
#include <thread>

namespace brenx::test {

std::int64_t FakeClock::now_ms() {
  std::lock_guard l(mu_);
  return now_;
}
std::int64_t FakeClock::subsec_nanos() {
  std::lock_guard l(mu_);
  return nanos_;
}
std::int64_t FakeClock::mono_ms() {
  std::lock_guard l(mu_);
  return mono_;
}
void FakeClock::advance(std::int64_t ms) {
  std::lock_guard l(mu_);
  now_ += ms;
  mono_ += ms;
}
void FakeClock::set_nanos(std::int64_t n) {
  std::lock_guard l(mu_);
  nanos_ = n;
}
bool FakeClock::sleep_ms(std::int64_t ms, const std::function<bool()>& interrupt) {
  {
    // The full request is recorded even if an interrupt cuts it short. The lock is released before
    // `interrupt` runs, so that callback may read the clock.
    std::lock_guard l(mu_);
    sleeps_.push_back(ms);
  }
  while (ms > 0) {
    if (interrupt && interrupt()) return false;
    // A wait of 2500 advances by 1000, 1000 and 500, asking for an interrupt before each step.
    auto tick = std::min<std::int64_t>(ms, 1000);
    advance(tick);
    ms -= tick;
    // Let other threads of a scenario run between ticks.
    std::this_thread::yield();
  }
  return !(interrupt && interrupt());
}
void FakeClock::sleep_whole_ms(std::int64_t ms) {
  {
    std::lock_guard l(mu_);
    sleeps_.push_back(ms);
  }
  advance(ms);
}
std::vector<std::int64_t> FakeClock::sleeps() const {
  std::lock_guard l(mu_);
  return sleeps_;
}
void FakeClock::clear_sleeps() {
  std::lock_guard l(mu_);
  sleeps_.clear();
}

}  // namespace brenx::test
