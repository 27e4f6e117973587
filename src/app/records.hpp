#pragma once
// The three managed records that every command and thread is handed (`UiState` as `ui`,
// `Capture` as `cap`, `StudioJobs` as `jobs`), the shell beside them, and the start-up flag
// `start_hidden`.
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/shell_api.hpp"
#include "app/ui_state.hpp"

namespace brenx {

// The recording subsystem's own state; defined there. The core only passes it around.
struct CaptureState;

// The recording handle shared by recording, clips and commands. The core makes it empty (no
// recording, no failure counts, no probe cache); the recording subsystem puts its state in
// `state` once, at start-up, before any thread or command uses the handle.
struct Capture {
  std::shared_ptr<CaptureState> state;
};

// A running job that can be told to stop (a Clip Studio export or preview, a clip render). The
// editing subsystem's render job implements it: cancel sets its cancel flag and kills its child.
class Cancellable {
 public:
  virtual ~Cancellable() = default;
  // Never fails and never blocks for longer than it takes to kill a child process.
  virtual void cancel() = 0;
};

// The running Clip Studio export and preview jobs by job id. The lock is held for one
// insertion, lookup or removal, never while a job runs.
class StudioJobs {
 public:
  // Before the job's worker starts; an id that is present is replaced.
  void insert(const std::string& id, std::shared_ptr<Cancellable> job);
  // By the job's worker when the job ends, however it ends. Only removes the entry while it
  // still holds this job, so an older job that ends late never drops a newer one of its id.
  void remove(const std::string& id, const Cancellable* job);
  // Cancels the job with this id; false when no such job runs. The entry stays until the job
  // removes it.
  bool cancel(const std::string& id);
  bool contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Cancellable>> jobs_;
};

// What a command or thread is handed: the managed records and the application shell.
struct App {
  std::shared_ptr<UiState> ui;
  std::shared_ptr<Capture> cap;
  std::shared_ptr<StudioJobs> jobs;
  std::shared_ptr<ShellApi> shell;
};

// The records in their initial form, made in the order UiState, Capture, StudioJobs.
App make_app(std::shared_ptr<ShellApi> shell);

// True when one of the arguments, the program path included, is exactly "--hidden".
bool start_hidden(std::span<const std::string_view> args);
bool start_hidden(int argc, const char* const* argv);

}  // namespace brenx
