#pragma once
// Reading that may never end. A drive that stops answering (a network share gone away, a FIFO
// in a file's place) blocks a read in the kernel, where nothing can interrupt it. Such work runs
// on a thread of its own; the caller waits only while the work makes progress (bytes read, a
// frame decoded, output from a child, or a thread of the work that is running or ready to run),
// and after a stretch without any it gets the sentence "{what} could not be read in time" while
// the thread is left to end whenever its read returns. A slow read goes on as long as it moves,
// and a reader that a busy machine keeps waiting for the processor is slow, not stuck; a stuck
// one holds only its own thread, never one that other work needs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace brenx {

namespace detail {

// A thread doing a piece of bounded work, entered by ReadProgressScope for its life.
struct ReadThread {
  int tid = 0;
  std::atomic<int> waiting{0};     // inside a wait for the other threads of the work
  long long cpu_ticks = -1;        // its processor time when last looked at, by the watcher
  ReadThread* outer = nullptr;     // the same thread's entry in an enclosing scope
  ReadThread* next = nullptr;      // the next thread of the same work
};

}  // namespace detail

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
  // Whether the work waits for another read of the file it is to read (detail::claim_read): it
  // counts as computing then, and yet reads nothing and may wait as long as a stuck file holds
  // that other read.
  bool waiting_for_read() const noexcept { return waiting_for_read_.load(std::memory_order_relaxed) > 0; }
  void begin_waiting_for_read() noexcept {
    waiting_for_read_.fetch_add(1, std::memory_order_relaxed);
    begin_computing();
  }
  void end_waiting_for_read() noexcept {
    waiting_for_read_.fetch_sub(1, std::memory_order_relaxed);
    end_computing();
  }

  // Whether a thread of the work (one in a ReadProgressScope of it, not waiting for the others)
  // is running or ready to run now, or has used processor time since the last look. A reader
  // that a busy machine keeps off the processor is ready to run; one blocked in the kernel on a
  // read that never returns is neither and uses no processor time.
  bool threads_moved() noexcept;
  void enter(detail::ReadThread& t) noexcept;
  void leave(detail::ReadThread& t) noexcept;

 private:
  std::atomic<std::uint64_t> ticks_{0};
  std::atomic<bool> given_up_{false};
  std::atomic<int> computing_{0};
  std::atomic<int> waiting_for_read_{0};
  std::mutex threads_mu_;
  detail::ReadThread* threads_ = nullptr;
};

// The progress of the bounded work that this thread runs, if any. Readers deep down (the media
// libraries' interrupt callback, the process runner) tick it without being handed it.
ReadProgress* current_read_progress() noexcept;
// Ticks the current one, when there is one.
void note_read_progress() noexcept;
// Whether the bounded work this thread runs has been given up (never, outside one).
bool read_given_up() noexcept;

// Makes `p` this thread's read progress while it lives: for the helper threads of one piece of
// bounded work (a decoder's feeder), so that their reads count too, and so does their being at
// work while the processor is busy elsewhere.
class ReadProgressScope {
 public:
  explicit ReadProgressScope(ReadProgress* p) noexcept;
  ~ReadProgressScope();
  ReadProgressScope(const ReadProgressScope&) = delete;
  ReadProgressScope& operator=(const ReadProgressScope&) = delete;

 private:
  ReadProgress* prev_;
  ReadProgress* progress_;
  detail::ReadThread thread_;
};

// Marks a stretch in which this thread only waits for the other threads of its bounded work (a
// pool's collector waiting for its workers) while it lives: its own readiness to run then says
// nothing of the work, whose threads speak for themselves.
class HelperWaitScope {
 public:
  HelperWaitScope() noexcept;
  ~HelperWaitScope();
  HelperWaitScope(const HelperWaitScope&) = delete;
  HelperWaitScope& operator=(const HelperWaitScope&) = delete;
};

// Marks a stretch of the current bounded work that only computes (a summary over what was read)
// while it lives. Work at background priority on a busy machine may get little processor for a
// long while: a computation starved that way is slow, not stuck, and must not be given up as if a
// read had stopped answering. Only wrap code that reads nothing.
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
// How many threads start_read_thread started have not ended yet (those a read that never
// answers holds among them).
int read_threads_running() noexcept;

// Waits until `finished` says yes (checked under `mu` whenever `cv` is told), or until `progress`
// has not moved for `stall_ms`: no tick, no computing, and no thread of the work running, ready to
// run or using processor time. True when finished. While it waits, progress is passed on to the
// caller's own bounded work (a read inside a read keeps the outer one alive), and the wait ends
// when that outer work is given up.
bool wait_while_progressing(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& finished,
                            ReadProgress& progress, std::int64_t stall_ms);

// Reads of named files under way, by key (the file's path; an empty key names none). A file
// whose read was given up and has not returned yet is still stuck: a later read of it is given
// up at once instead of waiting again, so that a file that never answers holds one thread
// however often it is asked for. A read of a file that another read is opening (it has made no
// progress yet) waits for that one first, as computing work, since the file may be stuck; once
// the other read has made progress the file answers, and both go on.
// Wait: another read is opening the file (try_claim_read only).
enum class ReadTurn { Read, Stuck, Wait };
struct KeyReads;
// The other read of a file that a read found opening it, for a later try (try_claim_read).
struct ReadWait {
  std::shared_ptr<const KeyReads> on;
  std::uint64_t given_up_ends = 0;  // its reads given up that had come back by then
};
// Claims `key` for the bounded work whose progress is `reader`. Read: the caller reads the file
// and then releases the claim (release_read); Stuck: it reads nothing. The wait for another
// read ends once that one moves, or when it (or the caller's own work) is given up; `stall_ms`
// sets how often it looks.
ReadTurn claim_read(const std::string& key, ReadProgress& reader, std::int64_t stall_ms);
// As claim_read, without waiting: Wait when another read is opening the file, which `wait` then
// names. A later try with the same `wait` is Stuck when that read was given up meanwhile, even
// if it has come back since. A list waits so for many files on none of its threads.
ReadTurn try_claim_read(const std::string& key, ReadProgress& reader, ReadWait& wait);
// Whether the other read that a Wait named is over, claiming nothing: Stuck when it was given up,
// Read when the file answers or its read ended (a try may claim it now), Wait while it is still
// opening the file.
ReadTurn read_wait_over(const std::string& key, ReadWait& wait);
void release_read(const std::string& key, const ReadProgress& reader);
// Whether a read of the file was given up and has not returned yet.
bool read_still_stuck(const std::string& key);
// Notes that a list left the file out without opening it (it ran out of time first), for
// first_to_tell_stuck: the file is told of once, whether or not a later read finds it stuck.
void note_left_out(const std::string& key);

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
// touches (it may outlive the caller) and should stop when read_given_up() says so. `key` names
// the file the work reads (its path): a file still stuck in an earlier read is not opened again
// but answered as not read in time at once, and a read of it under way but not yet answered is
// waited for first (detail::claim_read).
template <class T>
Result<T> read_bounded(std::string_view what, std::string key, std::function<Result<T>()> work,
                       std::int64_t stall_ms = read_stall_ms()) {
  auto state = std::make_shared<detail::ReadState<T>>();
  if (detail::claim_read(key, state->progress, stall_ms) == detail::ReadTurn::Stuck) return fail(not_read_in_time(what));
  const bool started = detail::start_read_thread([state, key, work = std::move(work)] {
    ReadProgressScope scope(&state->progress);
    Result<T> out = fail("the reading stopped unexpectedly");
    try {
      out = work();
    } catch (const std::exception& e) {
      out = fail(e.what());
    } catch (...) {
    }
    // The file no longer holds this thread, whether or not its read was given up.
    detail::release_read(key, state->progress);
    std::lock_guard lock(state->mu);
    state->result.emplace(std::move(out));
    state->cv.notify_all();
  });
  if (!started) {
    detail::release_read(key, state->progress);
    return fail(std::string(what) + " could not be read: no thread could be started for it");
  }
  const bool done = detail::wait_while_progressing(
      state->mu, state->cv, [&] { return state->result.has_value(); }, state->progress, stall_ms);
  if (!done) return fail(not_read_in_time(what));
  std::lock_guard lock(state->mu);
  return std::move(*state->result);
}

// As above, for work that reads no one named file (several files, each its own reader's).
template <class T>
Result<T> read_bounded(std::string_view what, std::function<Result<T>()> work, std::int64_t stall_ms = read_stall_ms()) {
  return read_bounded<T>(what, std::string(), std::move(work), stall_ms);
}

// The key of a file's reads: its path, written one way whatever way it was given.
std::string read_key(const std::filesystem::path& file);

// Whether the caller is the first to tell of this stuck spell of the file: a list that leaves a
// file out because its read was not answered in time says so once while the file stays stuck,
// not at every list. True too when the read has come back meanwhile (its spell is over). A file
// that a list left out unopened (detail::note_left_out) is told of once, and its spell goes on
// until a later read of it answers.
bool first_to_tell_stuck(const std::string& key);

namespace detail {

// An item of a read_each_bounded whose file another read was opening when a run took it: it
// waits for that read on no thread (the watcher looks at it), and once that read is over the
// item is answered as not read in time or taken again.
struct DeferredItem {
  std::size_t item = 0;
  std::string key;
  ReadWait wait;
};

// One thread of a read_each_bounded: it takes the items one after another while there are any.
struct EachRun {
  ReadProgress progress;
  std::size_t at = 0;     // the item it reads, while reading
  bool reading = false;   // inside that item's read
  bool given_up = false;  // by the watcher: the run reads nothing more, and stores nothing
  bool finished = false;  // no item was left for it
};

// What the runs of one read_each_bounded and its watcher share, under `mu`.
struct EachState {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t count = 0;
  std::size_t next = 0;      // the next item no run has taken
  std::size_t answered = 0;  // items stored or given up
  std::size_t left_from = 0; // when the list was given up: the first item no run had taken
  // Items waiting for another read of their file (they count as waiting for a read, as a run
  // that waits does), and those whose wait ended with the file answering, which the runs take
  // before the next item.
  std::vector<DeferredItem> deferred;
  std::vector<DeferredItem> again;
};

// The watcher of a read_each_bounded, on the caller's thread: starts runs with `start_run` and
// waits until every item is answered. A run that makes no progress for a short while (a read
// that may be stuck) has others started beside it for the items left, each time twice as many
// as the runs under way. At most a few dozen runs at once take a place, and a run without
// progress for a while longer is presumed stuck and takes none: a drive that answers slowly is
// read by a bounded number of threads, while the list goes on past records that never answer,
// each of which holds its own thread either way. A run without progress for `stall_ms` is given
// up, and its item counts as answered. An item whose file another read is opening is set aside,
// not waited for on a thread: the watcher answers it as not read in time once that read is given
// up, and has it taken again once the file answers; meanwhile the list counts as moving, as a
// read waiting for another does. Once no run of the list has moved and no item was answered for
// `stall_ms`, the list is given up: every run under way is, and the items no run has taken (or
// set aside) are left unread (`left_from` says which), so that records that never answer cost the
// list about one bound however many there are. The first item for which no run could be started
// when none was under way is returned (`count` when there is none): that one and the items after
// it are unread.
std::size_t watch_each(EachState& s, const std::function<std::string(std::size_t)>& key,
                       const std::function<bool(std::shared_ptr<EachRun>)>& start_run, std::int64_t stall_ms);

}  // namespace detail

// Reads `count` files as one piece of bounded work: `read_one(i)` for each i, on threads of
// their own (one while the reads answer, more beside a read that may be stuck: see
// detail::watch_each), progress ticked after each. A file whose read stalls for `stall_ms` is
// left to its thread and its outcome is the error not_read_in_time(what), and so is that of a
// file not yet opened when the whole list went `stall_ms` without progress: files that never
// answer cost the caller about one bound in all, however many there are, and the files left
// unopened are read by the next call (first_to_tell_stuck tells of them once). `key(i)` names
// the file item i reads (its path): a file still stuck in an earlier read, of this call or
// another, is not opened again but answered as not read in time at once, and a read of it under
// way but not yet answered is waited for first, on none of the list's threads (the item is set
// aside while the list reads on: detail::try_claim_read), so that lists asked while a file
// stays stuck hold no thread for it beside the one its read holds. Both functions must own
// what they touch (a thread may outlive the call). When the caller's own bounded work is given
// up, the items not read by then are answered as not read in time.
template <class T>
std::vector<Result<T>> read_each_bounded(std::size_t count, std::string_view what,
                                         std::function<std::string(std::size_t)> key,
                                         std::function<Result<T>(std::size_t)> read_one,
                                         std::int64_t stall_ms = read_stall_ms()) {
  struct Fns {
    std::function<std::string(std::size_t)> key;
    std::function<Result<T>(std::size_t)> read_one;
    std::string late;
  };
  struct State : detail::EachState {
    std::vector<std::optional<Result<T>>> out;
  };
  auto fns = std::make_shared<const Fns>(Fns{std::move(key), std::move(read_one), not_read_in_time(what)});
  auto state = std::make_shared<State>();
  state->count = count;
  state->out.resize(count);

  auto body = [fns, state](const std::shared_ptr<detail::EachRun>& run) {
    ReadProgressScope scope(&run->progress);
    for (;;) {
      std::size_t i = 0;
      std::string k;
      detail::ReadWait wait;
      {
        std::lock_guard lock(state->mu);
        if (run->given_up) return;
        if (!state->again.empty()) {
          // A file another read was opening answers now: its item goes first.
          i = state->again.back().item;
          k = std::move(state->again.back().key);
          wait = std::move(state->again.back().wait);
          state->again.pop_back();
        } else if (state->next < state->count) {
          i = state->next++;
        } else {
          run->finished = true;
          state->cv.notify_all();
          return;
        }
        run->at = i;
        run->reading = true;
      }
      if (k.empty()) k = fns->key(i);
      Result<T> got = fail(fns->late);
      const detail::ReadTurn turn = detail::try_claim_read(k, run->progress, wait);
      if (turn == detail::ReadTurn::Wait) {
        // Another read is opening the file, which may be stuck: the item waits for it beside the
        // list, on no thread, and the run takes the next one.
        std::lock_guard lock(state->mu);
        if (run->given_up) return;
        run->reading = false;
        state->deferred.push_back({i, std::move(k), std::move(wait)});
        continue;
      }
      if (turn == detail::ReadTurn::Read) {
        try {
          got = fns->read_one(i);
        } catch (const std::exception& e) {
          got = fail(e.what());
        } catch (...) {
          got = fail("the reading stopped unexpectedly");
        }
        // The file no longer holds this thread, whether or not its read was given up.
        detail::release_read(k, run->progress);
      }
      {
        std::lock_guard lock(state->mu);
        // Given up meanwhile: the item was answered as not read in time.
        if (run->given_up) return;
        state->out[i].emplace(std::move(got));
        run->reading = false;
        // The watcher looks at the progress in its own time: only the end wakes it.
        if (++state->answered == state->count) state->cv.notify_all();
      }
      run->progress.tick();
    }
  };
  const std::size_t unstarted = detail::watch_each(
      *state, fns->key, [body](std::shared_ptr<detail::EachRun> run) { return detail::start_read_thread([body, run] { body(run); }); },
      stall_ms);

  std::size_t left_from = count;
  {
    std::lock_guard lock(state->mu);
    left_from = state->left_from;
  }
  // No run takes an item once the list was given up, so those after `left_from` were never opened.
  for (std::size_t i = left_from; i < count; ++i) detail::note_left_out(fns->key(i));

  std::vector<Result<T>> answers;
  answers.reserve(count);
  std::lock_guard lock(state->mu);
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= unstarted && !state->out[i])
      answers.push_back(fail(std::string(what) + " could not be read: no thread could be started for it"));
    else
      answers.push_back(state->out[i] ? std::move(*state->out[i]) : Result<T>(fail(fns->late)));
  }
  return answers;
}

}  // namespace brenx
