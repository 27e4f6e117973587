#pragma once
// One running copy per user. The first launch holds a lock file and listens on a Unix socket in
// the user's runtime folder; a later launch finds the lock taken, hands its arguments over the
// socket and ends. The listener talks only to processes of the same user (SO_PEERCRED).
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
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

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };

  // Becomes the running instance, or finds that another one runs. `folder` holds the lock and
  // the socket (tests give their own).
  static Result<std::unique_ptr<SingleInstance>> acquire(const fs::path& folder);
  ~SingleInstance();

  Role role() const { return role_; }

  // Secondary: hands the launch to the running instance and waits for its acknowledgement, for
  // at most `timeout_ms` (the first launch may still be starting its listener).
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
