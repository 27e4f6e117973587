#pragma once
// One running copy per user. The first launch holds a lock file and listens on a Unix socket in
// the user's runtime folder; a later launch finds the lock taken, hands its arguments over the
// socket and ends. The listener talks only to processes of the same user (SO_PEERCRED). A copy
// that quits lets its socket and lock go first, and a launch that meets a copy on its way out
// waits for it and becomes the running copy.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace brenx::shell {

namespace fs = std::filesystem;

// The private runtime folder: $XDG_RUNTIME_DIR when it is an absolute folder of this user that
// no one else can enter; else "/tmp/brenx-kelvane-<uid>", made with mode 0700 and refused when
// it exists but belongs to someone else or is open to others.
Result<fs::path> runtime_dir();

// A second launch as the running instance receives it.
struct Launch {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
};

// The process that holds the lock (flock) on `file`, as the system lists its locks; none when
// nobody holds one or the list cannot be read.
std::optional<pid_t> lock_holder(const fs::path& file);

// How long a launch waits for a copy that is quitting: its before-exit steps (a recording
// stopped cleanly) take at most 15 s, and then it ends.
constexpr int kQuitWaitMs = 20000;

// Tries `take` every 50 ms while the process that holds the lock on `file` is still there, for
// at most `limit_ms`; whether `take` succeeded. A copy that quits lets its locks go before it
// ends, and the system lets them go when it has ended.
bool wait_for_lock(const fs::path& file, const std::function<bool()>& take, int limit_ms = kQuitWaitMs);

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Becomes the running instance, or finds that another one runs. `folder` holds the lock and
  // the socket (tests give their own).
  static Result<std::unique_ptr<SingleInstance>> acquire(const fs::path& folder);
  ~SingleInstance();

  Role role() const { return role_; }

  // The lock file in `folder`.
  static fs::path lock_path(const fs::path& folder);

  // Secondary: hands the launch to the running instance and waits for its acknowledgement, for
  // at most `timeout_ms` (the first launch may still be starting its listener). Fails at once when
  // the lock is let go meanwhile (the running instance has quit).
  Result<void> hand_over(const Launch& launch, int timeout_ms = 5000);

  // Primary: serves later launches on a thread of its own until release(); `on_launch` runs on
  // that thread and must marshal to the UI thread itself.
  Result<void> listen(std::function<void(Launch)> on_launch);

  // Primary: stops listening, removes the socket and gives up the lock (before a restart, so
  // that the new process becomes the running instance).
  void release();

 private:
  SingleInstance() = default;
  Role role_ = Role::Secondary;
  fs::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace brenx::shell
