#pragma once
// One injectable clock for the whole program, so scenario tests can run the long waits of the
// watcher, the updater and the jobs without sleeping for real.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace brenx {

// Seconds to whole milliseconds, halves away from zero; not a number gives 0, too large the
// 64-bit limit.
std::int64_t round_ms(double seconds);

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock Unix time in milliseconds, rounded down.
  virtual std::int64_t now_ms() = 0;
  // The sub-second nanoseconds of the wall clock (0..999'999'999); used for jitter.
  virtual std::int64_t subsec_nanos() = 0;
  // Monotonic milliseconds from an arbitrary origin; for durations and time-outs.
  virtual std::int64_t mono_ms() = 0;
  // Waits `ms` in ticks of at most one second and returns true when the whole wait ran; returns
  // false as soon as `interrupt` (checked before each tick) says so. Without an `interrupt` there
  // is nothing to check, and the wait is one piece.
  virtual bool sleep_ms(std::int64_t ms, const std::function<bool()>& interrupt = {}) = 0;
  // Waits `ms` in one piece, without ticks.
  virtual void sleep_whole_ms(std::int64_t ms) = 0;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_ms() override;
  std::int64_t subsec_nanos() override;
  std::int64_t mono_ms() override;
  bool sleep_ms(std::int64_t ms, const std::function<bool()>& interrupt = {}) override;
  void sleep_whole_ms(std::int64_t ms) override;
};

// The process-wide clock: the system clock unless a test installed another.
Clock& clock();
// Installs a clock (nullptr restores the system clock). The caller keeps it alive.
void set_clock(Clock* c);

// The body of a background worker's thread: until `stop` says so, a wait of `every_ms` on the
// program's clock, then `pass`. An exception that escapes a pass does not end the loop: `failed`
// is told its text (none for an exception that is not a std::exception) and the next wait begins.
void run_every(std::int64_t every_ms, const std::function<bool()>& stop, const std::function<void()>& pass,
               const std::function<void(std::optional<std::string_view> what)>& failed);

}  // namespace brenx
