#include "sync/riot.hpp"

#include <fmt/format.h>

#include <limits>

#include "app/paths.hpp"
#include "common/config.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/json_path.hpp"
#include "common/json_value.hpp"
#include "common/text.hpp"
#include "platform/protect.hpp"

namespace brenx {

namespace {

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

}  // namespace

std::filesystem::path lockfile_path() {
  return local_app_data_dir() / "Riot Games" / "Riot Client" / "Config" / "lockfile";
}

std::optional<LocalClient> parse_lockfile(std::string_view text) {
  text = trim_space(text);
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
  // The client writes one short line ("Riot Client:{pid}:{port}:{password}:https"); a larger
  // file is not its lockfile and is not read on.
  constexpr std::size_t kMaxLockfileBytes = 4096;
  auto text = read_file_up_to(path, kMaxLockfileBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return parse_lockfile(*text);
}

std::optional<Presence> read_presence(const Json& p) {
  // Each value comes from the match (or party) object first, else from the top level.
  auto pick = [&](std::string_view inner, std::string_view key) {
    auto v = string_at(p, {inner, key});
    return v ? v : string_at(p, {key});
  };
  constexpr std::string_view match = "matchPresenceData";

  auto loop_state = pick(match, "sessionLoopState");
  if (!loop_state) return std::nullopt;
  auto party_state = pick("partyPresenceData", "partyState");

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

  if (auto m = pick(match, "matchMap");
      m && !m->empty() && (out.phase == "pregame" || out.phase == "ingame"))
    out.map = *m;
  if (auto q = pick(match, "queueId"); q && !q->empty()) out.queue_id = *q;

  // The scores come from the party object only; the top level holds none that mean this.
  // A score counts only as a non-negative JSON integer; 7.0 is not one.
  auto score = [&](std::string_view key) {
    auto v = int_at(p, {"partyPresenceData", key});
    return v && *v >= 0 ? v : std::nullopt;
  };
  auto ally = score("partyOwnerMatchScoreAllyTeam");
  auto enemy = score("partyOwnerMatchScoreEnemyTeam");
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
    if (string_at(entry, {"puuid"}) != puuid || string_at(entry, {"product"}) != "valorant")
      continue;

    auto priv = string_at(entry, {"private"});
    if (!priv) return {Kind::Unrecognised, std::nullopt};
    auto bytes = base64_decode(*priv);
    if (!bytes) return {Kind::Unrecognised, std::nullopt};
    // The inner value comes from outside too: read like every answer.
    auto decoded = parse_json_value(*bytes);
    if (!decoded) return {Kind::Unrecognised, std::nullopt};
    auto presence = read_presence(*decoded);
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
  // Its answers run to a few KB; the largest, the presences, holds a few KB for each friend
  // online, so the client's default cap of a few MiB leaves room for hundreds of them.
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
  JsonRead read = read_json_text(body);
  if (read) return std::move(*read);
  // Like the HTTPS client's own errors, the address goes without its query.
  std::string_view address = url.substr(0, url.find_first_of("?#"));
  if (read.error().too_deep)
    return fail(fmt::format("{}: the reply is refused ({})", address, read.error().reason));
  return fail(fmt::format("{}: the reply is not JSON ({})", address, read.error().reason));
}

}  // namespace brenx
