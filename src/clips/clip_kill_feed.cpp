#include "clips/clip_kill_feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "app/ui_state.hpp"
#include "clips/kill_feed.hpp"
#include "clips/kill_feed_decode.hpp"
#include "clips/kill_marks.hpp"
#include "common/clock.hpp"
#include "common/config.hpp"

namespace brenx {

namespace {

// Every frame a kill's mark reads lies within this of its estimated time: its paired event is at
// most 0.3 s away, the fine signal starts 0.3 s before the event and ends 0.25 s after it, the
// rise lies inside it, and the entry's frames are the first at 0.2 s either side of the rise
// (0.8 s and a frame at most), with a little to spare.
constexpr double kMarkZone = 0.85;

// A stretch that must give samples: none from a non-empty window means the file could not be
// read, which is not the same as a feed without kills.
Result<std::vector<double>> samples(std::optional<std::vector<double>> s, double length) {
  if (!s) return fail("decoding the kill feed: a stretch outside the decoded frames was asked for");
  if (s->empty() && length > 0) return fail("decoding the kill feed: no frames came out");
  return std::move(*s);
}

std::uint32_t yellow_rows_between(const FeedRows& rows, std::uint32_t a, std::uint32_t b) {
  std::uint32_t n = 0;
  for (auto y = a; y <= b && y < kFeedHeight; ++y) n += rows.yellow[y] >= 2 ? 1 : 0;
  return n;
}

// The kill's mark from the feed around its paired event, or none.
Result<std::optional<KillMark>> mark_for(const FeedDecode& decode, const ClipMeta& meta,
                                         std::int64_t kill_ms, double event) {
  const double from = std::max(0.0, event - 0.3);
  auto fine = samples(decode.zone_signal(from, event + 0.25 - from, 60), event + 0.25 - from);
  if (!fine) return std::unexpected(std::move(fine.error()));
  const auto rise = fine_rise_time(*fine, from, event);
  if (!rise) return std::optional<KillMark>{};
  const double t = *rise;
  const auto a = decode.zone_frame(t - 0.2);
  const auto b = decode.zone_frame(t + 1.0 / 60.0);
  const auto c = decode.zone_frame(t + 0.2);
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
  const auto ms = round_ms(t);
  if (ms < 0 || ms > meta.duration_ms) return std::optional<KillMark>{};
  const bool head = std::any_of(meta.heads.begin(), meta.heads.end(),
                                [&](std::int64_t h) { return std::llabs(h - kill_ms) <= 49; });
  return std::optional<KillMark>{KillMark{ms, head}};
}

// The coarse stretch of a qualifying clip: from 1.3 s before its first kill to 2.3 s after its
// last, within the clip.
std::pair<double, double> coarse_window(const ClipMeta& meta) {
  const auto [lo, hi] = std::minmax_element(meta.kills.begin(), meta.kills.end());
  const double start = std::max(0.0, static_cast<double>(*lo) / 1000.0 - 1.3);
  const double end = std::min(static_cast<double>(*hi) / 1000.0 + 2.3,
                              static_cast<double>(meta.duration_ms) / 1000.0);
  return {start, std::max(0.0, end - start)};
}

// Reads the marks of a qualifying clip from its decode (whose first signal is the coarse one).
Result<std::vector<KillMark>> read_marks(const FeedDecode& decode, const ClipMeta& meta) {
  const auto [start, length] = coarse_window(meta);
  auto coarse = samples(decode.signal(0), length);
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
    auto mark = mark_for(decode, meta, meta.kills[i], *paired[i]);
    if (!mark) return std::unexpected(std::move(mark.error()));
    if (*mark) marks.push_back(**mark);
  }
  sort_kill_marks(marks);
  return marks;
}

// Whether the feed's verdict takes a headshot away: only a reading with an icon cut from real
// footage can tell that the icon is not there; with a drawn one, "not a headshot" is unsure.
bool removes_headshot(HeadshotVerdict v) {
  return v == HeadshotVerdict::NotHeadshot && config().headshot_icon_from_footage;
}

// Tests `heads` with the verdicts of a decode that asked for each head's frames in order (none:
// the clip could not be decoded, every verdict unsure).
void check_heads(ClipMeta& meta, const Result<FeedDecode>& decode) {
  std::vector<std::int64_t> kept;
  for (std::size_t i = 0; i < meta.heads.size(); ++i) {
    const auto verdict =
        decode ? headshot_verdict(*decode, i * kHeadshotFrames) : HeadshotVerdict::Unsure;
    if (!removes_headshot(verdict)) kept.push_back(meta.heads[i]);
  }
  meta.heads = kept;
  meta.heads_checked = true;
  (void)update_clip_meta(meta.file, [&](ClipMeta& m) {
    m.heads = kept;
    m.heads_checked = true;
  });
}

void want_heads(FeedWants& wants, const ClipMeta& meta) {
  for (const auto h : meta.heads) want_headshot_frames(wants, static_cast<double>(h) / 1000.0);
}

}  // namespace

bool clip_wants_kill_feed(const ClipMeta& meta) {
  return meta.kills_exact && meta.kills_refined_ms && !meta.kills.empty() && !meta.edited_from &&
         meta.kind != "studio";
}

void verify_clip_heads(const std::filesystem::path&, ClipMeta& meta) {
  if (meta.heads_checked || meta.heads.empty()) return;
  FeedWants wants;
  want_heads(wants, meta);
  check_heads(meta, FeedDecode::run(meta.file, wants));
}

Result<void> read_clip_kill_feed(const std::filesystem::path&, ClipMeta& meta) {
  if (meta.marks_checked || !clip_wants_kill_feed(meta)) return {};
  // One decode for all of it: the heads' frames, the coarse stretch, and the zones around the
  // kills from which the fine stretches and the entries' frames are read once the coarse
  // stretch has placed them.
  const bool heads = !meta.heads_checked && !meta.heads.empty();
  FeedWants wants;
  const auto [start, length] = coarse_window(meta);
  wants.signals.push_back({start, length, 10});
  for (const auto k : meta.kills) {
    const double w = static_cast<double>(k) / 1000.0;
    wants.zones.emplace_back(w - kMarkZone, w + kMarkZone);
  }
  if (heads) want_heads(wants, meta);
  auto decode = FeedDecode::run(meta.file, wants);
  // The heads' frames are the decode's only single frames.
  if (heads) check_heads(meta, decode);
  if (!decode) return std::unexpected(std::move(decode.error()).context("decoding the kill feed"));
  auto marks = read_marks(*decode, meta);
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
    // Every kill's window of this clip from one decode.
    FeedWants wants;
    std::vector<std::int64_t> measured;
    for (const auto k : m.kills) {
      const double w = static_cast<double>(k) / 1000.0;
      const double start = std::max(0.0, w - 4.0);
      const double end = std::min(w + 1.5, length);
      if (end - start < 1.0) continue;
      wants.signals.push_back({start, end - start, 10});
      measured.push_back(k);
    }
    const auto decode = measured.empty() ? Result<FeedDecode>(fail("nothing to measure"))
                                         : FeedDecode::run(m.file, wants);
    for (std::size_t j = 0; decode && j < measured.size(); ++j) {
      const double w = static_cast<double>(measured[j]) / 1000.0;
      estimates.push_back({w + running, i, measured[j]});
      for (const double e : find_feed_events(decode->signal(j)))
        events.push_back(e + wants.signals[j].start + running);
    }
    // The gap keeps one clip's feed events away from another's kills.
    running += length + 100.0;
  }
  std::vector<double> at;
  for (const auto& e : estimates) at.push_back(e.at);
  const auto correction = choose_kill_correction(at, events);
  if (!correction) return std::nullopt;
  const double c = static_cast<double>(*correction) / 1000.0;

  // The headshot frames of each clip's matched estimates from one decode of that clip.
  std::vector<HeadshotVerdict> verdicts(estimates.size(), HeadshotVerdict::Unsure);
  for (std::size_t i = 0; i < clips.size(); ++i) {
    FeedWants wants;
    std::vector<std::size_t> asked;
    for (std::size_t j = 0; j < estimates.size(); ++j) {
      if (estimates[j].clip != i) continue;
      const auto event = nearest_event(events, estimates[j].at - c);
      if (!event) continue;
      want_headshot_frames(wants, *event - offsets[i]);
      asked.push_back(j);
    }
    if (asked.empty()) continue;
    const auto decode = FeedDecode::run(clips[i].file, wants);
    for (std::size_t n = 0; decode && n < asked.size(); ++n)
      verdicts[asked[n]] = headshot_verdict(*decode, n * kHeadshotFrames);
  }
  std::vector<std::pair<std::size_t, std::int64_t>> confirmed, rejected;
  for (std::size_t j = 0; j < estimates.size(); ++j) {
    const auto& e = estimates[j];
    if (verdicts[j] == HeadshotVerdict::Headshot) confirmed.emplace_back(e.clip, e.kill_ms);
    if (removes_headshot(verdicts[j])) rejected.emplace_back(e.clip, e.kill_ms);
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

std::vector<ClipMeta> montage_kill_feed_task(const std::filesystem::path& ffmpeg,
                                             std::vector<ClipMeta> clips) {
  const auto own_clip = [](const ClipMeta& m) { return !m.edited_from && m.kind != "studio"; };
  // Groups in the order of their match ids, clips in list order within each.
  std::map<std::string, std::vector<std::size_t>> matches;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    const ClipMeta& m = clips[i];
    if (!m.match_id.empty() && !m.kills.empty() && !m.kills_refined_ms && own_clip(m))
      matches[m.match_id].push_back(i);
  }
  for (const auto& [match, members] : matches) {
    std::vector<ClipMeta> group;
    for (std::size_t i : members) group.push_back(clips[i]);
    if (!refine_kill_times(ffmpeg, group)) continue;
    for (std::size_t n = 0; n < members.size(); ++n) clips[members[n]] = std::move(group[n]);
  }
  for (ClipMeta& m : clips)
    if (!m.heads_checked && !m.heads.empty() && own_clip(m)) verify_clip_heads(ffmpeg, m);
  return clips;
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
