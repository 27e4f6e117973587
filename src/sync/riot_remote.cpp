/*
 * Builds the addresses and headers of Riot's remote services, sends the calls and turns the
 * replies into the program's own values. An address function checks or escapes its outside parts,
 * fills in the configured host template and adds the path, so a refused part ends as an error
 * before a request exists. The two fetch functions for match details and MMR hand such an address
 * to riot_remote_get, while resolve_names, fetch_client_version and check_league_game build their
 * own requests. The functions that read replies do no network work, and no result is kept from one
 * call to the next.
 */
#include "sync/riot_remote.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_set>

#include "common/config.hpp"
#include "common/json_value.hpp"
#include "common/text.hpp"

namespace brenx {

namespace {

// The base64 of the fixed platform record the game's own client sends (PC, Windows); it is
// sent as it stands and never rebuilt.
constexpr std::string_view kClientPlatform =
    "ew0KCSJwbGF0Zm9ybVR5cGUiOiAiUEMiLA0KCSJwbGF0Zm9ybU9TIjogIldpbmRvd3MiLA0KCSJwbGF0Zm9ybU9TVmVy"
    "c2lvbiI6ICIxMC4wLjE5MDQyLjEuMjU2LjY0Yml0IiwNCgkicGxhdGZvcm1DaGlwc2V0IjogIlVua25vd24iDQp9";

// Bytes are read as unsigned because, with a signed char, UTF-8 bytes from 0x80 up would compare
// below 0x20 and count as control characters. Tab, CR, LF and DEL count; empty text has none.
bool has_control(std::string_view v) {
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Outside text shown in a message: JSON-quoted (so control characters cannot break a log line)
// and cut to a readable length.
std::string quote_outside(std::string_view text) {
  constexpr std::size_t kMax = 80;
  std::string cut(text.substr(0, kMax));
  // The cut above counts bytes and may split a UTF-8 character. With the default handler dump()
  // would throw on that broken tail; the replace handler writes U+FFFD instead.
  std::string out = Json(cut).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The dots come after the closing quote, so they cannot be taken for part of the text. Exactly
  // 80 bytes are shown without them.
  if (text.size() > kMax) out += "...";
  return out;
}

// One DNS label of 1 to 63 characters. A dot, slash, colon or "@" is refused, since each could
// change which host the address names; upper-case letters are refused too.
bool is_host_label(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Works from left to right and continues behind the inserted text, so a replacement that itself
// holds `what` is not expanded again. `what` must not be empty: an empty search matches at every
// position and the loop would not end.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// A host template with its placeholders filled in. The shard and region come from the Riot
// Client's launch arguments or a remote reply, so they must be plain host-name labels: anything
// else could point the tokens at another host.
Result<std::string> fill_host(const std::string& templ, std::string_view region,
                              std::string_view shard) {
  std::string host = templ;
  // A value is checked only when the template asks for it. With shard "eu", "a.{shard}.b" becomes
  // "a.eu.b"; a template without placeholders comes back unchanged whatever the arguments hold.
  if (host.find("{shard}") != std::string::npos) {
    if (!is_host_label(shard))
      return fail("Riot shard " + quote_outside(shard) + " is not a host name");
    replace_all(host, "{shard}", shard);
  }
  // The shard is already in place here, but an accepted label holds no braces, so it cannot bring
  // in a "{region}" of its own.
  if (host.find("{region}") != std::string::npos) {
    if (!is_host_label(region))
      return fail("Riot region " + quote_outside(region) + " is not a host name");
    replace_all(host, "{region}", region);
  }
  return host;
}

// A puuid as one path segment: everything but letters, digits, "-", "_" and "~" is escaped, so
// it can neither add segments nor start a query.
std::string path_segment(std::string_view text) {
  std::string out;
  // The unsigned byte keeps each escape at two hex digits: "/" becomes "%2F" and the byte 0xC3
  // becomes "%C3". The dot is escaped as well, and multi-byte characters are escaped byte by byte.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Match ids enter the path without escaping, so this test has to come before any address is built
// from one. An accepted id keeps its spelling, including its letter case.
Result<std::string> checked_match_id(std::string_view id) {
  if (!is_match_id(id)) return fail(quote_outside(id) + " is not a Riot match id");
  return std::string(id);
}

// The region is passed empty because these calls have none. A configured host that does contain
// "{region}" therefore fails with the region error instead of yielding a broken address.
Result<std::string> player_data(std::string_view shard, const std::string& path) {
  auto host = fill_host(config().riot_player_data_host, {}, shard);
  if (!host) return host;
  return *host + path;
}

Result<std::string> game_loop(std::string_view region, std::string_view shard,
                              const std::string& path) {
  auto host = fill_host(config().riot_game_loop_host, region, shard);
  if (!host) return host;
  return *host + path;
}

// Every value other than Pregame gets the core-game prefix, so a new stage added to the enum needs
// its own case here.
std::string_view game_loop_prefix(GameLoop loop) {
  return loop == GameLoop::Pregame ? "/pregame/v1" : "/core-game/v1";
}

}  // namespace

http::Headers riot_headers(const RiotAuth& auth, std::string_view client_version) {
  http::Headers h;
  std::string bearer = "Bearer " + auth.access_token;
  // A CR or LF inside a value could end this header and begin another. Leaving the header out does
  // not stop the call: the request still goes out with the remaining ones.
  if (!has_control(bearer)) h.emplace_back("Authorization", std::move(bearer));
  if (!has_control(auth.entitlements_token))
    h.emplace_back("X-Riot-Entitlements-JWT", auth.entitlements_token);
  h.emplace_back("X-Riot-ClientPlatform", std::string(kClientPlatform));
  if (!has_control(client_version))
    h.emplace_back("X-Riot-ClientVersion", std::string(client_version));
  h.emplace_back("Accept", "application/json");
  return h;
}

std::vector<std::string> keep_match_ids(std::span<const std::string> ids, const LogFn& log) {
  std::vector<std::string> kept;
  kept.reserve(ids.size());
  for (const auto& id : ids) {
    // An empty `log` is allowed and drops bad ids silently; calling an empty std::function would
    // throw.
    if (is_match_id(id))
      kept.push_back(id);
    else if (log)
      log("Skipped a match id that is not a Riot match id: " + quote_outside(id));
  }
  return kept;
}

Result<std::string> match_history_url(std::string_view shard, std::string_view puuid,
                                      int start_index, int end_index) {
  // The indices are written as given, without a range or order check, so the caller must pass a
  // sensible pair.
  return player_data(shard, fmt::format("/match-history/v1/history/{}?startIndex={}&endIndex={}",
                                        path_segment(puuid), start_index, end_index));
}

Result<std::string> match_details_url(std::string_view shard, std::string_view match_id) {
  // The id is tested before the host is filled in, so when both are bad the caller sees the id's
  // error.
  auto id = checked_match_id(match_id);
  if (!id) return id;
  return player_data(shard, "/match-details/v1/matches/" + *id);
}

Result<std::string> player_mmr_url(std::string_view shard, std::string_view puuid) {
  return player_data(shard, "/mmr/v1/players/" + path_segment(puuid));
}

Result<std::string> competitive_updates_url(std::string_view shard, std::string_view puuid,
                                            int start_index, int end_index) {
  return player_data(shard,
                     fmt::format("/mmr/v1/players/{}/competitiveupdates?startIndex={}&endIndex={}"
                                 "&queue=competitive",
                                 path_segment(puuid), start_index, end_index));
}

Result<std::string> name_service_url(std::string_view shard) {
  return player_data(shard, "/name-service/v2/players");
}

Result<std::string> game_loop_player_url(GameLoop loop, std::string_view region,
                                         std::string_view shard, std::string_view puuid) {
  return game_loop(region, shard,
                   std::string(game_loop_prefix(loop)) + "/players/" + path_segment(puuid));
}

Result<std::string> game_loop_match_url(GameLoop loop, std::string_view region,
                                        std::string_view shard, std::string_view match_id) {
  auto id = checked_match_id(match_id);
  if (!id) return id;
  return game_loop(region, shard, std::string(game_loop_prefix(loop)) + "/matches/" + *id);
}

Result<std::string> content_url(std::string_view shard) {
  auto host = fill_host(config().riot_shared_content_host, {}, shard);
  if (!host) return host;
  return *host + "/content-service/v3/content";
}

// Returns a plain string rather than a Result because the host is used as configured: no
// placeholder is filled in, so there is nothing to refuse.
std::string geo_affinity_url() {
  return config().riot_geo_affinity_host + "/pas/v1/product/valorant";
}

std::string version_lookup_url() { return config().riot_version_host + "/v1/version"; }

Result<std::vector<ResolvedName>> read_resolved_names(std::string_view body) {
  // The order of this table matters: the slots below are read by position, 0 for the puuid, 1 for
  // the game name and 2 for the tag line. Change both together.
  static const std::array<Field, 3> kFields{{
      {"puuid", {"Subject", "subject"}, true},
      {"game_name", {"GameName", "gameName"}},
      {"tag_line", {"TagLine", "tagLine"}},
  }};
  auto parsed = parse_strict(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(detail::type_error("names", "an array", *parsed));
  std::vector<ResolvedName> out;
  out.reserve(parsed->size());
  // One bad element fails the whole reply; names already read from earlier elements are not
  // returned.
  for (const Json& element : *parsed) {
    auto slots = bind_fields(element, kFields, "struct ResolvedName");
    if (!slots) return std::unexpected(slots.error());
    ResolvedName n;
    BRENX_READ(n.puuid, (*slots)[0], "puuid");
    BRENX_READ(n.game_name, (*slots)[1], "game_name");
    BRENX_READ(n.tag_line, (*slots)[2], "tag_line");
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::vector<std::string>> name_chunks(std::span<const std::string> puuids) {
  constexpr std::size_t kChunk = 50;
  std::vector<std::vector<std::string>> chunks;
  // Holds views into the caller's strings, which stay in place for the whole call, so duplicates
  // are found without copying each puuid.
  std::unordered_set<std::string_view> seen;
  for (const auto& p : puuids) {
    if (p.empty() || !seen.insert(p).second) continue;
    // A chunk is opened only when there is a puuid to put in it, so none is ever empty. 120
    // distinct puuids give chunks of 50, 50 and 20; an empty input gives no chunks.
    if (chunks.empty() || chunks.back().size() == kChunk) chunks.emplace_back();
    chunks.back().push_back(p);
  }
  return chunks;
}

std::string read_client_version(const Json& reply) {
  if (!reply.is_object()) return {};
  auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return {};
  auto v = data->find("riotClientVersion");
  // The type is tested first because get<std::string>() throws on any other JSON type.
  return v != data->end() && v->is_string() ? v->get<std::string>() : std::string();
}

Presence league_presence(const Json& reply) {
  Presence p;
  p.product = "league";
  p.phase = "ingame";
  // Product and phase are set before this test, so even a reply that is an array or a bare number
  // counts as a running game.
  if (!reply.is_object()) return p;
  if (auto m = reply.find("mapNumber"); m != reply.end() && m->is_number_integer()) {
    // Negative numbers name no map; JSON keeps the others unsigned.
    std::uint64_t n = m->is_number_unsigned() ? m->get<std::uint64_t>() : 0;
    // Any number not listed leaves the map unset, as does the 0 that stands in for negative ones.
    switch (n) {
      case 11:
        p.map = "Summoner's Rift";
        break;
      case 12:
        p.map = "Howling Abyss";
        break;
      case 21:
        p.map = "Nexus Blitz";
        break;
      case 30:
        p.map = "Arena";
        break;
      default:
        break;
    }
  }
  // An empty mode is treated like a missing one, so queue_id is never an empty string. "CLASSIC"
  // becomes "classic".
  if (auto g = reply.find("gameMode");
      g != reply.end() && g->is_string() && !g->get_ref<const std::string&>().empty()) {
    p.queue_id = ascii_lower(g->get_ref<const std::string&>());
  }
  return p;
}

Result<Json> riot_remote_get(const std::string& url, const RiotAuth& auth,
                             std::string_view client_version, std::uint64_t max_body) {
  http::Request req;
  req.url = url;
  req.headers = riot_headers(auth, client_version);
  req.max_body = max_body;
  auto reply = http::send(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The status is tested before the body is parsed, so a refused call reports its status even when
  // its body is an HTML page or empty.
  if (!reply->ok()) return fail(riot_error(reply->status, fmt::format("Riot {}", reply->status)));
  return parse_json_reply(url, reply->body);
}

Result<Json> fetch_match_details(const RiotAuth& auth, std::string_view client_version,
                                 std::string_view shard, std::string_view match_id) {
  auto url = match_details_url(shard, match_id);
  if (!url) return std::unexpected(std::move(url.error()));
  return riot_remote_get(*url, auth, client_version, kMatchDetailsMaxBytes);
}

Result<Json> fetch_player_mmr(const RiotAuth& auth, std::string_view client_version,
                              std::string_view shard, std::string_view puuid) {
  auto url = player_mmr_url(shard, puuid);
  if (!url) return std::unexpected(std::move(url.error()));
  return riot_remote_get(*url, auth, client_version);
}

Result<std::map<std::string, ResolvedName>> resolve_names(const RiotAuth& auth,
                                                          std::string_view client_version,
                                                          std::string_view shard,
                                                          std::span<const std::string> puuids) {
  std::map<std::string, ResolvedName> out;
  auto chunks = name_chunks(puuids);
  // Returns before the address is built, so an empty list succeeds even with an unusable shard.
  if (chunks.empty()) return out;
  auto url = name_service_url(shard);
  if (!url) return std::unexpected(std::move(url.error()));

  // Chunks are sent one after another, each waiting for the reply before it. The body of each PUT
  // is a plain JSON array of puuids.
  for (const auto& chunk : chunks) {
    http::Request req;
    req.method = "PUT";
    req.url = *url;
    req.headers = riot_headers(auth, client_version);
    req.json(Json(chunk));
    auto reply = http::send(req);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!reply->ok())
      return fail(
          riot_error(reply->status, fmt::format("Riot {} for name-service", reply->status)));
    auto names = read_resolved_names(reply->body);
    if (!names) return std::unexpected(std::move(names.error()));
    // Answers without a puuid cannot be matched to a player and are dropped. If a puuid is
    // answered twice, the later answer wins.
    for (auto& n : *names)
      if (!n.puuid.empty()) out.insert_or_assign(n.puuid, std::move(n));
  }
  return out;
}

Result<std::string> fetch_client_version() {
  http::Request req;
  req.url = version_lookup_url();
  auto reply = http::send(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An error reply with a JSON body therefore yields "" rather than an error, so callers must
  // handle an empty version as well as a failure.
  auto body = parse_json_reply(req.url, reply->body);
  if (!body) return std::unexpected(std::move(body.error()));
  return read_client_version(*body);
}

std::optional<Presence> check_league_game() {
  http::Request req;
  req.url = fmt::format("https://127.0.0.1:{}/liveclientdata/gamestats", config().league_port);
  // League's live client, like the Riot Client, serves a certificate of its own making.
  req.loopback_self_signed = true;
  req.timeout_ms = config().league_timeout_ms;
  auto reply = http::send(req);
  // No connection, a timeout, a refused status and an unreadable body all end as none, so the
  // caller cannot tell them apart.
  if (!reply || !reply->ok()) return std::nullopt;
  auto body = parse_json_value(reply->body);
  if (!body) return std::nullopt;
  return league_presence(*body);
}

}  // namespace brenx
