#pragma once
// Fakes of the Riot side for tests: the Riot Client (its lockfile and its loopback HTTPS API with
// a self-signed certificate and basic authentication), Riot's remote game services (player data,
// game loop, shared content, geo affinity, the version lookup) and League of Legends' live client.
// They are scripted: presences that change from one request to the next, match history in pages,
// match details, MMR, names in any of the service's key styles, lobbies, and refusals such as
// rate limits. Each records the requests it got (through server()).
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/config.hpp"
#include "common/json.hpp"
#include "kit/https_server.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::test {

// Standard base64 with padding, as the Riot Client writes a presence's private part.
std::string base64(std::string_view bytes);

// The state a Riot Client presence describes. to_private() gives the JSON that the client
// base64-encodes into the presence's "private" member.
struct PresenceState {
  std::string loop_state = "MENUS";     // sessionLoopState: MENUS, PREGAME, INGAME
  std::string party_state = "DEFAULT";  // partyState: DEFAULT, MATCHMAKING, ...
  std::string map;                      // matchMap, e.g. "/Game/Maps/Ascent/Ascent"
  std::string queue_id;                 // queueId, e.g. "competitive"
  std::optional<int> ally_score;        // partyOwnerMatchScoreAllyTeam
  std::optional<int> enemy_score;       // partyOwnerMatchScoreEnemyTeam

  static PresenceState menus() { return {}; }
  static PresenceState queue();
  static PresenceState pregame(std::string map, std::string queue = "competitive");
  static PresenceState ingame(std::string map, int ally, int enemy,
                              std::string queue = "competitive");
  Json to_private() const;
};

// What a spoiled presence read of the fake Riot Client answers (spoil_step_presence).
enum class PresenceFault {
  Status500,     // 500 Internal Server Error
  TooDeep,       // a reply nested 100,000 levels deep, past the readers' limit
  Undecodable,   // the player's entry with a private part that is not base64
  NotListed,     // no entry of the player
  Unrecognised,  // the player's entry whose private JSON has no session loop state
};

// The fault's name: "500", "deep", "undecodable", "not_listed", "unrecognised".
std::string_view fault_name(PresenceFault fault);
// The fault of that name, or none.
std::optional<PresenceFault> fault_named(std::string_view name);
// How GoogleTest prints a fault: by its name.
inline void PrintTo(PresenceFault fault, std::ostream* os) { *os << fault_name(fault); }

// The Riot Client: a self-signed HTTPS server on 127.0.0.1 and its lockfile in a temporary
// LOCALAPPDATA (set while the fake lives). Every scripted route checks the basic credential
// "riot:{password}" and answers 401 without it; replies queued straight on server() skip that
// check. The player starts signed in, in the menus, with affinity "eu".
class FakeRiotClient {
 public:
  struct Player {
    std::string puuid = "9f1c2d3e-4b5a-4c6d-8e7f-001122334455";
    std::string game_name = "Ace";
    std::string tag_line = "EUW";
  };

  explicit FakeRiotClient(std::string password = "lockfile-password-Zq3");
  ~FakeRiotClient();
  FakeRiotClient(const FakeRiotClient&) = delete;
  FakeRiotClient& operator=(const FakeRiotClient&) = delete;

  std::uint16_t port() const { return server_.port(); }
  const std::string& password() const { return password_; }
  const Player& player() const { return player_; }
  const std::filesystem::path& local_app_data() const { return dir_.path(); }
  std::filesystem::path lockfile() const;

  // The lockfile in the client's usual form ("Riot Client:{pid}:{port}:{password}:https"), any
  // other text, or none at all.
  void write_lockfile();
  void write_lockfile_text(const std::string& text);
  void remove_lockfile();

  // "/chat/v1/session": the signed-in player (an empty puuid or name: nobody signed in yet).
  void set_player(Player p);
  // "/entitlements/v1/token".
  void set_tokens(std::string access, std::string entitlements, std::string id_token);
  // "/product-session/v1/external-sessions": one session launched with -ares-deployment={a};
  // set_external_sessions replaces the whole reply.
  void set_affinity(const std::string& affinity);
  void set_external_sessions(Json reply);

  // "/chat/v4/presences". The player's "valorant" entry carries `state` from now on; queued
  // states are served first, one per request, so a test can script a match as it goes by.
  void set_presence(const PresenceState& state);
  void queue_presences(std::vector<PresenceState> states);
  // The player not listed at all; or an entry whose private part is `raw` (any JSON value).
  void clear_presence();
  void set_presence_private(Json raw);
  // Further entries (other players, other products), listed before the player's own.
  void add_presence_entry(Json entry);
  // Spoils the session step's own presence read, not the presence polls between turns: the first
  // "/chat/v4/presences" request after each of the next `turns` "/chat/v1/session" requests is
  // answered with `fault`. `served` is called with each fault as it is answered (on the server's
  // thread, under the fake's lock: it must not call the fake).
  void spoil_step_presence(PresenceFault fault, int turns = 1);
  void on_spoiled(std::function<void(PresenceFault)> served);
  // How many spoiled reads are still to be answered.
  int spoils_left();
  // The next request to `path` gets its usual answer only after `delay`, as from a client too
  // busy to answer in time (paging, patching); its port takes connections meanwhile. Each call
  // delays one more request of that path. `arrived` is called with the path as each such request
  // comes in (on the server's thread, under the fake's lock: it must not call the fake).
  void answer_late(const std::string& path, std::chrono::milliseconds delay);
  void on_late(std::function<void(const std::string&)> arrived);
  // How many late answers are still to be given.
  int late_left();

  // The Riot Client is open but VALORANT has not been started: no external session launched the
  // game (so no affinity in launch arguments) and the player's presences list no "valorant"
  // entry. game_started() undoes it, with the affinity given.
  void game_not_started();
  void game_started(const std::string& affinity = "eu");

  // The server itself: queue refusals or slow replies, read the requests it got.
  FakeHttpsServer& server() { return server_; }
  // Closes the port and leaves the lockfile behind, as a client that quit without tidying up.
  void stop() { server_.stop(); }

 private:
  using Route = std::function<Json()>;
  void route(const std::string& path, Route make);
  // A route whose answer may be any reply, not only JSON.
  void route_reply(const std::string& path, std::function<Reply()> make);
  Reply presences_reply();

  std::string password_;
  TempDir dir_;
  EnvGuard env_{"LOCALAPPDATA"};
  FakeHttpsServer server_{self_signed};

  std::mutex mu_;
  Player player_;
  Json tokens_;
  Json sessions_;
  std::optional<Json> private_;  // none: the player is not listed
  std::deque<PresenceState> queued_;
  std::vector<Json> others_;
  std::deque<PresenceFault> spoils_;
  bool session_read_ = false;  // a chat-session request came since the last presences request
  std::function<void(PresenceFault)> on_spoiled_;
  std::map<std::string, std::deque<std::chrono::milliseconds>> late_;  // by path
  std::function<void(const std::string&)> on_late_;
};

// A match in the player's history, newest first.
struct HistoryMatch {
  std::string match_id;
  std::int64_t start_ms = 0;
  std::string queue_id = "competitive";
};

// The key style of the name service's answers.
enum class NameStyle { Pascal, Snake, Camel, Positional };

// Riot's remote services on one trusted fake server. While it lives, the Riot host templates of
// config() point at it (with its port), and the realistic host names of each (region, shard)
// given are sent to it on loopback. Like Riot's, every game service checks the credentials: a
// request without "Authorization: Bearer {access}" and "X-Riot-Entitlements-JWT: {entitlements}"
// of the expected tokens is refused with 400 "BAD_CLAIMS", one without the client platform or
// version headers with 400 as well; the geo-affinity service wants only the bearer token, and
// the public version lookup nothing.
class FakeRiotServices {
 public:
  explicit FakeRiotServices(std::vector<std::pair<std::string, std::string>> region_shards = {
                                {"eu", "eu"}});
  ~FakeRiotServices();
  FakeRiotServices(const FakeRiotServices&) = delete;
  FakeRiotServices& operator=(const FakeRiotServices&) = delete;

  // Player data: history (served in the pages asked for), details, MMR, competitive updates.
  void set_history(const std::string& puuid, std::vector<HistoryMatch> matches);
  void set_match(const std::string& match_id, Json details);
  void set_mmr(const std::string& puuid, Json mmr);
  void set_competitive_updates(const std::string& puuid, Json updates);
  // Name service: known names are answered in the chosen style, unknown puuids left out.
  void set_name(const std::string& puuid, std::string game_name, std::string tag_line);
  void set_name_style(NameStyle style);
  // Game loop: the player's current pre-game or core-game match and that match's record.
  void set_pregame(const std::string& puuid, const std::string& match_id, Json match);
  void set_coregame(const std::string& puuid, const std::string& match_id, Json match);
  void clear_lobby();
  // Shared content: the whole catalogue, or one with this act active.
  void set_content(Json content);
  void set_current_act(const std::string& act_id);
  // The tokens the services accept; at first those the fake Riot Client hands out.
  void expect_tokens(std::string access, std::string entitlements);

  // Geo affinity (its "live" member) and the public client-version lookup.
  void set_affinity(const std::string& live);
  void set_client_version(const std::string& version);

  // The next `times` requests whose path starts with `path_prefix` (any method) are refused
  // with `status` ({"httpStatus": status} as body); rate_limit refuses with 429.
  void refuse(const std::string& path_prefix, int status, int times = 1);
  void rate_limit(const std::string& path_prefix, int times = 1) {
    refuse(path_prefix, 429, times);
  }

  // The requests whose path starts with the prefix, in order.
  std::vector<Received> requests(std::string_view path_prefix = "") const;
  FakeHttpsServer& server() { return server_; }

 private:
  void route(const std::string& method, const std::string& path,
             std::function<Reply(const Received&)> answer);
  std::optional<Reply> take_refusal(const Received& r);
  // Riot's answer to a request whose credentials or client headers are wrong, or none.
  std::optional<Reply> check_credentials(const Received& r) const;

  FakeHttpsServer server_;
  Config saved_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<HistoryMatch>> history_;
  std::map<std::string, Json> matches_, mmr_, updates_;
  std::map<std::string, std::pair<std::string, std::string>> names_;
  NameStyle style_ = NameStyle::Pascal;
  std::map<std::string, std::string> pregame_players_, coregame_players_;
  std::map<std::string, Json> pregame_matches_, coregame_matches_;
  Json content_;
  std::string affinity_ = "eu";
  std::string access_ = "riot-access-token";
  std::string entitlements_ = "riot-entitlements-token";
  std::string client_version_ = "release-09.10-shipping-12-2768384";
  std::vector<std::pair<std::string, std::pair<int, int>>> refusals_;  // prefix, status, times
};

// League of Legends' live client: a self-signed server whose port config().league_port names
// while the fake lives, answering "/liveclientdata/gamestats" with `stats`.
class FakeLeagueClient {
 public:
  explicit FakeLeagueClient(Json stats);
  ~FakeLeagueClient();
  FakeHttpsServer& server() { return server_; }

 private:
  FakeHttpsServer server_{self_signed};
  std::uint16_t saved_port_;
};

}  // namespace brenx::test
