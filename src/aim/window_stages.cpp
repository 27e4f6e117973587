/*
 * Reads the video windows around fights and turns, and fills the report with what they show.
 * sight_reader and turn_reader build the jobs that decode one window each; fight_sight_stage and
 * turn_stage run them on the pool and append the results to the saved progress in window order, so
 * a later run goes on where the list ends. The sight job also reads the turn windows that overlap
 * its fight and leaves them in in.share, so turn_reader should be made after the sight stage has
 * run. Sight results are written to the report only once all fight windows are there, because the
 * outline colour is chosen from all of them together.
 */
#include "aim/window_stages.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "aim/motion.hpp"
#include "app/busy.hpp"
#include "common/bounded_read.hpp"

namespace brenx::aim {

namespace {

// Shares of the live progress after the HUD stage's: the sight stage, then the turn stage.
constexpr double kSightShare = 0.17;
constexpr double kTurnShare = 0.06;
// How often a window reader asks whether to go on, in frames: a stop is seen within a fraction
// of a second of video.
constexpr std::uint32_t kAskEvery = 10;
// A no-weapon span still counts this long after it ends.
constexpr std::int64_t kNoWeaponGraceMs = 150;

double share_done(std::size_t done, std::size_t count) {
  // A stage without windows counts as finished, which also avoids dividing 0 by 0.
  return count == 0 ? 1.0 : std::min(static_cast<double>(done) / static_cast<double>(count), 1.0);
}

void keep_read_time(WindowStageInput& in) {
  // Without a clock to ask, the time from the earlier progress stays as it is.
  if (in.read_ms) in.progress.read_ms = in.read_ms();
}

void live(WindowStageInput& in, double fraction) {
  keep_read_time(in);
  save_aim_progress(in.ctx, 0, std::clamp(fraction, 0.0, 1.0), in.progress);
}

void checkpoint(WindowStageInput& in) {
  keep_read_time(in);
  save_aim_progress(in.ctx, kCheckpointMode, 0, in.progress);
}

// Reads windows done.. of the list on the pool, committing in order; the error that stopped the
// stage (a match starting, a worker gone), if any.
template <class W, class Job, class Commit>
std::optional<Error> read_windows(const std::vector<W>& windows, std::size_t done, const Job& job,
                                  Commit&& commit) {
  return run_window_stage(
             windows.size(), done,
             [&](std::size_t i, const std::atomic<bool>& stop) { return job(windows[i], stop); }, commit,
             [] { return in_match(); })
      .error;
}

// The fight's sight and bullet aim by fight number (lost fights first, then won fights).
struct FightSight {
  // Both pointers are set or both are null. They point into the report's lists and hold only while
  // those do not grow or shrink.
  std::optional<Sight>* sight = nullptr;
  std::vector<BulletAim>* bullet_aim = nullptr;
};
FightSight fight_sight(AimReport& r, std::uint64_t fight) {
  // With 3 lost and 2 won fights, numbers 0 to 2 are lost, 3 and 4 are won, and 5 gives null
  // pointers.
  if (fight < r.fights.size()) return {&r.fights[fight].sight, &r.fights[fight].bullet_aim};
  const auto won = fight - r.fights.size();
  if (won < r.won.size()) return {&r.won[won].sight, &r.won[won].bullet_aim};
  return {};
}

// Decoder threads for each of `to_decode` windows a stage has left to decode: they are read side by
// side on the pool.
int decode_threads(std::size_t to_decode) { return window_decode_threads(std::min(to_decode, kWindowWorkers)); }

// A span includes its start but not its end. With a grace of 150, the span 1000 to 2000 holds t =
// 2149 but not 2150.
bool within(const std::vector<Window>& spans, std::int64_t t, std::int64_t grace) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const Window& w) { return t >= w.from_ms && t < w.to_ms + grace; });
}

}  // namespace

SightBox sight_box(const Detection& d) {
  SightBox b;
  // The saved count is unsigned, so a negative one is stored as 0.
  b.pixels = static_cast<std::uint32_t>(std::max(d.n, 0));
  b.left = d.x0, b.right = d.x1, b.top = d.y0, b.bottom = d.y1;
  if (d.head) b.point = std::array<std::int32_t, 2>{d.hx, d.hy};
  if (d.top_known) b.height = d.top_y;
  return b;
}

Detection detection_of(const SightBox& b) {
  Detection d;
  // Capped so that a large saved count cannot turn negative in the signed field.
  d.n = static_cast<std::int32_t>(std::min<std::uint32_t>(b.pixels, std::numeric_limits<std::int32_t>::max()));
  d.x0 = b.left, d.x1 = b.right, d.y0 = b.top, d.y1 = b.bottom;
  if (b.point) {
    d.head = true;
    d.hx = (*b.point)[0], d.hy = (*b.point)[1];
  }
  if (b.height) {
    d.top_known = true;
    d.top_y = *b.height;
  }
  return d;
}

SightEntry saved_window(const SightWindow& w) {
  SightEntry e;
  for (std::size_t c = 0; c < 3; ++c) {
    e.colours[c].reserve(w[c].size());
    for (const auto& frame : w[c]) {
      std::vector<SightBox> boxes;
      boxes.reserve(frame.size());
      for (const auto& d : frame) boxes.push_back(sight_box(d));
      // A frame without detections is saved as an empty list, never skipped, so a frame's place in
      // the list still tells its time.
      e.colours[c].push_back(std::move(boxes));
    }
  }
  return e;
}

SightWindow loaded_window(const SightEntry& e) {
  SightWindow w;
  for (std::size_t c = 0; c < 3; ++c) {
    w[c].reserve(e.colours[c].size());
    for (const auto& frame : e.colours[c]) {
      std::vector<Detection> ds;
      ds.reserve(frame.size());
      for (const auto& b : frame) ds.push_back(detection_of(b));
      w[c].push_back(std::move(ds));
    }
  }
  return w;
}

SightJob sight_reader(WindowStageInput& in) {
  // The job takes copies and keeps no reference to `in`, because the stage changes in.progress
  // while jobs are running.
  const std::string file = in.recording.path;
  const std::uint32_t fps = in.report.recording.fps;
  const std::optional<Geometry> g = in.report.geometry;
  const std::size_t fights = fight_windows(in.report).size();
  // Only windows not yet saved are counted: 12 fights with 5 saved leave 7. The min keeps the
  // unsigned subtraction from wrapping when more are saved than the report has.
  const int threads = decode_threads(fights - std::min(in.progress.sight.size(), fights));
  // The turn windows each fight window reads along, by fight number.
  std::map<std::uint64_t, std::vector<TimeWindow>> along;
  std::shared_ptr<WindowShare> share;
  if (!in.report.fights.empty()) {
    // Kept in `in` as well, so that a turn_reader made later finds the windows read here.
    if (!in.share) in.share = std::make_shared<WindowShare>();
    share = in.share;
    const auto fights = fight_windows(in.report);
    for (const auto& t : turn_windows(in.report))
      for (const auto& f : fights)
        if (f.start_ms < t.end_ms && t.start_ms < f.end_ms) {
          // The first fight that overlaps takes the turn window, and the break keeps it from being
          // decoded again for another. For example, a turn from 9000 to 12000 goes with a fight
          // from 10000 to 15000. Turns that overlap no fight are left to the turn stage.
          along[f.fight].push_back(t);
          break;
        }
  }
  return [=](const FightWindow& w, const std::atomic<bool>& stop) -> Result<SightWindow> {
    // Fails when a window is read, not when the job is made, so a run whose windows are all saved
    // does not need the geometry.
    if (!g) return fail("the report has no frame geometry to read its fights with");
    SightWindow window;
    std::vector<WindowAsk> asks;
    // The fight's own window must come first: its count is read as the front one below, and turn
    // k's as number k + 1.
    asks.push_back({sight_decode(w.start_ms, w.end_ms, g->scale, g->width, g->height, fps),
                    [&](std::span<const std::uint8_t> f) { add_sight_frame(window, f); }});
    const auto it = along.find(w.fight);
    const std::vector<TimeWindow> turns = it == along.end() ? std::vector<TimeWindow>{} : it->second;
    std::vector<MotionWindow> motions;
    // Needed for more than speed: the callbacks below hold references to the elements, which a
    // reallocation would leave dangling.
    motions.reserve(turns.size());
    for (const auto& t : turns) {
      auto& m = motions.emplace_back(t.start_ms);
      asks.push_back({motion_decode(t.start_ms, t.end_ms), [&m](std::span<const std::uint8_t> f) { m.add(f); }});
    }
    auto counts = decode_windows(file, asks, [&stop] { return !stop.load(); }, kAskEvery, threads);
    if (!counts && counts.error().is_cancelled()) return std::unexpected(std::move(counts.error()));
    // Only the fight's own window decides over failure. A turn window that got no frames is left
    // out of the share, and the turn stage then decodes it itself.
    if (!counts || counts->front() == 0) return fail("no output from ffmpeg");
    if (share) {
      // Several jobs write to the share at the same time.
      std::lock_guard lock(share->mu);
      for (std::size_t k = 0; k < turns.size(); ++k)
        if ((*counts)[k + 1] > 0) share->turns[{turns[k].start_ms, turns[k].end_ms}] = motions[k].finish();
    }
    return window;
  };
}

TurnJob turn_reader(const WindowStageInput& in) {
  const std::string file = in.recording.path;
  const std::shared_ptr<WindowShare> share = in.share;
  // Only the windows that the sight stage did not read along are decoded here.
  const auto windows = turn_windows(in.report);
  std::size_t to_decode = 0;
  // Windows already saved are not read again, so they do not count towards the threads.
  for (std::size_t i = in.progress.turn.size(); i < windows.size(); ++i) {
    if (!share) {
      ++to_decode;
      continue;
    }
    std::lock_guard lock(share->mu);
    to_decode += share->turns.count({windows[i].start_ms, windows[i].end_ms}) == 0;
  }
  const int threads = decode_threads(to_decode);
  return [=](const TimeWindow& w, const std::atomic<bool>& stop) -> Result<TurnWindow> {
    if (share) {
      std::lock_guard lock(share->mu);
      // Returns a copy; the entry stays in the share.
      if (const auto it = share->turns.find({w.start_ms, w.end_ms}); it != share->turns.end()) return it->second;
    }
    return read_motion_frames(w.start_ms, w.end_ms, file, [&stop] { return !stop.load(); }, kAskEvery, threads);
  };
}

Result<void> fight_sight_stage(WindowStageInput& in, const SightJob& job,
                               std::chrono::milliseconds checkpoint_every) {
  AimReport& report = in.report;
  Progress& p = in.progress;
  const auto windows = fight_windows(report);
  const std::size_t count = windows.size();
  if (p.sight.size() > count) {
    // Not this report's windows: read them again.
    p.sight.clear();
    in.ctx.cache.sight.clear();
  }
  const double hud = kHudShare * in.hud_fraction;
  auto last_checkpoint = std::chrono::steady_clock::now();
  std::optional<Error> failed;
  // Called in window order, so p.sight[i] belongs to windows[i] and the list's size is the place
  // to resume from.
  auto commit = [&](std::size_t, Result<SightWindow> r) {
    if (!r) {
      // Returning false ends the stage; the reason leaves through `failed`, and windows committed
      // before it stay saved.
      failed = std::move(r.error());
      return false;
    }
    p.sight.push_back(saved_window(*r));
    live(in, std::min(1.0, hud + kSightShare * share_done(p.sight.size(), count)));
    const auto now = std::chrono::steady_clock::now();
    // The last window is saved whatever the time, so the deciding below can be repeated without
    // reading video again.
    if (now - last_checkpoint >= checkpoint_every || p.sight.size() == count) {
      checkpoint(in);
      last_checkpoint = now;
    }
    return true;
  };
  if (auto stopped = read_windows(windows, p.sight.size(), job, commit))
    return std::unexpected(std::move(*stopped));
  if (failed) return std::unexpected(std::move(*failed));

  // Every window is in the checkpoint now, read in this run or an earlier one: the colour is
  // decided from all of them in their saved form. That reads nothing: at the lowest priority on
  // a busy machine it is slow, never stuck.
  ComputingScope computing;
  std::vector<SightWindow> read;
  read.reserve(p.sight.size());
  for (const auto& e : p.sight) read.push_back(loaded_window(e));
  const std::uint32_t fps = report.recording.fps;
  const auto colours = track_colours(read, windows, report, fps);
  const auto chosen = choose_colour({colours[0].votes, colours[1].votes, colours[2].votes});
  Outline outline;
  // The votes are reported even when no colour wins; the fights' sight and bullet aim are then
  // left as they were.
  outline.bullets_near = {colours[0].votes, colours[1].votes, colours[2].votes};
  if (chosen) {
    outline.colour = kOutlineColourNames[*chosen];
    outline.crosshair_ignored = colours[*chosen].crosshair_ignored;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      auto target = fight_sight(report, windows[i].fight);
      if (!target.sight) continue;
      auto r = read_sight(colours[*chosen].per_window[i], windows[i].start_ms, fps,
                          fight_bullets(report, windows[i].fight), windows[i].end_ms);
      *target.sight = std::move(r.sight);
      *target.bullet_aim = std::move(r.bullet_aim);
    }
  }
  report.outline = std::move(outline);
  // Must come after the loop above, because it looks up health and weapon at the moment the new
  // sight gives.
  fill_contact_weapons(report, in.spans);
  return {};
}

Result<bool> turn_stage(WindowStageInput& in, const TurnJob& job) {
  Progress& p = in.progress;
  const auto windows = turn_windows(in.report);
  const std::size_t count = windows.size();
  // More saved turns than windows cannot belong to this report, so all are read again.
  if (p.turn.size() > count) p.turn.clear();
  // The bar goes on where the sight stage ended and grows by up to 0.06.
  const double base = kHudShare * in.hud_fraction + kSightShare;
  bool window_failed = false;
  auto commit = [&](std::size_t, Result<TurnWindow> r) {
    if (!r) {
      // The turns are a bonus: a window that cannot be read ends the stage without them.
      window_failed = true;
      return false;
    }
    p.turn.push_back(std::move(*r));
    live(in, base + kTurnShare * share_done(p.turn.size(), count));
    return true;
  };
  if (auto stopped = read_windows(windows, p.turn.size(), job, commit))
    return std::unexpected(std::move(*stopped));
  // False means that a window could not be read; an error comes back only when the stage was
  // stopped.
  return !window_failed;
}

std::optional<std::string> weapon_at(const AimReport& report, const SummarySpans& spans,
                                     std::int64_t life_start, std::int64_t t) {
  // Walking backwards finds the latest weapon event of this life at or before t, provided the
  // events are in time order. One that names no weapon ends the search too, so that an older
  // weapon is not reported, and the spans decide.
  for (auto e = report.events.rbegin(); e != report.events.rend(); ++e) {
    if (e->kind != Event::Kind::Weapon || e->t < life_start || e->t > t) continue;
    if (e->weapon) return std::to_string(*e->weapon);
    break;
  }
  // Asked before the no-weapon spans, so the knife wins where both hold t.
  if (within(spans.melee, t, 0)) return "knife";
  if (within(spans.no_weapon, t, kNoWeaponGraceMs)) return "no_gun";
  return std::nullopt;
}

std::optional<std::uint16_t> health_at(const AimReport& report, std::int64_t life_start,
                                       std::int64_t life_end, std::int64_t t,
                                       std::optional<std::uint16_t> fallback) {
  const Event* first = nullptr;
  const Event* last_before = nullptr;
  for (const auto& e : report.events) {
    if (e.kind != Event::Kind::Damage && e.kind != Event::Kind::Heal) continue;
    // Both ends of the life count, so a change at the very moment of death is included.
    if (e.t < life_start || e.t > life_end) continue;
    if (!first) first = &e;
    if (e.t <= t) last_before = &e;
  }
  if (!first) return fallback;
  // The last change at or before t gives the health; one without a reading counts as 0.
  if (last_before) return last_before->hp.value_or(0);
  // Nothing yet at t: the health before the first change.
  const int after = first->hp.value_or(0), amount = first->amount;
  // Undoes the first change: damage of 40 that left 60 gives 100, capped at 65535.
  if (first->kind == Event::Kind::Damage)
    return static_cast<std::uint16_t>(std::min(after + amount, int{std::numeric_limits<std::uint16_t>::max()}));
  // A heal of 30 that left 100 gives 70; a heal larger than the health it left gives 0.
  return static_cast<std::uint16_t>(amount > after ? 0 : after - amount);
}

void fill_contact_weapons(AimReport& report, const SummarySpans& spans) {
  for (auto& f : report.fights) {
    const auto [start, end] = life_span(report, f.life);
    ContactWeapon cw;
    if (f.sight) {
      // hp_before_death stands in when the life has no health change at all.
      f.sight->hp_at_seen = health_at(report, start, end, f.sight->enemy_seen_ms, f.hp_before_death);
      cw.at_seen = weapon_at(report, spans, start, f.sight->enemy_seen_ms);
    }
    cw.at_death = weapon_at(report, spans, start, f.death_ms);
    // Set for each fight, even when no weapon was found, and replaces the earlier value as a
    // whole.
    f.contact_weapon = std::move(cw);
  }
  for (auto& w : report.won) {
    const auto [start, end] = life_span(report, w.life);
    ContactWeapon cw;
    if (w.sight) {
      // A won fight has no health before a death to fall back on, so without health changes the
      // value stays empty.
      w.sight->hp_at_seen = health_at(report, start, end, w.sight->enemy_seen_ms, std::nullopt);
      cw.at_seen = weapon_at(report, spans, start, w.sight->enemy_seen_ms);
    }
    w.contact_weapon = std::move(cw);
  }
}

}  // namespace brenx::aim
