/*
 * Keeps running jobs in a mutex-guarded map from id to shared job, builds the set of records
 * handed around the program, and looks for the start-up flag. Cancelling only signals a job; its
 * entry stays until remove is called with the same id and pointer.
 */
#include "app/records.hpp"

#include <algorithm>
#include <vector>

namespace brenx {

void StudioJobs::insert(const std::string& id, std::shared_ptr<Cancellable> job) {
  std::lock_guard l(mu_);
  jobs_[id] = std::move(job);
}

void StudioJobs::remove(const std::string& id, const Cancellable* job) {
  std::lock_guard l(mu_);
  auto it = jobs_.find(id);
  if (it != jobs_.end() && it->second.get() == job) jobs_.erase(it);
}

bool StudioJobs::cancel(const std::string& id) {
  // This copy keeps the job alive once the lock is dropped, so a slow cancel does not block other
  // callers.
  std::shared_ptr<Cancellable> job;
  {
    std::lock_guard l(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    job = it->second;
  }
  if (job) job->cancel();
  return true;
}

bool StudioJobs::contains(const std::string& id) const {
  std::lock_guard l(mu_);
  return jobs_.contains(id);
}

App make_app(std::shared_ptr<ShellApi> shell) {
  App app;
  app.ui = std::make_shared<UiState>();
  app.cap = std::make_shared<Capture>();
  app.jobs = std::make_shared<StudioJobs>();
  app.shell = std::move(shell);
  return app;
}

bool start_hidden(std::span<const std::string_view> args) {
  return std::ranges::find(args, std::string_view("--hidden")) != args.end();
}

bool start_hidden(int argc, const char* const* argv) {
  // A negative count is treated as 0, giving an empty range.
  std::vector<std::string_view> args(argv, argv + std::max(argc, 0));
  return start_hidden(args);
}

}  // namespace brenx
