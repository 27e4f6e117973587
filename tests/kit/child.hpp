#pragma once
// A child process for tests: its own process group, standard output and error collected line by
// line, bounded waits for a line or for its end, and killed with its group when the object goes.
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenx::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

class Child {
 public:
  // Starts argv[0] (a path) with the environment changed by `env` (an empty value unsets).
  Child(std::vector<std::string> argv, const EnvList& env);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line (from the start) that satisfies `pred`, waiting at most `timeout_ms`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& pred,
                                       int timeout_ms);
  // The exit code once the child has ended, waiting at most `timeout_ms`.
  std::optional<int> wait_exit(int timeout_ms);
  bool running();
  std::string output();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
};

// In a forked child: replaces the process with argv (looked up on PATH), or exits with 127.
[[noreturn]] void exec_or_exit(std::vector<std::string> argv);

// Polls `cond` every 20 ms until it holds or `timeout_ms` has passed; returns whether it held.
bool wait_until(const std::function<bool()>& cond, int timeout_ms);

}  // namespace brenx::test
