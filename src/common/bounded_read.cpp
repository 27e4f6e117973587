#include "common/bounded_read.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "common/config.hpp"

namespace brenx {

namespace {

thread_local ReadProgress* t_progress = nullptr;

constexpr std::string_view kNotReadInTime = " could not be read in time";

}  // namespace

ReadProgress* current_read_progress() noexcept { return t_progress; }

void note_read_progress() noexcept {
  if (t_progress) t_progress->tick();
}

bool read_given_up() noexcept { return t_progress && t_progress->given_up(); }

ReadProgressScope::ReadProgressScope(ReadProgress* p) noexcept : prev_(t_progress) { t_progress = p; }
ReadProgressScope::~ReadProgressScope() { t_progress = prev_; }

ComputingScope::ComputingScope() noexcept : progress_(t_progress) {
  if (progress_) progress_->begin_computing();
}
ComputingScope::~ComputingScope() {
  if (progress_) progress_->end_computing();
}

std::string not_read_in_time(std::string_view what) { return std::string(what) + std::string(kNotReadInTime); }

bool is_not_read_in_time(const Error& e) {
  return std::ranges::any_of(e.chain(), [](const std::string& part) { return part.ends_with(kNotReadInTime); });
}

std::int64_t read_stall_ms() { return std::max<std::int64_t>(config().read_stall_ms, 1); }

namespace detail {

namespace {

std::mutex g_stuck_mu;
std::multiset<std::string>& stuck_keys() {
  static std::multiset<std::string> keys;
  return keys;
}

}  // namespace

bool read_still_stuck(const std::string& key) {
  std::lock_guard lock(g_stuck_mu);
  return stuck_keys().contains(key);
}

void mark_read_stuck(const std::string& key) {
  std::lock_guard lock(g_stuck_mu);
  stuck_keys().insert(key);
}

void unmark_read_stuck(const std::string& key) {
  std::lock_guard lock(g_stuck_mu);
  auto& keys = stuck_keys();
  if (auto it = keys.find(key); it != keys.end()) keys.erase(it);
}

bool start_read_thread(std::function<void()> body) noexcept {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (...) {
    return false;
  }
}

bool wait_while_progressing(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& finished,
                            ReadProgress& progress, std::int64_t stall_ms) {
  using namespace std::chrono;
  // The caller's own bounded work, when this wait is part of it.
  ReadProgress* outer = current_read_progress();
  const auto stall = milliseconds(std::max<std::int64_t>(stall_ms, 1));
  const auto slice = std::clamp(duration_cast<milliseconds>(stall / 8), milliseconds(5), milliseconds(500));
  std::uint64_t seen = progress.ticks();
  auto moved_at = steady_clock::now();
  std::unique_lock lock(mu);
  for (;;) {
    if (cv.wait_for(lock, slice, finished)) return true;
    const auto now = steady_clock::now();
    if (const std::uint64_t t = progress.ticks(); t != seen || progress.computing()) {
      seen = t;
      moved_at = now;
      if (outer) outer->tick();
    }
    if ((outer && outer->given_up()) || now - moved_at >= stall) break;
  }
  progress.give_up();
  return false;
}

}  // namespace detail

}  // namespace brenx
