#include "shell/web_process_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace brenx::shell {

namespace {

// What the program tells the guard of one process: its id and start time (so that an id the
// system gave to another process since is left alone) and whether it may end by itself first.
struct Record {
  std::int32_t pid;
  std::int32_t may_wait;
  std::uint64_t start;
};

// How long a network process gets to end by itself, in steps of kStepMs. WebKit's own watchdog
// ends one whose main thread does not answer within ten seconds of the program's end.
constexpr int kStepMs = 100;
constexpr int kWaitSteps = 150;

// Everything below up to the guard's main runs in the guard, a child forked from a program with
// many threads: only calls that are safe after such a fork (no allocation, no locks, no stdio).

// What /proc says of a process: its short name, its parent and its start time in clock ticks
// since boot (0 when it has ended: a zombie).
struct ProcStat {
  char name[16];
  pid_t ppid;
  std::uint64_t start;
};

std::uint64_t read_number(const char*& p) {
  std::uint64_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
  return v;
}

// False when there is no such process.
bool read_stat(pid_t pid, ProcStat& out) {
  char path[32] = "/proc/";
  char digits[12];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(pid); n == 0 || v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  int at = 6;
  while (n) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // "pid (name) state ppid ...": the name may hold blanks and brackets, so it ends at the last ")".
  const char* open = std::strchr(text, '(');
  const char* close = std::strrchr(text, ')');
  if (!open || !close || close < open || close[1] != ' ' || !close[2] || close[3] != ' ') return false;
  const std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(close - open - 1), 15);
  std::memcpy(out.name, open + 1, len);
  out.name[len] = '\0';
  const bool ended = close[2] == 'Z' || close[2] == 'X';
  const char* p = close + 4;
  out.ppid = static_cast<pid_t>(read_number(p));
  // The start time is the 22nd field; the parent is the 4th.
  for (int field = 4; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return false;
    ++p;
  }
  out.start = ended ? 0 : read_number(p);
  return true;
}

// Whether the process the program told of still runs (and its id was not given to another).
bool still_runs(const Record& r) {
  ProcStat st;
  return read_stat(r.pid, st) && st.start == r.start;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

[[noreturn]] void guard_main(int from_program) {
  ::prctl(PR_SET_NAME, "brenx-guard");
  // Out of the program's process group: a signal to that group does not end the guard before it
  // has done its work.
  ::setpgid(0, 0);
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &plain, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The guard holds none of the program's files: a reader of the program's output sees its end
  // when the program ends, and no lock or socket of the program lives on in the guard. The
  // connection goes to descriptor 3, the standard ones to /dev/null.
  const int conn = ::fcntl(from_program, F_DUPFD, 3);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd)
    if (null >= 0) ::dup2(null, fd);
  if (conn < 0) ::_exit(1);
  if (conn != 3) ::dup2(conn, 3);
  if (::close_range(4, ~0U, 0) != 0)
    for (int fd = 4; fd < 65536; ++fd) ::close(fd);

  static Record told[256];
  int count = 0;
  static char pending[sizeof(Record)];
  std::size_t have = 0;
  for (;;) {
    const ssize_t got = ::read(3, pending + have, sizeof pending - have);
    if (got < 0 && errno == EINTR) continue;
    // The end of the connection: the program has ended (it holds the other end until then).
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    if (have < sizeof pending) continue;
    have = 0;
    if (count == 256) {
      // Full: the processes that have ended make room.
      int kept = 0;
      for (int i = 0; i < count; ++i)
        if (still_runs(told[i])) told[kept++] = told[i];
      count = kept;
    }
    if (count < 256) std::memcpy(&told[count++], pending, sizeof(Record));
  }

  for (int i = 0; i < count; ++i)
    if (!told[i].may_wait && still_runs(told[i])) ::kill(told[i].pid, SIGKILL);
  for (int step = 0; step <= kWaitSteps; ++step) {
    bool waiting = false;
    for (int i = 0; i < count; ++i) {
      if (!told[i].may_wait || !still_runs(told[i])) continue;
      if (step == kWaitSteps)
        ::kill(told[i].pid, SIGKILL);
      else
        waiting = true;
    }
    if (!waiting) break;
    sleep_ms(kStepMs);
  }
  ::_exit(0);
}

// The program's end of the guard's connection; -1 when there is no guard.
int to_guard = -1;

}  // namespace

void start_web_process_guard() {
  static std::once_flag once;
  std::call_once(once, [] {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    // _Fork runs no fork handlers: the child needs nothing of the libraries' state.
    const pid_t pid = ::_Fork();
    if (pid == 0) {
      ::close(ends[0]);
      guard_main(ends[1]);
    }
    ::close(ends[1]);
    if (pid < 0) {
      ::close(ends[0]);
      return;
    }
    to_guard = ends[0];
  });
}

void guard_web_processes() {
  if (to_guard < 0) return;
  static std::mutex mu;
  static std::set<std::pair<pid_t, std::uint64_t>> sent;
  std::lock_guard lock(mu);
  const pid_t self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string id = it->path().filename().string();
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(id);
    ProcStat st;
    if (!read_stat(pid, st) || !st.start || st.ppid != self || std::strncmp(st.name, "WebKit", 6) != 0) continue;
    const std::uint64_t start = st.start;
    if (!sent.insert({pid, start}).second) continue;
    // A network process writes out what the pages stored when the program ends.
    const Record r{pid, std::strncmp(st.name, "WebKitNetwork", 13) == 0 ? 1 : 0, start};
    (void)::send(to_guard, &r, sizeof r, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
}

}  // namespace brenx::shell
