#include "kit/xvfb.hpp"

#include "kit/child.hpp"
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace brenx::test {

namespace {

// How long a server may take to say it is ready. Xvfb loads the GL driver for GLX, and the
// dynamic loader then relocates LLVM's 8.8 MB of tables: a few thousand page faults that take
// 0.2 s on an idle machine, and 8 s to 38 s (seen) on two cores kept busy by other work, where
// each fault waits for its turn on a core. A start is the test's ground, not what it tests.
constexpr int kStartBoundMs = 120'000;

// Starts a program whose descriptor 3 is the write end of a pipe, and reads one line from it.
std::pair<pid_t, std::string> start_reporting(std::vector<std::string> argv, int timeout_ms) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // The read end may itself be descriptor 3: dup2 replaces it then.
    if (fds[0] != 3) ::close(fds[0]);
    ::dup2(fds[1], 3);
    if (fds[1] != 3) ::close(fds[1]);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    exec_or_exit(argv);
  }
  ::close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, timeout_ms) > 0) {
    char buf[256];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  if (line.empty()) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error(argv[0] + " did not start");
  }
  return {pid, line};
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // What the bus started for its clients (an accessibility bus and its registry) stays in the
  // group and would outlive the test.
  ::kill(-pid, SIGKILL);
}

}  // namespace

SessionBus::SessionBus(std::vector<std::string> args) {
  args.insert(args.begin(), "dbus-daemon");
  for (const char* a : {"--nofork", "--nopidfile", "--print-address=3"}) args.emplace_back(a);
  auto [pid, address] = start_reporting(std::move(args), kStartBoundMs);
  pid_ = pid;
  address_ = address;
}

SessionBus::~SessionBus() { stop(pid_); }

Xvfb::Xvfb(int width, int height) {
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd lets the server pick a free display and tell us once it accepts clients.
  auto [x, number] = start_reporting(
      {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, kStartBoundMs);
  xvfb_ = x;
  display_ = ":" + number;
  try {
    bus_.emplace();
  } catch (...) {
    stop(xvfb_);
    throw;
  }
}

Xvfb::~Xvfb() {
  bus_.reset();
  stop(xvfb_);
}

std::vector<std::pair<std::string, std::string>> Xvfb::env() const {
  return {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
}

bool xdotool(const Xvfb& x, std::vector<std::string> args) {
  Command cmd;
  cmd.program = "/usr/bin/xdotool";
  cmd.env = x.env();
  cmd.args = std::move(args);
  RunOptions options;
  options.timeout_ms = 20000;
  auto r = run_process(cmd, options);
  return r && r->exit_code == 0;
}

}  // namespace brenx::test
