#include "clips/clip_kill_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/ui_state.hpp"
#include "clips/kill_feed.hpp"
#include "clips/kill_marks.hpp"
#include "common/config.hpp"

namespace brenx {

namespace {

std::int64_t ms_of(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  if (ms <= static_cast<double>(std::numeric_limits<std::int64_t>::min()))
    return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// The decode of a stretch that must give samples: none from a non-empty window means the
// file could not be read, which is not the same as a feed without kills.
Result<std::vector<double>> decoded(const std::filesystem::path& ffmpeg,
                                    const std::filesystem::path& clip, double start,
                                    double length, double rate) {
  auto s = feed_signal(ffmpeg, clip, start, length, rate);
  if (!s) return std::unexpected(std::move(s.error()).context("decoding the kill feed"));
  if (s->empty() && length > 0) return fail("decoding the kill feed: no frames came out");
  return s;
}

std::uint32_t yellow_rows_between(std::span<const std::uint8_t> rgb, std::uint32_t a,
                                  std::uint32_t b) {
  std::uint32_t n = 0;
  for (auto y = a; y <= b; ++y) n += is_yellow_row(rgb, y) ? 1 : 0;
  return n;
}

// The kill's mark from the feed around its paired event, or none.
Result<std::optional<KillMark>> mark_for(const std::filesystem::path& ffmpeg, const ClipMeta& meta,
                                         std::int64_t kill_ms, double event) {
  const double from = std::max(0.0, event - 0.3);
  auto fine = decoded(ffmpeg, meta.file, from, event + 0.25 - from, 60);
  if (!fine) return std::unexpected(std::move(fine.error()));
  const auto rise = fine_rise_time(*fine, from, event);
  if (!rise) return std::optional<KillMark>{};
  const double t = *rise;
  const auto a = grab_feed_frame(ffmpeg, meta.file, t - 0.2, "rgb24", 3);
  const auto b = grab_feed_frame(ffmpeg, meta.file, t + 1.0 / 60.0, "rgb24", 3);
  const auto c = grab_feed_frame(ffmpeg, meta.file, t + 0.2, "rgb24", 3);
  if (!a || !b || !c) return std::optional<KillMark>{};
  bool confirmed = false;
  for (const auto& e : find_feed_rows(*c)) {
    const auto height = e.last - e.first + 1;
    const auto green_c = count_green_pixels(*c, e.first, e.last);
    const auto green_a = count_green_pixels(*a, e.first, e.last);
    const auto green_b = count_green_pixels(*b, e.first, e.last);
    if (height <= 50 && green_c >= 400 && green_a * 5 < green_c &&
        yellow_rows_between(*b, e.first, e.last) * 3 >= height && green_b * 4 >= green_c) {
      confirmed = true;
      break;
    }
  }
  if (!confirmed) return std::optional<KillMark>{};
  const auto ms = ms_of(t);
  if (ms < 0 || ms > meta.duration_ms) return std::optional<KillMark>{};
  const bool head = std::any_of(meta.heads.begin(), meta.heads.end(),
                                [&](std::int64_t h) { return std::llabs(h - kill_ms) <= 49; });
  return std::optional<KillMark>{KillMark{ms, head}};
}

// Reads the marks of a qualifying clip; an error when the feed could not be decoded.
Result<std::vector<KillMark>> read_marks(const std::filesystem::path& ffmpeg, const ClipMeta& meta) {
  const auto [lo, hi] = std::minmax_element(meta.kills.begin(), meta.kills.end());
  const double start = std::max(0.0, static_cast<double>(*lo) / 1000.0 - 1.3);
  const double end = std::min(static_cast<double>(*hi) / 1000.0 + 2.3,
                              static_cast<double>(meta.duration_ms) / 1000.0);
  const double length = std::max(0.0, end - start);
  auto coarse = decoded(ffmpeg, meta.file, start, length, 10);
  if (!coarse) return std::unexpected(std::move(coarse.error()));
  auto strict = strict_feed_events(*coarse);
  auto loose = loose_feed_events(*coarse);
  for (auto& e : strict) e += start;
  for (auto& e : loose) e += start;
  std::vector<double> kills;
  for (const auto k : meta.kills) kills.push_back(static_cast<double>(k) / 1000.0);
  const auto paired = pair_kills(kills, strict, loose);
  std::vector<KillMark> marks;
  for (std::size_t i = 0; i < kills.size(); ++i) {
    if (!paired[i]) continue;
    auto mark = mark_for(ffmpeg, meta, meta.kills[i], *paired[i]);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (*mark) marks.push_back(**mark);
  }
  std::stable_sort(marks.begin(), marks.end(),
                   [](const KillMark& a, const KillMark& b) { return a.ms < b.ms; });
  marks.erase(std::unique(marks.begin(), marks.end(),
                          [](const KillMark& a, const KillMark& b) { return a.ms == b.ms; }),
              marks.end());
  return marks;
}

// Whether the feed's verdict takes a headshot away: only a reading with an icon cut from real
// footage can tell that the icon is not there; with a drawn one, "not a headshot" is unsure.
bool removes_headshot(HeadshotVerdict v) {
  return v == HeadshotVerdict::NotHeadshot && config().headshot_icon_from_footage;
}

}  // namespace

bool clip_wants_kill_feed(const ClipMeta& meta) {
  return meta.kills_exact && meta.kills_refined_ms && !meta.kills.empty() && !meta.edited_from &&
         meta.kind != "studio";
}

void verify_clip_heads(const std::filesystem::path& ffmpeg, ClipMeta& meta) {
  if (meta.heads_checked || meta.heads.empty()) return;
  std::vector<std::int64_t> kept;
  for (const auto h : meta.heads)
    if (!removes_headshot(is_headshot_kill(ffmpeg, meta.file, static_cast<double>(h) / 1000.0)))
      kept.push_back(h);
  meta.heads = kept;
  meta.heads_checked = true;
  (void)update_clip_meta(meta.file, [&](ClipMeta& m) {
    m.heads = kept;
    m.heads_checked = true;
  });
}

Result<void> read_clip_kill_feed(const std::filesystem::path& ffmpeg, ClipMeta& meta) {
  if (meta.marks_checked || !clip_wants_kill_feed(meta)) return {};
  if (!meta.heads_checked && !meta.heads.empty()) verify_clip_heads(ffmpeg, meta);
  auto marks = read_marks(ffmpeg, meta);
  if (!marks) return std::unexpected(std::move(marks.error()));
  meta.marks = *marks;
  meta.marks_checked = true;
  auto written = update_clip_meta(meta.file, [&](ClipMeta& m) {
    m.marks = meta.marks;
    m.marks_checked = true;
  });
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

std::optional<std::int64_t> refine_kill_times(const std::filesystem::path& ffmpeg,
                                              std::vector<ClipMeta>& clips) {
  struct Estimate {
    double at;  // on the kill axis
    std::size_t clip;
    std::int64_t kill_ms;
  };
  std::vector<Estimate> estimates;
  std::vector<double> events;
  std::vector<double> offsets(clips.size(), 0.0);
  double running = 0;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const auto& m = clips[i];
    offsets[i] = running;
    if (m.kills.empty() || m.kills_refined_ms) continue;
    const double length = static_cast<double>(m.duration_ms) / 1000.0;
    for (const auto k : m.kills) {
      const double w = static_cast<double>(k) / 1000.0;
      const double start = std::max(0.0, w - 4.0);
      const double end = std::min(w + 1.5, length);
      if (end - start < 1.0) continue;
      auto s = feed_signal(ffmpeg, m.file, start, end - start, 10);
      if (!s) continue;
      estimates.push_back({w + running, i, k});
      for (const double e : find_feed_events(*s)) events.push_back(e + start + running);
    }
    // The gap keeps one clip's feed events away from another's kills.
    running += length + 100.0;
  }
  std::vector<double> at;
  for (const auto& e : estimates) at.push_back(e.at);
  const auto correction = choose_kill_correction(at, events);
  if (!correction) return std::nullopt;
  const double c = static_cast<double>(*correction) / 1000.0;

  std::vector<std::pair<std::size_t, std::int64_t>> confirmed, rejected;
  for (const auto& e : estimates) {
    const auto event = nearest_event(events, e.at - c);
    if (!event) continue;
    const auto verdict = is_headshot_kill(ffmpeg, clips[e.clip].file, *event - offsets[e.clip]);
    if (verdict == HeadshotVerdict::Headshot) confirmed.emplace_back(e.clip, e.kill_ms);
    if (removes_headshot(verdict)) rejected.emplace_back(e.clip, e.kill_ms);
  }
  for (std::size_t i = 0; i < clips.size(); ++i) {
    auto& m = clips[i];
    if (m.kills.empty() || m.kills_refined_ms) continue;
    for (const auto& [clip, k] : confirmed)
      if (clip == i && std::none_of(m.heads.begin(), m.heads.end(),
                                    [&](std::int64_t h) { return std::llabs(h - k) <= 49; }))
        m.heads.push_back(k);
    for (const auto& [clip, k] : rejected)
      if (clip == i)
        std::erase_if(m.heads, [&](std::int64_t h) { return std::llabs(h - k) <= 49; });
    m.heads_checked = true;
    std::sort(m.heads.begin(), m.heads.end());
    m.kills = kill_times_in_window(m.kills, *correction, m.duration_ms);
    m.heads = kill_times_in_window(m.heads, *correction, m.duration_ms);
    m.kills_refined_ms = *correction;
    (void)update_clip_meta(m.file, [&](ClipMeta& on_disk) {
      on_disk.kills = m.kills;
      on_disk.heads = m.heads;
      on_disk.heads_checked = true;
      on_disk.kills_refined_ms = m.kills_refined_ms;
    });
    (void)read_clip_kill_feed(ffmpeg, m);
  }
  return correction;
}

void refine_kill_times_and_log(UiState& ui, const std::filesystem::path& ffmpeg,
                               std::vector<ClipMeta>& clips) {
  if (std::none_of(clips.begin(), clips.end(), [](const ClipMeta& m) { return !m.kills.empty(); }))
    return;
  if (const auto c = refine_kill_times(ffmpeg, clips))
    ui.log_line(fmt::format("Kill times fine-tuned from your kill-feed: moved {:+.1f}s.",
                            -static_cast<double>(*c) / 1000.0));
  else
    ui.log_line("Kill times kept as measured: your kill-feed did not give a clear correction.");
}

}  // namespace brenx
