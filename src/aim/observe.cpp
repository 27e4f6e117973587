/*
 * Reads the HUD of one frame after another into a growing state and turns that state into
 * per-frame series. observe_frame must get the frames in order, because it takes the frame number
 * from the length of obs. Ammo, health, the report and spectate flags and the shooting error are
 * read on every frame, the rest on every step-th one. weapon_per_frame later spreads the sampled
 * weapons over all frames, and hud_series copies everything out.
 */
#include "aim/observe.hpp"

#include <algorithm>
#include <array>

namespace brenx::aim {

HudReader fresh_hud_reader(std::uint32_t fps) {
  HudReader r;
  r.fps = fps;
  // 60 frames/s gives a step of 6. Below 10 the division gives 0, which is raised to 1 because
  // observe_frame divides by the step.
  r.step = std::max<std::uint64_t>(fps / 10, 1);
  return r;
}

bool combat_report_shown(std::span<const std::uint8_t> window) {
  constexpr std::uint32_t w = 16, h = 80;
  auto full = [&](std::uint32_t y) {
    std::uint32_t n = 0;
    for (std::uint32_t x = 0; x < w; ++x) n += window[y * w + x] >= 165;
    return n >= 15;
  };
  std::uint32_t bands = 0;
  for (std::uint32_t y = 0; y < h;) {
    if (!full(y)) {
      ++y;
      continue;
    }
    std::uint32_t start = y;
    while (y < h && full(y)) ++y;
    std::uint32_t height = y - start;
    // A band must be 4 to 10 rows high and clear of the top and bottom edge; one band that breaks
    // this rejects the whole window, even beside a good one.
    if (start == 0 || y == h || height < 4 || height > 10) return false;
    ++bands;
  }
  return bands == 1;
}

void observe_frame(HudReader& r, std::span<const std::uint8_t> stack, const HudTables& tables) {
  std::uint64_t i = r.obs.size();
  // One buffer big enough for the largest window (the report columns).
  thread_local std::vector<std::uint8_t> buf(74 * 600);
  // All windows share buf, so a span is good only until the next cut; the ammo ink is therefore
  // counted before the health window is cut.
  auto cut = [&](WindowBand b) {
    cut_window(stack, b, buf);
    return std::span<const std::uint8_t>(buf.data(), std::size_t{b.w} * b.h);
  };

  FrameObs o;
  auto ammo_window = cut(band::ammo);
  if (auto a = read_counter(ammo_window, band::ammo.w); a && a->right >= 62 && a->right <= 77) o.ammo = a->value;
  std::uint32_t ink = 0;
  for (auto p : ammo_window) ink += p >= 228;
  // left + right is twice the middle, so the number's middle must lie between 32 and 43.
  if (auto h = read_counter(cut(band::health), band::health.w); h && h->left + h->right >= 64 && h->left + h->right <= 86)
    o.health = h->value;
  o.report = combat_report_shown(cut(band::combat_report));
  if (!o.report && tables.spectate_mask) o.spectate = mask_shows(edge_mask(cut(band::spectate)), *tables.spectate_mask);

  if (i % r.step == 0) {
    if (!o.report && !o.spectate) {
      track_weapon_sample(r.tracker, stack, o.ammo.has_value(), tables);
      // Weapon samples skip report and spectate frames, while the clock below is read on every
      // step-th frame. sample_frames, melee and ammo_ink grow together, so one position means the
      // same sample in all three.
      r.sample_frames.push_back(i);
      bool shown = tables.melee_mask && mask_shows(edge_mask(cut(band::melee)), *tables.melee_mask);
      r.melee.push_back({i, shown});
      r.ammo_ink.push_back({i, ink >= 40});
    } else if (o.report) {
      auto dealt = read_report_column(cut(band::report_dealt), band::report_dealt.w);
      auto taken = dealt ? read_report_column(cut(band::report_taken), band::report_taken.w) : std::nullopt;
      if (dealt && taken) r.report_looks.push_back({std::move(*dealt), i, std::move(*taken)});
    }
    r.clock.push_back(read_clock(cut(band::round_clock)));
  }
  r.error.push_back(o.report || o.spectate ? std::nullopt : read_error_readout(cut(band::shooting_error), tables));
  r.obs.push_back(o);
}

std::vector<std::optional<std::uint64_t>> weapon_per_frame(const HudReader& r) {
  std::vector<std::optional<std::uint64_t>> out(r.obs.size());
  const auto& changes = r.tracker.changes;
  std::size_t c = 0;              // changes taking effect up to the current sample
  std::optional<std::uint64_t> held;  // the weapon at the current sample
  std::size_t k = 0;              // next sample to take
  std::optional<std::uint64_t> at_frame;
  for (std::size_t f = 0; f < out.size(); ++f) {
    while (k < r.sample_frames.size() && r.sample_frames[k] <= f) {
      // A change's n is a sample position, not a frame. With samples at frames 0, 6 and 12, a
      // change with n = 1 takes effect at frame 6 and holds until a later change, also through
      // frames without samples.
      while (c < changes.size() && changes[c].n <= k) {
        held = changes[c].present ? std::optional<std::uint64_t>(changes[c].index) : std::nullopt;
        ++c;
      }
      at_frame = held;
      ++k;
    }
    out[f] = at_frame;
  }
  return out;
}

HudSeries hud_series(const HudReader& r, bool gave_up) {
  HudSeries s;
  s.obs = r.obs;
  s.weapon = weapon_per_frame(r);
  s.seen = r.tracker.seen;
  s.clock = r.clock;
  s.report_looks = r.report_looks;
  s.error = r.error;
  s.melee = r.melee;
  s.ammo_ink = r.ammo_ink;
  s.step = r.step;
  s.fps = r.fps;
  s.gave_up = gave_up;
  return s;
}

}  // namespace brenx::aim
