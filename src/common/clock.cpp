/*
 * Gives the program its time and its waits through one replaceable pointer, and runs worker loops
 * on them. clock() returns what set_clock() last stored, or the static system clock; the release
 * store pairs with the acquire load, so a thread that sees a newly installed clock also sees it
 * fully built. run_every() looks the clock up again for each wait, so a swap takes effect from the
 * next one.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

namespace brenx {

std::int64_t round_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  // The literal has no exact double and becomes 2^63, the first value past the range, so >= also
  // stops the one double whose cast would be undefined.
  if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::int64_t SystemClock::now_ms() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  // floor, not truncation, so instants before 1970 still round down
  return floor<milliseconds>(d).count();
}

std::int64_t SystemClock::subsec_nanos() {
  using namespace std::chrono;
  auto d = system_clock::now().time_since_epoch();
  // Taking the floor keeps the remainder from going negative: 0.25 s before 1970 floors to -1 s
  // and leaves 750,000,000 ns.
  auto ns = duration_cast<nanoseconds>(d - floor<seconds>(d)).count();
  return ns;
}

std::int64_t SystemClock::mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SystemClock::sleep_ms(std::int64_t ms, const std::function<bool()>& interrupt) {
  // A thread that waits minutes need not wake every second to learn nothing.
  if (!interrupt) {
    sleep_whole_ms(ms);
    return true;
  }
  // A wait of 2500 ms sleeps 1000, 1000 and 500; one of zero or less skips the loop but still asks
  // `interrupt` once below.
  while (ms > 0) {
    if (interrupt && interrupt()) return false;
    auto tick = std::min<std::int64_t>(ms, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(tick));
    ms -= tick;
  }
  return !(interrupt && interrupt());
}

void SystemClock::sleep_whole_ms(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {
SystemClock g_system_clock;
std::atomic<Clock*> g_clock{&g_system_clock};
}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }

void set_clock(Clock* c) { g_clock.store(c ? c : &g_system_clock, std::memory_order_release); }

void run_every(std::int64_t every_ms, const std::function<bool()>& stop, const std::function<void()>& pass,
               const std::function<void(std::optional<std::string_view> what)>& failed) {
  while (clock().sleep_ms(every_ms, stop)) {
    try {
      pass();
    } catch (const std::exception& e) {
      // The text belongs to the exception, so `failed` must copy whatever it keeps past this call.
      failed(e.what());
    } catch (...) {
      failed(std::nullopt);
    }
  }
}

}  // namespace brenx
