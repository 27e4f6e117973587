#include "sync/riot.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/paths.hpp"
#include "common/config.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "platform/protect.hpp"

namespace brenx {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// The member `key` of `obj` when `obj` is an object and the member a string.
const std::string* string_member(const Json* obj, const char* key) {
  if (!obj || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

const Json* object_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// A score counts only as a non-negative JSON integer; 7.0 is not one.
std::optional<std::int64_t> score(const Json* party, const char* key) {
  if (!party) return std::nullopt;
  auto it = party->find(key);
  if (it == party->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::filesystem::path lockfile_path() {
  return local_app_data_dir() / "Riot Games" / "Riot Client" / "Config" / "lockfile";
}

std::optional<LocalClient> parse_lockfile(std::string_view text) {
  text = trim(text);
  std::vector<std::string_view> fields;
  for (;;) {
    auto colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) break;
    text.remove_prefix(colon + 1);
  }
  if (fields.size() < 5) return std::nullopt;
  auto port = parse_port(fields[2]);
  if (!port) return std::nullopt;
  return LocalClient{std::string(fields[3]), *port};
}

std::optional<LocalClient> read_lockfile(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_lockfile(*text);
}

std::optional<Presence> read_presence(const Json& p) {
  const Json* match = object_member(p, "matchPresenceData");
  const Json* party = object_member(p, "partyPresenceData");
  // Each value comes from the match (or party) object first, else from the top level.
  auto pick = [&](const Json* inner, const char* key) {
    const std::string* v = string_member(inner, key);
    return v ? v : string_member(&p, key);
  };

  const std::string* loop_state = pick(match, "sessionLoopState");
  if (!loop_state) return std::nullopt;
  const std::string* party_state = pick(party, "partyState");

  Presence out;
  out.product = "valorant";
  if (*loop_state == "PREGAME")
    out.phase = "pregame";
  else if (*loop_state == "INGAME")
    out.phase = "ingame";
  else if (party_state && *party_state == "MATCHMAKING")
    out.phase = "queue";
  else
    out.phase = "menus";

  if (const std::string* m = pick(match, "matchMap");
      m && !m->empty() && (out.phase == "pregame" || out.phase == "ingame"))
    out.map = *m;
  if (const std::string* q = pick(match, "queueId"); q && !q->empty()) out.queue_id = *q;

  // The scores come from the party object only; the top level holds none that mean this.
  auto ally = score(party, "partyOwnerMatchScoreAllyTeam");
  auto enemy = score(party, "partyOwnerMatchScoreEnemyTeam");
  if (ally && enemy && *ally <= std::numeric_limits<std::int32_t>::max() - *enemy)
    out.rounds = static_cast<std::int32_t>(*ally + *enemy);
  return out;
}

PresenceLookup pick_presence(const Json& reply, std::string_view puuid) {
  using Kind = PresenceLookup::Kind;
  if (!reply.is_object()) return {};
  auto list = reply.find("presences");
  if (list == reply.end() || !list->is_array()) return {};

  for (const Json& entry : *list) {
    const std::string* who = string_member(&entry, "puuid");
    const std::string* product = string_member(&entry, "product");
    if (!who || *who != puuid || !product || *product != "valorant") continue;

    const std::string* priv = string_member(&entry, "private");
    if (!priv) return {Kind::Unrecognised, std::nullopt};
    auto bytes = base64_decode(*priv);
    if (!bytes) return {Kind::Unrecognised, std::nullopt};
    Json decoded = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (decoded.is_discarded()) return {Kind::Unrecognised, std::nullopt};
    auto presence = read_presence(decoded);
    if (!presence) return {Kind::Unrecognised, std::nullopt};
    return {Kind::Found, std::move(presence)};
  }
  return {};
}

Result<Json> local_get(const LocalClient& client, std::string_view path) {
  http::Request req;
  req.url = fmt::format("https://127.0.0.1:{}{}", client.port, path);
  req.basic_auth = http::BasicAuth{"riot", client.password};
  // The Riot Client presents a certificate of its own making; the password from its lockfile
  // and the fixed loopback address are what make this the real client.
  req.loopback_self_signed = true;
  req.timeout_ms = config().riot_local_timeout_ms;
  auto reply = http::send(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok()) {
    auto phrase = http::reason_phrase(reply->status);
    if (phrase.empty()) return fail(fmt::format("Riot Client <unknown status code> for {}", path));
    return fail(fmt::format("Riot Client {} {} for {}", reply->status, phrase, path));
  }
  return parse_json_reply(req.url, reply->body);
}

Result<PresenceLookup> fetch_presences(const LocalClient& client, std::string_view puuid) {
  auto reply = local_get(client, "/chat/v4/presences");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return pick_presence(*reply, puuid);
}

Error riot_error(std::uint16_t status, std::string message) {
  return Error(ErrorKind::Riot, status, std::move(message));
}

std::optional<std::uint16_t> riot_status(const Error& e) {
  if (!e.is_riot()) return std::nullopt;
  return e.status();
}

Result<Json> parse_json_reply(std::string_view url, std::string_view body) {
  try {
    return Json::parse(body);
  } catch (const Json::exception& e) {
    // Like the HTTPS client's own errors, the address goes without its query.
    std::string_view address = url.substr(0, url.find_first_of("?#"));
    return fail(fmt::format("{}: the reply is not JSON ({})", address, e.what()));
  }
}

}  // namespace brenx
