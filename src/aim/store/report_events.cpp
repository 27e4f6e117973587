// The timeline events of an aim report: eight kinds, each an object tagged by "kind".
#include <fmt/format.h>

#include <array>

#include "aim/store/report_io.hpp"

namespace brenx::aim {

namespace {

// The position of a name is the numeric value of its Event::Kind, used in both directions by
// `event_kind_name` and `kind_of`, so this order must stay in step with the enum.
constexpr std::array<std::string_view, 8> kKindNames = {"shot",  "reload", "weapon", "damage",
                                                        "heal",  "death",  "spawn",  "clock"};

// Each kind's fields in written order; `required` are those that are never null.
constexpr Key kShot[] = {{"t", true},   {"n", true},       {"span_ms", true},
                         {"mag", true}, {"weapon", false}, {"error_deg", false}};
// The position in each table is the slot number `read_event` uses, and `t` comes first in all of
// them. Moving a key means changing the slot numbers there and the order in `write`.
constexpr Key kReload[] = {{"t", true}, {"from", true}, {"to", true}, {"weapon", false}};
constexpr Key kWeapon[] = {{"t", true}, {"weapon", false}};
// Shared by damage and heal, which differ only in their kind name.
constexpr Key kHealth[] = {{"t", true}, {"amount", true}, {"hp", true}};
constexpr Key kDeath[] = {{"t", true}, {"hp", false}, {"mag", false}};
constexpr Key kSpawn[] = {{"t", true}};
constexpr Key kClock[] = {{"t", true}, {"clock_s", true}};

std::span<const Key> keys_of(Event::Kind k) {
  switch (k) {
    case Event::Kind::Shot: return kShot;
    case Event::Kind::Reload: return kReload;
    case Event::Kind::Weapon: return kWeapon;
    case Event::Kind::Damage:
    case Event::Kind::Heal: return kHealth;
    case Event::Kind::Death: return kDeath;
    case Event::Kind::Spawn: return kSpawn;
    case Event::Kind::Clock: return kClock;
  }
  // Reached only for a value outside the enum's named kinds; it gives the function a result on
  // every path.
  return kSpawn;
}

// Compares the exact text, case included, and casts the index of the match to the enum.
Result<Event::Kind> kind_of(const JDoc& d, const JNode& n) {
  if (n.kind != JNode::Kind::Str) return fail("invalid type: expected the event kind as a string");
  for (std::size_t i = 0; i < kKindNames.size(); ++i)
    if (kKindNames[i] == d.str(n)) return static_cast<Event::Kind>(i);
  return fail(fmt::format(
      "unknown variant `{}`, expected one of `shot`, `reload`, `weapon`, `damage`, `heal`, "
      "`death`, `spawn`, `clock`",
      d.str(n)));
}

// A required value that is null is refused like a missing one.
template <class T>
Result<void> need(const JDoc& d, const JNode* n, std::string_view name, T& dest) {
  // A null pointer stands for a field that is absent. On failure `dest` keeps its earlier value.
  if (!n || n->kind == JNode::Kind::Null) return fail(fmt::format("missing field `{}`", name));
  auto r = get<T>(d, *n, name);
  if (!r) return std::unexpected(std::move(r.error()));
  dest = *r;
  return {};
}

}  // namespace

std::string_view event_kind_name(Event::Kind k) { return kKindNames[static_cast<std::size_t>(k)]; }

void write(JsonOut& o, const Event& e) {
  o.obj().kv("kind", event_kind_name(e.kind)).kv("t", e.t);
  switch (e.kind) {
    case Event::Kind::Shot:
      // `mag` is a required key of a shot, so a missing count is written as 0, not null, and reads
      // back as 0. The same goes for `hp` of damage and heal, while a death keeps null for both.
      o.kv("n", e.n).kv("span_ms", e.span_ms).kv("mag", e.mag.value_or(0)).kv("weapon", e.weapon)
          .kv("error_deg", e.error_deg);
      break;
    case Event::Kind::Reload:
      o.kv("from", e.from).kv("to", e.to).kv("weapon", e.weapon);
      break;
    case Event::Kind::Weapon:
      o.kv("weapon", e.weapon);
      break;
    case Event::Kind::Damage:
    case Event::Kind::Heal:
      o.kv("amount", e.amount).kv("hp", e.hp.value_or(0));
      break;
    case Event::Kind::Death:
      o.kv("hp", e.hp).kv("mag", e.mag);
      break;
    case Event::Kind::Spawn:
      break;
    case Event::Kind::Clock:
      o.kv("clock_s", e.clock_s);
      break;
  }
  o.end_obj();
}

// Accepts two shapes: an object tagged by `kind`, or an array with the kind first and the fields
// after it in table order. Both end up as slots in `s`, so the field reading below is shared.
Result<Event> read_event(const JDoc& d, const JNode& n) {
  Event e;
  Bound s;
  if (n.kind == JNode::Kind::Obj) {
    // The kind has to be found before the other keys are bound because it selects their table, and
    // it may stand anywhere in the object.
    const JNode* kind = nullptr;
    for (const auto& c : d.children(n))
      if (d.key(c) == "kind") kind = &c;
    if (!kind) return fail("missing field `kind`");
    auto k = kind_of(d, *kind);
    if (!k) return std::unexpected(std::move(k.error()));
    e.kind = *k;
    auto b = bind_keys(d, n, keys_of(e.kind), "event");
    if (!b) return std::unexpected(std::move(b.error()));
    s = std::move(*b);
  } else if (n.kind == JNode::Kind::Arr) {
    if (n.size == 0) return fail("invalid length 0, expected an event");
    auto it = d.children(n).begin();
    auto k = kind_of(d, *it);
    if (!k) return std::unexpected(std::move(k.error()));
    e.kind = *k;
    auto keys = keys_of(e.kind);
    // The extra one is the kind itself: a shot has 6 keys, so its array must have 7 elements.
    // Trailing nullable fields cannot be left off in this shape.
    if (n.size != keys.size() + 1)
      return fail(fmt::format("invalid length {}, expected {} event with {} elements", n.size,
                              event_kind_name(e.kind), keys.size() + 1));
    std::size_t i = 0;
    // Steps past the kind first, so slot 0 is `t`, just as in the object shape.
    for (++it; it != d.children(n).end(); ++it) s.slot[i++] = &*it;
  } else {
    return fail("invalid type: expected an event");
  }
  auto r = need(d, s[0], "t", e.t);
  if (!r) return std::unexpected(std::move(r.error()));
  switch (e.kind) {
    case Event::Kind::Shot: {
      // Read through a plain number because `need` refuses null; a shot that was read thus has
      // `mag` set.
      std::uint16_t mag = 0;
      // A failed `need` leaves its error in `r` and breaks out of the switch; the check after the
      // switch returns it. Without that check a half-filled event would pass as good.
      if (r = need(d, s[1], "n", e.n); !r) break;
      if (r = need(d, s[2], "span_ms", e.span_ms); !r) break;
      if (r = need(d, s[3], "mag", mag); !r) break;
      e.mag = mag;
      AIM_GET(e.weapon, d, s, 4, "weapon");
      AIM_GET(e.error_deg, d, s, 5, "error_deg");
      break;
    }
    case Event::Kind::Reload:
      if (r = need(d, s[1], "from", e.from); !r) break;
      if (r = need(d, s[2], "to", e.to); !r) break;
      AIM_GET(e.weapon, d, s, 3, "weapon");
      break;
    case Event::Kind::Weapon:
      AIM_GET(e.weapon, d, s, 1, "weapon");
      break;
    case Event::Kind::Damage:
    case Event::Kind::Heal: {
      std::uint16_t hp = 0;
      if (r = need(d, s[1], "amount", e.amount); !r) break;
      if (r = need(d, s[2], "hp", hp); !r) break;
      e.hp = hp;
      break;
    }
    // Both counters may be unknown at a death, so neither goes through `need`.
    case Event::Kind::Death:
      AIM_GET(e.hp, d, s, 1, "hp");
      AIM_GET(e.mag, d, s, 2, "mag");
      break;
    case Event::Kind::Spawn:
      break;
    case Event::Kind::Clock:
      r = need(d, s[1], "clock_s", e.clock_s);
      break;
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

}  // namespace brenx::aim
