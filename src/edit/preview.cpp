/*
 * Plans and renders a short window of an edited clip. render_edit_preview cleans the edit, picks
 * the window on its output timeline, prunes old previews, reserves a file and renders a reduced
 * edit. plan_preview makes that reduction: it finds an earlier moment from which rendering can
 * begin, drops what lies outside and moves the remaining times. Captions, effects and the window
 * are in output seconds; pieces, freezes and the seek are in source seconds.
 */
#include "edit/preview.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "edit/normalize.hpp"
#include "edit/probe.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"
#include "edit/edit_graph.hpp"
#include "edit/job_folder.hpp"

namespace brenx {

namespace fs = std::filesystem;

// Near the end the start is pulled back to leave half a second: for a 10 s result, from 9.9 gives
// start 9.5 and length 0.5, while from 8 with 6 wanted gives length 2.
PreviewWindow preview_window(double total, double from, double seconds) {
  PreviewWindow w;
  w.start = std::isfinite(from) ? std::clamp(from, 0.0, std::max(total - 0.5, 0.0)) : 0.0;
  const double wanted = std::isfinite(seconds) ? std::clamp(seconds, 1.0, 12.0) : 6.0;
  const double rest = total - w.start;
  w.length = std::max(std::isnan(rest) ? wanted : std::min(wanted, rest), 0.5);
  return w;
}

fs::path prune_previews(const fs::path& data_dir) {
  const fs::path folder = data_dir / "previews";
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> entries;
  // Files behind a link are the user's: they stay.
  if (!reached_without_links(data_dir, folder)) return folder;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto t = it->last_write_time(e2);
    if (!e2) entries.push_back({it->path(), t});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  // Index 3 is the fourth newest. Folders are listed too and can take one of the three places, but
  // only regular files are removed.
  for (size_t i = 3; i < entries.size(); ++i)
    if (fs::is_regular_file(entries[i].path, ec)) fs::remove(entries[i].path, ec);
  return folder;
}

Result<bool> reserve_file(const fs::path& path) {
  // O_EXCL makes the test and the creation one step, so of two callers with the same path only one
  // gets true.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return fail(os_error_text(errno));
}

Result<fs::path> reserve_output(const fs::path& folder, const std::string& stem) {
  for (int n = 0; n < 1000; ++n) {
    fs::path p = folder / (n == 0 ? stem + ".mp4" : fmt::format("{}-{}.mp4", stem, n));
    auto made = reserve_file(p);
    if (!made) return fail(std::move(made.error()));
    if (*made) return p;
  }
  return fail("every output name is taken");
}

Result<std::string> render_edit_preview(const FfmpegChoice& ffmpeg, const fs::path& clip,
                                        const Edit& edit, double from, double seconds,
                                        std::shared_ptr<RenderJob> job, const fs::path& data_dir,
                                        std::function<void(double)> progress) {
  auto info = probe_clip(ffmpeg.ffmpeg, clip);
  if (!info) return fail(std::move(info.error()));
  auto cleaned = normalize_edit(edit, info->duration);
  if (!cleaned) return fail(std::move(cleaned.error()));
  const PreviewWindow window = preview_window(edit_output_length(*cleaned), from, seconds);

  const fs::path folder = prune_previews(data_dir);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto output = reserve_output(folder, fmt::format("edit-{}", now));
  if (!output) return fail(std::move(output.error()).context("making the preview file"));
  auto work = JobFolder::make(data_dir / "edit-scratch");
  if (!work) return fail(std::move(work.error()));

  const PreviewPlan plan = plan_preview(*cleaned, window.start, window.length);
  RenderOptions options;
  options.preview = true;
  options.from = plan.from;
  options.input_seek = plan.seek;
  options.seconds = window.length;
  options.height = 540;
  options.job = std::move(job);
  options.progress = std::move(progress);
  auto r = render_edit(ffmpeg.ffmpeg, ffmpeg.codec, ffmpeg.hardware, clip, *info, plan.edit,
                       *output, work->path(), options);
  if (!r) return fail(std::move(r.error()));
  return lossy_utf8(output->string());
}

}  // namespace brenx

namespace brenx {

namespace {

// At a constant rate without a freeze, output seconds turn into source seconds by the speed alone,
// which entering a piece part-way relies on.
bool plain_piece(const Segment& p) { return p.ramp.size() < 2 && !p.freeze; }

// Moments around a cut or a timed item that must be rendered whole for the window to look as in
// the full render: an easing or crossfade at a cut lasts at most 0.3 s.
constexpr double kGuard = 1.0;
// Also the least that may remain of a piece entered part-way, and the margin kept after the
// window's end.
constexpr double kCutReach = 0.5;

}  // namespace

PreviewPlan plan_preview(const Edit& edit, double from, double seconds) {
  PreviewPlan untouched{edit, 0, from};
  const size_t n = edit.segments.size();
  if (n == 0 || !(from > kGuard)) return untouched;
  const bool crossfade = edit.transition == "fade" && n > 1;
  // Depends on the shortest piece: leaving out one of 0.6 s could raise the overlap from 0.2 to
  // 0.3, so a reduced edit whose overlap differs is given up below.
  const double D = crossfade ? fade_overlap(edit.segments) : 0.0;
  const bool at_cuts = crossfade || (transition_name(edit.transition) && n > 1);
  const auto L = piece_durations(edit.segments);
  std::vector<double> T(n, 0.0);
  for (size_t i = 1; i < n; ++i) T[i] = T[i - 1] + L[i - 1] - D;

  // The planned edit starts at s0: not inside a caption or an effect (they would start at
  // another phase), not just after a cut with a transition, and only inside a plain piece.
  double s0 = from - kGuard;
  size_t k = 0;
  // A move can land s0 inside something else, so the tests run again until none moves it. This
  // ends because s0 only goes back, each time to the start of a piece or item.
  for (bool moved = true; moved;) {
    moved = false;
    k = 0;
    while (k + 1 < n && T[k + 1] <= s0) ++k;
    if (k > 0 && at_cuts && s0 - T[k] < kCutReach) {
      // A piece's start is itself just after a cut, so with transitions this goes on back to the
      // start of the edit, which is then planned whole.
      s0 = T[k - 1];
      moved = true;
      continue;
    }
    // Only a plain piece is entered part-way, and never just before its end (a piece of no
    // frames would upset the join).
    if (s0 > T[k] && (!plain_piece(edit.segments[k]) || T[k] + L[k] - s0 < kCutReach)) {
      s0 = T[k];
      moved = true;
      continue;
    }
    // Strict on both sides, so an item that starts or ends exactly at s0 does not move it. A
    // caption from 3 to 8 pulls 5 back to 3.
    auto pull_back = [&](double start, double end) {
      if (start < s0 && s0 < end) {
        s0 = start;
        moved = true;
      }
    };
    for (const auto& t : edit.texts) pull_back(t.start, t.end);
    for (const auto& f : edit.effects) pull_back(f.start, f.end);
  }
  if (s0 <= 0) return untouched;

  const double end = from + seconds + kCutReach;
  PreviewPlan plan{edit, 0, from - s0};
  Edit& e = plan.edit;
  e.segments.clear();
  for (size_t i = k; i < n && (i == k || T[i] < end); ++i) e.segments.push_back(edit.segments[i]);
  Segment& first = e.segments.front();
  // Adds nothing when s0 is the piece's start, so a ramped piece stays whole. Otherwise, 2 output
  // seconds into a piece at speed 2 skip 4 source seconds.
  first.start += (s0 - T[k]) * first.speed;
  // A crossfade's length follows the shortest piece: keep the window's fades as they are.
  if (crossfade && (e.segments.size() < 2 || fade_overlap(e.segments) != D)) return untouched;

  e.texts.clear();
  for (auto t : edit.texts)
    if (t.end > s0 && t.start < end) {
      t.start -= s0;
      t.end -= s0;
      e.texts.push_back(std::move(t));
    }
  e.effects.clear();
  for (auto f : edit.effects)
    if (f.end > s0 && f.start < end) {
      f.start -= s0;
      f.end -= s0;
      e.effects.push_back(std::move(f));
    }

  // The first piece may have been entered late while an overlapping later one starts earlier in
  // the source, hence the smallest start.
  double seek = first.start;
  for (const auto& p : e.segments) seek = std::min(seek, p.start);
  if (seek > 0) {
    // Source times now count from the seek: pieces at 40 to 50 and 60 to 70 become 0 to 10 and 20
    // to 30.
    for (auto& p : e.segments) {
      p.start -= seek;
      p.end -= seek;
      if (p.freeze) p.freeze->at -= seek;
    }
    plan.seek = seek;
  }
  return plan;
}

}  // namespace brenx
