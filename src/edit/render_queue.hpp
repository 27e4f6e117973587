#pragma once
// Where clip renders, previews and GIFs run: threads of their own, at most kRenderLimit renders
// at once, so that a burst of renders can neither exhaust memory (one heavy edit's ffmpeg takes
// more than a gigabyte) nor hold the task pool that quick commands and the watcher run on.
// Work beyond the limit waits, in the order it came.
//
// Each work item names the clip it reads. An item that changes its clip (an in-place save) runs
// alone on that clip: after every item queued before it for the clip has ended, and before any
// item queued after it starts, so a second save applies its edit to the clip the first one saved.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "edit/render_job.hpp"

namespace brenx {

inline constexpr std::size_t kRenderLimit = 2;

class RenderQueue {
 public:
  struct Work {
    std::string clip;           // the clip's path as checked
    bool changes_clip = false;  // runs alone on its clip
    std::shared_ptr<RenderJob> job;  // none for work that cannot be cancelled
    std::function<void()> run;
    // Runs instead of `run` when the job was cancelled before the work started: it reports the
    // cancel without rendering.
    std::function<void()> dropped;
  };

  explicit RenderQueue(std::size_t limit);
  // Lets the queued work run to its end, then stops the threads.
  ~RenderQueue();
  RenderQueue(const RenderQueue&) = delete;
  RenderQueue& operator=(const RenderQueue&) = delete;

  // Work whose job is cancelled already is answered at once (its `dropped`), on this thread.
  void submit(Work work);

  // Answers the queued work whose job is cancelled at once, on the calling thread, instead of
  // when a place frees up.
  void drop_cancelled();

 private:
  void worker();
  // The first queued item that may start now, or end().
  std::deque<Work>::iterator next_locked();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Work> queue_;
  std::map<std::string, int> running_;  // per clip with work running: how many items
  std::set<std::string> running_changer_;  // clips that an item changing them runs on
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The program's queue of clip renders, made at first use with kRenderLimit places and never
// destroyed, so that leaving the program does not wait for a render.
RenderQueue& render_queue();

}  // namespace brenx
