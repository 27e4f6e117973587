/*
 * Plays the HTTP services the program talks to, so that scenarios run without the game or the
 * network. The Riot Client is found through a lockfile under a temporary LOCALAPPDATA, while the
 * remote services and the League client are reached through the global config, which the
 * constructors point at local servers and the destructors restore. Setters change scripted state
 * under mu_, and the route handlers read it under the same lock, so a test may change a scenario
 * while the program is polling. Faults, delays and refusals are queues used up by matching
 * requests.
 */
#include "kit/fake_riot.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include "kit/nested_json.hpp"

namespace brenx::test {

std::string base64(std::string_view bytes) {
  // Three bytes become four characters, and EVP_EncodeBlock adds a NUL that its result doesn't
  // count. Five bytes need 8 characters and a buffer of 9; the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// One table serves both directions, so a fault added here can be written and read back by the same
// name.
constexpr std::pair<PresenceFault, std::string_view> kFaultNames[] = {
    {PresenceFault::Status500, "500"},
    {PresenceFault::TooDeep, "deep"},
    {PresenceFault::Undecodable, "undecodable"},
    {PresenceFault::NotListed, "not_listed"},
    {PresenceFault::Unrecognised, "unrecognised"},
};

}  // namespace

std::string_view fault_name(PresenceFault fault) {
  for (const auto& [f, name] : kFaultNames)
    if (f == fault) return name;
  // A fault without a row gives an empty name, and fault_named answers nothing for an unknown one.
  return "";
}

std::optional<PresenceFault> fault_named(std::string_view name) {
  for (const auto& [f, n] : kFaultNames)
    if (n == name) return f;
  return std::nullopt;
}

// Queueing shows only in the party state; the loop state keeps its default.
PresenceState PresenceState::queue() {
  PresenceState s;
  s.party_state = "MATCHMAKING";
  return s;
}

PresenceState PresenceState::pregame(std::string map, std::string queue) {
  PresenceState s;
  s.loop_state = "PREGAME";
  s.map = std::move(map);
  s.queue_id = std::move(queue);
  return s;
}

PresenceState PresenceState::ingame(std::string map, int ally, int enemy, std::string queue) {
  PresenceState s;
  s.loop_state = "INGAME";
  s.map = std::move(map);
  s.queue_id = std::move(queue);
  s.ally_score = ally;
  s.enemy_score = enemy;
  return s;
}

Json PresenceState::to_private() const {
  Json party = {{"partyState", party_state}, {"partySize", 1}};
  // Scores are written only when set. States made by pregame() leave them alone, while ingame()
  // sets both, so a 0 is sent as a score and not dropped.
  if (ally_score) party["partyOwnerMatchScoreAllyTeam"] = *ally_score;
  if (enemy_score) party["partyOwnerMatchScoreEnemyTeam"] = *enemy_score;
  return {{"isValid", true},
          {"matchPresenceData",
           {{"sessionLoopState", loop_state}, {"matchMap", map}, {"queueId", queue_id}}},
          {"partyPresenceData", party}};
}

// ---------------------------------------------------------------------------------------------
// The Riot Client

FakeRiotClient::FakeRiotClient(std::string password) : password_(std::move(password)) {
  ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
  // Tokens, sessions and presence are filled in before the routes exist, and the lockfile is
  // written last, so a program that finds it finds complete answers behind it.
  set_tokens("riot-access-token", "riot-entitlements-token", "riot-id-token");
  set_affinity("eu");
  set_presence(PresenceState::menus());

  route("/entitlements/v1/token", [this] { return tokens_; });
  route("/chat/v1/session", [this] {
    // Marks that a step has begun: a queued fault is served only to a presence read that follows a
    // session read.
    session_read_ = true;
    return Json{{"puuid", player_.puuid},
                {"game_name", player_.game_name},
                {"game_tag", player_.tag_line},
                {"loaded", true},
                {"state", "connected"}};
  });
  route("/product-session/v1/external-sessions", [this] { return sessions_; });
  route_reply("/chat/v4/presences", [this] { return presences_reply(); });
  write_lockfile();
}

// The handlers use the members below, so the server stops before these are destroyed.
FakeRiotClient::~FakeRiotClient() { server_.stop(); }

std::filesystem::path FakeRiotClient::lockfile() const {
  return dir_.path() / "Riot Games" / "Riot Client" / "Config" / "lockfile";
}

// Five fields divided by colons: name, process id, port, password and protocol. The id is that of
// the test process itself, and the port is the one the fake server listens on.
void FakeRiotClient::write_lockfile() {
  write_lockfile_text("Riot Client:" + std::to_string(::getpid()) + ":" + std::to_string(port()) +
                      ":" + password_ + ":https");
}

void FakeRiotClient::write_lockfile_text(const std::string& text) { write_text(lockfile(), text); }

void FakeRiotClient::remove_lockfile() {
  // The error code overload keeps a lockfile that is already gone from throwing.
  std::error_code ec;
  std::filesystem::remove(lockfile(), ec);
}

void FakeRiotClient::set_player(Player p) {
  std::lock_guard lock(mu_);
  player_ = std::move(p);
}

void FakeRiotClient::set_tokens(std::string access, std::string entitlements,
                                std::string id_token) {
  // The subject is the player's puuid at the time of this call. After set_player the tokens keep
  // the old subject until they are set again.
  std::lock_guard lock(mu_);
  tokens_ = {{"accessToken", std::move(access)},
             {"token", std::move(entitlements)},
             {"idToken", std::move(id_token)},
             {"subject", player_.puuid}};
}

// Two sessions are listed, and only the second carries launch arguments. With "eu" its first
// argument is "-ares-deployment=eu".
void FakeRiotClient::set_affinity(const std::string& affinity) {
  set_external_sessions(
      {{"host_app", {{"launchConfiguration", {{"arguments", Json::array()}}}}},
       {"valorant",
        {{"launchConfiguration",
          {{"arguments", Json::array({"-ares-deployment=" + affinity,
                                      "-config-endpoint=https://shared.example.test"})}}}}}});
}

void FakeRiotClient::set_external_sessions(Json reply) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(reply);
}

void FakeRiotClient::set_presence(const PresenceState& state) {
  set_presence_private(state.to_private());
}

// These states are served one per presence read, ahead of the standing one. With two queued, the
// third read shows the state from set_presence again.
void FakeRiotClient::queue_presences(std::vector<PresenceState> states) {
  std::lock_guard lock(mu_);
  for (auto& s : states) queued_.push_back(std::move(s));
}

void FakeRiotClient::game_not_started() {
  // The client's own session is there; nothing has launched the game.
  set_external_sessions({{"host_app", {{"launchConfiguration", {{"arguments", Json::array()}}}}}});
  // Without this the old presence would still show a running game beside a session list that has
  // none.
  clear_presence();
}

void FakeRiotClient::game_started(const std::string& affinity) {
  set_affinity(affinity);
  set_presence(PresenceState::menus());
}

// Both must go: a queued state would otherwise bring the player back on the next read. Entries
// from add_presence_entry stay.
void FakeRiotClient::clear_presence() {
  std::lock_guard lock(mu_);
  private_.reset();
  queued_.clear();
}

// Takes any JSON. An object is encoded when it is served and anything else goes out as given,
// which lets a test send a malformed private part.
void FakeRiotClient::set_presence_private(Json raw) {
  std::lock_guard lock(mu_);
  private_ = std::move(raw);
}

void FakeRiotClient::add_presence_entry(Json entry) {
  std::lock_guard lock(mu_);
  others_.push_back(std::move(entry));
}

// Adds the fault once per turn, behind those already waiting; zero turns add nothing.
void FakeRiotClient::spoil_step_presence(PresenceFault fault, int turns) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < turns; ++i) spoils_.push_back(fault);
}

// The callback runs inside the request handler, with mu_ held and before the spoiled reply is
// returned.
void FakeRiotClient::on_spoiled(std::function<void(PresenceFault)> served) {
  std::lock_guard lock(mu_);
  on_spoiled_ = std::move(served);
}

int FakeRiotClient::spoils_left() {
  std::lock_guard lock(mu_);
  return static_cast<int>(spoils_.size());
}

// Each call adds one delay for this exact path, so two calls slow the next two answers and the
// third comes at once.
void FakeRiotClient::answer_late(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  late_[path].push_back(delay);
}

void FakeRiotClient::on_late(std::function<void(const std::string&)> arrived) {
  std::lock_guard lock(mu_);
  on_late_ = std::move(arrived);
}

// Counts delays still waiting over the paths together: two on one and one on another give 3. A
// path whose delays are used up stays in the map and adds 0.
int FakeRiotClient::late_left() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [path, delays] : late_) n += static_cast<int>(delays.size());
  return n;
}

// Runs under the lock taken in route_reply and so takes none itself. The private part is chosen in
// steps: the standing one, then a queued state over it, then a fault over both.
Reply FakeRiotClient::presences_reply() {
  Json list = Json::array();
  for (const auto& e : others_) list.push_back(e);
  std::optional<Json> priv = private_;
  if (!queued_.empty()) {
    // The queued state is taken before faults are looked at, so a spoiled read uses it up as well.
    priv = queued_.front().to_private();
    queued_.pop_front();
  }
  // The flag is cleared by this read even when no fault waits. A second presence read without a
  // new session read is answered normally and leaves the faults queued.
  if (std::exchange(session_read_, false) && !spoils_.empty()) {
    const PresenceFault fault = spoils_.front();
    spoils_.pop_front();
    if (on_spoiled_) on_spoiled_(fault);
    switch (fault) {
      case PresenceFault::Status500:
        return Reply::json({{"errorCode", "INTERNAL"}, {"message", "chat is restarting"}}, 500);
      case PresenceFault::TooDeep:
        // Sent as ready text, so the deep nesting is left for the reader of the reply to deal
        // with.
        return Reply::text("{\"presences\":" + nested_arrays(100'000) + "}");
      case PresenceFault::Undecodable:
        priv = Json("%%% not base64 %%%");
        break;
      case PresenceFault::NotListed:
        // With no private part the player's entry is left out below, while the entries of others
        // are still listed.
        priv.reset();
        break;
      case PresenceFault::Unrecognised:
        // Decodes well but has no matchPresenceData, so it names no loop state.
        priv = Json{{"isValid", true}, {"partyPresenceData", {{"partyState", "DEFAULT"}}}};
        break;
    }
  }
  if (priv) {
    // A string private part is base64-encoded as the client does; anything else is sent raw, so
    // that tests can script malformed entries.
    Json encoded = priv->is_object() ? Json(base64(priv->dump())) : *priv;
    list.push_back({{"puuid", player_.puuid},
                    {"product", "valorant"},
                    {"game_name", player_.game_name},
                    {"game_tag", player_.tag_line},
                    {"state", "chat"},
                    {"private", encoded}});
  }
  return Reply::json({{"presences", list}});
}

void FakeRiotClient::route(const std::string& path, Route make) {
  // For routes that only make a body; credentials, locking and delays are handled in route_reply.
  route_reply(path, [make = std::move(make)] { return Reply::json(make()); });
}

void FakeRiotClient::route_reply(const std::string& path, std::function<Reply()> make) {
  // Worked out once at registration. password_ is set in the constructor's initialiser list,
  // before the first route is added.
  const std::string expected = "Basic " + base64("riot:" + password_);
  server_.on("GET", path, [this, expected, make = std::move(make)](const Received& r) {
    if (r.header("authorization") != expected)
      return Reply::json({{"errorCode", "RPC_ERROR"}, {"message", "Invalid credentials"}}, 401);
    // Taken after the credentials check, so a request answered with 401 changes no scripted state
    // and uses up no delay. It covers make() as well, which is why the makers don't lock.
    std::lock_guard lock(mu_);
    Reply reply = make();
    if (auto late = late_.find(r.path); late != late_.end() && !late->second.empty()) {
      reply.after(late->second.front());
      late->second.pop_front();
      if (on_late_) on_late_(r.path);
    }
    return reply;
  });
}

// ---------------------------------------------------------------------------------------------
// Riot's remote services

namespace {

std::vector<std::string> service_hosts(
    const std::vector<std::pair<std::string, std::string>>& region_shards) {
  // Three hosts per pair and two fixed ones, so two pairs give eight names. Pairs that share a
  // shard repeat its "pd" and "shared" names.
  std::vector<std::string> hosts;
  for (const auto& [region, shard] : region_shards) {
    hosts.push_back("pd." + shard + ".a.pvp.net");
    hosts.push_back("glz-" + region + "-1." + shard + ".a.pvp.net");
    hosts.push_back("shared." + shard + ".a.pvp.net");
  }
  hosts.push_back("riot-geo.pas.si.riotgames.com");
  hosts.push_back("valorant-api.com");
  return hosts;
}

// The value of `key` in a query text ("a=1&b=2"), or none.
std::optional<int> query_int(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The whole key is compared, so "startIndex" doesn't match "start". A part without "=" is
    // passed over.
    if (pair.substr(0, pair.find('=')) == key && pair.find('=') != std::string_view::npos) {
      std::string_view v = pair.substr(pair.find('=') + 1);
      int out = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
      // from_chars stops at the first character that is no digit, so the end is checked too: "20"
      // gives 20, while "20x" and an empty value give none. The first match decides, even when its
      // value is unusable.
      if (ec == std::errc() && p == v.data() + v.size()) return out;
      return std::nullopt;
    }
    if (amp == std::string_view::npos) break;
    // Drops the pair and its "&": looking for b in "a=1&b=2" leaves "b=2" for the second pass.
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The last path segment after `prefix`, e.g. the puuid of "/mmr/v1/players/{puuid}".
std::string tail(const std::string& path, std::string_view prefix) {
  // A path no longer than the prefix gives an empty string, which the lookups then treat like any
  // other key.
  return path.size() > prefix.size() ? path.substr(prefix.size()) : std::string();
}

Reply not_found() {
  return Reply::json({{"httpStatus", 404}, {"errorCode", "RESOURCE_NOT_FOUND"}}, 404);
}

}  // namespace

FakeRiotServices::FakeRiotServices(std::vector<std::pair<std::string, std::string>> region_shards)
    : server_(service_hosts(region_shards)), saved_(config()) {
  // The real host names are kept and only the local port is added. {region} and {shard} stay in
  // the templates as placeholders.
  const std::string port = ":" + std::to_string(server_.port());
  Config& c = config();
  c.riot_player_data_host = "https://pd.{shard}.a.pvp.net" + port;
  c.riot_game_loop_host = "https://glz-{region}-1.{shard}.a.pvp.net" + port;
  c.riot_shared_content_host = "https://shared.{shard}.a.pvp.net" + port;
  c.riot_geo_affinity_host = "https://riot-geo.pas.si.riotgames.com" + port;
  c.riot_version_host = "https://valorant-api.com" + port;
  set_current_act("a1b2c3d4-0000-4000-8000-00000000act1");

  route("GET", "/match-history/v1/history/*", [this](const Received& r) {
    std::string puuid = tail(r.path, "/match-history/v1/history/");
    auto it = history_.find(puuid);
    if (it == history_.end()) return not_found();
    const auto& all = it->second;
    int start = std::max(0, query_int(r.query, "startIndex").value_or(0));
    // Without an endIndex the window is 20 matches long. An end before the start is raised to it,
    // so 5 to 3 becomes 5 to 5 and lists nothing.
    int end = std::max(start, query_int(r.query, "endIndex").value_or(start + 20));
    Json list = Json::array();
    for (int i = start; i < end && i < static_cast<int>(all.size()); ++i)
      list.push_back({{"MatchID", all[static_cast<std::size_t>(i)].match_id},
                      {"GameStartTime", all[static_cast<std::size_t>(i)].start_ms},
                      {"QueueID", all[static_cast<std::size_t>(i)].queue_id}});
    // EndIndex repeats the window, not the number of entries: with 5 matches and a window of 0 to
    // 20 the list has 5 entries, EndIndex is 20 and Total is 5.
    return Reply::json({{"Subject", puuid},
                        {"BeginIndex", start},
                        {"EndIndex", end},
                        {"Total", all.size()},
                        {"History", list}});
  });
  route("GET", "/match-details/v1/matches/*", [this](const Received& r) {
    auto it = matches_.find(tail(r.path, "/match-details/v1/matches/"));
    return it == matches_.end() ? not_found() : Reply::json(it->second);
  });
  route("GET", "/mmr/v1/players/*", [this](const Received& r) {
    std::string rest = tail(r.path, "/mmr/v1/players/");
    const std::string suffix = "/competitiveupdates";
    // One wildcard route serves two tables. For "p1/competitiveupdates" the suffix selects
    // updates_ and is then cut off, so that the lookup key is "p1"; a plain "p1" looks in mmr_.
    auto& table = rest.ends_with(suffix) ? updates_ : mmr_;
    if (rest.ends_with(suffix)) rest.resize(rest.size() - suffix.size());
    auto it = table.find(rest);
    return it == table.end() ? not_found() : Reply::json(it->second);
  });
  route("PUT", "/name-service/v2/players", [this](const Received& r) {
    Json asked = r.json();
    if (!asked.is_array()) return Reply::json({{"httpStatus", 400}}, 400);
    Json out = Json::array();
    for (const auto& p : asked) {
      // Items that are no strings and unknown puuids are skipped, so the answer can be shorter
      // than the question and its positions need not match.
      if (!p.is_string()) continue;
      auto it = names_.find(p.get<std::string>());
      if (it == names_.end()) continue;
      const auto& [game, tag] = it->second;
      const std::string puuid = it->first;
      switch (style_) {
        case NameStyle::Pascal:
          out.push_back(
              {{"DisplayName", ""}, {"Subject", puuid}, {"GameName", game}, {"TagLine", tag}});
          break;
        case NameStyle::Snake:
          out.push_back({{"puuid", puuid}, {"game_name", game}, {"tag_line", tag}});
          break;
        case NameStyle::Camel:
          out.push_back({{"subject", puuid}, {"gameName", game}, {"tagLine", tag}});
          break;
        // A plain list instead of an object, in the order puuid, name, tag.
        case NameStyle::Positional:
          out.push_back({puuid, game, tag});
          break;
      }
    }
    return Reply::json(out);
  });
  // Registers the two lookups that both lobby phases share: a player leads to a match id, and that
  // id to the match. The handlers outlive this call, so they copy `prefix` and refer to the maps,
  // which are members and can change later.
  auto lobby = [this](std::map<std::string, std::string>& players,
                      std::map<std::string, Json>& matches, std::string prefix) {
    route("GET", prefix + "/players/*", [this, &players, prefix](const Received& r) {
      auto it = players.find(tail(r.path, prefix + "/players/"));
      if (it == players.end()) return not_found();
      return Reply::json({{"Subject", it->first}, {"MatchID", it->second}, {"Version", 1}});
    });
    route("GET", prefix + "/matches/*", [this, &matches, prefix](const Received& r) {
      auto it = matches.find(tail(r.path, prefix + "/matches/"));
      return it == matches.end() ? not_found() : Reply::json(it->second);
    });
  };
  lobby(pregame_players_, pregame_matches_, "/pregame/v1");
  lobby(coregame_players_, coregame_matches_, "/core-game/v1");
  route("GET", "/content-service/v3/content",
        [this](const Received&) { return Reply::json(content_); });
  route("PUT", "/pas/v1/product/valorant", [this](const Received& r) {
    // Only the presence of id_token is checked, not its value. The bearer token was compared
    // earlier, in check_credentials.
    if (!r.json().is_object() || !r.json().contains("id_token"))
      return Reply::json({{"httpStatus", 400}}, 400);
    return Reply::json(
        {{"token", "geo-token"}, {"affinities", {{"pbe", "na"}, {"live", affinity_}}}});
  });
  route("GET", "/v1/version", [this](const Received&) {
    return Reply::json({{"status", 200},
                        {"data",
                         {{"manifestId", "0"},
                          {"branch", "release-09.10"},
                          {"riotClientVersion", client_version_}}}});
  });
}

FakeRiotServices::~FakeRiotServices() {
  // The handlers use the tables of this object, so the server stops first. Then just the five
  // hosts set in the constructor go back, and other config changes made by a test stay.
  server_.stop();
  Config& c = config();
  c.riot_player_data_host = saved_.riot_player_data_host;
  c.riot_game_loop_host = saved_.riot_game_loop_host;
  c.riot_shared_content_host = saved_.riot_shared_content_host;
  c.riot_geo_affinity_host = saved_.riot_geo_affinity_host;
  c.riot_version_host = saved_.riot_version_host;
}

void FakeRiotServices::route(const std::string& method, const std::string& path,
                             std::function<Reply(const Received&)> answer) {
  server_.on(method, path, [this, answer = std::move(answer)](const Received& r) {
    std::lock_guard lock(mu_);
    // Credentials come before scripted refusals, so a request with wrong tokens gets its 400 and
    // doesn't use up a refusal meant for a valid one.
    if (auto refused = check_credentials(r)) return *refused;
    if (auto refused = take_refusal(r)) return *refused;
    return answer(r);
  });
}

std::optional<Reply> FakeRiotServices::check_credentials(const Received& r) const {
  if (r.path == "/v1/version") return std::nullopt;  // a public lookup outside Riot
  auto bad_claims = [] {
    return Reply::json({{"httpStatus", 400}, {"errorCode", "BAD_CLAIMS"}, {"message", "Failure"}},
                       400);
  };
  // A missing header doesn't equal the expected text either, so it gets the same answer as a wrong
  // token.
  if (r.header("authorization") != "Bearer " + access_) return bad_claims();
  if (r.path.starts_with("/pas/")) return std::nullopt;  // geo affinity: the bearer alone
  if (r.header("x-riot-entitlements-jwt") != entitlements_) return bad_claims();
  // These two headers must be there, but their contents are not compared.
  if (!r.header("x-riot-clientplatform") || !r.header("x-riot-clientversion"))
    return Reply::json({{"httpStatus", 400}, {"errorCode", "MISSING_HEADERS"}}, 400);
  return std::nullopt;
}

void FakeRiotServices::expect_tokens(std::string access, std::string entitlements) {
  // Both tokens change under one lock, so a request is checked against the old pair or the new
  // one, not a mixture.
  std::lock_guard lock(mu_);
  access_ = std::move(access);
  entitlements_ = std::move(entitlements);
}

std::optional<Reply> FakeRiotServices::take_refusal(const Received& r) {
  // The earliest refusal whose prefix fits is used, even if a later one fits more closely.
  for (auto it = refusals_.begin(); it != refusals_.end(); ++it) {
    if (!r.path.starts_with(it->first)) continue;
    int status = it->second.first;
    // The status is read first because erase ends the life of the entry, and the loop is left
    // right after it. A count of 2 refuses two requests and is then gone; a count of 1 or less
    // refuses one.
    if (--it->second.second <= 0) refusals_.erase(it);
    return Reply::json({{"httpStatus", status}, {"errorCode", "SCRIPTED"}}, status);
  }
  return std::nullopt;
}

void FakeRiotServices::set_history(const std::string& puuid, std::vector<HistoryMatch> matches) {
  std::lock_guard lock(mu_);
  // Replaces the whole history. The route's indexes count in the order given here, with no sorting
  // by start time.
  history_[puuid] = std::move(matches);
}

void FakeRiotServices::set_match(const std::string& match_id, Json details) {
  std::lock_guard lock(mu_);
  matches_[match_id] = std::move(details);
}

void FakeRiotServices::set_mmr(const std::string& puuid, Json mmr) {
  std::lock_guard lock(mu_);
  mmr_[puuid] = std::move(mmr);
}

void FakeRiotServices::set_competitive_updates(const std::string& puuid, Json updates) {
  std::lock_guard lock(mu_);
  updates_[puuid] = std::move(updates);
}

void FakeRiotServices::set_name(const std::string& puuid, std::string game_name,
                                std::string tag_line) {
  // A name is needed for a puuid to appear in the name service's answer; setting it again replaces
  // the old one.
  std::lock_guard lock(mu_);
  names_[puuid] = {std::move(game_name), std::move(tag_line)};
}

void FakeRiotServices::set_name_style(NameStyle style) {
  std::lock_guard lock(mu_);
  style_ = style;
}

void FakeRiotServices::set_pregame(const std::string& puuid, const std::string& match_id,
                                   Json match) {
  std::lock_guard lock(mu_);
  // The player and the match are stored together, so the id served for the player leads to a match
  // that exists. A coregame entry for the same player is left in place; clear_lobby removes both
  // phases.
  pregame_players_[puuid] = match_id;
  pregame_matches_[match_id] = std::move(match);
}

void FakeRiotServices::set_coregame(const std::string& puuid, const std::string& match_id,
                                    Json match) {
  std::lock_guard lock(mu_);
  coregame_players_[puuid] = match_id;
  coregame_matches_[match_id] = std::move(match);
}

// Afterwards player and match lookups of both phases answer 404, as they do before a lobby is set.
void FakeRiotServices::clear_lobby() {
  std::lock_guard lock(mu_);
  pregame_players_.clear();
  pregame_matches_.clear();
  coregame_players_.clear();
  coregame_matches_.clear();
}

void FakeRiotServices::set_content(Json content) {
  std::lock_guard lock(mu_);
  content_ = std::move(content);
}

void FakeRiotServices::set_current_act(const std::string& act_id) {
  // Both seasons are marked active, and the episode comes first, so the act can be told apart only
  // by its type. This replaces content set earlier.
  set_content(
      {{"Seasons",
        {{{"ID", "e0000000-0000-4000-8000-000000episode"}, {"Type", "episode"}, {"IsActive", true}},
         {{"ID", act_id}, {"Type", "act"}, {"IsActive", true}}}}});
}

void FakeRiotServices::set_affinity(const std::string& live) {
  std::lock_guard lock(mu_);
  // Changes just the "live" entry of the geo answer; "pbe" is fixed.
  affinity_ = live;
}

void FakeRiotServices::set_client_version(const std::string& version) {
  std::lock_guard lock(mu_);
  client_version_ = version;
}

void FakeRiotServices::refuse(const std::string& path_prefix, int status, int times) {
  std::lock_guard lock(mu_);
  // Refusals add up: a second call for the same prefix takes effect once the first is used up.
  refusals_.push_back({path_prefix, {status, times}});
}

std::vector<Received> FakeRiotServices::requests(std::string_view path_prefix) const {
  std::vector<Received> out;
  for (auto& r : server_.requests())
    if (r.path.starts_with(path_prefix)) out.push_back(std::move(r));
  return out;
}

// ---------------------------------------------------------------------------------------------
// League of Legends' live client

FakeLeagueClient::FakeLeagueClient(Json stats) : saved_port_(config().league_port) {
  // The stats are moved into the handler and stay the same for the life of this object.
  server_.on("GET", "/liveclientdata/gamestats",
             [stats = std::move(stats)](const Received&) { return Reply::json(stats); });
  // The old port was saved in the initialiser list, before this line overwrites it.
  config().league_port = server_.port();
}

FakeLeagueClient::~FakeLeagueClient() {
  // Stopped before the port goes back, so the config doesn't name the old port while this server
  // still answers.
  server_.stop();
  config().league_port = saved_port_;
}

}  // namespace brenx::test
