#pragma once
// Steps that must run before the process ends, however it ends on purpose (Quit, sign-out,
// "Restart", an installed update): the recorder registers one that stops a recording cleanly,
// so that leaving never cuts a recording or a render in the middle. The shell runs them from
// `ShellApi::exit` and `ShellApi::restart`.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace brenx {

class BeforeExit {
 public:
  // How long leaving waits for the steps before it goes on without them.
  static constexpr std::chrono::milliseconds kLimit{15000};

  // Adds a step; steps run in the order they were added. A step must not wait on the UI thread.
  void add(std::function<void()> step);

  // Runs every step once, in order, on a helper thread, and waits until they are done or `limit`
  // of real time has passed; returns whether they finished. Only the first call runs them: a
  // later call (a second Quit while the first waits) waits for the same run within its own limit.
  // An exception thrown by a step is swallowed and the next step runs.
  bool run(std::chrono::milliseconds limit = kLimit);

 private:
  struct Run;
  std::mutex mu_;
  std::vector<std::function<void()>> steps_;
  std::shared_ptr<Run> run_;
};

// The process-wide steps.
BeforeExit& before_exit();

}  // namespace brenx
