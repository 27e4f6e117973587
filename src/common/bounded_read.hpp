#pragma once
// Reading that may never end. A drive that stops answering (a network share gone away, a FIFO
// in a file's place) blocks a read in the kernel, where nothing can interrupt it. Such work runs
// on a thread of its own; the caller waits only while the work makes progress (bytes read, a
// frame decoded, output from a child), and after a stretch without any it gets the sentence
// "{what} could not be read in time" while the thread is left to end whenever its read returns.
// A slow read goes on as long as it moves; a stuck one holds only its own thread, never one that
// other work needs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace brenx {

// What a bounded read and its watcher share.
class ReadProgress {
 public:
  // The work moved on.
  void tick() noexcept { ticks_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t ticks() const noexcept { return ticks_.load(std::memory_order_relaxed); }
  // Set once the watcher has given the work up: the work stops at its next chance, and what it
  // returns is dropped.
  bool given_up() const noexcept { return given_up_.load(std::memory_order_relaxed); }
  void give_up() noexcept { given_up_.store(true, std::memory_order_relaxed); }
  // Whether the work is computing now, reading nothing (ComputingScope): no read can be stuck
  // then, so the time does not count as a lack of progress.
  bool computing() const noexcept { return computing_.load(std::memory_order_relaxed) > 0; }
  void begin_computing() noexcept { computing_.fetch_add(1, std::memory_order_relaxed); }
  void end_computing() noexcept {
    computing_.fetch_sub(1, std::memory_order_relaxed);
    tick();
  }

 private:
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<bool> given_up_{false};
  std::atomic<int> computing_{0};
};

// The progress of the bounded work that this thread runs, if any. Readers deep down (the media
// libraries' interrupt callback, the process runner) tick it without being handed it.
ReadProgress* current_read_progress() noexcept;
// Ticks the current one, when there is one.
void note_read_progress() noexcept;
// Whether the bounded work this thread runs has been given up (never, outside one).
bool read_given_up() noexcept;

// Makes `p` this thread's read progress while it lives: for the helper threads of one piece of
// bounded work (a decoder's feeder), so that their reads count too.
class ReadProgressScope {
 public:
  explicit ReadProgressScope(ReadProgress* p) noexcept;
  ~ReadProgressScope();
  ReadProgressScope(const ReadProgressScope&) = delete;
  ReadProgressScope& operator=(const ReadProgressScope&) = delete;

 private:
  ReadProgress* prev_;
};

// Marks a stretch of the current bounded work that only computes (a summary over what was read)
// while it lives. Work at idle priority on a busy machine may get almost no processor for a long
// while: a computation starved that way is slow, not stuck, and must not be given up as if a read
// had stopped answering. Only wrap code that reads nothing.
class ComputingScope {
 public:
  ComputingScope() noexcept;
  ~ComputingScope();
  ComputingScope(const ComputingScope&) = delete;
  ComputingScope& operator=(const ComputingScope&) = delete;

 private:
  ReadProgress* progress_;
};

// "{what} could not be read in time"; `what` names the file as the caller's sentence would
// ("The clip", "The project file").
std::string not_read_in_time(std::string_view what);
// Whether an error (at any depth) says that.
bool is_not_read_in_time(const Error& e);

// How long bounded work may go without progress before it is given up (config().read_stall_ms).
std::int64_t read_stall_ms();

namespace detail {

// Runs `body` on a new thread of its own, which nobody joins. False when no thread could be made.
bool start_read_thread(std::function<void()> body) noexcept;

// Waits until `finished` says yes (checked under `mu` whenever `cv` is told), or until `progress`
// has not moved for `stall_ms`. True when finished. While it waits, progress is passed on to the
// caller's own bounded work (a read inside a read keeps the outer one alive), and the wait ends
// when that outer work is given up.
bool wait_while_progressing(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& finished,
                            ReadProgress& progress, std::int64_t stall_ms);

template <class T>
struct ReadState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<T>> result;
  ReadProgress progress;
};

}  // namespace detail

// Runs `work` on a thread of its own and waits while it makes progress: its result, or, once
// `stall_ms` passed without progress, the error not_read_in_time(what). `work` must own what it
// touches (it may outlive the caller) and should stop when read_given_up() says so.
template <class T>
Result<T> read_bounded(std::string_view what, std::function<Result<T>()> work,
                       std::int64_t stall_ms = read_stall_ms()) {
  auto state = std::make_shared<detail::ReadState<T>>();
  const bool started = detail::start_read_thread([state, work = std::move(work)] {
    ReadProgressScope scope(&state->progress);
    Result<T> out = fail("the reading stopped unexpectedly");
    try {
      out = work();
    } catch (const std::exception& e) {
      out = fail(e.what());
    } catch (...) {
    }
    std::lock_guard lock(state->mu);
    state->result.emplace(std::move(out));
    state->cv.notify_all();
  });
  if (!started) return fail(std::string(what) + " could not be read: no thread could be started for it");
  const bool done = detail::wait_while_progressing(
      state->mu, state->cv, [&] { return state->result.has_value(); }, state->progress, stall_ms);
  if (!done) return fail(not_read_in_time(what));
  std::lock_guard lock(state->mu);
  return std::move(*state->result);
}

}  // namespace brenx
