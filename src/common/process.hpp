#pragma once
// The one way the program starts other programs: argv only (never a shell), each child in its
// own process group so that a cancel or time-out kills it with everything it started.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace brenx {

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::filesystem::path cwd;  // empty: the caller's
  std::vector<std::pair<std::string, std::string>> env;  // added to (or replacing in) ours
  bool lower_priority = false;  // background readers run below the UI and the recorder

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

struct RunOptions {
  std::int64_t timeout_ms = 0;  // 0: no limit
  const std::atomic<bool>* cancel = nullptr;
  bool capture_stdout = true;
  std::size_t stderr_tail_bytes = 4096;
  std::optional<std::string> stdin_data;  // none: stdin is /dev/null
};

struct RunResult {
  int exit_code = -1;   // the exit status, or -1 when a signal ended the child
  int signal = 0;       // the signal that ended it, else 0
  bool timed_out = false;
  bool cancelled = false;
  std::string out;       // standard output, when captured
  std::string err_tail;  // the last bytes of standard error, for error messages

  bool ok() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Runs the command to its end (or its time-out or cancel, which kill its process group).
// Fails only when the program could not be started.
Result<RunResult> run_process(const Command& cmd, const RunOptions& opts = {});

// Starts the command and lets it go: output to /dev/null, not waited for by the caller (a
// reaper thread collects it).
Result<pid_t> spawn_detached(const Command& cmd);

// Looks a program name up on PATH, like the shell would.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace brenx
