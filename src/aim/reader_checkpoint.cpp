/*
 * Packs the live HUD reader into run-length form for the checkpoint and rebuilds it from there.
 * checkpoint_hud_reader stores the packed state in the progress; resume_hud_reader reads it back,
 * and restore_reader_state checks it before expanding anything. A state that fails a check is
 * dropped and the reading starts again from the first frame.
 */
#include "aim/reader_checkpoint.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace brenx::aim {

namespace {

// Only neighbours are joined: A A B A becomes 2 x A, 1 x B, 1 x A, so expanding gives back the
// same order.
template <class V>
std::vector<Run<V>> runs_of(const std::vector<V>& values) {
  std::vector<Run<V>> out;
  for (const auto& v : values) {
    if (!out.empty() && out.back().value == v) ++out.back().count;
    else out.push_back({1, v});
  }
  return out;
}

template <class V, class C>
std::uint64_t total(const std::vector<Run<V, C>>& runs) {
  std::uint64_t n = 0;
  for (const auto& r : runs) n += r.count;
  return n;
}

// Expands runs, at most `limit` values (the caller checked the totals first).
template <class V, class C>
std::vector<V> expand(const std::vector<Run<V, C>>& runs, std::uint64_t limit) {
  std::vector<V> out;
  out.reserve(std::min(total(runs), limit));
  for (const auto& r : runs)
    for (C k = 0; k < r.count && out.size() < limit; ++k) out.push_back(r.value);
  return out;
}

}  // namespace

ReaderState build_reader_state(const HudReader& r) {
  ReaderState s;
  s.fps = r.fps;
  s.frames = r.obs.size();
  s.obs = runs_of(r.obs);
  s.error = runs_of(r.error);
  s.clock = runs_of(r.clock);
  // Sample frames are stored as distances, which repeat where the numbers themselves do not: 0, 6,
  // 12, 30 becomes 0, 6, 6, 18, so three runs. The first distance is counted from frame 0.
  std::vector<std::uint64_t> gaps;
  gaps.reserve(r.sample_frames.size());
  std::uint64_t prev = 0;
  for (auto f : r.sample_frames) {
    gaps.push_back(f - prev);
    prev = f;
  }
  for (const auto& run : runs_of(gaps)) s.sample_gaps.push_back({run.count, run.value});
  // Only the flags are stored; their frames come back from sample_frames, which has the same
  // positions.
  std::vector<bool> flags;
  for (const auto& m : r.melee) flags.push_back(m.flag);
  for (const auto& run : runs_of(flags)) s.melee.push_back({run.count, run.value});
  flags.clear();
  for (const auto& m : r.ammo_ink) flags.push_back(m.flag);
  for (const auto& run : runs_of(flags)) s.ammo_ink.push_back({run.count, run.value});
  s.report_looks = r.report_looks;
  s.tracker = r.tracker;
  return s;
}

Result<HudReader> restore_reader_state(const ReaderState& s, const HudTables& tables) {
  const TrackerState& t = s.tracker;
  // A weapon table that changed between versions may no longer know a stored name.
  auto known = [&](const std::string& name) -> const std::string* {
    for (const auto& icon : tables.weapon_icons)
      if (icon.name == name) return &icon.name;
    return nullptr;
  };
  for (const auto& w : t.seen)
    if (w.name && !known(*w.name)) return fail(fmt::format("the HUD state names an unknown weapon \"{}\"", *w.name));
  // The weapon indices must point into the list of seen weapons, or the series would name a
  // weapon that does not exist.
  std::uint64_t seen = t.seen.size();
  // A change to no weapon may hold any index, since weapon_per_frame does not read it then.
  bool bad_index = (t.current && *t.current >= seen) || (t.rival && t.rival->index >= seen) ||
                   std::any_of(t.changes.begin(), t.changes.end(),
                               [&](const WeaponChange& c) { return c.present && c.index >= seen; });
  if (bad_index) return fail("the HUD state names a weapon it has not seen");

  // The step is not stored but worked out again from fps, and the clock check below relies on it.
  HudReader r = fresh_hud_reader(s.fps);
  std::uint64_t frames = s.frames;
  // These checks come before the expanding, since a short run can stand for a huge number of
  // values.
  if (frames > kMaxReaderFrames) return fail("the HUD state holds too many frames");
  if (total(s.obs) != frames || total(s.error) != frames) return fail("the HUD state's series do not match its frame count");
  // Rounded up because frame 0 is sampled: 13 frames with a step of 6 have clock readings at 0, 6
  // and 12, and (13 + 5) / 6 = 3.
  if (total(s.clock) != (frames + r.step - 1) / r.step) return fail("the HUD state's clock does not match its frame count");
  std::uint64_t samples = total(s.sample_gaps);
  if (samples > frames) return fail("the HUD state holds more samples than frames");
  // Too few melee flags fail; surplus ones are accepted and cut off when expanded. The tracker's
  // own count must match too, because its changes refer to sample positions.
  std::uint64_t melee_pairs = std::min(samples, total(s.melee));
  if (melee_pairs != samples || samples != t.n) return fail("the HUD state's weapon samples do not match");

  r.obs = expand(s.obs, frames);
  r.error = expand(s.error, frames);
  r.clock = expand(s.clock, frames);
  std::uint64_t at = 0;
  for (auto gap : expand(s.sample_gaps, samples)) {
    at += gap;
    r.sample_frames.push_back(at);
  }
  auto melee = expand(s.melee, samples);
  auto ink = expand(s.ammo_ink, samples);
  // Missing ink flags are no error: they are filled up with false.
  ink.resize(samples, false);
  for (std::size_t k = 0; k < samples; ++k) {
    r.melee.push_back({r.sample_frames[k], melee[k]});
    r.ammo_ink.push_back({r.sample_frames[k], ink[k]});
  }
  r.report_looks = s.report_looks;
  r.tracker = t;
  for (auto& w : r.tracker.seen)
    if (w.name) w.name = *known(*w.name);
  return r;
}

void checkpoint_hud_reader(Progress& p, const HudReader& r) { p.hud = write_reader_state(build_reader_state(r)); }

// Continues from the checkpoint if it can be read, was made at the same fps and passes the checks;
// a different fps would change the step and the meaning of the frame numbers.
HudReader resume_hud_reader(Progress& p, std::uint32_t fps, const HudTables& tables) {
  auto state = read_reader_state(p.hud);
  if (state && state->fps == fps) {
    if (auto r = restore_reader_state(*state, tables)) return std::move(*r);
  }
  // Starting over resets the whole progress, not just the HUD part, so that nothing in it refers
  // to frames the new reader has not seen. Only file_bytes is carried over, and it must be copied
  // before p is replaced.
  Progress fresh;
  fresh.file_bytes = p.file_bytes;
  fresh.hud = empty_reader_state(fps);
  p = std::move(fresh);
  return fresh_hud_reader(fps);
}

}  // namespace brenx::aim
