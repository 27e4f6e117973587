#include "sync/normalize.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "common/json_value.hpp"

namespace brenx {
namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();
constexpr double kTwoPow63 = 9223372036854775808.0;

// The input is only ever read through pointers: nullptr stands for a missing member, and the
// output is built from the few members it names without copying any larger part of the reply.
using In = const Json*;

// A member of an object; missing when absent or when `obj` is not an object at all.
In member(In obj, std::string_view name) {
  if (!obj || !obj->is_object()) return nullptr;
  const auto& map = obj->get_ref<const Json::object_t&>();
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// The a / b lookup: member `a` unless it is missing or null, else member `b`.
In first_present_key(In obj, std::string_view a, std::string_view b) {
  In v = member(obj, a);
  if (v && !v->is_null()) return v;
  return member(obj, b);
}

// Converts a rounded double with saturation; not-a-number gives 0.
std::int64_t saturate(double rounded) {
  if (std::isnan(rounded)) return 0;
  if (rounded >= kTwoPow63) return kIntMax;
  if (rounded < -kTwoPow63) return kIntMin;
  return static_cast<std::int64_t>(rounded);
}

bool ascii_iequals(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses a whole text as a decimal floating-point number: an optional sign, then "inf",
// "infinity" or "nan" in any case, or digits with an optional point and an optional exponent (at
// least one mantissa digit). Nothing else is allowed, white space included. Values beyond the
// double range become infinities and values below it zero, as a correctly rounding reader gives.
std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double inf = std::numeric_limits<double>::infinity();
  if (ascii_iequals(text, "inf") || ascii_iequals(text, "infinity")) return negative ? -inf : inf;
  if (ascii_iequals(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0, n = text.size();
  size_t int_digits = 0, frac_digits = 0;
  while (i < n && is_digit(text[i])) ++i, ++int_digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    size_t first = i;
    while (i < n && is_digit(text[i])) {
      // Far past any double's range; capping keeps the sum below from overflowing.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
      ++i;
    }
    if (i == first) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != n) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec == std::errc::result_out_of_range) {
    // Out of range means either overflow or underflow; the decimal power of the leading
    // significant digit tells which.
    std::int64_t lead = 0;
    size_t k = 0;
    while (k < n && (text[k] == '0' || text[k] == '.')) ++k;
    if (k < int_digits)
      lead = static_cast<std::int64_t>(int_digits - 1 - k);
    else
      lead = -static_cast<std::int64_t>(k - int_digits);  // k counts the point too
    value = lead + exponent >= 0 ? inf : 0.0;
  } else if (ec != std::errc{} || end != text.data() + n) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// JSON value to a signed 64-bit integer: integers as they are (saturated), floating-point numbers
// and numeric texts rounded half away from zero and saturated; everything else 0.
std::int64_t json_int(In v) {
  if (!v) return 0;
  switch (v->type()) {
    case Json::value_t::number_unsigned: {
      auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(kIntMax) ? kIntMax : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_integer:
      return v->get<std::int64_t>();
    case Json::value_t::number_float:
      return saturate(std::round(v->get<double>()));
    case Json::value_t::string: {
      auto d = parse_decimal(v->get_ref<const std::string&>());
      return d ? saturate(std::round(*d)) : 0;
    }
    default:
      return 0;
  }
}

// Length of the Unicode white-space character that `text` starts with (from_end: ends with), or 0.
size_t white_space_at(std::string_view text, bool from_end) {
  static constexpr std::string_view kMultiByte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (text.empty()) return 0;
  char c = from_end ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (auto ws : kMultiByte)
    if (from_end ? text.ends_with(ws) : text.starts_with(ws)) return ws.size();
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_at(text, false)) text.remove_prefix(n);
  while (size_t n = white_space_at(text, true)) text.remove_suffix(n);
  return text;
}

// The cast count of a value: like json_int, but a text may have white space around it, and
// whatever is not a finite number gives null rather than 0.
std::optional<std::int64_t> cast_count(In v) {
  if (!v) return std::nullopt;
  switch (v->type()) {
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return json_int(v);
    case Json::value_t::number_float: {
      double d = v->get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return saturate(std::round(d));
    }
    case Json::value_t::string: {
      auto text = trim_white_space(v->get_ref<const std::string&>());
      if (text.empty()) return std::nullopt;
      auto d = parse_decimal(text);
      if (!d || !std::isfinite(*d)) return std::nullopt;
      return saturate(std::round(*d));
    }
    default:
      return std::nullopt;
  }
}

// Adds a member to an object under construction. Each builder below adds its members in the
// order they are written (ascending byte order of the names), so the hint at the end is exact and
// an insertion costs no search; a member added out of order would still land in its place.
void put(Json& object, std::string_view key, Json value) {
  auto& map = object.get_ref<Json::object_t&>();
  map.emplace_hint(map.end(), key, std::move(value));
}

Json copy(In v) { return v ? *v : Json(nullptr); }

bool flag(In v) { return v && v->is_boolean() && v->get<bool>(); }

// The text rule.
Json json_nonempty_string(In v) {
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return *v;
  return nullptr;
}

Json normalize_location(In v) {
  In x = member(v, "x");
  In y = member(v, "y");
  if (!x || !y || !x->is_number() || !y->is_number()) return nullptr;
  Json out = Json::object();
  put(out, "x", json_int(x));
  put(out, "y", json_int(y));
  return out;
}

// One list element per input element, in order; an empty array when the input is not an array.
template <class Each>
Json list(In v, Each each) {
  Json out = Json::array();
  if (!v || !v->is_array()) return out;
  auto& items = out.get_ref<Json::array_t&>();
  items.reserve(v->size());
  for (const Json& element : *v) items.push_back(each(&element));
  return out;
}

// A player-location element, or nothing when it has no text id or no readable location.
std::optional<Json> next_player_location(In l) {
  In id = first_present_key(l, "puuid", "subject");
  if (!id || !id->is_string()) return std::nullopt;
  Json location = normalize_location(member(l, "location"));
  if (location.is_null()) return std::nullopt;
  Json view = nullptr;
  if (In radians = member(l, "viewRadians"); radians && radians->is_number()) {
    double rounded = std::round(radians->get<double>() * 1000.0) / 1000.0;
    if (std::isfinite(rounded)) view = rounded;
  }
  Json out = Json::object();
  put(out, "location", std::move(location));
  put(out, "puuid", *id);
  put(out, "viewRadians", std::move(view));
  return out;
}

Json collect_player_locations(In v) {
  Json out = Json::array();
  if (!v || !v->is_array()) return out;
  for (const Json& element : *v)
    if (auto kept = next_player_location(&element)) out.push_back(std::move(*kept));
  return out;
}

Json ability_casts(In c) {
  if (!c || !c->is_object()) return nullptr;
  static constexpr std::string_view kNames[][2] = {{"ability1Casts", "Ability1Casts"},
                                                   {"ability2Casts", "Ability2Casts"},
                                                   {"grenadeCasts", "GrenadeCasts"},
                                                   {"ultimateCasts", "UltimateCasts"}};
  Json out = Json::object();
  bool any = false;
  for (const auto& [name, alias] : kNames) {
    auto count = cast_count(first_present_key(c, name, alias));
    any = any || count.has_value();
    put(out, name, count ? Json(*count) : Json(nullptr));
  }
  return any ? out : Json(nullptr);
}

Json normalize_player(In p) {
  In s = member(p, "stats");
  Json stats = Json::object();
  put(stats, "abilityCasts", ability_casts(first_present_key(s, "abilityCasts", "AbilityCasts")));
  put(stats, "assists", json_int(member(s, "assists")));
  put(stats, "deaths", json_int(member(s, "deaths")));
  put(stats, "kills", json_int(member(s, "kills")));
  put(stats, "playtimeMillis", json_int(member(s, "playtimeMillis")));
  put(stats, "roundsPlayed", json_int(member(s, "roundsPlayed")));
  put(stats, "score", json_int(member(s, "score")));

  In scores = member(p, "scores");
  Json out = Json::object();
  put(out, "characterId", copy(member(p, "characterId")));
  put(out, "competitiveTier", json_int(member(p, "competitiveTier")));
  put(out, "gameName", copy(member(p, "gameName")));
  put(out, "partyId", copy(member(p, "partyId")));
  put(out, "playerCard", copy(member(p, "playerCard")));
  put(out, "playerTitle", copy(member(p, "playerTitle")));
  put(out, "puuid", copy(first_present_key(p, "puuid", "subject")));
  put(out, "scores", scores && scores->is_object() ? *scores : Json(nullptr));
  put(out, "stats", std::move(stats));
  put(out, "tagLine", copy(member(p, "tagLine")));
  put(out, "teamId", copy(member(p, "teamId")));
  return out;
}

Json normalize_team(In t) {
  Json out = Json::object();
  put(out, "mvp", json_nonempty_string(member(t, "mvp")));
  put(out, "numPoints", json_int(member(t, "numPoints")));
  put(out, "roundsPlayed", json_int(member(t, "roundsPlayed")));
  put(out, "roundsWon", json_int(member(t, "roundsWon")));
  put(out, "teamId", copy(member(t, "teamId")));
  put(out, "won", flag(member(t, "won")));
  return out;
}

Json normalize_kill(In k) {
  In f = member(k, "finishingDamage");
  Json finishing = Json::object();
  put(finishing, "damageItem", copy(member(f, "damageItem")));
  put(finishing, "damageType", copy(member(f, "damageType")));
  put(finishing, "isSecondaryFireMode", flag(member(f, "isSecondaryFireMode")));

  In assistants = member(k, "assistants");
  Json out = Json::object();
  put(out, "assistants", assistants && assistants->is_array() ? *assistants : Json::array());
  put(out, "finishingDamage", std::move(finishing));
  put(out, "killer", copy(member(k, "killer")));
  put(out, "playerLocations", collect_player_locations(member(k, "playerLocations")));
  put(out, "timeSinceGameStartMillis",
      json_int(first_present_key(k, "timeSinceGameStartMillis", "gameTime")));
  put(out, "timeSinceRoundStartMillis",
      json_int(first_present_key(k, "timeSinceRoundStartMillis", "roundTime")));
  put(out, "victim", copy(member(k, "victim")));
  put(out, "victimLocation", normalize_location(member(k, "victimLocation")));
  return out;
}

Json normalize_damage(In d) {
  Json out = Json::object();
  put(out, "bodyshots", json_int(member(d, "bodyshots")));
  put(out, "damage", json_int(member(d, "damage")));
  put(out, "headshots", json_int(member(d, "headshots")));
  put(out, "legshots", json_int(member(d, "legshots")));
  put(out, "receiver", copy(member(d, "receiver")));
  return out;
}

Json normalize_player_stats(In q) {
  In e = member(q, "economy");
  Json economy = Json::object();
  put(economy, "armor", copy(member(e, "armor")));
  put(economy, "loadoutValue", json_int(member(e, "loadoutValue")));
  put(economy, "remaining", json_int(member(e, "remaining")));
  put(economy, "spent", json_int(member(e, "spent")));
  put(economy, "weapon", copy(member(e, "weapon")));

  Json out = Json::object();
  put(out, "damage", list(member(q, "damage"), normalize_damage));
  put(out, "economy", std::move(economy));
  put(out, "kills", list(member(q, "kills"), normalize_kill));
  put(out, "puuid", copy(first_present_key(q, "puuid", "subject")));
  put(out, "score", json_int(member(q, "score")));
  return out;
}

// One element of `roundResults`.
Json normalize_rounds(In r) {
  Json out = Json::object();
  put(out, "bombDefuser", copy(member(r, "bombDefuser")));
  put(out, "bombPlanter", copy(member(r, "bombPlanter")));
  put(out, "defuseLocation", normalize_location(member(r, "defuseLocation")));
  put(out, "defusePlayerLocations", collect_player_locations(member(r, "defusePlayerLocations")));
  put(out, "defuseRoundTime", json_int(member(r, "defuseRoundTime")));
  put(out, "plantLocation", normalize_location(member(r, "plantLocation")));
  put(out, "plantPlayerLocations", collect_player_locations(member(r, "plantPlayerLocations")));
  put(out, "plantRoundTime", json_int(member(r, "plantRoundTime")));
  put(out, "plantSite", copy(member(r, "plantSite")));
  put(out, "playerStats", list(member(r, "playerStats"), normalize_player_stats));
  put(out, "roundCeremony", copy(member(r, "roundCeremony")));
  put(out, "roundNum", json_int(member(r, "roundNum")));
  put(out, "roundResult", copy(member(r, "roundResult")));
  put(out, "roundResultCode", copy(member(r, "roundResultCode")));
  put(out, "winningTeam", copy(member(r, "winningTeam")));
  return out;
}

Json normalize_match_info(In i, const Json& match_id) {
  Json out = Json::object();
  put(out, "customGameName", copy(member(i, "customGameName")));
  put(out, "gameLengthMillis", json_int(member(i, "gameLengthMillis")));
  put(out, "gameMode", copy(member(i, "gameMode")));
  put(out, "gameStartMillis", json_int(member(i, "gameStartMillis")));
  put(out, "gameVersion", copy(member(i, "gameVersion")));
  put(out, "isCompleted", flag(member(i, "isCompleted")));
  put(out, "isRanked", flag(member(i, "isRanked")));
  put(out, "mapId", copy(member(i, "mapId")));
  put(out, "matchId", match_id);
  put(out, "provisioningFlowId", copy(first_present_key(i, "provisioningFlowId", "provisioningFlowID")));
  put(out, "queueId", copy(first_present_key(i, "queueId", "queueID")));
  put(out, "seasonId", copy(member(i, "seasonId")));
  return out;
}

// Lower case for the queue and map tests. The words tested are ASCII, and the only characters
// outside ASCII whose lower case holds ASCII letters are the Kelvin sign (k) and the capital I
// with a dot (i and a combining dot), so mapping those two and ASCII gives the same verdicts as
// full Unicode lower-casing.
std::string lower_for_match(In v) {
  std::string out;
  if (!v || !v->is_string()) return out;
  std::string_view text = v->get_ref<const std::string&>();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else if (rest.starts_with("\xC4\xB0")) {
      out += "i\xCC\x87";
      i += 1;
    } else {
      char c = text[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

bool non_empty_array(In v) { return v && v->is_array() && !v->empty(); }

}  // namespace

std::optional<Json> normalize_match(const Json& details) {
  // The form copies whole members, and copying recurses once per level: details nested deeper
  // than any reader accepts did not come through one, and are refused like an unreadable reply.
  if (!within_json_depth(details)) return std::nullopt;
  In m = &details;
  In info = member(m, "matchInfo");
  if (!info || info->is_null()) return std::nullopt;
  In match_id = first_present_key(info, "matchId", "matchID");
  if (!match_id || !match_id->is_string()) return std::nullopt;

  Json out = Json::object();
  put(out, "matchInfo", normalize_match_info(info, *match_id));
  put(out, "matchMvp", json_nonempty_string(member(m, "matchMvp")));
  put(out, "players", list(member(m, "players"), normalize_player));
  put(out, "roundResults", list(member(m, "roundResults"), normalize_rounds));
  put(out, "teams", list(member(m, "teams"), normalize_team));
  return out;
}

bool is_complete_match(const Json& match) {
  In n = &match;
  In info = member(n, "matchInfo");
  // A normalised match always holds a boolean here; details that lacked it count as unfinished.
  if (!flag(member(info, "isCompleted"))) return false;
  if (!non_empty_array(member(n, "players")) || !non_empty_array(member(n, "teams"))) return false;

  std::string queue = lower_for_match(member(info, "queueId"));
  if (queue == "deathmatch" || queue == "hurm" || queue.find("skirmish") != std::string::npos)
    return false;

  std::string map = lower_for_match(member(info, "mapId"));
  std::string_view last = map;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last.starts_with("skirmish") || last == "range" || last == "rangev2" || last == "npev2")
    return false;

  return non_empty_array(member(n, "roundResults"));
}

}  // namespace brenx
