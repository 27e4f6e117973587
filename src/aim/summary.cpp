/*
 * Turns the per-frame counters of one recording into an aim report in a single pass. Round starts
 * and dead spans come first and together cut the recording into lives; each life then becomes its
 * own sorted timeline, in which single shots are given Shooting Error readings before the fights
 * are derived. The stages share a read-only context with the series, its frame rate and flat
 * copies of the ammo and health readings. They work in frames with half-open spans, while events,
 * fights and clips are in milliseconds. Unreadable recordings leave right after the coverage
 * check.
 */
#include "aim/summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "aim/weapon.hpp"

namespace brenx::aim {

namespace {

using u16 = std::uint16_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using Reading = std::optional<u16>;

enum class Ended : std::uint8_t { Death, NewRound, RecordingEnd };

// The frame where a clock event was found and the seconds the clock showed; below 60 the later
// stages take it as a buy phase, from 60 up as a live round.
struct RoundStart {
  u64 frame = 0;
  u16 seconds = 0;
};

struct DeadSpan {
  u64 start = 0, end = 0;
};

struct LifeSpan {
  u64 start = 0, end = 0;
  Ended ended = Ended::RecordingEnd;
};

// Frame counts from seconds: round(s x F), never below 0.
u64 frames_of(double seconds, std::uint32_t fps) {
  // At 60 fps, 0.1 s gives 6 frames and 2.5 s gives 150. A short time at a low rate can round to
  // 0, so callers that need at least one frame apply their own minimum.
  double v = std::round(seconds * fps);
  return v <= 0 ? 0 : static_cast<u64>(v);
}

// The series, its frame rate and the frame counts every rule below uses.
struct Ctx {
  // Held by reference, so the series must outlive the context.
  const HudSeries& s;
  std::uint32_t fps;
  u64 n;
  std::vector<Reading> ammo, health;

  i64 ms(u64 f) const { return ms_at_frame(static_cast<double>(f), fps); }
  std::optional<u64> weapon_at(u64 f) const {
    if (s.weapon.empty()) return std::nullopt;
    // A frame past the end of the weapon list takes its last entry, so the last known weapon
    // carries on.
    return s.weapon[std::min<u64>(f, s.weapon.size() - 1)];
  }
  bool health_read(u64 f) const { return f < n && health[f].has_value(); }
};

// Whether two readings of the weapon in hand are the same gun: different learned weapons count
// as the same unless their slots or their names tell them apart.
bool same_weapon(const Ctx& c, std::optional<u64> a, std::optional<u64> b) {
  // An unknown weapon on either side counts as the same gun, so a gap in the weapon reading does
  // not by itself block a shot or a reload.
  if (!a || !b || *a == *b) return true;
  if (*a >= c.s.seen.size() || *b >= c.s.seen.size()) return true;
  const SeenWeapon& x = c.s.seen[*a];
  const SeenWeapon& y = c.s.seen[*b];
  if (x.slot != y.slot) return false;
  return !(x.name && y.name && *x.name != *y.name);
}

std::vector<RoundStart> round_starts(const Ctx& c) {
  std::vector<ClockReading> readings;
  readings.reserve(c.s.clock.size());
  // The clock is sampled once every `step` frames, so sample k stands for frame k x step; with a
  // step of 6, sample 10 is frame 60.
  for (std::size_t k = 0; k < c.s.clock.size(); ++k)
    readings.push_back({static_cast<i64>(k * c.s.step), c.s.clock[k]});
  std::vector<RoundStart> out;
  for (const auto& e : clock_events(readings)) out.push_back({static_cast<u64>(e.t), e.clock_s});
  return out;
}

// Collects the stretches where the combat report or the spectate view shows, joins those split by
// short gaps, then moves each start back towards the true moment of death.
std::vector<DeadSpan> dead_spans(const Ctx& c) {
  u64 min_run = std::max<u64>(frames_of(0.1, c.fps), 1);
  u64 merge = frames_of(2.5, c.fps);
  std::vector<DeadSpan> spans;
  u64 f = 0;
  while (f < c.n) {
    if (!c.s.obs[f].report && !c.s.obs[f].spectate) {
      ++f;
      continue;
    }
    u64 a = f;
    while (f < c.n && (c.s.obs[f].report || c.s.obs[f].spectate)) ++f;
    // Flickers under 0.1 s are dropped before merging, so they can neither open a span nor extend
    // one.
    if (f - a < min_run) continue;
    // At 60 fps, a stretch starting up to 150 frames after the last span's end extends that span
    // instead of counting as a second death.
    if (!spans.empty() && a <= spans.back().end + merge) spans.back().end = f;
    else spans.push_back({a, f});
  }
  // Move each start back to the moment the health counter vanished: the death screen and the
  // spectate view come a little after the death itself.
  u64 prev_end = 0;
  for (auto& sp : spans) {
    // The end of the span before is the floor for moving back, so spans stay in order and do not
    // overlap.
    u64 L = prev_end;
    prev_end = sp.end;
    bool r0 = c.s.obs[sp.start].report;
    u64 x = sp.start;
    // When the span opens with the spectate view, health may still be read just before it. Up to
    // 0.3 s of such frames are stepped over to find the unread stretch; if none turns up, the
    // search begins at the span's own start.
    if (!r0) {
      u64 lim = frames_of(0.3, c.fps), j = sp.start;
      while (sp.start - j < lim && j > L && c.health_read(j - 1)) --j;
      if (j > L && !c.health_read(j - 1)) x = j;
    }
    // The walk back over unread health may take 0.5 s before a combat report but 4 s before a
    // spectate view.
    u64 lim = r0 ? frames_of(0.5, c.fps) : frames_of(4.0, c.fps);
    u64 j = x;
    while (x - j < lim && j > L && !c.health_read(j - 1)) --j;
    // The start moves only if the walk ended right after a read health frame; if the limit ran out
    // first, the moment of death is unknown and the start stays.
    if (j > 0 && c.health_read(j - 1)) sp.start = j;
  }
  return spans;
}

// The dead spans that are deaths: none in a buy phase, at most one per round.
std::vector<std::size_t> deaths(const std::vector<DeadSpan>& spans, const std::vector<RoundStart>& rounds) {
  std::vector<std::size_t> out;
  std::size_t counted_at_last = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    std::size_t live_rounds = 0;
    const RoundStart* latest = nullptr;
    for (const auto& r : rounds) {
      if (r.frame > spans[i].start) break;
      latest = &r;
      if (r.seconds >= 60) ++live_rounds;
    }
    // A span whose latest round start shows under 60 s lies in a buy phase and is no death.
    if (latest && latest->seconds < 60) continue;
    // The count of live rounds begun so far names the round, so a second span with the same count
    // is dropped. With no round starts at all this test is off and every span counts.
    if (!rounds.empty() && !out.empty() && live_rounds == counted_at_last) continue;
    out.push_back(i);
    counted_at_last = live_rounds;
  }
  return out;
}

// Cuts the recording at the counted deaths, then at the round starts inside each piece. Dead spans
// that were not counted cut nothing, so a life can run across them.
std::vector<LifeSpan> lives_of(const Ctx& c, const std::vector<DeadSpan>& spans,
                               const std::vector<std::size_t>& death_spans,
                               const std::vector<RoundStart>& rounds) {
  std::vector<LifeSpan> lives;
  u64 prev = 0;
  for (std::size_t k = 0; k <= death_spans.size(); ++k) {
    // One extra turn with an empty span at the end of the recording handles what follows the last
    // death.
    bool sentinel = k == death_spans.size();
    DeadSpan d = sentinel ? DeadSpan{c.n, c.n} : spans[death_spans[k]];
    auto runs = find_value_runs(c.health, prev, d.start);
    prev = d.end;
    // A piece without a run of health readings gives no life, but `prev` has already moved past
    // its death.
    if (runs.empty()) continue;
    LifeSpan whole{runs.front().first, sentinel ? runs.back().last + 1 : d.start,
                   sentinel ? Ended::RecordingEnd : Ended::Death};
    // New rounds inside a life: a buy phase always starts one; a round clock starts one only
    // after another round clock (the buy phase's own round start already split there).
    u64 start = whole.start;
    // For round starts showing 30, 100 and 100 inside one piece, the 30 splits, the first 100 does
    // not because it follows a buy phase, and the second 100 does.
    const RoundStart* prev_inside = nullptr;
    for (const auto& r : rounds) {
      if (r.frame <= whole.start || r.frame >= whole.end) continue;
      if (r.seconds < 60 || (prev_inside && prev_inside->seconds >= 60)) {
        // Skips the empty life that two round starts on one frame would give.
        if (r.frame > start) lives.push_back({start, r.frame, Ended::NewRound});
        start = r.frame;
      }
      prev_inside = &r;
    }
    lives.push_back({start, whole.end, whole.ended});
  }
  // A recording that stops soon after the health counter fell and vanished for good ended in a
  // death that the death screen did not show.
  if (!lives.empty() && lives.back().ended == Ended::RecordingEnd) {
    LifeSpan& last = lives.back();
    if (c.n >= last.end && c.n - last.end >= frames_of(5.0, c.fps) &&
        find_value_runs(c.health, last.end, c.n).empty()) {
      auto runs = find_value_runs(c.health, last.start, last.end);
      // Searches back for the latest drop in health and judges only that one: it must have begun
      // at most 2 s before the last reading, so an old hit followed by steady health does not
      // become a death.
      for (std::size_t i = runs.size(); i-- > 1;) {
        if (runs[i].value < runs[i - 1].value) {
          if (last.end <= runs[i].first + frames_of(2.0, c.fps)) last.ended = Ended::Death;
          break;
        }
      }
    }
  }
  return lives;
}

// Whether a plateau is a real reading rather than a flicker: the next plateau follows soon and
// close (for ammo, at most 3 below), it lasted long enough, or it is the last reading before a
// death.
bool confirmed(const Ctx& c, const std::vector<SeriesRun>& runs, std::size_t i, const LifeSpan& life,
               bool ammo) {
  const SeriesRun& r = runs[i];
  if (i + 1 < runs.size()) {
    const SeriesRun& next = runs[i + 1];
    // For ammo, 25 followed by 22 is close but 25 followed by 21 is not. For health any equal or
    // lower value will do, since one hit can take a lot.
    bool close = next.value <= r.value && (!ammo || static_cast<int>(next.value) >= static_cast<int>(r.value) - 3);
    if (close && next.first - r.last <= frames_of(0.5, c.fps)) return true;
  }
  if (r.length >= frames_of(0.2, c.fps)) return true;
  return i + 1 == runs.size() && life.ended == Ended::Death && life.end - r.last <= frames_of(0.5, c.fps);
}

// Builds the timeline of one life, with the ammo and health counters walked separately and merged
// by the final sort. On a death, `lost_fight` relies on the death being the last event.
std::vector<Event> life_events(const Ctx& c, const LifeSpan& life) {
  std::vector<Event> ev;
  Event spawn;
  spawn.kind = Event::Kind::Spawn;
  spawn.t = c.ms(life.start);
  ev.push_back(spawn);

  std::optional<u64> held = c.weapon_at(life.start);
  if (held) {
    Event w;
    w.kind = Event::Kind::Weapon;
    w.t = c.ms(life.start);
    w.weapon = held;
    ev.push_back(w);
  }
  if (!c.s.weapon.empty()) {
    for (u64 f = life.start + 1; f < life.end; ++f) {
      auto now = c.weapon_at(f);
      // Losing the weapon is a change too and adds a weapon event that holds none.
      if (now == held) continue;
      held = now;
      Event w;
      w.kind = Event::Kind::Weapon;
      w.t = c.ms(f);
      w.weapon = now;
      ev.push_back(w);
    }
  }

  std::optional<u16> mag;
  auto ammo = find_value_runs(c.ammo, life.start, life.end);
  if (!ammo.empty()) {
    u16 cur = ammo[0].value;
    // `cur` and `p` are the last accepted count and the last frame that showed it. Rejected runs
    // leave both alone, so the next gap is measured from the last accepted reading.
    u64 p = ammo[0].last;
    for (std::size_t i = 1; i < ammo.size(); ++i) {
      const SeriesRun& r = ammo[i];
      auto w0 = c.weapon_at(p);
      // The new weapon is looked up one sampling step after the count changed, capped at the
      // life's last frame so that it does not come from the next life.
      auto w1 = c.weapon_at(std::min(r.first + c.s.step, life.end - 1));
      bool same = same_weapon(c, w0, w1);
      WeaponNo weapon = w1 ? w1 : w0;
      double gap = static_cast<double>(r.first - p) / c.fps;
      if (same && cur > r.value) {
        u16 d = static_cast<u16>(cur - r.value);
        // The drop allowed grows with the gap: 15 frames at 60 fps are 0.25 s and allow 0.25 x 16
        // + 2 = 6 bullets, so 30 to 25 is a shot event with n = 5. Past 0.6 s at most 2 are
        // accepted. Shots skip the `confirmed` test, as a count in rapid fire may last only a few
        // frames.
        if ((gap <= 0.6 && d <= gap * 16 + 2) || (gap > 0.6 && d <= 2)) {
          Event shot;
          shot.kind = Event::Kind::Shot;
          shot.t = c.ms(r.first);
          shot.n = d;
          // Several bullets across unread frames have no exact times, so the span says how far
          // back they may reach; one bullet or neighbouring frames need none.
          shot.span_ms = (r.first - p < 2 || d == 1) ? 0 : c.ms(r.first) - c.ms(p);
          shot.mag = r.value;
          shot.weapon = weapon;
          ev.push_back(shot);
          cur = r.value;
          p = r.last;
          continue;
        }
      }
      if (!confirmed(c, ammo, i, life, true)) continue;
      // Only a quick rise on the same gun is a reload. Other confirmed changes, such as a swap or
      // a long gap, just set the new count without an event.
      if (r.value > cur && gap <= 0.6 && same) {
        Event reload;
        reload.kind = Event::Kind::Reload;
        reload.t = c.ms(r.first);
        reload.from = cur;
        reload.to = r.value;
        reload.weapon = weapon;
        ev.push_back(reload);
      }
      cur = r.value;
      p = r.last;
    }
    mag = cur;
  }

  std::optional<u16> hp;
  auto health = find_value_runs(c.health, life.start, life.end);
  if (!health.empty()) {
    u16 h = health[0].value;
    for (std::size_t i = 1; i < health.size(); ++i) {
      const SeriesRun& r = health[i];
      // A rejected run leaves `h` as it was, so a misread of 10 between two readings of 100 makes
      // neither damage nor a heal.
      if (!confirmed(c, health, i, life, false)) continue;
      if (r.value != h) {
        Event e;
        e.kind = r.value < h ? Event::Kind::Damage : Event::Kind::Heal;
        e.t = c.ms(r.first);
        e.amount = static_cast<u16>(r.value < h ? h - r.value : r.value - h);
        e.hp = r.value;
        ev.push_back(e);
      }
      h = r.value;
    }
    hp = h;
  }

  if (life.ended == Ended::Death) {
    Event death;
    death.kind = Event::Kind::Death;
    death.t = c.ms(life.end);
    death.hp = hp;
    death.mag = mag;
    ev.push_back(death);
  }
  sort_events(ev);
  return ev;
}

// Pairs the life's single shots with the Shooting Error readout; how many got a reading.
std::uint32_t pair_readouts(const Ctx& c, const LifeSpan& life, std::vector<Event>& ev) {
  const auto& err = c.s.error;
  u64 n = err.size();
  // The range reaches 14 frames past the life, because a shot's readout can appear after the shot
  // and so after the death.
  u64 a0 = std::min(life.start, n), a1 = std::min(std::min(life.end, n) + 14, n);
  struct Sample {
    u64 frame;
    u16 value;
    bool taken = false;
  };
  std::vector<Sample> samples;
  for (u64 f = a0; f < a1;) {
    if (!err[f] || *err[f] == 0) {
      ++f;
      continue;
    }
    u64 a = f;
    while (f < a1 && err[f] == err[a]) ++f;
    u64 len = f - a;
    if (len <= 2) continue;
    // A long run of one value stands for several shots with the same error, one per 6 frames: 14
    // frames from frame 200 round to 2 samples, at 200 and 206. Runs of 1 or 2 frames were already
    // dropped.
    u64 k = std::max<u64>(static_cast<u64>(std::round(static_cast<double>(len) / 6.0)), 1);
    for (u64 i = 0; i < k; ++i) samples.push_back({a + 6 * i, *err[a]});
  }
  if (samples.empty()) return 0;

  struct Single {
    // Points into `ev`, so the timeline must not grow or be reordered while the pairing runs.
    Event* shot;
    u64 frame;
  };
  std::vector<Single> singles;
  for (auto& e : ev)
    if (e.kind == Event::Kind::Shot && e.n == 1)
      singles.push_back({&e, static_cast<u64>(std::max<double>(std::round(static_cast<double>(e.t) * c.fps / 1000.0), 0))});

  std::uint32_t matched = 0;
  std::size_t i = 0;
  while (i < singles.size()) {
    // Shots under 17 frames apart are paired as one group. Groups lie at least 17 frames apart and
    // each looks from 1 frame before to 8 after its shots, so no sample is offered to two groups.
    std::size_t j = i + 1;
    while (j < singles.size() && singles[j].frame < singles[j - 1].frame + 17) ++j;
    u64 lo = singles[i].frame >= 1 ? singles[i].frame - 1 : 0, hi = singles[j - 1].frame + 8;
    std::vector<Sample*> cand;
    for (auto& s : samples)
      if (s.frame >= lo && s.frame <= hi) cand.push_back(&s);
    auto give = [&](Single& shot, Sample& s) {
      s.taken = true;
      // The readout is kept in hundredths of a degree, so 250 becomes 2.5.
      shot.shot->error_deg = s.value / 100.0;
      ++matched;
    };
    // With as many samples as shots, they pair in order. Otherwise each shot takes the first free
    // sample from 1 frame before it to 8 after, but before the next shot, and goes without if that
    // sample lies too late.
    if (cand.size() == j - i) {
      for (std::size_t k = i; k < j; ++k) give(singles[k], *cand[k - i]);
    } else {
      for (std::size_t k = i; k < j; ++k) {
        u64 f = singles[k].frame;
        u64 bound = f + 9;
        if (k + 1 < j) bound = std::min(bound, singles[k + 1].frame);
        for (Sample* s : cand) {
          if (s->taken || s->frame + 1 < f) continue;
          if (s->frame < bound) give(singles[k], *s);
          break;
        }
      }
    }
    i = j;
  }
  return matched;
}

// Fills the fields that lost and won fights share. Damage and reloads are appended, so it expects
// a fresh fight.
template <class F>
void fill_from(F& fight, std::span<const Event> events, std::int64_t from) {
  std::vector<Bullet> bullets = expand_bullets(events);
  // A shot event inside the window can expand to bullets that begin before it; those are cut here.
  std::erase_if(bullets, [&](const Bullet& b) { return b.t < from; });
  fight.bullets.clear();
  // Stays true only if all the kept bullets are exact, and so is also true when there are none.
  fight.bullets_exact = true;
  for (const auto& b : bullets) {
    fight.bullets.push_back(b.t);
    fight.bullets_exact = fight.bullets_exact && b.exact;
  }
  if (!bullets.empty()) fight.first_bullet_ms = bullets.front().t;
  fight.pulls = group_pulls(bullets);
  fight.pull_counts = count_pulls(fight.pulls);
  for (const auto& e : events) {
    if (e.kind == Event::Kind::Damage) fight.damage.push_back({e.t, e.amount});
    if (e.kind == Event::Kind::Reload) fight.reloads.push_back(e.t);
  }
  fight.crouch = std::vector<Crouch>{};
}

// The events of a timeline with from <= t <= to (the timeline is sorted).
std::span<const Event> between(std::span<const Event> ev, i64 from, i64 to) {
  auto a = std::lower_bound(ev.begin(), ev.end(), from, [](const Event& e, i64 t) { return e.t < t; });
  auto b = std::upper_bound(a, ev.end(), to, [](i64 t, const Event& e) { return t < e.t; });
  return {a, b};
}

// Gives none if the latest weapon event up to that time was the loss of the weapon.
WeaponNo last_weapon(std::span<const Event> ev, i64 up_to) {
  WeaponNo w;
  for (const auto& e : ev)
    if (e.kind == Event::Kind::Weapon && e.t <= up_to) w = e.weapon;
  return w;
}

// Adds up the numbers of the reading that most looks in the span agree on, since single looks can
// be misread.
std::optional<ReportNumbers> report_numbers(const HudSeries& s, const DeadSpan& span) {
  struct Group {
    const ReportLook* look;
    std::size_t count;
  };
  std::vector<Group> groups;
  std::size_t samples = 0;
  for (const auto& look : s.report_looks) {
    if (look.frame < span.start || look.frame >= span.end) continue;
    ++samples;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.look->dealt == look.dealt && g.look->taken == look.taken;
    });
    if (it == groups.end()) groups.push_back({&look, 1});
    else ++it->count;
  }
  const Group* best = nullptr;
  for (const auto& g : groups)
    if (!best || g.count > best->count) best = &g;
  // The winner needs at least 4 looks and 60 percent of all looks in the span: 5 of 8 passes (50
  // against 48), 4 of 7 does not (40 against 42).
  if (!best || best->count < 4 || best->count * 10 < samples * 6) return std::nullopt;
  ReportNumbers r;
  for (auto v : best->look->dealt) r.dealt += v;
  for (auto v : best->look->taken) r.taken += v;
  return r;
}

// The clip runs from 5 s before to 2 s after, kept inside the recording. In a 60000 ms recording,
// 3000 to 59500 gives 0 to 60000. A fight ending past the stated duration still gets a clip that
// reaches its end.
Window clip_window(i64 from, i64 to, i64 duration) {
  return {std::max<i64>(from - 5000, 0), std::min(std::max(duration, to), to + 2000)};
}

// The lost fight that ended a life: from the first shot or hit of the last exchange (no gap
// over 4 s) to the death.
Fight lost_fight(const Ctx& c, const AimReport& report, std::span<const Event> ev, std::uint64_t life_index,
                 const std::optional<DeadSpan>& span) {
  const Event& death = ev.back();
  i64 D = death.t, S = D;
  for (std::size_t i = ev.size() - 1; i-- > 0;) {
    const Event& e = ev[i];
    if (e.kind != Event::Kind::Shot && e.kind != Event::Kind::Damage) continue;
    // With a death at 20000, events at 17000 and 13500 pull the start back to 13500, and one at
    // 9000 is 4500 away and ends the walk.
    if (S - e.t > 4000) break;
    S = std::min(S, e.kind == Event::Kind::Shot ? e.t - e.span_ms : e.t);
  }
  Fight f;
  f.life = life_index;
  f.start_ms = S;
  f.death_ms = D;
  auto events = between(ev, S, D);
  fill_from(f, events, S);
  if (!f.damage.empty()) f.first_damage_ms = f.damage.front().t;
  if (f.first_bullet_ms && f.first_damage_ms) {
    // A bullet and a hit at the same millisecond do not count as shooting first.
    f.shot_first = *f.first_bullet_ms < *f.first_damage_ms;
    for (auto t : f.bullets)
      if (t >= *f.first_damage_ms) {
        f.answer_ms = t - *f.first_damage_ms;
        break;
      }
  }
  // True when no bullet falls in the last 2 s before the death, even if the player fired earlier
  // in the fight.
  f.died_without_firing = std::none_of(f.bullets.begin(), f.bullets.end(), [&](i64 t) { return D - t <= 2000; });
  f.weapon = last_weapon(ev, std::numeric_limits<i64>::max());
  f.mag_at_death = death.mag;
  f.hp_before_death = death.hp;
  f.died_empty = death.mag && *death.mag == 0;
  f.clip = clip_window(S, D, report.recording.duration_ms);
  if (span) f.report = report_numbers(c.s, *span);
  f.movement = error_movement(events, report.weapons, S, D);
  return f;
}

// The engagements the player lived through: shots and hits with no gap over 4 s, before the
// lost fight, each with at least one bullet.
void won_fights(const AimReport& report, std::span<const Event> ev, std::uint64_t life_index,
                std::optional<i64> lost_start, std::vector<Won>& out) {
  std::vector<Window> eng;
  for (const auto& e : ev) {
    Window piece;
    if (e.kind == Event::Kind::Shot) piece = {e.t - e.span_ms, e.t};
    else if (e.kind == Event::Kind::Damage) piece = {e.t, e.t};
    else continue;
    // Whatever reaches the start of the lost fight belongs to that fight and is not counted again
    // here.
    if (lost_start && piece.to_ms >= *lost_start) continue;
    if (!eng.empty() && piece.to_ms - eng.back().to_ms < 4001) {
      eng.back().from_ms = std::min(eng.back().from_ms, piece.from_ms);
      eng.back().to_ms = std::max(eng.back().to_ms, piece.to_ms);
    } else {
      eng.push_back(piece);
    }
  }
  for (const auto& w : eng) {
    auto events = between(ev, w.from_ms, w.to_ms);
    Won won;
    fill_from(won, events, w.from_ms);
    // An exchange of hits taken without a shot is no won fight.
    if (won.bullets.empty()) continue;
    won.life = life_index;
    won.start_ms = w.from_ms;
    won.end_ms = w.to_ms;
    won.weapon = last_weapon(ev, w.to_ms);
    won.clip = clip_window(w.from_ms, w.to_ms, report.recording.duration_ms);
    won.movement = error_movement(events, report.weapons, w.from_ms, w.to_ms);
    out.push_back(std::move(won));
  }
}

SummarySpans spans_of(const Ctx& c) {
  SummarySpans out;
  const HudSeries& s = c.s;
  const FrameFlag* prev = nullptr;
  for (const auto& m : s.melee) {
    if (m.flag) {
      // Set samples at most two steps apart join into one span, so one missing sample does not
      // split it.
      if (prev && prev->flag && m.frame - prev->frame <= 2 * s.step && !out.melee.empty())
        out.melee.back().to_ms = c.ms(m.frame + s.step);
      else
        out.melee.push_back({c.ms(m.frame), c.ms(m.frame + s.step)});
    }
    prev = &m;
  }
  // A sample's flag holds until the next sample; before the first sample both count as set.
  auto flag_walker = [](const std::vector<FrameFlag>& flags) {
    // Keeps its own place in the list, so each walker must be asked for frames in rising order.
    return [&flags, i = std::size_t{0}](u64 f) mutable {
      while (i < flags.size() && flags[i].frame <= f) ++i;
      return i == 0 ? true : flags[i - 1].flag;
    };
  };
  auto melee_at = flag_walker(s.melee);
  auto ink_at = flag_walker(s.ammo_ink);
  u64 min_len = std::max<u64>(frames_of(0.4, c.fps), 1);
  u64 run = 0;
  // Goes one step past the last frame, where `q` is false, to close a run that lasts to the end of
  // the recording.
  for (u64 f = 0; f <= c.n; ++f) {
    bool q = false;
    if (f < c.n) {
      const FrameObs& o = s.obs[f];
      bool m = melee_at(f), k = ink_at(f);
      q = o.health && !o.ammo && !o.report && !o.spectate && !c.weapon_at(f) && !m && !k;
    }
    if (q) {
      ++run;
    } else {
      if (run >= min_len) out.no_weapon.push_back({c.ms(f - run), c.ms(f)});
      run = 0;
    }
  }
  return out;
}

}  // namespace

// The readings 100, 100, 99, 100, 100 give one run: the lone 99 is dropped and the second pair
// extends the first, with first 0, last 4 and length 4. Length therefore counts readings, not the
// frames covered.
std::vector<SeriesRun> find_value_runs(std::span<const std::optional<std::uint16_t>> series,
                                       std::uint64_t from, std::uint64_t to) {
  std::vector<SeriesRun> runs;
  to = std::min<u64>(to, series.size());
  u64 f = from;
  while (f < to) {
    if (!series[f]) {
      ++f;
      continue;
    }
    u16 v = *series[f];
    u64 a = f;
    while (f < to && series[f] == v) ++f;
    u64 len = f - a;
    if (len < 2) continue;
    if (!runs.empty() && runs.back().value == v) {
      runs.back().last = f - 1;
      runs.back().length += len;
    } else {
      runs.push_back({a, f - 1, len, v});
    }
  }
  return runs;
}

std::vector<Bullet> expand_bullets(std::span<const Event> events) { return bullets_of(events); }

std::optional<Movement> error_movement(std::span<const Event> events, std::span<const Weapon> weapons,
                                       std::int64_t from_ms, std::int64_t to_ms) {
  std::uint32_t measured = 0, moving = 0;
  for (const auto& e : events) {
    if (e.kind != Event::Kind::Shot || !e.error_deg || e.t < from_ms || e.t > to_ms || !e.weapon) continue;
    if (*e.weapon >= weapons.size() || weapons[*e.weapon].name != "Vandal") continue;
    double x = std::clamp(std::round(*e.error_deg * 100.0), 0.0, 65535.0);
    // Errors up to 1 degree count as still and from 3 degrees as moving. One between them, such as
    // 1.8, is left out of both counts as unclear.
    if (x <= 100) {
      ++measured;
    } else if (x >= 300) {
      ++measured;
      ++moving;
    }
  }
  if (measured == 0) return std::nullopt;
  Movement m;
  m.moving_bullets = moving;
  m.measured_bullets = measured;
  if (moving > 0) m.still_whole_fight = false;
  m.source = "shooting_error";
  return m;
}

// Runs the stages in the order their results depend on each other, and gathers the lives, fights
// and events into the report.
void summarize_aim(AimReport& out, const RecordingFacts& rec, const Geometry& geometry,
                   const HudSeries& series, SummarySpans* spans) {
  // A frame rate of 0 is taken as 60, which keeps the divisions by it valid.
  Ctx c{series, series.fps == 0 ? 60 : series.fps, series.obs.size(), {}, {}};
  Coverage cov;
  cov.frames = c.n;
  c.ammo.reserve(c.n);
  c.health.reserve(c.n);
  for (const auto& o : series.obs) {
    cov.ammo_read += o.ammo.has_value();
    cov.health_read += o.health.has_value();
    cov.report_frames += o.report;
    cov.spectate_frames += o.spectate;
    c.ammo.push_back(o.ammo);
    c.health.push_back(o.health);
  }
  out = new_aim_report(rec, c.fps, geometry, coverage_refusal(cov, series.gave_up));
  // Set after the line above, which replaces the whole report.
  out.coverage = cov;
  // Emptied before the early return, so an unreadable recording does not leave the caller with old
  // spans.
  if (spans) *spans = {};
  if (!out.readable) return;

  // Every learned weapon is added in order, so the weapon numbers in the events index this list
  // directly. It must be filled before the fights, whose movement looks up names in it.
  for (std::size_t i = 0; i < series.seen.size(); ++i) {
    const SeenWeapon& w = series.seen[i];
    out.weapons.push_back({i, w.name, w.slot == 0 ? "primary" : "sidearm", mask_to_hex(w.mask)});
  }

  auto rounds = round_starts(c);
  auto dead = dead_spans(c);
  auto death_spans = deaths(dead, rounds);
  auto lives = lives_of(c, dead, death_spans, rounds);

  std::vector<std::vector<Event>> per_life;
  per_life.reserve(lives.size());
  std::uint32_t matched = 0;
  for (std::size_t i = 0; i < lives.size(); ++i) {
    const LifeSpan& life = lives[i];
    std::vector<Event> ev = life_events(c, life);
    // Must come before the fights are built, as their movement reads the errors set here.
    matched += pair_readouts(c, life, ev);

    Life rec_life;
    rec_life.index = i;
    rec_life.start_ms = c.ms(life.start);
    rec_life.end_ms = c.ms(life.end);
    rec_life.ended = life.ended == Ended::Death ? "death" : life.ended == Ended::NewRound ? "round_end" : "recording_end";
    for (const auto& e : ev) {
      if (e.kind == Event::Kind::Shot) rec_life.bullets += e.n;
      if (e.kind == Event::Kind::Damage) rec_life.health_lost += e.amount;
    }
    std::optional<i64> lost_start;
    if (life.ended == Ended::Death) {
      // The combat report of the dead span that starts where the life ends, if any.
      std::optional<DeadSpan> span;
      // A death inferred from vanished health may have no such span, and its fight then gets no
      // report numbers.
      auto at_end = std::find_if(dead.begin(), dead.end(), [&](const DeadSpan& d) { return d.start == life.end; });
      if (at_end != dead.end()) span = *at_end;
      Fight f = lost_fight(c, out, ev, i, span);
      lost_start = f.start_ms;
      rec_life.fight = out.fights.size();
      out.fights.push_back(std::move(f));
    }
    won_fights(out, ev, i, lost_start, out.won);
    out.lives.push_back(std::move(rec_life));
    per_life.push_back(std::move(ev));
  }

  std::size_t total = 0;
  for (const auto& ev : per_life) total += ev.size();
  out.events.reserve(total + rounds.size());
  for (auto& ev : per_life) out.events.insert(out.events.end(), ev.begin(), ev.end());
  // Clock events join only the report's list; the totals below are computed from the lives alone.
  for (const auto& r : rounds) {
    Event e;
    e.kind = Event::Kind::Clock;
    e.t = c.ms(r.frame);
    e.clock_s = r.seconds;
    out.events.push_back(e);
  }
  sort_events(out.events);

  out.totals = compute_totals(per_life);
  out.shooting_error = shooting_error_summary(matched, out.totals.bullets);
  if (spans) *spans = spans_of(c);
}

}  // namespace brenx::aim
