#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

extern char** environ;

namespace brenx {

namespace {

// The niceness of a child started with `lower_priority` (below normal, not background).
constexpr int kLoweredNiceness = 10;
// The niceness of background work (platform/priority.hpp): a child that runs at it, or below,
// runs in the batch class too, which yields to interactive programs at every wake-up.
constexpr int kBackgroundNiceness = 19;

std::int64_t mono_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> merged_env(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : cmd.env) replaced = replaced || k == key;
    if (!replaced) out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : cmd.env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
};

// Everything a child needs between its start and its program, made ready before it starts: the
// child itself only makes system calls (no allocation, no lock), as a child of a threaded
// program must.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;          // none: the parent's
  int fds[3] = {-1, -1, -1};          // what becomes standard input, output and error
  int nice = 0;                       // the asking thread's, for the child to keep
  int policy = SCHED_OTHER;           // likewise
  bool lower_priority = false;
  bool die_with_program = true;
  sigset_t mask;                      // the asking thread's signal mask
  pid_t parent = -1;
  volatile int error = 0;             // set by a child that could not reach its program
};

// Moves a descriptor above the standard three, so that setting those up never closes another
// one of them.
int lifted(int fd) {
  if (fd > 2) return fd;
  int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  return up < 0 ? fd : up;
}

[[noreturn]] void child_fails(ChildPlan& plan, int e) {
  plan.error = e;
  ::_exit(127);
}

// Runs in the child, in the parent's memory (vfork): system calls only.
[[noreturn]] void run_child(ChildPlan& plan) {
  // No handler of ours may run in here: every handled signal goes back to its default, and so
  // does SIGPIPE, which the program ignores. The mask, full until now, is set last.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN))
      (void)::sigaction(sig, &dfl, nullptr);
  }
  if (plan.die_with_program) {
    // Killed when the thread that started it ends, which is the spawner thread that lives as
    // long as the program; a program that died before this line is caught by the check after.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fails(plan, errno);
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (::setpgid(0, 0) != 0) child_fails(plan, errno);
  int fds[3];
  for (int i = 0; i < 3; ++i) fds[i] = lifted(plan.fds[i]);
  for (int i = 0; i < 3; ++i)
    if (::dup2(fds[i], i) < 0) child_fails(plan, errno);
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fails(plan, errno);
  int nice = plan.nice;
  if (plan.lower_priority && nice < kLoweredNiceness) nice = kLoweredNiceness;
  (void)::setpriority(PRIO_PROCESS, 0, nice);
  // Never the idle class, even from a thread that has it: a child there gets no processor for as
  // long as anything else runs, and a killed program waits for each of its threads to run once.
  if (nice >= kBackgroundNiceness || plan.policy == SCHED_IDLE || plan.policy == SCHED_BATCH) {
    sched_param param{};
    (void)::sched_setscheduler(0, SCHED_BATCH, &param);
  }
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  child_fails(plan, errno);
}

// Every child is started by one thread that lives as long as the program: the death signal
// follows the thread that made the child, so a child of a pool task or a short-lived thread
// would otherwise be killed when that thread ends. The thread blocks every signal, so that none
// reaches a child before it has set its own.
class Spawner {
 public:
  // The spawner of this process (a forked copy of the program makes its own).
  static Spawner& get() {
    static std::mutex mu;
    static Spawner* current = nullptr;
    std::lock_guard lock(mu);
    if (!current || current->owner_ != ::getpid()) current = new Spawner();  // lives for good
    return *current;
  }

  // The nice value and scheduling policy of the thread that made the spawner: the program's own,
  // as it was started.
  int base_nice() const { return base_nice_; }
  int base_policy() const { return base_policy_; }

  // The child's pid, or the system's error number.
  std::expected<pid_t, int> start(ChildPlan& plan) {
    Request req{&plan};
    std::unique_lock lock(mu_);
    // Its thread could not be made so far (the system's thread limit): each start tries again,
    // and fails as a start the system refused while there is none.
    if (!serving_ && !serve_on_own_thread()) return std::unexpected(EAGAIN);
    queue_.push_back(&req);
    wake_.notify_one();
    done_.wait(lock, [&] { return req.done; });
    if (req.pid < 0) return std::unexpected(req.error);
    return req.pid;
  }

 private:
  struct Request {
    ChildPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  Spawner() : owner_(::getpid()) {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    base_nice_ = errno == 0 ? nice : 0;
    base_policy_ = ::sched_getscheduler(0);
    if (base_policy_ < 0) base_policy_ = SCHED_OTHER;
    std::lock_guard lock(mu_);
    (void)serve_on_own_thread();
  }

  // Starts the thread that makes the children; false when the system made none. Called with
  // `mu_` held.
  bool serve_on_own_thread() {
    serving_ = start_detached("starting programs", [this] { serve(); }).has_value();
    return serving_;
  }

  void serve() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* req = queue_.front();
      queue_.pop_front();
      lock.unlock();
      ChildPlan& plan = *req->plan;
      plan.error = 0;
      // The parent waits here until the child has reached its program or given up, as
      // posix_spawn does: a start that returns has a child in its own group, ready for a kill.
      pid_t pid = ::vfork();
      if (pid == 0) run_child(plan);
      int error = pid < 0 ? errno : plan.error;
      if (pid > 0 && error != 0) {
        int st;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
      }
      lock.lock();
      req->pid = pid;
      req->error = error;
      req->done = true;
      done_.notify_all();
    }
  }

  pid_t owner_;
  bool serving_ = false;  // under mu_
  int base_nice_ = 0;
  int base_policy_ = SCHED_OTHER;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

// Made before main runs, at the program's own priority: a spawner first made by a background
// thread would hand its nice value on to every child, and a child cannot raise its priority again.
[[maybe_unused]] const bool spawner_made_early = (Spawner::get(), true);

// Starts the child; the error is the system's reason alone. A child tied to the program is
// killed when the program dies, however it dies.
std::expected<Spawned, std::string> spawn(const Command& cmd, bool capture_out, bool capture_err,
                                          bool feed_in, bool tie_to_program = true) {
  std::string program = cmd.program;
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program);
    if (!found) return std::unexpected<std::string>("not found");
    program = found->string();
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  int null_in = -1, null_out = -1;
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1],
                   null_in, null_out})
      if (fd >= 0) ::close(fd);
  };
  if ((capture_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (feed_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (!feed_in && (null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) < 0) ||
      ((!capture_out || !capture_err) &&
       (null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0)) {
    int e = errno;
    close_all();
    return std::unexpected(os_error_text(e));
  }

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = merged_env(cmd);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = cmd.cwd.string();

  ChildPlan plan;
  plan.path = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = cmd.cwd.empty() ? nullptr : cwd.c_str();
  plan.fds[0] = feed_in ? in_pipe[0] : null_in;
  plan.fds[1] = capture_out ? out_pipe[1] : null_out;
  plan.fds[2] = capture_err ? err_pipe[1] : null_out;
  // The child runs as the asking thread would have: its nice value and scheduling class (Film
  // and the readers run theirs at background priority), its signal mask. Asked for, it runs at
  // the program's own priority instead.
  Spawner& spawner = Spawner::get();
  if (cmd.program_priority) {
    plan.nice = spawner.base_nice();
    plan.policy = spawner.base_policy();
  } else {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    plan.nice = errno == 0 ? nice : 0;
    plan.policy = ::sched_getscheduler(0);
  }
  plan.lower_priority = cmd.lower_priority;
  plan.die_with_program = tie_to_program;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &plan.mask);
  plan.parent = ::getpid();

  auto pid = spawner.start(plan);
  if (null_in >= 0) ::close(null_in);
  if (null_out >= 0) ::close(null_out);
  null_in = null_out = -1;
  if (!pid) {
    close_all();
    return std::unexpected(os_error_text(pid.error()));
  }

  Spawned s;
  s.pid = *pid;
  if (capture_out) {
    ::close(out_pipe[1]);
    s.out_fd = out_pipe[0];
  }
  if (capture_err) {
    ::close(err_pipe[1]);
    s.err_fd = err_pipe[0];
  }
  if (feed_in) {
    ::close(in_pipe[0]);
    s.in_fd = in_pipe[1];
  }
  return s;
}

// The processor time a child has used, read from its CPU-time clock (which stands still while
// it waits on a read), and whether it used more than a bound since its progress report last
// moved: the one test of a child that spins, for whole runs and streaming children alike. The
// report's moves may be told from another thread than the one that asks.
class CpuWatch {
 public:
  explicit CpuWatch(pid_t pid) : ok_(::clock_getcpuclockid(pid, &clock_) == 0) {}

  // None once the clock cannot be read (the child was reaped).
  std::optional<std::int64_t> used_ns() const {
    timespec used{};
    if (!ok_ || ::clock_gettime(clock_, &used) != 0) return std::nullopt;
    return std::int64_t{used.tv_sec} * 1'000'000'000 + used.tv_nsec;
  }
  void report_moved() {
    if (auto ns = used_ns()) at_report_ns_.store(*ns);
  }
  // `used_ns` is the child's time now.
  bool spun(std::int64_t used_ns, std::int64_t spin_cpu_ms) const {
    return spin_cpu_ms > 0 && used_ns - at_report_ns_.load() > spin_cpu_ms * 1'000'000;
  }

 private:
  clockid_t clock_{};
  bool ok_;
  std::atomic<std::int64_t> at_report_ns_{0};
};

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path cand = std::filesystem::path(dir) / std::string(name);
    std::error_code ec;
    if (::access(cand.c_str(), X_OK) == 0 && !std::filesystem::is_directory(cand, ec)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

Result<RunResult> run_process(const Command& cmd, const RunOptions& opts) {
  auto sp = spawn(cmd, opts.capture_stdout, true, opts.stdin_data.has_value());
  if (!sp) return fail("could not start " + cmd.program + ": " + sp.error());
  Spawned s = *sp;
  RunResult res;

  std::string pending_in = opts.stdin_data.value_or("");
  size_t in_off = 0;
  if (s.in_fd >= 0) {
    ::fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
    if (pending_in.empty()) {
      ::close(s.in_fd);
      s.in_fd = -1;
    }
  }
  const std::int64_t deadline = opts.timeout_ms > 0 ? mono_now_ms() + opts.timeout_ms : 0;
  bool killed = false;
  auto kill_group = [&] {
    if (!killed) {
      ::kill(-s.pid, SIGKILL);
      killed = true;
    }
  };
  // Progress for the stall bound: output, input taken, or processor time of the child (read
  // from its CPU-time clock, which stands still while it waits on a read).
  std::int64_t moved_at = mono_now_ms();
  const bool watch_cpu = opts.stall_timeout_ms > 0 || opts.spin_cpu_ms > 0;
  CpuWatch cpu(s.pid);
  auto cpu_used_ns = [&]() -> std::optional<std::int64_t> {
    if (!watch_cpu) return std::nullopt;
    return cpu.used_ns();
  };
  std::int64_t cpu_ns = -1;
  auto progressed = [&] {
    moved_at = mono_now_ms();
    note_read_progress();
  };
  auto note_report_moved = [&] {
    if (watch_cpu) cpu.report_moved();
  };
  // Cancel, the time-out and the two bounds; the child has not been reaped yet.
  auto check_limits = [&] {
    // Bounded work that was given up (common/bounded_read.hpp) waits for nobody: its child goes.
    if ((opts.cancel && opts.cancel->load()) || read_given_up()) {
      res.cancelled = true;
      kill_group();
    }
    if (deadline && mono_now_ms() > deadline) {
      res.timed_out = true;
      kill_group();
    }
    if (auto ns = cpu_used_ns()) {
      if (opts.stall_timeout_ms > 0 && cpu_ns >= 0 && *ns != cpu_ns) progressed();
      cpu_ns = *ns;
      if (!killed && cpu.spun(*ns, opts.spin_cpu_ms)) {
        res.timed_out = res.spun = true;
        kill_group();
      }
    }
    if (opts.stall_timeout_ms > 0 && mono_now_ms() - moved_at > opts.stall_timeout_ms) {
      res.timed_out = true;
      kill_group();
    }
  };

  while (s.out_fd >= 0 || s.err_fd >= 0 || s.in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (s.out_fd >= 0) { idx_out = n; fds[n++] = {s.out_fd, POLLIN, 0}; }
    if (s.err_fd >= 0) { idx_err = n; fds[n++] = {s.err_fd, POLLIN, 0}; }
    if (s.in_fd >= 0) { idx_in = n; fds[n++] = {s.in_fd, POLLOUT, 0}; }
    int pr = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (pr < 0 && errno != EINTR) break;
    check_limits();
    char buf[65536];
    auto drain = [&](int& fd, int idx, bool is_err) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) return;
        ::close(fd);
        fd = -1;
        return;
      }
      progressed();
      const std::string_view piece(buf, static_cast<size_t>(r));
      if (!opts.report_moved || (is_err && opts.report_moved(piece))) note_report_moved();
      if (is_err) {
        res.err_tail.append(buf, static_cast<size_t>(r));
        if (res.err_tail.size() > opts.stderr_tail_bytes * 2)
          res.err_tail.erase(0, res.err_tail.size() - opts.stderr_tail_bytes);
      } else {
        res.out.append(buf, static_cast<size_t>(r));
      }
    };
    drain(s.out_fd, idx_out, false);
    drain(s.err_fd, idx_err, true);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(s.in_fd, pending_in.data() + in_off, pending_in.size() - in_off);
      if (w > 0) {
        in_off += static_cast<size_t>(w);
        progressed();
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = pending_in.size();
      if (in_off >= pending_in.size()) {
        ::close(s.in_fd);
        s.in_fd = -1;
      }
    }
  }
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(s.pid, &status, WNOHANG);
    if (w == s.pid || (w < 0 && errno != EINTR)) break;
    check_limits();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  if (res.err_tail.size() > opts.stderr_tail_bytes)
    res.err_tail.erase(0, res.err_tail.size() - opts.stderr_tail_bytes);
  return res;
}

Result<pid_t> spawn_detached(const Command& cmd) {
  // A child that is let go (the program started anew) outlives this program.
  auto sp = spawn(cmd, false, false, false, false);
  if (!sp) return fail("could not start " + cmd.program + ": " + sp.error());
  pid_t pid = sp->pid;
  // Without a thread to wait for it, the child runs on all the same; only its exit status stays
  // unread until this program ends.
  (void)start_detached("waiting for a program", [pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  });
  return pid;
}

// ---- streaming children ----

void TailText::append(std::string_view chunk) {
  std::string decoded = lossy_utf8(chunk);
  std::lock_guard lock(mu_);
  text_ += decoded;
  if (text_.size() > max_) {
    std::size_t cut = text_.size() > keep_ ? text_.size() - keep_ : 0;
    // Move forward to the next character boundary so the tail stays valid UTF-8.
    while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
    text_.erase(0, cut);
  }
}

std::string TailText::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + std::to_string(signal);
  if (code < 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(code);
}

namespace {

// A write to a child that has gone must fail with EPIPE rather than end this program.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

ExitStatus status_of(int raw) {
  ExitStatus st;
  if (WIFEXITED(raw)) st.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) st.signal = WTERMSIG(raw);
  return st;
}

}  // namespace

// A watcher thread of its own samples the child's processor time: a spinning child writes
// nothing, so the reader of its output, blocked on a read, never gets to look.
struct Child::SpinWatch {
  SpinWatch(pid_t pid, const ChildOptions& opts)
      : cpu(pid), bound_ms(opts.spin_cpu_ms), report_moved(opts.report_moved),
        on_stderr(opts.report_on_stderr) {}
  CpuWatch cpu;
  std::int64_t bound_ms;
  std::function<bool(std::string_view)> report_moved;  // called by one reader thread only
  bool on_stderr;
  std::atomic<bool> spun{false};
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

Result<std::shared_ptr<Child>> Child::start(const Command& cmd, const ChildOptions& opts) {
  ignore_sigpipe_once();
  auto sp = spawn(cmd, opts.pipe_stdout, opts.pipe_stderr, opts.pipe_stdin);
  if (!sp) return fail(sp.error());
  std::shared_ptr<Child> c(new Child());
  c->pid_ = sp->pid;
  c->in_fd_ = sp->in_fd;
  c->out_fd_ = sp->out_fd;
  c->tail_ = std::make_shared<TailText>(opts.stderr_max_bytes, opts.stderr_keep_bytes);
  if (opts.spin_cpu_ms > 0) c->spin_ = std::make_unique<SpinWatch>(sp->pid, opts);
  if (sp->err_fd >= 0) {
    // The reader ends before the child object goes (~Child joins it).
    auto reader = make_thread("reading a program's messages", [fd = sp->err_fd, tail = c->tail_, self = c.get()] {
      char buf[1024];
      for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const std::string_view piece(buf, static_cast<std::size_t>(r));
        self->report_piece(piece, true);
        tail->append(piece);
      }
      ::close(fd);
    });
    if (!reader) {
      // The child is ended with the object (~Child): a child whose messages nobody reads would
      // stop once their pipe is full.
      ::close(sp->err_fd);
      return fail(reader.error().message());
    }
    c->err_reader_ = std::move(*reader);
  }
  if (c->spin_) {
    auto watch = make_thread("watching a program", [self = c.get()] { self->watch_spin(); });
    if (!watch) return fail(watch.error().message());
    c->spin_->thread = std::move(*watch);
  }
  return c;
}

void Child::report_piece(std::string_view piece, bool from_stderr) {
  if (!spin_ || spin_->on_stderr != from_stderr) return;
  if (!spin_->report_moved || spin_->report_moved(piece)) spin_->cpu.report_moved();
}

void Child::watch_spin() {
  SpinWatch& w = *spin_;
  std::unique_lock lock(w.mu);
  while (!w.wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return w.stopping; })) {
    // Under the reap's lock: the pid is not reaped yet, so neither its clock nor the kill can
    // reach another process.
    std::lock_guard reap(wait_mu_);
    if (exit_) return;
    auto ns = w.cpu.used_ns();
    if (ns && w.cpu.spun(*ns, w.bound_ms)) {
      w.spun = true;
      ::kill(-pid_, SIGKILL);
      return;
    }
  }
}

bool Child::spun() const { return spin_ && spin_->spun.load(); }

Child::~Child() {
  if (spin_ && spin_->thread.joinable()) {
    {
      std::lock_guard lock(spin_->mu);
      spin_->stopping = true;
    }
    spin_->wake.notify_all();
    spin_->thread.join();
  }
  if (!try_wait()) {
    kill();
    wait();
  }
  close_stdin();
  if (out_fd_ >= 0) ::close(out_fd_);
  join_stderr();
}

void Child::join_stderr() {
  if (err_reader_.joinable()) err_reader_.join();
}

Result<void> Child::write_all(std::span<const std::uint8_t> bytes) {
  if (in_fd_ < 0) return fail("the input is closed");
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(in_fd_, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(os_error_text(errno));
    if (w == 0) return fail("the child took no more input");
    off += static_cast<std::size_t>(w);
  }
  return {};
}

Result<void> Child::write_all(std::string_view text) {
  return write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Child::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

std::size_t Child::read_some(std::span<char> buf) {
  if (!out_buf_.empty()) {
    std::size_t n = std::min(buf.size(), out_buf_.size());
    std::memcpy(buf.data(), out_buf_.data(), n);
    out_buf_.erase(0, n);
    return n;
  }
  if (out_fd_ < 0 || out_ended_ || buf.empty()) return 0;
  for (;;) {
    ssize_t r = ::read(out_fd_, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      out_ended_ = true;
      return 0;
    }
    note_read_progress();
    report_piece(std::string_view(buf.data(), static_cast<std::size_t>(r)), false);
    return static_cast<std::size_t>(r);
  }
}

std::optional<std::string> Child::read_line() {
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buf_.substr(0, nl);
      out_buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char buf[4096];
    std::size_t n = 0;
    if (out_fd_ >= 0 && !out_ended_) {
      for (;;) {
        ssize_t r = ::read(out_fd_, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          out_ended_ = true;
        } else {
          note_read_progress();
          report_piece(std::string_view(buf, static_cast<std::size_t>(r)), false);
        }
        n = r > 0 ? static_cast<std::size_t>(r) : 0;
        break;
      }
    }
    if (n == 0) {
      if (out_buf_.empty()) return std::nullopt;
      std::string line = std::move(out_buf_);
      out_buf_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    out_buf_.append(buf, n);
  }
}

std::optional<ExitStatus> Child::try_wait() {
  std::lock_guard lock(wait_mu_);
  if (exit_) return exit_;
  int raw = 0;
  pid_t w = ::waitpid(pid_, &raw, WNOHANG);
  if (w == pid_) exit_ = status_of(raw);
  return exit_;
}

std::optional<ExitStatus> Child::wait_for(std::int64_t ms) {
  const std::int64_t deadline = mono_now_ms() + ms;
  for (;;) {
    if (auto st = try_wait()) return st;
    if (mono_now_ms() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ExitStatus Child::wait() {
  for (;;) {
    if (auto st = wait_for(1000)) return *st;
  }
}

void Child::kill() {
  std::lock_guard lock(wait_mu_);
  if (!exit_) ::kill(-pid_, SIGKILL);
}

}  // namespace brenx
