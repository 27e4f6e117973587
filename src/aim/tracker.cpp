/*
 * Follows which weapon is in hand from the edge masks of the two weapon slots, learning unknown
 * icons on the way. Each sample is first compared with the weapons learned so far, and then each
 * slot may teach a new one. Both paths report through one function that logs changes of the
 * current weapon. A change needs several agreeing samples but is dated back to the first of them,
 * so samples must arrive in order.
 */
#include "aim/tracker.hpp"

namespace brenx::aim {

namespace {

// Whether a slot's mask looks like a weapon icon worth learning: a sensible number of edge bits,
// reaching the slot's right edge, a few strokes wide and an icon's height, with at least three
// separate groups of columns none of them wider than 18.
bool candidate_shape(const Mask& m) {
  std::uint32_t n = mask_count(m);
  if (n < 60 || n > 700) return false;
  auto b = mask_bounds(m);
  if (!b || b->x1 < 134 || b->x1 - b->x0 < 20) return false;
  std::uint32_t h = b->y1 - b->y0;
  if (h < 8 || h > 14) return false;
  std::uint32_t runs = 0, run = 0;
  for (std::uint32_t x = b->x0; x < b->x1; ++x) {
    bool marked = false;
    for (std::uint32_t y = b->y0; y < b->y1 && !marked; ++y) marked = mask_bit(m, x, y);
    if (marked) {
      if (run == 0) ++runs;
      if (++run > 18) return false;
    } else {
      run = 0;
    }
  }
  return runs >= 3;
}

// Learns an icon once three samples in a row look alike, and switches to it. The streak starts
// over when the slot shows a known weapon, ammo is unread or the shape is unfit.
void learn(TrackerState& t, std::uint8_t slot, const Mask& m, std::uint64_t s, bool ammo_read,
           const HudTables& tables) {
  auto& fresh = t.fresh[slot];
  bool known_shown = false;
  for (const auto& w : t.seen)
    if (w.slot == slot && mask_shows(m, w.mask)) {
      known_shown = true;
      break;
    }
  if (known_shown || !ammo_read || !candidate_shape(m)) {
    fresh.clear();
    return;
  }
  if (!fresh.empty() && mask_jaccard(fresh.back().mask, m) < 0.75) fresh.clear();
  fresh.push_back({s, m});
  if (fresh.size() < 3) return;
  std::uint64_t at = fresh[0].n;
  // The middle of the three is kept, as the first and last may be caught while the icon is
  // changing.
  Mask c = fresh[1].mask;
  fresh.clear();
  for (std::size_t j = 0; j < t.seen.size(); ++j) {
    SeenWeapon& w = t.seen[j];
    if (w.slot != slot || !masks_match(c, w.mask)) continue;
    // A match with a learned weapon makes no duplicate; the fuller mask wins, and the old name
    // stays if the new mask cannot be identified.
    if (mask_count(c) > mask_count(w.mask)) {
      w.mask = c;
      if (auto name = identify_weapon(c, tables)) w.name = std::move(name);
    }
    record_weapon_change(t, true, j, at);
    return;
  }
  t.seen.push_back({c, identify_weapon(c, tables), slot});
  record_weapon_change(t, true, t.seen.size() - 1, at);
}

}  // namespace

void record_weapon_change(TrackerState& t, bool present, std::uint64_t index, std::uint64_t at) {
  if (present ? t.current == index : !t.current) return;
  t.current = present ? std::optional<std::uint64_t>(index) : std::nullopt;
  t.rival.reset();
  t.misses = 0;
  // Backdating could place a change before the one already logged, so 40 after a change at 42 is
  // logged as 42 and the list stays in order.
  std::uint64_t n = t.changes.empty() ? at : std::max(at, t.changes.back().n);
  t.changes.push_back({n, present, index});
}

void track_weapon_masks(TrackerState& t, const std::array<Mask, 2>& slots, bool ammo_read,
                        const HudTables& tables) {
  std::uint64_t s = t.n++;
  std::optional<std::uint64_t> best;
  std::uint32_t best_count = 0;
  for (std::size_t j = 0; j < t.seen.size(); ++j) {
    const SeenWeapon& w = t.seen[j];
    if (!mask_shows(slots[w.slot], w.mask)) continue;
    std::uint32_t c = mask_count(w.mask);
    // When several learned masks show, the one with the most bits wins, since a small mask can
    // also fit inside a larger icon; ties go to the later one.
    if (!best || c >= best_count) {
      best = j;
      best_count = c;
    }
  }
  if (best) {
    t.misses = 0;
    if (t.current == best) {
      t.rival.reset();
    } else {
      if (t.rival && t.rival->index == *best) ++t.rival->count;
      else t.rival = Rival{*best, 1, s};
      // A different weapon must win two samples in a row.
      if (t.rival->count >= 2) record_weapon_change(t, true, *best, t.rival->first);
    }
  } else {
    t.rival.reset();
    if (ammo_read) {
      t.misses = 0;
    } else if (t.misses == 0) {
      t.first_miss = s;
      t.misses = 1;
    } else if (++t.misses >= 5 && t.current) {
      record_weapon_change(t, false, 0, t.first_miss);
    }
  }
  for (std::uint8_t slot = 0; slot < 2; ++slot) learn(t, slot, slots[slot], s, ammo_read, tables);
}

void track_weapon_sample(TrackerState& t, std::span<const std::uint8_t> stack, bool ammo_read,
                         const HudTables& tables) {
  std::array<std::uint8_t, kMaskW * kMaskH> window;
  std::array<Mask, 2> slots;
  cut_window(stack, band::weapon_primary, window);
  // The masks' order must match the slot numbers of the learned weapons: 0 primary, 1 sidearm. The
  // window is reused, so this mask is taken before the next cut.
  slots[0] = edge_mask(window);
  cut_window(stack, band::weapon_sidearm, window);
  slots[1] = edge_mask(window);
  track_weapon_masks(t, slots, ammo_read, tables);
}

}  // namespace brenx::aim
