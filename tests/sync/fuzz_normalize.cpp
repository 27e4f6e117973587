// Fuzz entry point of the match-details normaliser: each input (kit/fuzz_main.hpp) is read as
// Riot's answer with the details of a match (parse_json_reply, as fetch_match_details reads it)
// and normalised, and the upload filter is asked about the result, which must be the whole form
// and lie within the readers' limit. The same input is also the text of a number the details
// give as text, as a player's tier, kills and grenade casts: the normaliser's own decimal reader
// must agree with the C library's correctly rounding strtod wherever the text is a plain decimal
// number or one of the words for infinity and not-a-number, and read anything else as 0 (as a
// cast count, none). The program aborts otherwise, so afl counts it as a crash.
// Built with afl-g++ by hand (docs/fuzzing.md).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "kit/fuzz_main.hpp"
#include "sync/normalize.hpp"
#include "sync/riot.hpp"

namespace {

using brenx::Json;
using brenx::test::fuzz_check;

bool digit(char c) { return c >= '0' && c <= '9'; }

bool lower_equals(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((text[i] >= 'A' && text[i] <= 'Z' ? text[i] - 'A' + 'a' : text[i]) != word[i]) return false;
  return true;
}

// The number a text stands for: a sign, then digits with a point and an exponent, or one of the
// words; none for any other text.
std::optional<double> plain_number(const std::string& text) {
  std::string_view rest = text;
  const bool negative = !rest.empty() && rest[0] == '-';
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) rest.remove_prefix(1);
  const double inf = std::numeric_limits<double>::infinity();
  if (lower_equals(rest, "inf") || lower_equals(rest, "infinity")) return negative ? -inf : inf;
  if (lower_equals(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, mantissa = 0;
  while (i < rest.size() && digit(rest[i])) ++i, ++mantissa;
  if (i < rest.size() && rest[i] == '.')
    for (++i; i < rest.size() && digit(rest[i]); ++i) ++mantissa;
  if (mantissa == 0) return std::nullopt;
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    const std::size_t first = i;
    while (i < rest.size() && digit(rest[i])) ++i;
    if (i == first) return std::nullopt;
  }
  if (i != rest.size()) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

// Rounded half away from zero and held in the signed 64-bit range; not-a-number is 0.
std::int64_t saturated(double d) {
  const double r = std::round(d);
  if (std::isnan(r)) return 0;
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (r < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

void read_one(const std::string& input) {
  using namespace brenx;
  if (auto details = parse_json_reply("https://pd.eu.a.pvp.net/match-details/v1/matches/m", input)) {
    if (auto match = normalize_match(*details)) {
      fuzz_check(match->is_object() && match->size() == 5, "the normalised match is not the whole form");
      fuzz_check(within_json_depth(*match), "the normalised match lies past the readers' limit");
      (void)is_complete_match(*match);
      (void)dump_compact(*match);
    }
  }

  // The input as the text of numbers in the details.
  Json details = {{"matchInfo", {{"matchId", "m"}}},
                  {"players", {{{"competitiveTier", input},
                                {"stats", {{"kills", input}, {"abilityCasts", {{"grenadeCasts", input}}}}}}}}};
  const auto match = normalize_match(details);
  fuzz_check(match.has_value(), "details with a match id were refused");
  const Json& player = (*match)["players"][0];
  const Json& tier = player["competitiveTier"];
  fuzz_check(tier.is_number_integer() && player["stats"]["kills"] == tier, "the counts read differently");
  const auto number = plain_number(input);
  fuzz_check(tier.get<std::int64_t>() == (number ? saturated(*number) : 0), "the decimal reader disagrees");
  // A cast count trims white space; a text that has none at either end reads as it stands.
  const Json& casts = player["stats"]["abilityCasts"];
  auto plain_end = [](unsigned char c) { return c > ' ' && c < 0x80; };
  if (!input.empty() && plain_end(input.front()) && plain_end(input.back())) {
    const bool counted = number && std::isfinite(*number);
    fuzz_check(counted ? casts.is_object() && casts["grenadeCasts"] == saturated(*number) : casts.is_null(),
               "the cast count disagrees");
  }
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
