/*
 * Turns the game loop's match record into a published roster, one stage of the match at a time.
 * read_lobby drives it: it finds the match, parses the record into a Lobby, gathers names, service
 * entries and the current act, has roster_rows merge them, lets the MMR lookups replace ranks, and
 * hands the rows to finish_roster. RosterCounts travels through those last three steps, so their
 * order matters for the logged totals. Between turns, ctx.roster_phase remembers which stage is
 * already dealt with; roster_mu guards it and is held just for short reads and writes, never
 * across a request.
 */
#include "sync/lobby.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/ui_state.hpp"
#include "brenx/client.hpp"
#include "common/json_path.hpp"
#include "sync/watcher.hpp"

namespace brenx {

namespace {

// The row's "rank" -> "tier" when it is an integer.
const Json* row_tier(const Json& row) {
  auto rank = row.find("rank");
  if (rank == row.end() || !rank->is_object()) return nullptr;
  auto tier = rank->find("tier");
  return tier != rank->end() && tier->is_number_integer() ? &*tier : nullptr;
}

bool has_int_tier(const Json& row) { return row_tier(row) != nullptr; }

// Compares unsigned values as unsigned, since one beyond the range of std::int64_t could turn
// negative when read as signed. A tier of 0 fails here but counts as a rank in has_int_tier.
bool tier_above_zero(const Json& row) {
  const Json* tier = row_tier(row);
  if (!tier) return false;
  return tier->is_number_unsigned() ? tier->get<std::uint64_t>() > 0
                                    : tier->get<std::int64_t>() > 0;
}

std::optional<std::int64_t> positive_int(const Json& v, std::initializer_list<std::string_view> p) {
  auto i = int_at(v, p);
  if (i && *i > 0) return i;
  return std::nullopt;
}

std::optional<std::string> nonempty_text(const Json& v, std::initializer_list<std::string_view> p) {
  auto s = string_at(v, p);
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// A game-loop player object with a text "Subject" as a lobby player of that team.
std::optional<LobbyPlayer> lobby_player(const Json& p, std::string team) {
  // The subject is the key for names, service entries and MMR lookups, so an entry without one is
  // dropped rather than kept half filled.
  auto subject = string_at(p, {"Subject"});
  if (!subject) return std::nullopt;
  LobbyPlayer lp;
  lp.puuid = std::move(*subject);
  lp.team = std::move(team);
  lp.agent = string_at(p, {"CharacterID"}).value_or("");
  lp.rank = read_badge_rank(p);
  lp.season = read_badge_season(p);
  if (!lp.rank) lp.fields = list_player_fields(p);
  const Json* incognito = json_at(p, {"PlayerIdentity", "Incognito"});
  lp.incognito = incognito && incognito->is_boolean() && incognito->get<bool>();
  return lp;
}

void add_players(Lobby& lobby, const Json* list,
                 const std::function<std::string(const Json&)>& team) {
  if (!list || !list->is_array()) return;
  for (const Json& p : *list)
    if (auto lp = lobby_player(p, team(p))) lobby.players.push_back(std::move(*lp));
}

// The match the player is in at this stage of the game loop, or none.
std::optional<std::string> player_match_id(GameLoop loop, const RiotAuth& auth,
                                           const std::string& version, const ShardInfo& shard,
                                           const std::string& puuid) {
  // A URL that can't be built, a failed request and a reply without a MatchID all come back as
  // none, so read_lobby treats them alike: it tries the other stage or waits for the next turn.
  auto url = game_loop_player_url(loop, shard.region, shard.shard, puuid);
  if (!url) return std::nullopt;
  auto reply = riot_remote_get(*url, auth, version);
  if (!reply) return std::nullopt;
  return string_at(*reply, {"MatchID"});
}

Result<Json> match_record(GameLoop loop, const RiotAuth& auth, const std::string& version,
                          const ShardInfo& shard, const std::string& match_id) {
  auto url = game_loop_match_url(loop, shard.region, shard.shard, match_id);
  if (!url) return std::unexpected(std::move(url.error()));
  return riot_remote_get(*url, auth, version);
}

void set_roster_phase(WatcherContext& ctx, std::optional<std::string> phase) {
  std::lock_guard l(ctx.roster_mu);
  ctx.roster_phase = std::move(phase);
}

// The published roster's log lines and counts.
void finish_roster(UiState& ui, const Lobby& lobby, std::vector<Json>& rows, const Json& you,
                   const RosterCounts& counts) {
  int ranked = 0, known = 0, unnamed = 0;
  for (Json& row : rows) {
    if (has_int_tier(row))
      ++ranked;
    else
      row["rankUnavailable"] = true;
    auto k = row.find("known");
    if (k != row.end() && k->is_boolean() && k->get<bool>()) ++known;
    auto id = row.find("riotId");
    auto hidden = row.find("hidden");
    bool named = id != row.end() && id->is_string() && !id->get_ref<const std::string&>().empty();
    bool is_hidden = hidden != row.end() && hidden->is_boolean() && hidden->get<bool>();
    if (!named && !is_hidden) ++unnamed;
  }
  const int total = static_cast<int>(rows.size());
  // Ranks from neither the payload nor an MMR lookup are taken to be the service's own: 8 ranked
  // rows with 2 payload and 5 MMR leave 1. The floor of 0 keeps a miscount from being logged as
  // negative.
  const int stamp = std::max(0, ranked - counts.payload - counts.mmr);
  const int unavailable = total - ranked;

  if (unnamed > 0)
    ui.log_line(fmt::format(
        "{} of {} players had no Riot ID and were not in streamer mode - the name lookup missed "
        "them.",
        unnamed, total));
  // Assembled at run time, so its keys (and the rows') go in ascending order.
  Json record = {{"map", lobby.map ? Json(*lobby.map) : Json()},
                 {"mode", lobby.mode ? Json(*lobby.mode) : Json()},
                 {"you", you},
                 {"players", Json(rows)}};
  ui.set_roster(OJson(record));
  ui.log_line(fmt::format(
      "Match roster ({}): {} players, {} ranked ({} payload, {} MMR, {} Brenx stamp), {} "
      "unavailable, {} Brenx has stats for.",
      lobby.phase, total, ranked, counts.payload, counts.mmr, stamp, unavailable, known));
  // counts.reason holds the first recorded failure, of the act lookup or of one player's MMR
  // lookup; its presence picks the wording for the unranked rows.
  if (ranked < total) {
    if (!counts.reason)
      ui.log_line(fmt::format(
          "Riot holds no rank this act for {} of them, so those rows read \"Not available\".",
          unavailable));
    else
      ui.log_line(
          fmt::format("{} rank lookups did not answer: {}. Those rows read \"Not available\".",
                      unavailable, *counts.reason));
  }
  // One player's field list is enough to show the payload's shape, so the loop stops at the first
  // player that has one.
  if (ranked == 0) {
    for (const LobbyPlayer& p : lobby.players) {
      if (!p.fields) continue;
      ui.log_line(
          fmt::format("No rank in the {} payload for any of the {} players either. "
                      "Fields present: {}",
                      lobby.phase, lobby.players.size(), *p.fields));
      break;
    }
  }
}

}  // namespace

// The fields are tried in the listed order, and a 0 doesn't end the search: a
// SeasonalBadgeInfo.Rank of 0 with a CompetitiveTier of 14 gives 14.
std::optional<std::int64_t> read_badge_rank(const Json& p) {
  for (auto r :
       {positive_int(p, {"SeasonalBadgeInfo", "Rank"}), positive_int(p, {"CompetitiveTier"}),
        positive_int(p, {"seasonalBadgeInfo", "rank"}),
        positive_int(p, {"PlayerIdentity", "SeasonalBadgeInfo", "Rank"}),
        positive_int(p, {"SeasonalBadgeInfo", "CompetitiveTier"})})
    if (r) return r;
  return std::nullopt;
}

std::optional<std::string> read_badge_season(const Json& p) {
  for (auto s : {nonempty_text(p, {"SeasonalBadgeInfo", "SeasonID"}),
                 nonempty_text(p, {"PlayerIdentity", "SeasonalBadgeInfo", "SeasonID"}),
                 nonempty_text(p, {"seasonalBadgeInfo", "seasonId"})})
    if (s) return s;
  return std::nullopt;
}

std::string list_player_fields(const Json& p) {
  std::vector<std::string> names;
  if (p.is_object())
    for (const auto& [key, _] : p.items()) names.push_back(key);
  for (std::string_view outer : {"SeasonalBadgeInfo", "PlayerIdentity"}) {
    const Json* inner = json_at(p, {outer});
    if (!inner || !inner->is_object()) continue;
    for (const auto& [key, _] : inner->items()) names.push_back(fmt::format("{}.{}", outer, key));
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

Lobby pregame_lobby(const Json& match) {
  Lobby lobby;
  lobby.phase = "pregame";
  for (std::string_view key : {"AllyTeam", "EnemyTeam"}) {
    const Json* team = json_at(match, {key});
    if (!team || !team->is_object()) continue;
    std::string id = string_at(*team, {"TeamID"}).value_or(std::string(key));
    add_players(lobby, json_at(*team, {"Players"}), [&](const Json&) { return id; });
  }
  lobby.map = string_at(match, {"MapID"});
  lobby.mode = string_at(match, {"QueueID"});
  return lobby;
}

Lobby coregame_lobby(const Json& match) {
  Lobby lobby;
  lobby.phase = "coregame";
  add_players(lobby, json_at(match, {"Players"}),
              [](const Json& p) { return string_at(p, {"TeamID"}).value_or(""); });
  lobby.map = string_at(match, {"MapID"});
  lobby.mode = string_at(match, {"MatchmakingData", "QueueID"});
  if (!lobby.mode) lobby.mode = string_at(match, {"ModeID"});
  return lobby;
}

std::vector<Json> roster_rows(const Lobby& lobby, const Json& service_players,
                               const std::map<std::string, ResolvedName>& names,
                               std::string_view my_puuid, const std::optional<std::string>& act,
                               RosterCounts& counts) {
  std::vector<Json> rows;
  for (const LobbyPlayer& p : lobby.players) {
    Json row;
    if (service_players.is_array())
      for (const Json& entry : service_players)
        if (entry.is_object() && string_at(entry, {"puuid"}) == p.puuid) {
          row = entry;
          break;
        }
    if (row.is_null()) row = {{"puuid", p.puuid}, {"known", false}};

    row["team"] = p.team;
    row["agentId"] = p.agent;
    row["isYou"] = p.puuid == my_puuid;
    if (tier_above_zero(row)) row["rankFrom"] = "brenx";
    // A rank with a season is used when that season is the current act; with the act unknown it is
    // left out. A rank without a season is taken as current. Season "a" under act "b" leaves the
    // service's rank in place, if it sent one.
    if (p.rank && (!p.season || (act && *act == *p.season))) {
      row["rank"] = {{"tier", *p.rank}, {"label", nullptr}};
      row["rankFrom"] = "riot";
      ++counts.payload;
    }
    row["incognito"] = p.incognito;
    if (p.incognito) {
      // Streamer mode hides the name: whatever the service or a lookup knows stays out.
      row.erase("riotId");
      row["hidden"] = true;
    } else if (auto n = names.find(p.puuid); n != names.end()) {
      // A looked-up name replaces the service's riotId. An empty game name marks the row hidden,
      // which also keeps it out of finish_roster's count of missed names. A player absent from the
      // map keeps what the service sent.
      if (!n->second.game_name.empty())
        row["riotId"] = fmt::format("{}#{}", n->second.game_name, n->second.tag_line);
      else
        row["hidden"] = true;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void read_lobby(WatcherContext& ctx, const RiotAuth& auth, const ShardInfo& shard,
                const std::string& puuid, const std::optional<Presence>& presence) {
  UiState& ui = *ctx.ui;
  if (!presence || (presence->phase != "pregame" && presence->phase != "ingame")) {
    std::optional<std::string> was;
    {
      std::lock_guard l(ctx.roster_mu);
      // Swapping the phase out under the lock makes the clearing happen once: later idle turns
      // find none and leave the UI alone. It also lets the next match start afresh.
      was = std::exchange(ctx.roster_phase, std::nullopt);
    }
    if (was) ui.set_roster(std::nullopt);
    return;
  }
  std::optional<std::string> done;
  {
    std::lock_guard l(ctx.roster_mu);
    done = ctx.roster_phase;
  }
  // The running match is the last stage, so nothing more is asked. After "pregame" the reading
  // goes on, because the match may have started since.
  if (done == "coregame") return;

  std::string version = fetch_client_version().value_or("");

  Lobby lobby;
  Result<Json> match = fail("no match");
  if (auto id = player_match_id(GameLoop::Pregame, auth, version, shard, puuid)) {
    match = match_record(GameLoop::Pregame, auth, version, shard, *id);
    if (match) lobby = pregame_lobby(*match);
  } else if (auto core = player_match_id(GameLoop::CoreGame, auth, version, shard, puuid)) {
    match = match_record(GameLoop::CoreGame, auth, version, shard, *core);
    if (match) lobby = coregame_lobby(*match);
  } else {
    return;  // not in a match yet: the next turn asks again
  }
  if (!match) {
    ui.log_line("Could not read who is in this match: " + match.error().message());
    // Marks the final stage whichever one failed, so that no later turn asks or logs again until a
    // presence outside agent select and a match clears it.
    set_roster_phase(ctx, "coregame");
    return;
  }
  // An empty lobby leaves the phase as it was, so the next turn reads it again. A stage equal to
  // done was dealt with before: agent select is skipped while it lasts, and the running match
  // still gets its own roster.
  if (lobby.players.empty() || done == lobby.phase) return;

  std::vector<std::string> puuids, named;
  for (const LobbyPlayer& p : lobby.players) {
    puuids.push_back(p.puuid);
    // A player in streamer mode chose to hide their name: it is not even asked for.
    if (!p.incognito) named.push_back(p.puuid);
  }
  std::map<std::string, ResolvedName> names;
  // Names are optional: on failure the map stays empty and the rows go out with whatever the
  // service knows.
  if (auto resolved = resolve_names(auth, version, shard.shard, named))
    names = std::move(*resolved);
  else
    ui.log_line("Could not resolve the names in this lobby: " + resolved.error().message());

  Json body = {{"puuids", puuids}, {"map", lobby.map ? Json(*lobby.map) : Json()}};
  auto roster =
      authorized_request({.path = "/api/kelvane/roster", .body = body, .method = Method::Post});
  if (!roster) {
    ui.log_line("Could not look up this lobby on Brenx: " + roster.error().message());
    // The stage counts as dealt with although nothing was published, so the request isn't repeated
    // each turn. After agent select, the running match still gets its own try.
    set_roster_phase(ctx, lobby.phase);
    return;
  }
  const Json* you = json_at(*roster, {"you"});
  const Json* service_players = json_at(*roster, {"players"});

  RosterCounts counts;
  // Needed before roster_rows, which checks payload seasons against it. Without an act the MMR
  // lookups are skipped too, and its reason explains the unranked rows in the log.
  CurrentAct act = current_act_id(auth, version, shard);
  if (!act.id) counts.reason = act.reason;
  std::vector<Json> rows =
      roster_rows(lobby, service_players ? *service_players : Json(), names, puuid, act.id, counts);
  // puuids and rows both follow lobby.players, so index i is the same player in both; filtering
  // one of them would put ranks on the wrong rows.
  if (act.id && !rows.empty())
    lookup_mmr_ranks(rows, puuids, *act.id, auth, version, shard, counts);

  finish_roster(ui, lobby, rows, you ? Json(*you) : Json(), counts);
  set_roster_phase(ctx, lobby.phase);
}

}  // namespace brenx
