#include "common/bounded_read.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "common/config.hpp"
#include "common/threads.hpp"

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

// One file's reads under way.
struct KeyReads {
  struct Reader {
    const ReadProgress* progress;
    std::uint64_t ticks_at_claim;
  };
  std::vector<Reader> readers;
  // Reads of it that were given up and have come back since: a read waiting for one of them
  // learns that the file did not answer in time, even though nothing is stuck any more.
  std::uint64_t given_up_ends = 0;
  bool told = false;  // a list told of this stuck spell

  bool stuck() const {
    return std::ranges::any_of(readers, [](const Reader& r) { return r.progress->given_up(); });
  }
};

namespace {

// The registry of reads under way. A read given up is left to its thread, which may come back at
// any time, also while the program ends and its statics are taken down: the registry is made once
// and never taken down, so that such a read always finds it.
struct Keys {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<KeyReads>, std::less<>> reads;
  // Files that a list left out before opening them (note_left_out), and whether a list told of
  // that: the mark goes once the file is read again, whose outcome then says whether it is stuck,
  // and a stuck spell it was told of before is not told again.
  std::map<std::string, bool, std::less<>> left_out;
};
Keys& keys() {
  static Keys* const k = new Keys;
  return *k;
}

// Whether `key` may be read now by work other than `own` (under the registry's lock), claiming
// nothing: Wait when another read is opening it, which `wait` then names.
ReadTurn turn_now(const std::string& key, const ReadProgress* own, ReadWait& wait) {
  // A read waited for that was given up and came back says that the file did not answer in time.
  if (wait.on && wait.on->given_up_ends != wait.given_up_ends) return ReadTurn::Stuck;
  auto it = keys().reads.find(key);
  if (it == keys().reads.end()) return ReadTurn::Read;
  const std::shared_ptr<KeyReads>& reads = it->second;
  if (reads->stuck()) return ReadTurn::Stuck;
  const bool opening = std::ranges::any_of(reads->readers, [&](const KeyReads::Reader& r) {
    return r.progress != own && r.progress->ticks() == r.ticks_at_claim;
  });
  if (!opening) return ReadTurn::Read;
  if (wait.on != reads) {
    wait.on = reads;
    wait.given_up_ends = reads->given_up_ends;
  }
  return ReadTurn::Wait;
}

// Claims `key` for `reader` (under the registry's lock), once turn_now said Read.
void claim_now(const std::string& key, ReadProgress& reader) {
  auto& reads = keys().reads[key];
  if (!reads) reads = std::make_shared<KeyReads>();
  reads->readers.push_back({&reader, reader.ticks()});
  if (auto mark = keys().left_out.find(key); mark != keys().left_out.end()) {
    reads->told = reads->told || mark->second;
    keys().left_out.erase(mark);
  }
}

}  // namespace

ReadTurn claim_read(const std::string& key, ReadProgress& reader, std::int64_t stall_ms) {
  if (key.empty()) return ReadTurn::Read;
  using namespace std::chrono;
  // The work this thread runs: a read of the file that it started itself is never waited for
  // (a read nested in it).
  ReadProgress* const own = current_read_progress();
  const auto stall = milliseconds(std::max<std::int64_t>(stall_ms, 1));
  const auto slice = std::clamp(duration_cast<milliseconds>(stall / 16), milliseconds(5), milliseconds(100));
  // While it waits, the work counts as computing (as in a ComputingScope).
  struct Waiting {
    ReadProgress* work;
    bool on = false;
    void begin() {
      if (!on && work) work->begin_waiting_for_read();
      on = true;
    }
    void end() {
      if (on && work) work->end_waiting_for_read();
      on = false;
    }
    ~Waiting() { end(); }
  } waiting{own};
  ReadWait wait;
  std::unique_lock lock(keys().mu);
  for (;;) {
    // Work given up reads nothing more.
    if (reader.given_up()) return ReadTurn::Stuck;
    const ReadTurn turn = turn_now(key, own, wait);
    if (turn == ReadTurn::Stuck) return turn;
    if (turn == ReadTurn::Read) {
      // The end of the wait ticks the waiting work: before the count is taken, so that this
      // read does not look as if it had made progress already.
      waiting.end();
      claim_now(key, reader);
      return turn;
    }
    // The wait reads nothing, so the work that waits is not stuck meanwhile. The read it waits
    // for is judged by its own watcher, by its lack of progress and never by the clock: it
    // either moves (and this wait ends) or is given up (and so is this one). A starved reader
    // is slow, and those waiting for it wait as long.
    waiting.begin();
    if (read_given_up()) return ReadTurn::Stuck;
    keys().cv.wait_for(lock, slice);
  }
}

ReadTurn try_claim_read(const std::string& key, ReadProgress& reader, ReadWait& wait) {
  if (key.empty()) return ReadTurn::Read;
  ReadProgress* const own = current_read_progress();
  std::lock_guard lock(keys().mu);
  if (reader.given_up()) return ReadTurn::Stuck;
  const ReadTurn turn = turn_now(key, own, wait);
  if (turn == ReadTurn::Read) claim_now(key, reader);
  return turn;
}

ReadTurn read_wait_over(const std::string& key, ReadWait& wait) {
  if (key.empty()) return ReadTurn::Read;
  std::lock_guard lock(keys().mu);
  return turn_now(key, nullptr, wait);
}

void release_read(const std::string& key, const ReadProgress& reader) {
  if (key.empty()) return;
  {
    std::lock_guard lock(keys().mu);
    auto it = keys().reads.find(key);
    if (it == keys().reads.end()) return;
    auto& readers = it->second->readers;
    if (auto r = std::ranges::find(readers, &reader, &KeyReads::Reader::progress); r != readers.end()) {
      if (reader.given_up()) ++it->second->given_up_ends;
      readers.erase(r);
    }
    if (readers.empty()) keys().reads.erase(it);
  }
  keys().cv.notify_all();
}

void note_left_out(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(keys().mu);
  keys().left_out.try_emplace(key, false);
}

bool read_still_stuck(const std::string& key) {
  std::lock_guard lock(keys().mu);
  auto it = keys().reads.find(key);
  return it != keys().reads.end() && it->second->stuck();
}

namespace {
// Left to the program's end, as the registry of reads is: a thread may end after the exit handlers.
std::atomic<int>& read_threads() {
  static auto* const n = new std::atomic<int>(0);
  return *n;
}
}  // namespace

bool start_read_thread(std::function<void()> body) noexcept {
  read_threads().fetch_add(1);
  const bool started = start_detached("a read", [body = std::move(body)]() mutable {
                         body();
                         // What the body holds goes before the thread counts as ended.
                         body = nullptr;
                         read_threads().fetch_sub(1);
                       }).has_value();
  if (!started) read_threads().fetch_sub(1);
  return started;
}

int read_threads_running() noexcept { return read_threads().load(); }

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

std::size_t watch_each(EachState& s, const std::function<std::string(std::size_t)>& key,
                       const std::function<bool(std::shared_ptr<EachRun>)>& start_run, std::int64_t stall_ms) {
  using namespace std::chrono;
  // The caller's own bounded work, when this list is part of it: as in wait_while_progressing.
  ReadProgress* outer = current_read_progress();
  HelperWaitScope waiting;
  const auto stall = milliseconds(std::max<std::int64_t>(stall_ms, 1));
  // A sidecar of a drive that answers is read in well under a millisecond: a run that goes this
  // long without progress may be stuck, and the items left go on beside it.
  const auto slice = std::clamp(duration_cast<milliseconds>(stall / 64), milliseconds(5), milliseconds(125));
  const auto hand_off = 2 * slice;
  // A run that goes this long without progress of its own is presumed stuck and no longer takes
  // one of the places below: the list goes on through its items beside it, so that records that
  // never answer are all being waited for within a small part of the bound, however many there
  // are. A drive whose reads answer within this time is read by at most kMostRuns threads at once.
  const auto presumed_stuck = 4 * slice;
  // Runs at once that are not presumed stuck: a drive that answers slowly is read this many at a
  // time.
  constexpr std::size_t kMostRuns = 32;
  struct Watched {
    std::shared_ptr<EachRun> run;
    std::uint64_t seen = 0;
    steady_clock::time_point moved_at;
    // When it last moved other than by waiting for another read of its file, which may be one
    // that never answers: a run that only waits so has the others started beside it too.
    steady_clock::time_point active_at;
  };
  std::vector<Watched> live;
  // When a run of the list last moved or an item was answered: the list as a whole is given up
  // once nothing of it moved for the bound.
  auto list_moved_at = steady_clock::now();
  std::unique_lock lock(s.mu);
  std::size_t answered_seen = s.answered;
  s.left_from = s.count;
  // Starts `n` runs (under the lock, which a run takes only once it has started); false when not
  // one more could be started.
  auto start = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto run = std::make_shared<EachRun>();
      if (!start_run(run)) return i > 0;
      const auto now = steady_clock::now();
      live.push_back({run, 0, now, now});
    }
    return true;
  };
  auto give_up = [&](EachRun& run) {
    run.given_up = true;
    run.progress.give_up();
    if (run.reading) ++s.answered;
  };
  // Gives up every run under way and leaves the items no run has taken unread: they are answered
  // as not read in time.
  auto give_up_all = [&] {
    for (Watched& w : live)
      if (!w.run->finished) give_up(*w.run);
    s.left_from = s.next;
    s.next = s.count;
    s.deferred.clear();
    // Taken by no run: left out unopened, as those after `left_from` are.
    for (const DeferredItem& d : s.again) note_left_out(d.key);
    s.again.clear();
    return s.count;
  };
  for (;;) {
    if (s.answered == s.count) return s.count;
    std::erase_if(live, [](const Watched& w) { return w.run->finished; });
    const auto now = steady_clock::now();
    if (s.answered != answered_seen) list_moved_at = now;
    // The records that never answer were all being waited for by now: the list costs about one
    // bound however many of them there are, and the items it did not reach are read next time.
    if (now - list_moved_at >= stall) return give_up_all();
    std::size_t running = 0;
    std::size_t busy = 0;
    for (auto it = live.begin(); it != live.end();) {
      if (now - it->moved_at >= stall) {
        // Its item counts as stuck until its read returns (its progress says it was given up).
        give_up(*it->run);
        it = live.erase(it);
        continue;
      }
      if (now - it->active_at < presumed_stuck) ++running;
      if (now - it->active_at < hand_off) ++busy;
      ++it;
    }
    // A run given up answers its item, which is no progress.
    answered_seen = s.answered;
    if (s.answered == s.count) return s.count;
    // The items no run has taken, and those set aside whose file answers now.
    const std::size_t left = s.count - s.next + s.again.size();
    if (left > 0 && busy == 0) {
      // None of the runs under way moves: twice as many, for the items left.
      const std::size_t room = kMostRuns > running ? kMostRuns - running : 0;
      std::size_t n = std::min({std::max<std::size_t>(live.size(), 1), left, room});
      // The items next in line whose file another read holds need no run: they are set aside or
      // answered here, and runs are started only for files no read holds. Lists asked at once
      // over the same stuck files would otherwise start runs by the dozen that only set items
      // aside.
      while (s.again.size() < n && s.next < s.count) {
        DeferredItem d{s.next, key(s.next), {}};
        ++s.next;
        const ReadTurn turn = d.key.empty() ? ReadTurn::Read : read_wait_over(d.key, d.wait);
        if (turn == ReadTurn::Stuck)
          ++s.answered;
        else
          (turn == ReadTurn::Read ? s.again : s.deferred).push_back(std::move(d));
      }
      n = std::min(n, s.count - s.next + s.again.size());
      if (n > 0 && !start(n) && live.empty()) {
        const std::size_t unstarted = s.next;
        s.next = s.count;
        return unstarted;
      }
    }
    s.cv.wait_for(lock, slice, [&] { return s.answered == s.count; });
    if (s.answered == s.count) return s.count;
    // The threads are looked at without the lock (a look reads /proc), and only for a run whose
    // count did not move.
    std::vector<Watched*> looked;
    for (Watched& w : live)
      if (!w.run->finished) looked.push_back(&w);
    // The items set aside for another read of their file are looked at without the lock too (a
    // look takes the registry's); the runs set more aside meanwhile.
    std::vector<DeferredItem> set_aside = std::move(s.deferred);
    s.deferred.clear();
    lock.unlock();
    const auto looked_at = steady_clock::now();
    bool moved = false;
    for (Watched* w : looked) {
      ReadProgress& p = w->run->progress;
      const std::uint64_t t = p.ticks();
      const bool waits = p.waiting_for_read();
      if (t != w->seen || p.computing() || p.threads_moved()) {
        if (t != w->seen || !waits) w->active_at = looked_at;
        w->seen = t;
        w->moved_at = looked_at;
        moved = true;
      }
    }
    // An item set aside waits for a read that its own watcher judges, as a run waiting for it
    // would: the list moves meanwhile. Once that read was given up the item is answered as not
    // read in time; once the file answers, a run takes the item again.
    const bool items_wait = !set_aside.empty();
    std::size_t stuck_items = 0;
    std::vector<DeferredItem> answering;
    std::erase_if(set_aside, [&](DeferredItem& d) {
      switch (read_wait_over(d.key, d.wait)) {
        case ReadTurn::Stuck:
          ++stuck_items;
          return true;
        case ReadTurn::Read:
          answering.push_back(std::move(d));
          return true;
        case ReadTurn::Wait:
          break;
      }
      return false;
    });
    if (moved || items_wait) {
      list_moved_at = looked_at;
      if (outer) outer->tick();
    }
    lock.lock();
    s.answered += stuck_items;
    std::ranges::move(answering, std::back_inserter(s.again));
    std::ranges::move(set_aside, std::back_inserter(s.deferred));
    // Nothing more is read: the items not read by then are answered as not read in time.
    if (outer && outer->given_up()) return give_up_all();
  }
}

}  // namespace detail

std::string read_key(const std::filesystem::path& file) { return file.lexically_normal().string(); }

bool first_to_tell_stuck(const std::string& key) {
  auto& k = detail::keys();
  std::lock_guard lock(k.mu);
  auto mark = k.left_out.find(key);
  auto it = k.reads.find(key);
  if (it != k.reads.end() && it->second->stuck()) {
    bool told = std::exchange(it->second->told, true);
    if (mark != k.left_out.end()) {
      told = told || mark->second;
      k.left_out.erase(mark);
    }
    return !told;
  }
  // Left out unopened by a list: told once, and not again when a later read finds it stuck.
  if (mark != k.left_out.end()) return !std::exchange(mark->second, true);
  return true;
}

}  // namespace brenx
