#include "app/before_exit.hpp"

#include <condition_variable>
#include <memory>
#include <thread>

#include "common/threads.hpp"

namespace brenx {

struct BeforeExit::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void BeforeExit::add(std::function<void()> step) {
  std::lock_guard lock(mu_);
  steps_.push_back(std::move(step));
}

bool BeforeExit::run(std::chrono::milliseconds limit) {
  std::shared_ptr<Run> run;
  std::function<void()> inline_work;
  {
    std::lock_guard lock(mu_);
    if (!run_) {
      run_ = std::make_shared<Run>();
      // The helper owns its copy of the steps and the run record, so it may outlive a caller
      // that stopped waiting.
      std::function<void()> work = [run = run_, steps = steps_] {
        for (const auto& step : steps) {
          try {
            step();
          } catch (...) {
          }
        }
        {
          std::lock_guard l(run->mu);
          run->done = true;
        }
        run->cv.notify_all();
      };
      // No thread could be made: the steps run on the caller's, outside the lock, so that a
      // second caller still waits only within its own limit.
      if (!start_detached("the steps before the end", work)) inline_work = std::move(work);
    }
    run = run_;
  }
  if (inline_work) inline_work();
  std::unique_lock l(run->mu);
  return run->cv.wait_for(l, limit, [&] { return run->done; });
}

BeforeExit& before_exit() {
  static BeforeExit steps;
  return steps;
}

}  // namespace brenx
