/*
 * Turns a report's lives and fights into stretches of recording time, reads such windows on a
 * small pool of threads, and links the detections found in them into tracks. The pool lets windows
 * finish in any order but commits them one by one on the calling thread, so the count of committed
 * windows is always an unbroken run from the start. Once sight windows are complete, detections of
 * three colours are filtered and tracked separately, and the bullets that gain an aim reading vote
 * for the colour to use.
 */
#include "aim/windows.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <set>
#include <mutex>
#include <thread>

#include "aim/hud_read.hpp"
#include "common/bounded_read.hpp"
#include "common/threads.hpp"
#include "platform/priority.hpp"

namespace brenx::aim {

// The unbounded span for a bad index makes the clamps in the window functions harmless: the
// fight's own times then decide.
std::pair<std::int64_t, std::int64_t> life_span(const AimReport& r, std::uint64_t life) {
  if (life < r.lives.size()) return {r.lives[life].start_ms, r.lives[life].end_ms};
  return {0, std::numeric_limits<std::int64_t>::max()};
}

// Returns a reference into the report, or to one shared empty list, so the report must outlive its
// use. The subtraction cannot wrap because smaller numbers have already returned.
const std::vector<std::int64_t>& fight_bullets(const AimReport& r, std::uint64_t fight) {
  static const std::vector<std::int64_t> none;
  if (fight < r.fights.size()) return r.fights[fight].bullets;
  const auto won = fight - r.fights.size();
  return won < r.won.size() ? r.won[won].bullets : none;
}

std::vector<FightWindow> fight_windows(const AimReport& report) {
  std::vector<FightWindow> out;
  std::uint64_t number = 0;
  // The number advances even when a window under 200 ms is dropped, so it stays a valid argument
  // for fight_bullets.
  auto add = [&](std::int64_t start, std::int64_t end) {
    if (start < 1) start = 0;
    if (end - start >= 200) out.push_back({number, start, end});
    ++number;
  };
  for (const auto& f : report.fights) {
    const auto [life_start, life_end] = life_span(report, f.life);
    const std::int64_t end = f.death_ms;
    // The window opens 2.5 s before the fight, but not before the life began and at most 20 s
    // before its end. A fight from 5000 to a death at 40000 starts at 20000, not 2500.
    add(std::max({f.start_ms - 2500, life_start, end - 20000}), end);
  }
  for (const auto& w : report.won) {
    const auto [life_start, life_end] = life_span(report, w.life);
    const std::int64_t end = std::min(life_end, w.end_ms + 300);
    add(std::max({w.start_ms - 2500, life_start, end - 20000}), end);
  }
  return out;
}

std::vector<TimeWindow> turn_windows(const AimReport& report) {
  std::vector<TimeWindow> kept;
  for (const auto& f : report.fights) {
    const std::int64_t life_start = life_span(report, f.life).first;
    std::int64_t start = std::max(f.death_ms - 9000, life_start);
    if (start < 1) start = 0;
    // Rounds up to a full 100 ms, so the window never reaches back before the life's start: 12340
    // becomes 12400. The start is not negative here, which this integer rounding needs.
    start = (start + 99) / 100 * 100;
    if (f.death_ms - start >= 1000) kept.push_back({start, f.death_ms});
  }
  // The merge below compares only with the last merged window, which is enough only when starts
  // ascend.
  std::sort(kept.begin(), kept.end(), [](const TimeWindow& a, const TimeWindow& b) {
    return std::pair{a.start_ms, a.end_ms} < std::pair{b.start_ms, b.end_ms};
  });
  std::vector<TimeWindow> merged;
  for (const auto& w : kept) {
    // Windows that merely touch are joined too: 1000 to 5000 and 5000 to 8000 become 1000 to 8000.
    // The larger end is kept because a later start may have an earlier end.
    if (!merged.empty() && w.start_ms <= merged.back().end_ms)
      merged.back().end_ms = std::max(merged.back().end_ms, w.end_ms);
    else
      merged.push_back(w);
  }
  return merged;
}

StageOutcome run_window_slots(std::size_t count, std::size_t done,
                              const std::function<void(std::size_t, const std::atomic<bool>&)>& run,
                              const std::function<bool(std::size_t)>& commit,
                              const std::function<bool()>& cancelled, std::size_t max_workers) {
  StageOutcome out{done, std::nullopt};
  if (done >= count) return out;
  if (cancelled()) {
    out.error = aim_cancelled();
    return out;
  }
  std::atomic<std::size_t> next{done};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::size_t> inbox;
  const std::size_t worker_count = std::min(count - done, std::max<std::size_t>(max_workers, 1));
  std::size_t running = 0;  // guarded by mu; workers count themselves out
  std::vector<std::thread> workers;
  // The workers' reads count for the bounded reading this stage is part of.
  ReadProgress* const progress = current_read_progress();
  auto work = [&] {
    ReadProgressScope scope(progress);
    // The game comes first: the reading runs at the lowest priority.
    platform::lower_thread_priority();
    // Stop is checked before an index is claimed; a claimed window is still run and handed in, and
    // `run` itself sees the flag.
    while (!stop.load()) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) break;
      run(i, stop);
      // Handing the index over under the lock is what makes the slot written by `run` visible to
      // the committing thread.
      std::lock_guard l(mu);
      inbox.push_back(i);
      cv.notify_one();
    }
    std::lock_guard l(mu);
    --running;
    cv.notify_one();
  };
  // The windows go to as many workers as there are threads for; with none, this thread reads
  // them all before it commits.
  for (std::size_t w = 0; w < worker_count; ++w) {
    {
      // Counted before the thread exists, so a worker that finishes at once cannot take the count
      // below zero.
      std::lock_guard l(mu);
      ++running;
    }
    auto t = make_thread("a reader of aim windows", work);
    if (!t) {
      // Takes back the count of the thread that was not made, else the loop below would wait for
      // it forever. Workers already started carry on alone.
      std::lock_guard l(mu);
      --running;
      break;
    }
    workers.push_back(std::move(*t));
  }
  if (workers.empty()) {
    running = 1;
    work();
  }
  // Holds windows read ahead of their turn: if 2 and 0 finish first, 0 is committed and 2 waits
  // here for 1.
  std::set<std::size_t> pending;
  for (;;) {
    bool all_gone;
    {
      std::unique_lock l(mu);
      {
        // Only the workers read here: a collector kept waiting for the processor moves nothing.
        HelperWaitScope waiting;
        cv.wait_for(l, std::chrono::milliseconds(200), [&] { return !inbox.empty() || running == 0; });
      }
      while (!inbox.empty()) {
        pending.insert(inbox.front());
        inbox.pop_front();
      }
      // Read under the same lock that emptied the inbox. Workers hand in their last index before
      // counting themselves out, so once none run, this pass has every result.
      all_gone = running == 0;
    }
    // Commits run without the lock, so a slow one does not hold up workers. After a stop the loop
    // only drains the inbox until the workers are gone.
    if (!stop.load()) {
      if (cancelled()) {
        stop.store(true);
        out.error = aim_cancelled();
      } else {
        while (!pending.empty() && *pending.begin() == out.done) {
          pending.erase(pending.begin());
          // A refused window is not counted in `done`, and the refusal sets no error; the caller
          // sees it as a short count.
          if (!commit(out.done)) {
            stop.store(true);
            break;
          }
          ++out.done;
        }
      }
    }
    if (all_gone) break;
  }
  for (auto& t : workers) t.join();
  if (!out.error && !stop.load() && out.done < count) out.error = Error("a window was not read");
  return out;
}

// Links detections frame by frame, nearest pairs first, each track taking at most one detection
// per frame and each detection joining one track. Leftover detections open new tracks.
std::vector<Track> build_tracks(const std::vector<std::vector<Detection>>& frames) {
  std::vector<Track> open, closed;
  auto centre = [](const Detection& d) {
    return std::pair{(d.x0 + d.x1) / 2.0, (d.y0 + d.y1) / 2.0};
  };
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const auto& ds = frames[k];
    struct Candidate {
      double d;
      std::size_t track, det;
    };
    std::vector<Candidate> cands;
    for (std::size_t t = 0; t < open.size(); ++t) {
      const auto& last = open[t].back().d;
      const auto [lx, ly] = centre(last);
      for (std::size_t j = 0; j < ds.size(); ++j) {
        const auto [x, y] = centre(ds[j]);
        const double d = std::hypot(x - lx, y - ly);
        // Heights below 2 count as 1.
        const int a = last.y1 - last.y0 < 2 ? 1 : last.y1 - last.y0;
        const int b = ds[j].y1 - ds[j].y0 < 2 ? 1 : ds[j].y1 - ds[j].y0;
        // A pair may link when the centres are within 120 and the heights are within a factor of
        // three or differ by less than 21. Heights 10 and 30 pass by ratio, 5 and 25 by
        // difference, 10 and 31 fail both.
        if (d <= 120 && (3 * std::min(a, b) >= std::max(a, b) || std::abs(a - b) < 21))
          cands.push_back({d, t, j});
      }
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Candidate& x, const Candidate& y) { return x.d < y.d; });
    std::vector<bool> track_used(open.size(), false), det_used(ds.size(), false);
    for (const auto& c : cands) {
      if (track_used[c.track] || det_used[c.det]) continue;
      open[c.track].push_back({static_cast<std::uint32_t>(k), ds[c.det]});
      track_used[c.track] = det_used[c.det] = true;
    }
    for (std::size_t j = 0; j < ds.size(); ++j)
      if (!det_used[j]) open.push_back(Track{{static_cast<std::uint32_t>(k), ds[j]}});
    for (auto it = open.begin(); it != open.end();) {
      // A track last seen in frame 10 can still be extended in frame 18, since matching comes
      // first; without a match there it closes.
      if (it->back().frame + 8 <= k) {
        closed.push_back(std::move(*it));
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : open) closed.push_back(std::move(t));
  std::vector<Track> stable;
  for (auto& t : closed)
    if (box_track_stable(t)) stable.push_back(std::move(t));
  // Tracks were closed in order of their last sighting, so they are put back in order of their
  // first.
  std::stable_sort(stable.begin(), stable.end(),
                   [](const Track& a, const Track& b) { return a.front().frame < b.front().frame; });
  return stable;
}

namespace {

// The whole box must fit in the small square around the origin; a large outline that covers the
// centre does not count.
bool near_crosshair(const Detection& d) { return d.x0 >= -14 && d.x1 < 16 && d.y0 >= -14 && d.y1 < 16; }

}  // namespace

std::array<ColourTracks, 3> track_colours(const std::vector<SightWindow>& windows,
                                          const std::vector<FightWindow>& fws,
                                          const AimReport& report, std::uint32_t fps) {
  std::array<ColourTracks, 3> out;
  for (std::size_t c = 0; c < 3; ++c) {
    std::size_t frames = 0, near = 0;
    for (const auto& w : windows)
      for (const auto& f : w[c]) {
        ++frames;
        // Counts frames, not detections, so several small boxes in one frame weigh once in the
        // share.
        near += std::any_of(f.begin(), f.end(), near_crosshair) ? 1 : 0;
      }
    // The crosshair itself read as an outline on most frames: its detections go.
    out[c].crosshair_ignored = frames > 0 && static_cast<double>(near) >= 0.6 * static_cast<double>(frames);
    for (std::size_t i = 0; i < windows.size(); ++i) {
      // A copy, so the filter leaves the caller's windows untouched.
      auto frames_of = windows[i][c];
      if (out[c].crosshair_ignored)
        for (auto& f : frames_of) std::erase_if(f, near_crosshair);
      auto tracks = build_tracks(frames_of);
      // Windows without a matching fight window still get tracks but add no votes.
      if (i < fws.size()) {
        const auto r = read_sight(tracks, fws[i].start_ms, fps, fight_bullets(report, fws[i].fight),
                                  std::numeric_limits<std::int64_t>::max());
        out[c].votes += static_cast<std::uint32_t>(r.bullet_aim.size());
      }
      out[c].per_window.push_back(std::move(tracks));
    }
  }
  return out;
}

// Needs at least 3 votes and one and a half times the runner-up: 6 against 4 is accepted (12 >=
// 12), 6 against 5 is not (12 < 15). A tie therefore never yields a colour.
std::optional<std::size_t> choose_colour(const std::array<std::uint32_t, 3>& votes) {
  std::size_t best = 0;
  for (std::size_t c = 1; c < 3; ++c)
    if (votes[c] >= votes[best]) best = c;
  std::uint32_t other = 0;
  for (std::size_t c = 0; c < 3; ++c)
    if (c != best) other = std::max(other, votes[c]);
  if (votes[best] >= 3 && 2 * votes[best] >= 3 * other) return best;
  return std::nullopt;
}

}  // namespace brenx::aim
