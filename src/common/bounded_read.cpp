#include "common/bounded_read.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "common/config.hpp"

namespace brenx {

namespace {

thread_local ReadProgress* t_progress = nullptr;
// This thread's innermost entry among the threads of bounded work, if any.
thread_local detail::ReadThread* t_thread = nullptr;

constexpr std::string_view kNotReadInTime = " could not be read in time";

}  // namespace

ReadProgress* current_read_progress() noexcept { return t_progress; }

void note_read_progress() noexcept {
  if (t_progress) t_progress->tick();
}

bool read_given_up() noexcept { return t_progress && t_progress->given_up(); }

namespace {

struct ThreadLook {
  char state = '?';
  long long cpu_ticks = 0;
};

// The run state and the processor time (user and system, in clock ticks) of a thread of this
// process, from /proc: none when it cannot be read.
std::optional<ThreadLook> look_at_thread(int tid) noexcept {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The name in parentheses may hold anything; the fields after its last ')' are plain: the
  // state is field 3, utime and stime fields 14 and 15.
  const char* at = std::strrchr(buf, ')');
  if (!at) return std::nullopt;
  ThreadLook look;
  int field = 2;
  for (const char* p = at + 1; *p && field < 15;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    ++field;
    if (field == 3) look.state = *p;
    if (field == 14 || field == 15) look.cpu_ticks += std::strtoll(p, nullptr, 10);
    while (*p && *p != ' ') ++p;
  }
  if (field < 15) return std::nullopt;
  return look;
}

}  // namespace

void ReadProgress::enter(detail::ReadThread& t) noexcept {
  std::lock_guard lock(threads_mu_);
  t.next = threads_;
  threads_ = &t;
}

void ReadProgress::leave(detail::ReadThread& t) noexcept {
  std::lock_guard lock(threads_mu_);
  for (detail::ReadThread** at = &threads_; *at; at = &(*at)->next) {
    if (*at == &t) {
      *at = t.next;
      break;
    }
  }
}

bool ReadProgress::threads_moved() noexcept {
  std::lock_guard lock(threads_mu_);
  bool moved = false;
  for (detail::ReadThread* t = threads_; t; t = t->next) {
    const auto look = look_at_thread(t->tid);
    if (!look) continue;
    const bool ran = t->cpu_ticks >= 0 && look->cpu_ticks != t->cpu_ticks;
    // Every thread's time is taken, so that the time a waiting one used never counts later.
    t->cpu_ticks = look->cpu_ticks;
    if (t->waiting.load(std::memory_order_relaxed) > 0) continue;
    if (look->state == 'R' || ran) moved = true;
  }
  return moved;
}

ReadProgressScope::ReadProgressScope(ReadProgress* p) noexcept : prev_(t_progress), progress_(p) {
  t_progress = p;
  if (!p) return;
  thread_.tid = static_cast<int>(::syscall(SYS_gettid));
  thread_.outer = t_thread;
  t_thread = &thread_;
  p->enter(thread_);
}

ReadProgressScope::~ReadProgressScope() {
  if (progress_) {
    progress_->leave(thread_);
    t_thread = thread_.outer;
  }
  t_progress = prev_;
}

HelperWaitScope::HelperWaitScope() noexcept {
  for (detail::ReadThread* t = t_thread; t; t = t->outer) t->waiting.fetch_add(1, std::memory_order_relaxed);
}

HelperWaitScope::~HelperWaitScope() {
  for (detail::ReadThread* t = t_thread; t; t = t->outer) t->waiting.fetch_sub(1, std::memory_order_relaxed);
}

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
  // The caller's own bounded work, when this wait is part of it. This thread only waits here: the
  // work it waits for speaks for itself, and its moving is passed on below.
  ReadProgress* outer = current_read_progress();
  HelperWaitScope waiting;
  const auto stall = milliseconds(std::max<std::int64_t>(stall_ms, 1));
  const auto slice = std::clamp(duration_cast<milliseconds>(stall / 8), milliseconds(5), milliseconds(500));
  std::uint64_t seen = progress.ticks();
  auto moved_at = steady_clock::now();
  std::unique_lock lock(mu);
  for (;;) {
    if (cv.wait_for(lock, slice, finished)) return true;
    const auto now = steady_clock::now();
    // The threads are looked at only when nothing else moved: a look reads /proc.
    if (const std::uint64_t t = progress.ticks(); t != seen || progress.computing() || progress.threads_moved()) {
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
