#pragma once
// The one way the program starts other programs: argv only (never a shell), each child in its
// own process group so that a cancel or time-out kills it with everything it started, and each
// killed when the program dies, however it dies (only a child that is let go outlives it).
// Children run at the nice value of the thread that asks for them (or at the program's own, for
// work that callers of every priority share); those at background priority (nice 19) run in the
// batch class too, and none in the idle class.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace brenx {

struct Command {
  std::string program;  // a path, or a name looked up on PATH
  std::vector<std::string> args;
  std::filesystem::path cwd{};  // empty: the caller's
  std::vector<std::pair<std::string, std::string>> env{};  // added to (or replacing in) ours
  // Below-normal priority for this child: background readers and the recording pipe run below
  // the UI; trial encodes and renders run at normal priority.
  bool lower_priority = false;
  // The program's own priority for this child, whichever thread asks: work that many callers
  // wait for (the encoder trials) must not take the background priority of the one that happened
  // to ask first.
  bool program_priority = false;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
};

struct RunOptions {
  std::int64_t timeout_ms = 0;  // 0: no limit
  // 0: no limit. Otherwise the run is killed and timed out once it has made no progress for this
  // long: no output read from it, no input taken and no processor time used by the child. A
  // child starved of the processor by busier programs still gets some now and then and goes on;
  // one blocked on a read that never returns gets none. (Only the child's own processor time
  // counts, not that of programs it starts.)
  std::int64_t stall_timeout_ms = 0;
  // 0: no limit. Otherwise the run is killed, timed out and `spun` once the child has used this
  // much processor time since its progress report last moved: a child that works moves it long
  // before, one that loops without getting anywhere (a decoder on a damaged file) never does,
  // and one starved of the processor uses little of it and never comes near.
  std::int64_t spin_cpu_ms = 0;
  // Told each piece of standard error as it is read; answers whether the child's progress report
  // moved (a new value, not merely more bytes). None: any output read is a move.
  std::function<bool(std::string_view)> report_moved;
  const std::atomic<bool>* cancel = nullptr;
  bool capture_stdout = true;
  std::size_t stderr_tail_bytes = 4096;
  std::optional<std::string> stdin_data;  // none: stdin is /dev/null
};

struct RunResult {
  int exit_code = -1;   // the exit status, or -1 when a signal ended the child
  int signal = 0;       // the signal that ended it, else 0
  bool timed_out = false;
  bool spun = false;  // timed out by spin_cpu_ms
  bool cancelled = false;
  std::string out;       // standard output, when captured
  std::string err_tail;  // the last bytes of standard error, for error messages

  bool ok() const { return exit_code == 0 && !timed_out && !cancelled; }
};

// Runs the command to its end (or its time-out or cancel, which kill its process group).
// Fails only when the program could not be started. Output read from the child counts as
// progress of the bounded work this thread runs (common/bounded_read.hpp).
Result<RunResult> run_process(const Command& cmd, const RunOptions& opts = {});

// Starts the command and lets it go: output to /dev/null, not waited for by the caller (a
// reaper thread collects it), and left running when this program ends.
Result<pid_t> spawn_detached(const Command& cmd);

// Looks a program name up on PATH, like the shell would.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The end of a text stream, kept while it is still being written: each appended chunk is read
// as UTF-8 (invalid bytes replaced), and once the text grows past `max_bytes` it is cut to its
// last `keep_bytes`, starting at a character boundary. Safe to use from several threads.
class TailText {
 public:
  TailText(std::size_t max_bytes, std::size_t keep_bytes) : max_(max_bytes), keep_(keep_bytes) {}
  void append(std::string_view chunk);
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::size_t max_;
  std::size_t keep_;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended the child
  int signal = 0;  // the signal, else 0
  bool success() const { return signal == 0 && code == 0; }
  // "exit code: 3" (negative codes in hexadecimal, "exit code: 0xc0000005"), or "signal: 9".
  std::string text() const;
};

struct ChildOptions {
  bool pipe_stdin = false;   // else /dev/null
  bool pipe_stdout = false;  // else /dev/null
  bool pipe_stderr = true;   // else /dev/null; kept as a tail by a reader thread of the child
  std::size_t stderr_max_bytes = 4000;
  std::size_t stderr_keep_bytes = 2000;
  // 0: no limit. Otherwise the child is killed, and `spun()`, once it has used this much
  // processor time since its progress report last moved (RunOptions::spin_cpu_ms).
  std::int64_t spin_cpu_ms = 0;
  // Told each piece of the stream that carries the progress report (standard output, as the
  // caller reads it, or standard error with `report_on_stderr`); answers whether the report moved.
  // None: any output read there is a move.
  std::function<bool(std::string_view)> report_moved;
  bool report_on_stderr = false;
};

// A child that runs alongside the caller (unlike run_process, which waits for the end): stdin
// written in pieces, stdout read in chunks or lines while it runs, standard error kept as a
// bounded tail by a thread of its own, and an exit question that never waits. `kill` and the
// exit questions may be called from any thread while another thread writes or reads; the
// writer and the reader of stdout are one thread each. Dropping the last reference kills a
// child that still runs, waits for it and closes its pipes.
class Child {
 public:
  // The error is the system's reason alone ("No such file or directory", "not found"); callers
  // say what they tried to start.
  static Result<std::shared_ptr<Child>> start(const Command& cmd, const ChildOptions& opts = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  bool has_stdin() const { return in_fd_ >= 0; }
  // Writes all of `bytes`, retrying after interruptions. Fails with the system's reason when
  // the child stopped reading (it ended, or stdin was closed), and when the pipe accepts nothing.
  Result<void> write_all(std::span<const std::uint8_t> bytes);
  Result<void> write_all(std::string_view text);
  // Tells the child its input is over.
  void close_stdin();

  // Up to buf.size() bytes of stdout; 0 at its end or on a read error.
  std::size_t read_some(std::span<char> buf);
  // The next line of stdout without its line feed (and carriage return); none at its end. A
  // last line without a line feed is still given.
  std::optional<std::string> read_line();

  // The tail of standard error so far (shared with the reader thread).
  const std::shared_ptr<TailText>& stderr_tail() const { return tail_; }
  // Waits until the child has closed standard error and the reader has kept all of it.
  void join_stderr();

  // Whether the child has ended, without waiting.
  std::optional<ExitStatus> try_wait();
  // Waits for the end at most `ms` (polling every 20 ms); none when it still runs.
  std::optional<ExitStatus> wait_for(std::int64_t ms);
  ExitStatus wait();
  // Kills the child's whole process group; nothing once it has been reaped.
  void kill();
  // Whether the spin bound (ChildOptions::spin_cpu_ms) killed it.
  bool spun() const;

 private:
  struct SpinWatch;
  Child() = default;
  void watch_spin();
  void report_piece(std::string_view piece, bool from_stderr);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string out_buf_;  // stdout read past the last line given
  bool out_ended_ = false;
  std::shared_ptr<TailText> tail_;
  std::thread err_reader_;
  std::mutex wait_mu_;  // guards the reap, so that a kill never reaches a recycled pid
  std::optional<ExitStatus> exit_;
  std::unique_ptr<SpinWatch> spin_;  // with a spin bound
};

}  // namespace brenx
