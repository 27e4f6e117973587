/*
 * Runs a program under test and gathers what it prints. The constructor forks and sends both
 * output streams into one pipe, and a reader thread splits the bytes into lines_, keeping an
 * unfinished line in partial_. mutex_ guards these two, and changed_ wakes wait_line when text
 * arrives. The exit status is collected by running(), on which wait_exit polls, and the destructor
 * kills the group before it joins the reader.
 */
#include "kit/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace brenx::test {

Child::Child(std::vector<std::string> argv, const EnvList& env) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the new program; the copies made by dup2
  // don't inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    for (const auto& [k, v] : env) {
      if (v.empty())
        ::unsetenv(k.c_str());
      else
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    exec_or_exit(std::move(argv));
  }
  ::close(fds[1]);
  out_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      // A read may end inside a line: "ab\ncd" stores "ab" and leaves "cd" for the next read.
      partial_.append(buf, static_cast<std::size_t>(n));
      for (auto nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n')) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
  });
}

Child::~Child() {
  if (running()) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  } else {
    // Its children (the web view's helpers) may outlive it in the group.
    ::kill(-pid_, SIGKILL);
  }
  // The reader stops at end of file, which comes once no process holds the write end, hence the
  // kill first. It still uses out_fd_, so the close waits for the join.
  if (reader_.joinable()) reader_.join();
  ::close(out_fd_);
}

std::optional<std::string> Child::wait_line(const std::function<bool(const std::string&)>& pred,
                                            int timeout_ms) {
  std::unique_lock lock(mutex_);
  std::optional<std::string> found;
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& l : lines_)
      if (pred(l)) {
        found = l;
        return true;
      }
    return false;
  });
  return found;
}

bool Child::running() {
  // A child can be reaped only once, so the first result is kept.
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

std::optional<int> Child::wait_exit(int timeout_ms) {
  wait_until([&] { return !running(); }, timeout_ms);
  return status_;
}

std::string Child::output() {
  std::lock_guard lock(mutex_);
  std::string all;
  for (const auto& l : lines_) all += l + "\n";
  return all + partial_;
}

void exec_or_exit(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  ::_exit(127);
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The condition is tested before the deadline, so even a timeout of 0 tests it once.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace brenx::test
