/*
 * Turns one lost fight from loose JSON into the object that fight_facts returns. The Fight
 * constructor reads the fields that several steps share, then the note functions run in a fixed
 * order and append to one list of notes, reading further fields of the fight themselves. The list
 * is sorted by time, numbered and written out, and verdict picks the headline from the same list
 * and the same Fight. Two things tie the steps together: unready_note sets a flag that verdict
 * reads, and verdict finds a low crosshair by comparing note titles with kBelowHead.
 */
#include "film/facts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json_path.hpp"
#include "film/job.hpp"

namespace brenx::film {

namespace {

// Times and amounts come from outside: sums and differences are taken wide and brought back into
// range, so that an extreme value can never wrap around.
using Wide = __int128;
// The clamp comes before the cast, so a sum past the largest 64-bit value becomes that value
// instead of turning negative.
std::int64_t narrow(Wide v) {
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, kMin, kMax));
}

std::string wide_duration(Wide ms) {
  return fmt::format("{:.2f} s", static_cast<double>(ms) / 1000.0);
}

// |v| as text, also for the smallest 64-bit value.
std::string magnitude(std::int64_t v) {
  // Negating in unsigned arithmetic is what covers the smallest value: 0 minus 2^63 is 2^63 there,
  // while -v would overflow the signed type.
  std::uint64_t m = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  return fmt::format("{}", m);
}

// With the header's constants the limit falls between 19 and 20 px: 19 px is about 1.43 degrees
// and still on target, 20 px is just over 1.5 and off. The sign of px does not matter.
bool offset_is_off(std::int64_t px) {
  double deg = std::atan(std::fabs(static_cast<double>(px)) / kPixelsPerRadian) * kDegreesPerRadian;
  return deg > kOnTargetDegrees;
}

// A missing or non-boolean value gives false here, so callers can tell "stated as false" from "not
// stated".
bool is_false_at(const Json& v, std::initializer_list<std::string_view> path) {
  const Json* at = json_at(v, path);
  return at && at->is_boolean() && !at->get<bool>();
}


// One coaching note before it is numbered. The list is sorted by t, and verdict looks at ok and
// title, so a title is more than display text.
struct Note {
  std::string title;
  std::string body;
  bool ok = false;  // tone "ok" (something done well), else "watch"
  // A view, so it has to point at text that outlives the note; the note functions here give it
  // string literals. The kinds used here are also right-hand values of kLeadTags in fights.cpp, by
  // which lost_fight_moment finds a note.
  std::string_view kind;
  std::int64_t t = 0;
  bool lens = false;
};

// One loss of health before the kill. An element of the damage list without a readable time or
// amount is left out, so it counts neither in the sum nor in the number of hits.
struct Hit {
  std::int64_t t;
  std::int64_t amount;
};

// Start time and stated bullet count of the largest spray; the count comes from the report and
// need not agree with the bullets list.
struct Spray {
  std::int64_t t;
  std::int64_t n;
};

// placement_note builds this same sentence from a format string when its word is "below", and
// verdict matches on the whole text. Change the wording in both places, or the headline misses the
// placement note.
const std::string kBelowHead = "Your crosshair sat below the enemy's head";

// Any other value gives nothing, and then unready_note neither adds a note nor sets the flag.
std::optional<std::string_view> unready_text(std::string_view at_death) {
  if (at_death == "ability") return "an ability out";
  if (at_death == "knife") return "the knife out";
  if (at_death == "spike") return "the spike in hand";
  if (at_death == "no_gun") return "no gun in hand";
  return std::nullopt;
}

// What the fight says, read once.
struct Fight {
  // A reference, not a copy: the JSON given to the constructor must outlive this object.
  const Json& f;
  std::int64_t death = 0;
  std::vector<std::int64_t> bullets;
  std::vector<Hit> hits;
  bool without_firing = false;
  bool empty = false;
  std::optional<bool> shot_first;  // cleaned: true only with both first times, at most 5 s apart
  std::optional<std::int64_t> first_bullet, first_damage, answer;
  std::optional<Spray> spray;
  std::optional<std::int64_t> seen;
  bool unready = false;

  explicit Fight(const Json& fight) : f(fight) {
    // A missing death time counts as 0, and the notes placed relative to the death are then placed
    // relative to 0.
    death = int_at(f, {"death_ms"}).value_or(0);
    if (const Json* list = array_at(f, {"bullets"}))
      for (const Json& b : *list)
        if (auto t = int_at(b, {})) bullets.push_back(*t);
    if (const Json* list = array_at(f, {"damage"}))
      for (const Json& d : *list) {
        auto t = int_at(d, {"t"});
        auto amount = int_at(d, {"amount"});
        if (t && amount) hits.push_back({*t, *amount});
      }
    without_firing = is_true_at(f, {"died_without_firing"});
    empty = is_true_at(f, {"died_empty"});
    first_bullet = int_at(f, {"first_bullet_ms"});
    first_damage = int_at(f, {"first_damage_ms"});
    answer = int_at(f, {"answer_ms"});
    // A stated false is taken as it is, while a stated true must be backed by the times. With the
    // first bullet at 10000, damage at 14000 confirms it; damage at 16000 leaves shot_first unset,
    // so neither first-shot note is written.
    if (is_false_at(f, {"shot_first"}))
      shot_first = false;
    else if (is_true_at(f, {"shot_first"}) && first_bullet && first_damage &&
             Wide(*first_damage) - *first_bullet <= 5000)
      shot_first = true;
    if (const Json* pulls = array_at(f, {"pulls"})) {
      const Json* best = nullptr;
      std::int64_t best_n = 0;
      for (const Json& p : *pulls) {
        const Json* kind = json_at(p, {"kind"});
        if (!kind || *kind != "spray") continue;
        std::int64_t n = int_at(p, {"n"}).value_or(0);
        // The spray with the most bullets wins, and of equal ones the later: counts of 8, 12 and
        // 12 choose the third. A missing count ranks as 0.
        if (!best || n >= best_n) {
          best = &p;
          best_n = n;
        }
      }
      if (best) {
        auto t = int_at(*best, {"t"});
        auto n = int_at(*best, {"n"});
        // If the chosen spray lacks its time or count there is no spray at all; the next largest
        // is not tried.
        if (t && n) spray = Spray{*t, *n};
      }
    }
    seen = int_at(f, {"sight", "enemy_seen_ms"});
  }
};

std::string reaction_text(const Fight& x) {
  std::string text = "You did not fire at the enemy.";
  if (auto r = int_at(x.f, {"sight", "reaction_ms"}))
    text = fmt::format("Your first bullet at the enemy came {} later.", duration_text(*r));
  if (is_true_at(x.f, {"sight", "shot_before_on_target"})) text += " It left before your crosshair reached the enemy.";
  return text;
}

// Judges where the crosshair was at first sight, by the distance to the head: 220 px or more is a
// long flick, 41 to 219 px gives no note, and 40 px or less is split into on the head or beside
// it.
void placement_note(const Fight& x, std::vector<Note>& notes) {
  if (!x.seen) return;
  auto px = int_at(x.f, {"sight", "offset_at_seen", "px"});
  auto hpx = int_at(x.f, {"sight", "offset_at_seen", "hpx"});
  auto hy = int_at(x.f, {"sight", "offset_at_seen", "hy"});
  auto ty = int_at(x.f, {"sight", "offset_at_seen", "ty"});
  Note n{.title = {}, .body = {}, .ok = false, .kind = "placement", .t = *x.seen, .lens = true};
  std::string detail;
  // Without the head's position the distance to the body is used, and just the far case is
  // reported, since a small body offset says nothing about the head.
  if (!hpx || !hy) {
    if (!px || *px < 220) return;
    n.title = fmt::format("The enemy appeared {} px from your crosshair", *px);
    detail = "Measured to the middle of the enemy's body: Brenx could not find the head, which is further up.";
  } else if (*hpx >= 220) {
    n.title = fmt::format("The enemy's head appeared {} px from your crosshair", *hpx);
    detail = "A long flick before the first bullet could count.";
  } else if (*hpx > 40) {
    return;
  } else {
    // Offsets are negative when the point lies above the crosshair. With the outline's top at ty
    // and the head's middle at hy, the head's lower edge is taken as 2*hy - ty, and 2 px of slack
    // is allowed at both ends. For ty -12 and hy -4 the edge is 4, so the crosshair is on the
    // head; for ty -30 and hy -20 it is -10, so the crosshair is below. Without a usable ty the
    // angle limit decides.
    bool on_head = ty && *ty <= *hy ? *ty <= 2 && Wide(2) * *hy - *ty + 2 >= 0 : !offset_is_off(*hy);
    if (on_head) {
      n.title = fmt::format("The enemy's head appeared {} px from your crosshair", *hpx);
      detail = "Your crosshair was already on the enemy's head.";
      n.ok = true;
    } else {
      std::string_view word = *hy < 0 ? "below" : "above";
      n.title = fmt::format("Your crosshair sat {} the enemy's head", word);
      detail = fmt::format("The enemy's head appeared {} px from your crosshair, and your crosshair was {} it.", *hpx,
                           word);
    }
  }
  n.body = detail + " " + reaction_text(x);
  notes.push_back(std::move(n));
}

// Adds at most one note. The first sight is used when it lacks the head's height; if that yields
// nothing, the bullet samples are tried in order.
void height_notes(const Fight& x, std::vector<Note>& notes) {
  // From the first sight, when the head itself was not found.
  if (x.seen && !int_at(x.f, {"sight", "offset_at_seen", "hy"})) {
    auto ty = int_at(x.f, {"sight", "offset_at_seen", "ty"});
    // A top edge 20 px above the crosshair is enough for a note, 19 px is not. The head's own
    // offset is unknown here, hence the "at least" in the text.
    if (ty && *ty < 0 && offset_is_off(*ty)) {
      notes.push_back({kBelowHead,
                       fmt::format("At least {} px below the enemy's head as they appeared: the top of their outline "
                                   "was that far above your crosshair, and the head is at or above it.",
                                   magnitude(*ty)),
                       false, "height", *x.seen, true});
      return;
    }
  }
  // From the bullets, only in a short fight: in a long one a few low bullets say little.
  if (x.bullets.size() >= 4) return;
  const Json* samples = array_at(x.f, {"bullet_aim"});
  if (!samples) return;
  for (const Json& s : *samples) {
    auto t = int_at(s, {"t"});
    // A sample without a time ends the search; later samples are not tried.
    if (!t) return;
    auto hy = int_at(s, {"hy"});
    auto hpx = int_at(s, {"hpx"});
    auto ty = int_at(s, {"ty"});
    if (hy && hpx) {
      std::string body;
      if (ty && *hy >= *ty) {
        // The same lower edge as in placement_note: ty -30 and hy -20 give -40 + 30 + 2 = -8, so
        // the bullet left under the head. When the outline's top is usable this test alone
        // decides, and the angle test below is not consulted.
        if (Wide(2) * *hy - *ty + 2 < 0)
          body = fmt::format("{} px below the enemy's head when that bullet left, under the head itself.",
                             magnitude(*hy));
      } else if (*hy < 0 && offset_is_off(*hy)) {
        body = fmt::format("{} px below the enemy's head when that bullet left.", magnitude(*hy));
      }
      // The first sample with a known head settles the matter, whether or not it gives a note.
      // Samples that know just the outline's top end the loop when they give one.
      if (!body.empty()) notes.push_back({kBelowHead, std::move(body), false, "height", *t, true});
      return;
    }
    if (ty && *ty < 0 && offset_is_off(*ty)) {
      notes.push_back({kBelowHead,
                       fmt::format("At least {} px below the enemy's head when that bullet left: the top of their "
                                   "outline was that far above your crosshair.",
                                   magnitude(*ty)),
                       false, "height", *t, true});
      return;
    }
  }
}

// Takes the Fight as non-const because it sets unready, which verdict reads later; it must
// therefore run before verdict.
void unready_note(Fight& x, std::vector<Note>& notes) {
  auto at_death = string_at(x.f, {"contact_weapon", "at_death"});
  auto what = at_death ? unready_text(*at_death) : std::nullopt;
  if (!what) return;
  x.unready = true;
  // Set 400 ms before the death so that it sorts ahead of the last-seconds note (150 ms) and the
  // one-hit result (100 ms). For a death at 60000 these are 59600, 59850 and 59900.
  notes.push_back({"You peeked without your gun out",
                   fmt::format("You had {} when the enemy killed you. Use the ability from cover, then swap back "
                               "before you peek.",
                               *what),
                   false, "weapon_out", narrow(Wide(x.death) - 400), false});
}

// An unset shot_first equals neither true nor false, so it gives no note. When it is true, the
// constructor has made sure that both first times are present, which is why they are read here
// without a check.
void first_shot_note(const Fight& x, std::vector<Note>& notes) {
  if (x.shot_first == true) {
    notes.push_back({"You shot first",
                     fmt::format("Your first bullet left {} before you lost any health.",
                                 wide_duration(Wide(*x.first_damage) - *x.first_bullet)),
                     true, "shot_first", *x.first_bullet, false});
  } else if (x.shot_first == false && x.first_damage) {
    // The kind depends on whether an answering bullet is known: without one the note is about not
    // returning fire, with one about the delay.
    if (!x.answer)
      notes.push_back({"You were hit first", "No bullet left your gun after it.", false, "no_return_fire",
                       *x.first_damage, false});
    else
      notes.push_back({"You were hit first",
                       fmt::format("Your first bullet back came {} after the hit.", duration_text(*x.answer)), false,
                       "hesitated", *x.first_damage, false});
  }
}

void spray_note(const Fight& x, std::vector<Note>& notes) {
  if (!x.spray) return;
  auto [start, n] = *x.spray;
  Wide length = 0;
  // A count of 0 or less would never match the counter below, and the length would then run to the
  // last bullet of the fight; it stays 0 instead.
  if (n > 0) {
    std::optional<std::int64_t> end;
    std::int64_t counted = 0;
    for (std::int64_t b : x.bullets) {
      if (b < start) continue;
      end = b;
      // The length runs from the start to the n-th bullet at or after it. Bullets at 1000, 1100,
      // 1200 and 1300 with start 1100 and n 3 end at 1300, which gives 0.20 s. If the list holds
      // fewer, its last bullet is used.
      if (++counted == n) break;
    }
    if (end) length = Wide(*end) - start;
  }
  notes.push_back({fmt::format("{}-bullet spray", n),
                   fmt::format("{} bullets in {} without letting go of the trigger.", n, wide_duration(length)), false,
                   "spray", start, false});
}

void gap_note(const Fight& x, std::vector<Note>& notes) {
  const Json* samples = array_at(x.f, {"bullet_aim"});
  if (!samples) return;
  const Json* chosen = nullptr;
  std::int64_t widest = 0;
  for (const Json& s : *samples) {
    // Only samples that state they missed the outline count; one without the field is passed over.
    if (!is_false_at(s, {"inside"})) continue;
    std::int64_t px = int_at(s, {"px"}).value_or(0);
    // Ranked by the distance to the body, with the later sample winning a tie, even though the
    // text gives the distance to the head when that is known.
    if (!chosen || px >= widest) {
      chosen = &s;
      widest = px;
    }
  }
  if (!chosen) return;
  auto t = int_at(*chosen, {"t"});
  auto px = int_at(*chosen, {"px"});
  if (!t || !px) return;
  auto hpx = int_at(*chosen, {"hpx"});
  std::int64_t distance = hpx ? *hpx : *px;
  std::string_view target = hpx ? "the enemy's head" : "the middle of the enemy's body";
  // The bullet's number is its place in the list, found by an exact match of the times: with
  // bullets at 1000, 1100 and 1200, a sample at 1100 is bullet 2. Without a match the title leaves
  // the number out.
  auto at = std::find(x.bullets.begin(), x.bullets.end(), *t);
  std::string title = at != x.bullets.end()
                          ? fmt::format("Bullet {} left {} px from {}", at - x.bullets.begin() + 1, distance, target)
                          : fmt::format("A bullet left {} px from {}", distance, target);
  notes.push_back({std::move(title), "The gap between your crosshair and the enemy when it fired.", false, "spray", *t,
                   true});
}

// One note per readable reload time, so a fight with two reloads gets two.
void reload_notes(const Fight& x, std::vector<Note>& notes) {
  const Json* reloads = array_at(x.f, {"reloads"});
  if (!reloads) return;
  for (const Json& r : *reloads)
    if (auto t = int_at(r, {}))
      notes.push_back({"Reloaded in the fight",
                       fmt::format("The reload finished {} before the death.", wide_duration(Wide(x.death) - *t)),
                       false, "reload", *t, false});
}

// Summed wide because the amounts are unchecked; callers narrow the total for output.
Wide health_lost(const Fight& x) {
  Wide sum = 0;
  for (const Hit& h : x.hits) sum += h.amount;
  return sum;
}

// The kill itself is not among the hits. With hits the note sits at the first of them; with none,
// the health before the death makes it a one-hit kill; with neither there is no note.
void result_note(const Fight& x, std::vector<Note>& notes) {
  auto hp = int_at(x.f, {"hp_before_death"});
  if (!x.hits.empty()) {
    Wide sum = health_lost(x);
    std::string title =
        x.hits.size() == 1
            ? fmt::format("Lost {} health to one hit, then the kill", narrow(sum))
            : fmt::format("Lost {} health in {} hits over {}", narrow(sum), x.hits.size(),
                          wide_duration(Wide(x.hits.back().t) - x.hits.front().t));
    std::string body;
    if (hp) {
      // The starting health is worked out backwards and then walked down again. With 30 left
      // before the death and hits of 40 and 80, the text reads 150 to 110 to 30, then the kill.
      // Without the health before the death the body stays empty.
      Wide h = Wide(*hp) + sum;
      body = fmt::format("{}", narrow(h));
      for (const Hit& hit : x.hits) {
        h -= hit.amount;
        body += fmt::format(" to {}", narrow(h));
      }
      body += ", then the kill.";
    }
    notes.push_back({std::move(title), std::move(body), false, "result", x.hits.front().t, false});
  } else if (hp) {
    notes.push_back({fmt::format("From {} health to dead in one hit", *hp),
                     "No health was lost before the hit that killed you.", false, "result",
                     narrow(Wide(x.death) - 100), false});
  }
}

void last_seconds_note(const Fight& x, std::vector<Note>& notes) {
  std::int64_t t = narrow(Wide(x.death) - 150);
  // The 2 seconds in the title rest on the report's flag and are not measured here. Not firing
  // outranks an empty magazine, so at most one of the two notes appears.
  if (x.without_firing) {
    std::string body = x.bullets.empty() ? std::string("No bullet left your gun in this fight.")
                                         : fmt::format("Your last bullet was {} before it.",
                                                       wide_duration(Wide(x.death) - x.bullets.back()));
    notes.push_back({"No bullet in the last 2 seconds", std::move(body), false, "no_return_fire", t, false});
  } else if (x.empty) {
    notes.push_back({"The magazine was empty", "You died with no bullet left to fire.", false, "empty", t, false});
  }
}

// The first matching rule wins, from the clearest mistake down to a plain count of bullets. A
// weapon not ready beats a low crosshair even when both were noted.
std::string verdict(const Fight& x, const std::vector<Note>& notes) {
  bool below = std::any_of(notes.begin(), notes.end(), [](const Note& n) { return !n.ok && n.title == kBelowHead; });
  if (below) return x.unready ? "You peeked without your gun out" : kBelowHead;
  if (x.unready) return "You peeked without your gun out";
  if (x.without_firing) return x.bullets.empty() ? "You died without firing" : "You stopped shooting before the end";
  if (x.empty) return "You ran your magazine dry";
  // Being hit first without a known answer has no headline of its own and falls through to the
  // rules below.
  if (x.shot_first == false && x.answer)
    return fmt::format("You shot back {} after the enemy's first hit", duration_text(*x.answer));
  if (x.spray) return fmt::format("You sprayed {} bullets in one pull", x.spray->n);
  if (x.shot_first == true) return "You shot first and still lost";
  if (!x.bullets.empty()) return "You fired " + count_phrase(static_cast<std::int64_t>(x.bullets.size()), "bullet");
  return "You did not fire";
}

// The name of the report's first weapon whose id is the fight's weapon.
Json weapon_name(const Json& report, const Json& fight) {
  auto id = int_at(fight, {"weapon"});
  const Json* weapons = array_at(report, {"weapons"});
  if (!id || *id < 0 || !weapons) return nullptr;
  for (const Json& w : *weapons) {
    auto wid = int_at(w, {"id"});
    // Negative ids on either side mean no weapon, so two of them do not match each other.
    if (!wid || *wid < 0 || *wid != *id) continue;
    const Json* name = json_at(w, {"name"});
    // The first entry with the id decides: if its name is not a string the result is null, and
    // later entries are not searched.
    return name && name->is_string() ? *name : Json(nullptr);
  }
  return nullptr;
}

}  // namespace

Json copied(const Json& v, std::initializer_list<std::string_view> path) {
  return value_at<Json>(v, path).value_or(Json());
}

std::string duration_text(std::int64_t ms) { return wide_duration(ms); }

// The order of the note calls shows in the result, because notes with equal times keep it.
Json fight_facts(const Json& report, const Json& fight) {
  Fight x(fight);
  std::vector<Note> notes;
  placement_note(x, notes);
  height_notes(x, notes);
  unready_note(x, notes);
  first_shot_note(x, notes);
  spray_note(x, notes);
  gap_note(x, notes);
  reload_notes(x, notes);
  result_note(x, notes);
  last_seconds_note(x, notes);
  // Stability matters when times are equal: a far-away enemy at first sight can give a placement
  // and a height note with the same time, and placement must stay first.
  std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.t < b.t; });

  Json list = Json::array();
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& n = notes[i];
    // Numbered after sorting, so the numbers follow time and start at 1.
    list.push_back({{"n", i + 1},
                    {"tMs", n.t},
                    {"tone", n.ok ? "ok" : "watch"},
                    {"kind", n.kind},
                    {"title", n.title},
                    {"body", n.body},
                    {"lens", n.lens}});
  }
  const Json* clip = json_at(fight, {"clip"});
  bool clip_object = clip && clip->is_object();
  const Json* pulls = array_at(fight, {"pulls"});
  std::string headline = verdict(x, notes);
  Json facts = Json::object();
  facts["card"] = headline;
  facts["verdict"] = headline;
  // Both members are present even without a usable clip, as null, so a reader finds the same shape
  // each time.
  facts["clip"] = {{"fromMs", clip_object ? copied(*clip, {"from_ms"}) : Json(nullptr)},
                   {"toMs", clip_object ? copied(*clip, {"to_ms"}) : Json(nullptr)}};
  facts["deathMs"] = x.death;
  facts["life"] = copied(fight, {"life"});
  // Null here, like the hit counts and the damage below: this function has no values for them but
  // keeps the keys.
  facts["lostTo"] = nullptr;
  facts["range"] = nullptr;
  facts["notes"] = std::move(list);
  // "pulls" counts the whole pulls list whatever the kind, while the spray note and headline deal
  // with one spray.
  facts["result"] = {{"bullets", x.bullets.size()},
                     {"hits", nullptr},
                     {"head", nullptr},
                     {"body", nullptr},
                     {"leg", nullptr},
                     {"damage", nullptr},
                     {"healthLost", narrow(health_lost(x))},
                     {"hpAtKill", copied(fight, {"hp_before_death"})},
                     {"pulls", pulls ? pulls->size() : 0}};
  facts["weapon"] = weapon_name(report, fight);
  return facts;
}

}  // namespace brenx::film
