#include "edit/render_queue.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <set>

#include "app/busy.hpp"
#include "app/wrappers.hpp"
#include "capture/encoders.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

// Work that throws still ends: the item is answered by its own code or not at all, but the place
// it held frees up.
void run_guarded(const std::function<void()>& f) {
  if (!f) return;
  try {
    f();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenx: a render failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "brenx: a render failed\n");
  }
}

bool cancelled(const RenderQueue::Work& w) { return w.job && w.job->cancelled(); }

}  // namespace

RenderQueue::RenderQueue(std::size_t limit) : limit_(limit) {
  std::lock_guard lock(mu_);
  (void)add_workers_locked();
}

RenderQueue::~RenderQueue() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  changed_.notify_all();
  threads.clear();  // joins
}

bool RenderQueue::add_workers_locked() {
  // The ones the system did not give before are asked for again with the next work.
  while (!stopping_ && threads_.size() < limit_) {
    auto t = make_thread<std::jthread>("a render", [this] {
      pthread_setname_np(pthread_self(), "brenx-render");
      worker(false);
    });
    if (!t) break;
    threads_.push_back(std::move(*t));
  }
  return !threads_.empty();
}

void RenderQueue::submit(Work work) {
  if (cancelled(work)) {
    run_guarded(work.dropped);
    return;
  }
  bool no_workers;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    no_workers = !add_workers_locked();
  }
  changed_.notify_all();
  // Without a single render thread, every caller renders until nothing waits, so no work is
  // left waiting for a thread that never comes.
  if (no_workers) worker(true);
}

void RenderQueue::drop_cancelled() {
  std::vector<Work> out;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (cancelled(*it)) {
        out.push_back(std::move(*it));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!out.empty()) changed_.notify_all();
  for (auto& w : out) run_guarded(w.dropped);
}

std::optional<RenderQueue::ExtraPlace> RenderQueue::try_extra_place() {
  std::lock_guard lock(mu_);
  // Waiting work comes first: the place would be its next.
  if (stopping_ || !place_free_locked() || next_locked(true) != queue_.end()) return std::nullopt;
  ++extra_;
  return ExtraPlace(this);
}

RenderQueue::ExtraPlace::~ExtraPlace() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mu_);
    --queue_->extra_;
  }
  queue_->changed_.notify_all();
}

std::deque<RenderQueue::Work>::iterator RenderQueue::next_locked(bool place_free) {
  // The first preview that may start goes first. It may pass waiting work of its own clip that
  // only reads the clip, never a save of it.
  if (place_free) {
    std::set<std::string> saves;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->changes_clip) saves.insert(it->clip);
      else if (it->preview && !saves.contains(it->clip) && !running_changer_.contains(it->clip))
        return it;
    }
  }
  // Within one clip, the rest start in queue order: a clip whose first waiting item cannot start
  // yet holds back its later items too.
  std::set<std::string> held;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (held.contains(it->clip)) continue;
    const bool free = it->changes_clip ? !running_.contains(it->clip)
                                       : !running_changer_.contains(it->clip);
    if ((free && place_free) || cancelled(*it)) return it;
    held.insert(it->clip);
  }
  return queue_.end();
}

void RenderQueue::worker(bool until_empty) {
  std::unique_lock lock(mu_);
  while (true) {
    auto it = queue_.end();
    changed_.wait(lock, [&] {
      it = next_locked(place_free_locked());
      return it != queue_.end() || ((stopping_ || until_empty) && queue_.empty());
    });
    if (it == queue_.end()) return;
    Work w = std::move(*it);
    queue_.erase(it);
    if (cancelled(w)) {
      lock.unlock();
      run_guarded(w.dropped);
      lock.lock();
      continue;
    }
    ++running_count_;
    ++running_[w.clip];
    if (w.changes_clip) running_changer_.insert(w.clip);
    lock.unlock();
    run_guarded(w.run);
    const std::string clip = std::move(w.clip);
    const bool changed_clip = w.changes_clip;
    // Release what the work holds (its reply, its job) before taking the next one.
    w = Work{};
    lock.lock();
    --running_count_;
    if (--running_[clip] == 0) running_.erase(clip);
    if (changed_clip) running_changer_.erase(clip);
    changed_.notify_all();
  }
}

RenderQueue& render_queue() {
  static RenderQueue* queue = new RenderQueue(kRenderLimit);
  return *queue;
}

void QueuedRenderJob::cancel() {
  RenderJob::cancel();
  render_queue().drop_cancelled();
}

void LatestRender::replace(const std::string& key, const std::shared_ptr<RenderJob>& job) {
  std::shared_ptr<RenderJob> before;
  {
    std::lock_guard lock(mu_);
    std::erase_if(latest_, [](const auto& entry) { return entry.second.expired(); });
    before = latest_[key].lock();
    latest_[key] = job;
  }
  if (!before) return;
  cancel_job(*before);
  render_queue().drop_cancelled();
}

void check_then_queue(Capture& cap, ReplyFn reply,
                      std::function<Result<RenderQueue::Work>()> check) {
  // The check may need the trials' rows: it runs only once they are known. It reads the clip's
  // files, which may lie on a drive that stopped answering, so it runs on a thread of its own,
  // never holding one of the pool that other commands need.
  after_encoder_check(cap, [reply = std::move(reply), check = std::move(check)]() mutable {
    detail::run_on_own_thread([reply = std::move(reply), check = std::move(check)] {
      try {
        auto work = check();
        if (!work) return reply(fail(std::move(work.error())));
        render_queue().submit(std::move(*work));
      } catch (const std::exception& e) {
        reply(fail(e.what()));
      } catch (...) {
        reply(fail("The command failed unexpectedly."));
      }
    });
  });
}

ReplyFn ending_work(ReplyFn reply) {
  auto working = std::make_shared<std::optional<ClipWorkGuard>>(std::in_place);
  return [reply = std::move(reply), working](Reply r) {
    working->reset();
    reply(std::move(r));
  };
}

}  // namespace brenx
