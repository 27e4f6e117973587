#pragma once
// Where clip renders, previews and GIFs run: threads of their own, at most kRenderLimit renders
// at once, so that a burst of renders can neither exhaust memory (one heavy edit's ffmpeg takes
// more than a gigabyte) nor hold the task pool that quick commands and the watcher run on.
// Work beyond the limit waits, in the order it came, except that a preview (asked by someone
// watching the screen) goes ahead of waiting work that is not one.
//
// A render that runs may borrow an idle place for pieces it can make side by side (a Clip Studio
// export's slow-motion shots), but never waits for one, so it can never wait on places that it
// or other renders hold.
//
// Each work item names the clip it reads. An item that changes its clip (an in-place save) runs
// alone on that clip: after every item queued before it for the clip has ended, and before any
// item queued after it starts, so a second save applies its edit to the clip the first one saved.
// A preview never goes ahead of a save of its own clip.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/error.hpp"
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
    bool preview = false;  // taken before waiting work that is not a preview
  };

  // A place borrowed by a render that already runs; the place frees up when this goes.
  class ExtraPlace {
   public:
    explicit ExtraPlace(RenderQueue* queue) : queue_(queue) {}
    ExtraPlace(ExtraPlace&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    ExtraPlace& operator=(ExtraPlace&&) = delete;
    ~ExtraPlace();

   private:
    RenderQueue* queue_;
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

  // An idle place for a piece of a render that runs already: none when every place is taken or
  // when waiting work could start on it. Never waits.
  std::optional<ExtraPlace> try_extra_place();

 private:
  // Runs the queued work; `until_empty` returns once nothing waits, for a caller standing in
  // for missing threads.
  void worker(bool until_empty);
  // Makes the threads that are missing, as far as the system gives them; whether any runs.
  bool add_workers_locked();
  // The first queued item that may start now (with a free place) or that only needs answering
  // (cancelled), or end().
  std::deque<Work>::iterator next_locked(bool place_free);
  bool place_free_locked() const { return running_count_ + extra_ < limit_; }

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Work> queue_;
  std::map<std::string, int> running_;  // per clip with work running: how many items
  std::set<std::string> running_changer_;  // clips that an item changing them runs on
  std::size_t limit_;
  std::size_t running_count_ = 0;  // items running
  std::size_t extra_ = 0;          // places borrowed
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

// The program's queue of clip renders, made at first use with kRenderLimit places and never
// destroyed, so that leaving the program does not wait for a render.
RenderQueue& render_queue();

// A render job whose work waits in the render queue: a cancel that reaches it from anywhere (the
// job table of Clip Studio, which knows no queue) also answers it at once while it still waits.
class QueuedRenderJob final : public RenderJob {
 public:
  void cancel() override;
};

// The latest render of each key (the previews of one clip, of one project): a new one cancels
// the one before, running or waiting, and cancelled work that still waits answers at once.
class LatestRender {
 public:
  void replace(const std::string& key, const std::shared_ptr<RenderJob>& job);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<RenderJob>> latest_;
};

// How the render commands start: once ffmpeg's encoder trials are known (waited for off the task
// pool), the arguments are checked on the task pool and the render goes to the render queue,
// whose work replies. A check that fails, or throws, replies at once.
void check_then_queue(Capture& cap, ReplyFn reply,
                      std::function<Result<RenderQueue::Work>()> check);

// The reply of a render command, which counts as clip work until it replies: the count is
// lowered first, so whoever gets the reply finds the work ended.
ReplyFn ending_work(ReplyFn reply);

}  // namespace brenx
