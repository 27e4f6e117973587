/*
 * Turns clips with marked headshots into a project whose headshots land on beats.
 * build_velocity_edit repeats build_once with fewer headshots until the edit is short enough. One
 * pass orders the clips, finds the free footage around each headshot, then walks the shots with an
 * output-time cursor and a beat index, fitting first the slow motion after the hit and then the
 * lead-in before it. Both fits measure through velocity_ramp, which also makes the stored piece,
 * so planned and final timing agree. One generator feeds the random choices, so the order of its
 * steps is part of the result.
 */
#include "studio/velocity.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "edit/normalize.hpp"
#include "edit/ramp.hpp"
#include "studio/montage_order.hpp"
#include "studio/names.hpp"
#include "studio/normalize.hpp"

namespace brenx::studio {
namespace {

constexpr double kTolerance = 1e-6;
constexpr std::size_t kMostShots = 40;
// Thirty seconds plus a hair, so rounding alone does not force a rebuild.
constexpr double kLongestEdit = 30.000001;

// Times are output seconds; a negative offset starts the effect just before the headshot.
struct Punch {
  double offset, length, amount;
};
constexpr std::array<Punch, 5> kPunches{{
    {0, 0.35, 0.30},
    {-0.02, 0.45, 0.22},
    {0, 0.30, 0.38},
    {0, 0.50, 0.26},
    {-0.03, 0.40, 0.34},
}};

// Source seconds, with lo <= hit <= hi; lo and hi bound the footage free for this headshot.
struct Shot {
  std::string file;
  double hit = 0;
  double lo = 0;
  double hi = 0;
};

// Fixed-length bisection of x in [lo, hi] for an increasing (rising) or decreasing measure;
// gives the last midpoint and the final interval.
template <class F>
double bisect(double lo, double hi, int steps, bool rising, double target, F measure,
              bool final_midpoint = false) {
  // The measure must be monotone and the target within its reach: a miss is not reported, the
  // result just runs to one end. Callers test the ends first.
  double mid = 0.5 * (lo + hi);
  for (int i = 0; i < steps; ++i) {
    mid = 0.5 * (lo + hi);
    bool below = measure(mid) < target;
    if (below == rising) lo = mid;
    else hi = mid;
  }
  return final_midpoint ? 0.5 * (lo + hi) : mid;
}

double piece_length(const VelocityRamp& r) {
  return r.keys.size() >= 2 ? ramped_duration(r.keys, r.h) : r.h;
}

// Step 1: keep only the `keep` best headshots; the others count as plain kills.
std::vector<ClipMeta> choose_heads(const std::vector<ClipMeta>& candidates, std::size_t keep) {
  std::vector<ScoredCut> cuts;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    for (std::int64_t t : candidates[i].heads) cuts.push_back(score_cut_time(candidates[i], i, t));
  std::stable_sort(cuts.begin(), cuts.end(), [](const ScoredCut& a, const ScoredCut& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.position != b.position) return a.position < b.position;
    return a.time < b.time;
  });
  cuts.resize(std::min(keep, cuts.size()));
  std::vector<ClipMeta> out(candidates);
  for (std::size_t i = 0; i < out.size(); ++i) {
    ClipMeta& c = out[i];
    // One chosen cut per stored headshot: a time stored twice is kept as often as it was chosen.
    std::vector<std::int64_t> chosen;
    for (const ScoredCut& s : cuts)
      if (s.position == i) chosen.push_back(s.time);
    std::vector<std::int64_t> heads;
    std::vector<std::int64_t> dropped;
    for (std::int64_t t : c.heads) {
      auto at = std::find(chosen.begin(), chosen.end(), t);
      if (at != chosen.end()) {
        chosen.erase(at);
        heads.push_back(t);
      } else {
        dropped.push_back(t);
      }
    }
    for (std::int64_t t : dropped) {
      // A dropped headshot still limits the neighbouring shots in make_shots, so it joins the
      // kills. One within 49 ms of a kill is already covered: a headshot at 5000 adds nothing
      // beside a kill at 5030.
      bool near = std::any_of(c.kills.begin(), c.kills.end(),
                              [&](std::int64_t k) { return std::llabs(k - t) <= 49; });
      if (!near) c.kills.push_back(t);
    }
    std::sort(c.kills.begin(), c.kills.end());
    c.heads = std::move(heads);
  }
  return out;
}

// Step 2: montage order, a shuffle of all but the last clip on a coin flip, and the strongest of
// them up front.
void arrange(std::vector<ClipMeta>& clips, VelocityRandom& rng) {
  std::size_t n = clips.size();
  if (n < 3) return;
  double u0 = rng.draw();
  if (u0 < 0.5) {
    // Fisher-Yates over the first n - 1 clips; j stays below k, so the last clip keeps its place.
    // Four clips take two swaps among indices 0 to 2.
    for (std::size_t k = n - 1; k >= 2; --k) {
      rng.step();
      std::size_t j = static_cast<std::size_t>(rng.output() % k);
      std::swap(clips[k - 1], clips[j]);
    }
  }
  // Scores are capped at the last clip's, and ties go to the earliest. With a last score of 80,
  // earlier scores 70, 95, 90 count as 70, 80, 80, so the 95 moves to the front and the others
  // keep their order.
  std::int64_t last = clips.back().score;
  std::size_t best = 0;
  for (std::size_t i = 1; i + 1 < n; ++i)
    if (std::min(clips[i].score, last) > std::min(clips[best].score, last)) best = i;
  std::rotate(clips.begin(), clips.begin() + best, clips.begin() + best + 1);
}

// Step 3: one shot per headshot, with the source room around it.
std::vector<Shot> make_shots(const std::vector<ClipMeta>& clips) {
  std::vector<Shot> shots;
  for (const ClipMeta& c : clips) {
    auto name = clip_file_name(c.file);
    double length = std::max<std::int64_t>(c.duration_ms, 0) / 1000.0;
    if (!name || length < 0.5) continue;
    std::vector<double> heads;
    for (std::int64_t t : c.heads) heads.push_back(t / 1000.0);
    std::vector<double> moments(heads);
    for (std::int64_t t : c.kills) moments.push_back(t / 1000.0);
    std::sort(moments.begin(), moments.end());
    std::vector<double> in_clip;
    for (double h : heads)
      if (h >= 0 && h <= length) in_clip.push_back(h);
    std::sort(in_clip.begin(), in_clip.end());
    std::vector<double> kept;
    // Headshots too close to the last kept one get no shot: of 5.0, 5.2 and 5.4, only 5.0 and 5.4
    // do.
    for (double h : in_clip)
      if (kept.empty() || h - kept.back() > 0.3) kept.push_back(h);
    for (double h : kept) {
      double start = 0;
      auto prev = std::find_if(moments.rbegin(), moments.rend(), [&](double m) { return m < h - 0.05; });
      if (prev != moments.rend()) {
        double m = *prev;
        bool head = std::any_of(heads.begin(), heads.end(),
                                [&](double x) { return std::abs(x - m) <= 0.05; });
        // A plain kill is left 0.35 s behind, while a headshot may be started from directly. A
        // kill at 2.0, a headshot at 5.0 and a kill at 6.0 give lo 2.35 and hi 5.75.
        start = head ? m : m + 0.35;
      }
      double end = length;
      auto next = std::find_if(moments.begin(), moments.end(), [&](double m) { return m > h + 0.05; });
      if (next != moments.end()) end = std::min(*next - 0.25, length);
      shots.push_back({*name, h, std::min(start, h), std::max(end, h)});
    }
  }
  if (shots.size() > kMostShots) shots.resize(kMostShots);
  return shots;
}

// The fit chosen for one shot: hit_beat and cut_beat index the beats list, slow and after are
// arguments for velocity_ramp.
struct Placement {
  LeadIn lead;
  double slow = 0;
  double after = 0;
  std::size_t hit_beat = 0;
  std::size_t cut_beat = 0;
  bool strong = false;
  bool continuation = false;
};

// Each call seeds its own generator, so a retry with fewer headshots starts from the same
// sequence. A shot that fits no beats is left out.
Project build_once(const std::vector<ClipMeta>& candidates, std::size_t keep, std::size_t total_heads,
                   std::string_view aspect, std::int64_t seed, const std::vector<double>& given,
                   const std::vector<double>& strong) {
  VelocityRandom rng(seed);
  std::vector<ClipMeta> clips = keep < total_heads ? choose_heads(candidates, keep) : candidates;
  clips = order_montage_clips(std::move(clips));
  arrange(clips, rng);
  std::vector<Shot> shots = make_shots(clips);

  std::vector<double> beats;
  // Too few beats are replaced by an even 0.4 s grid. Given beats must be ascending, because the
  // gaps and the search for the next beat rely on it.
  if (given.size() < 8) {
    for (int k = 1; k <= 3999; ++k) beats.push_back(0.4 * k);
  } else {
    for (double b : given)
      if (b > 0.05) beats.push_back(b);
  }
  const std::size_t nb = beats.size();

  const double fast = 0.95 + 0.2 * rng.draw();
  const double extend = 0.15 + 0.2 * rng.draw();

  double cursor = 0;
  std::size_t beat = 0;
  // The source second up to which each file has been played, so a later shot does not repeat
  // footage.
  std::map<std::string, double> used;
  std::vector<Item> items;
  std::vector<Fx> effects;

  for (const Shot& shot : shots) {
    auto u = used.find(shot.file);
    double used_to = u == used.end() ? 0 : u->second;
    double lo = std::max(used_to, shot.lo);
    double room = shot.hit - lo;
    // A short lead that begins where the previous item of the same file ended can play straight on
    // from it.
    bool continues = room <= 1.5 && !items.empty() && items.back().file == shot.file &&
                     std::abs(used_to - lo) <= 1e-6;

    // Stepped for each shot, placed or not; the extension test below reads this state through
    // uniform() instead of drawing again.
    rng.step();
    // The 0.08 s is the closing stretch velocity_ramp adds behind after.
    double after_max = std::clamp(shot.hi - shot.hit - 0.08, 0.04, 0.8);
    double after_min = std::min(after_max, 0.16);
    bool last = items.size() + 1 >= shots.size();
    double overlap = last ? 0 : 0.06;

    std::optional<Placement> placed;
    // The first fit wins, and wishes are relaxed from the innermost loop outwards: a later hit
    // beat, then no continuation, then a gap under 0.8 s, and finally a beat that is not strong.
    for (int s = 0; s < 2 && !placed; ++s) {
      bool on_strong = s == 0;
      if (on_strong && !(last && !strong.empty())) continue;
      for (int g = 0; g < 2 && !placed; ++g) {
        bool gap_rule = g == 0;
        for (int cf = 0; cf < 2 && !placed; ++cf) {
          bool cont = cf == 0 ? continues : false;
          if (cf == 1 && !continues) break;  // the same try again
          for (std::size_t k = 1; k <= 8 && !placed; ++k) {
            std::size_t j = beat + k - 1;
            if (j >= nb) break;
            double t_pre = beats[j] - cursor;
            if (!(t_pre > 0.15)) continue;
            if (on_strong && std::none_of(strong.begin(), strong.end(),
                                          [&](double x) { return std::abs(x - beats[j]) <= 0.002; }))
              continue;
            std::vector<std::size_t> ms;
            for (std::size_t m = 1; m <= 5 && j + m < nb; ++m)
              if (!gap_rule || beats[j + m] - beats[j] >= 0.799999) ms.push_back(m);
            // Cuts nearest 1.1 s after the hit come first. On the 0.4 s grid with the gap rule
            // that is 3, 2, 4, then 5 beats.
            std::stable_sort(ms.begin(), ms.end(), [&](std::size_t x, std::size_t y) {
              return std::abs(beats[j + x] - beats[j] - 1.1) < std::abs(beats[j + y] - beats[j] - 1.1);
            });
            for (std::size_t m : ms) {
              std::size_t c = j + m + (last ? 1 : 0);
              if (c >= nb) continue;
              // The piece runs overlap past the cut beat, and the 0.1 s freeze is not in the ramp,
              // so it comes off. Three grid beats need 1.2 + 0.06 - 0.1 = 1.16 s.
              double t_after = beats[c] - beats[j] + overlap - 0.1;
              auto tail = [&](double slow, double after) {
                return shot_times(room, fast, slow, after).second;
              };
              // The source length behind the hit is chosen as if slow were 0.3, within its limits;
              // slow is then tuned to meet the time.
              double after;
              if (tail(0.3, after_max) <= t_after) after = after_max;
              else if (tail(0.3, after_min) >= t_after) after = after_min;
              else
                after = bisect(after_min, after_max, 50, true, t_after,
                               [&](double x) { return tail(0.3, x); }, true);
              // Speed 1.0 gives the shortest tail and 0.2 the longest; the bisection below cannot
              // reach a target outside them.
              if (tail(1.0, after) > t_after + kTolerance || tail(0.2, after) < t_after - kTolerance)
                continue;
              double slow = bisect(0.2, 1.0, 60, false, t_after,
                                   [&](double x) { return tail(x, after); });
              // A cut this close to the hit must still be clear slow motion.
              if (m + (last ? 1 : 0) <= 2 && slow > 0.6) continue;
              auto lead = fit_lead_in(t_pre, room, fast, slow, after, cont);
              if (!lead) continue;
              placed = Placement{*lead, slow, after, j, c, on_strong, cont};
              break;
            }
          }
        }
      }
    }
    if (!placed) continue;

    Placement& p = *placed;
    // With chance extend the hit moves one beat later. Only the lead-in is refitted, and if none
    // fits the first placement stands.
    if (rng.uniform() < extend && !p.strong && p.cut_beat + 1 < nb) {
      auto later = fit_lead_in(beats[p.hit_beat + 1] - cursor, room, fast, p.slow, p.after,
                               p.continuation);
      if (later) {
        p.lead = *later;
        p.hit_beat += 1;
        p.cut_beat += 1;
      }
    }
    VelocityRamp ramp = velocity_ramp(p.lead.pre, p.lead.fast, p.slow, p.after);
    Segment piece;
    // Uses the ramp's a, not lead.pre, because velocity_ramp raises short leads to 0.1 s.
    piece.start = shot.hit - ramp.a;
    piece.end = piece.start + ramp.h;
    piece.speed = 1;
    piece.ramp = ramp.keys;
    piece.smooth = "flow";
    if (shot.hit + 0.03 < piece.end - 0.02) piece.freeze = Freeze{shot.hit + 0.03, 0.1};
    Item item;
    item.id = new_id('i');
    item.file = shot.file;
    item.segments = {piece};
    if (!items.empty()) item.transition = "smoothzoom";
    items.push_back(std::move(item));

    rng.step();
    const Punch& punch = kPunches[rng.output() % kPunches.size()];
    double to_hit = shot_times(p.lead.pre, p.lead.fast, p.slow, p.after).first;
    // The cursor must still be at this piece's start here.
    double punch_at = cursor + to_hit + punch.offset;
    effects.push_back(make_fx("punch", punch_at, punch_at + punch.length, punch.amount));

    used[shot.file] = piece.end;
    // The overlap is centred on the cut beat: this piece ends 0.06 s after it and the next starts
    // 0.06 s before it.
    cursor += piece_length(ramp) + (piece.freeze ? 0.1 : 0) - 2 * overlap;
    auto later_beat = std::find_if(beats.begin(), beats.end(), [&](double b) { return b > cursor + 0.02; });
    std::size_t next = static_cast<std::size_t>(later_beat - beats.begin());
    // The next hit comes at least one beat after this cut.
    beat = std::max(p.cut_beat + 1, next);
  }
  if (items.size() > kMostItems) items.resize(kMostItems);

  if (cursor > 1.0) {
    effects.push_back(make_fx("glow", 0, cursor, 0.12 + 0.12 * rng.draw()));
    effects.push_back(make_fx("vignette", 0, cursor, 0.3 + 0.15 * rng.draw()));
    effects.push_back(make_fx("fadeout", std::max(cursor - 0.5, 0.0), cursor, 1.0));
  }
  std::stable_sort(effects.begin(), effects.end(),
                   [](const Fx& a, const Fx& b) { return a.start < b.start; });

  Project project;
  project.version = 1;
  project.id = new_id('p');
  project.name = "Velocity edit — auto";
  project.createdMs = seed;
  project.updatedMs = seed;
  project.aspect = (aspect == "16:9" || aspect == "9:16" || aspect == "1:1") ? std::string(aspect) : "9:16";
  project.focusX = 0.5;
  project.template_ = "velocity";
  project.transition = "whip";
  project.items = std::move(items);
  project.audio.music.reset();
  project.audio.gameVolume = 1.0;
  project.audio.duck = true;
  project.look = "vivid";
  project.branding = Branding{false, false};
  project.beatSync = false;
  project.montageStyle = "velocity";
  project.effects = std::move(effects);
  return project;
}

}  // namespace

// The masked seed is even and the constant odd, so the state is never zero, where xorshift would
// stay for ever. Seeds 6 and 7 give the same sequence.
VelocityRandom::VelocityRandom(std::int64_t seed)
    : state_((static_cast<std::uint64_t>(seed) & ~std::uint64_t{1}) ^ 0x9E3779B97F4A7C15ULL) {}

void VelocityRandom::step() {
  state_ ^= state_ >> 12;
  state_ ^= state_ << 25;
  state_ ^= state_ >> 27;
}

std::uint64_t VelocityRandom::output() const { return state_ * 0x2545F4914F6CDD1DULL; }

// The top 53 bits fit a double exactly, which keeps the result below 1.
double VelocityRandom::uniform() const { return static_cast<double>(output() >> 11) * 0x1.0p-53; }

double VelocityRandom::draw() {
  step();
  return uniform();
}

// Works in source seconds and places keys as fractions of h. Speed climbs to peak over 0.3 s, then
// drops to slow in the last 0.04 s before the hit. For pre 1.0 and after 0.5, h is 1.58 and the
// keys sit at 0, 0.66, 0.96, 1.0, 1.25, 1.5 and 1.58 s.
VelocityRamp velocity_ramp(double pre, double fast, double slow, double after) {
  double a = std::max(pre, 0.1);
  double e = std::max(a - 0.04, 0.0);
  double f = e - 0.3;
  double g = std::max(after, 0.04);
  double h = a + g + 0.08;
  double peak = 1.7 * fast;
  auto at = [&](double x) { return std::min(x / h, 1.0); };
  std::vector<SpeedKey> keys;
  // A lead too short for the whole climb starts partway up: with a at 0.1, f is -0.24, so the
  // first key is 80% of the way from fast to peak.
  keys.push_back({0, f > 0.01 ? fast : fast + (peak - fast) * (-f / 0.3)});
  if (f > 0.01) keys.push_back({at(f), fast});
  if (e > 0.005) keys.push_back({at(e), peak});
  keys.push_back({at(a), slow});
  keys.push_back({at(a + g / 2), slow});
  keys.push_back({at(a + g), std::max(slow, 1.0)});
  keys.push_back({1, 1.3});
  keys = normalize_speed_keys(std::move(keys));
  if (keys.empty()) keys = {{0, slow}, {1, slow + 0.01}};
  return {std::move(keys), a, h};
}

std::pair<double, double> shot_times(double pre, double fast, double slow, double after) {
  VelocityRamp r = velocity_ramp(pre, fast, slow, after);
  double to_hit = ramped_time_at(r.keys, r.h, r.a);
  return {to_hit, ramped_duration(r.keys, r.h) - to_hit};
}

std::optional<LeadIn> fit_lead_in(double target, double room, double fast, double slow, double after,
                                  bool continuation) {
  if (room < 0.1) return std::nullopt;
  auto time = [&](double pre, double speed) { return shot_times(pre, speed, slow, after).first; };
  // The lead-in's time falls as the fast speed rises and grows with the lead.
  auto fit_speed = [&](double lo, double hi) {
    return bisect(lo, hi, 60, false, target, [&](double x) { return time(room, x); });
  };
  // A continuation must use the whole room to join the previous piece, so only the speed can give.
  if (continuation) {
    if (time(room, 0.8) < target - kTolerance || time(room, 1.6) > target + kTolerance)
      return std::nullopt;
    return LeadIn{room, fit_speed(0.8, 1.6)};
  }
  if (time(0.1, fast) > target + kTolerance) return std::nullopt;
  // Otherwise the lead is shortened at the given speed; the speed is lowered, to 0.8 at least,
  // only when the whole room passes too quickly.
  if (target <= time(room, fast))
    return LeadIn{bisect(0.1, room, 60, true, target, [&](double x) { return time(x, fast); }), fast};
  if (time(room, 0.8) < target - kTolerance) return std::nullopt;
  return LeadIn{room, fit_speed(0.8, fast)};
}

Fx make_fx(std::string_view kind, double start, double end, double amount) {
  Fx fx;
  fx.id = new_id('f');
  fx.kind = std::string(kind);
  fx.start = start;
  fx.end = end;
  fx.amount = amount;
  fx.x = 0.5;
  fx.y = 0.5;
  return fx;
}

Project build_velocity_edit(const std::vector<ClipMeta>& candidates, std::string_view aspect,
                            std::int64_t seed, const std::vector<double>& beats,
                            const std::vector<double>& strong_beats) {
  std::size_t total = 0;
  for (const ClipMeta& c : candidates) total += c.heads.size();
  std::size_t keep = total;
  for (;;) {
    Project project = build_once(candidates, keep, total, aspect, seed, beats, strong_beats);
    double length = project_timeline(project).total;
    if (keep < 4 || !(length > kLongestEdit)) return project;
    // Aims at 25 s to leave a margin: 12 headshots lasting 40 s become floor(12 * 25 / 40) = 7.
    // The keep - 1 guarantees progress, and at 3 the edit is returned whatever its length.
    keep = std::max<std::size_t>(
        3, std::min<std::size_t>(keep - 1, static_cast<std::size_t>(std::floor(keep * 25.0 / length))));
  }
}

}  // namespace brenx::studio
