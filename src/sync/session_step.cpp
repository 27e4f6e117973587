#include "sync/session_step.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <utility>

#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "brenx/client.hpp"
#include "common/clock.hpp"
#include "common/http.hpp"
#include "common/json_path.hpp"
#include "common/json_value.hpp"
#include "common/tasks.hpp"
#include "sync/account.hpp"
#include "sync/lobby.hpp"
#include "sync/watcher.hpp"

namespace brenx {

namespace {

constexpr std::string_view kDeploymentFlag = "-ares-deployment";
constexpr std::int64_t kRoundEverySecs = 300;

bool in_match_phase(std::string_view phase) { return phase == "pregame" || phase == "ingame"; }

// The affinity: from the launch arguments, else from the geo-affinity service, else the last
// one read for this player (a player's region does not change while the client runs).
Result<std::string> read_affinity(const LocalClient& client, const RiotTokens& tokens,
                                  SessionMemory& mem, const std::string& puuid) {
  auto sessions = local_get(client, "/product-session/v1/external-sessions");
  std::optional<std::string> found;
  if (sessions) found = affinity_from_sessions(*sessions);
  if (!found) {
    auto geo = fetch_geo_affinity(tokens);
    if (geo) {
      found = std::move(*geo);
    } else if (auto last = mem.last_affinity.find(puuid); last != mem.last_affinity.end()) {
      return last->second;
    } else {
      return std::unexpected(std::move(geo.error()));
    }
  }
  mem.last_affinity[puuid] = *found;
  return *found;
}

// The player as the local chat session names them; empty texts when it lacks them.
RiotIdentity identity_from_chat(const Json& chat) {
  RiotIdentity id;
  auto text = [&](std::string_view key, std::string_view other) {
    return string_at(chat, {key}).value_or(string_at(chat, {other}).value_or(""));
  };
  id.puuid = string_at(chat, {"puuid"}).value_or("");
  id.game_name = text("game_name", "gameName");
  id.tag_line = text("game_tag", "tagLine");
  return id;
}

// The presence of this turn: the player's own, else, during a VALORANT match, the one it last
// had (for a bounded run of turns, see kKeptPresenceTurns), else a League of Legends game, else
// none. `kept` tells that nothing was read this turn.
struct TurnPresence {
  std::optional<Presence> presence;
  bool kept = false;
};
// The presence that a turn which read none keeps: during a VALORANT match the one it last had,
// while fewer than kKeptPresenceTurns turns in a row have kept it (this one is counted); else none.
std::optional<Presence> keep_last_presence(SessionMemory& mem) {
  SessionMemory::KeptPresence& last = mem.last_presence;
  if (!last.presence || last.presence->product != "valorant" ||
      !in_match_phase(last.presence->phase) || last.turns >= kKeptPresenceTurns)
    return std::nullopt;
  ++last.turns;
  return last.presence;
}

TurnPresence read_turn_presence(WatcherContext& ctx, const LocalClient& client, SessionMemory& mem,
                                const std::string& puuid) {
  SessionMemory::KeptPresence& last = mem.last_presence;
  auto found = fetch_presences(client, puuid);
  if (found && found->kind == PresenceLookup::Kind::Found) {
    last.turns = 0;
    return {found->presence};
  }
  if (last.puuid == puuid) {
    if (auto kept = keep_last_presence(mem)) return {std::move(kept), true};
  }
  // Only now does an unreadable presence leave the player without live state or auto-clipping.
  if (found && found->kind == PresenceLookup::Kind::Unrecognised &&
      !ctx.status_format_warned.exchange(true))
    ctx.ui->log_line(
        "Your client's status is in a format Brenx does not recognise, so live state and "
        "auto-clipping are off. This needs a fix in the app.");
  last.turns = 0;
  return {check_league_game()};
}

// The identity post. A refusal by the service blocks this player until the Riot Client starts
// again; any other failure is a failed turn.
enum class Confirm { Confirmed, Refused };
Result<Confirm> confirm_identity(WatcherContext& ctx, SessionMemory& mem, const RiotIdentity& id,
                                 const std::string& affinity) {
  UiState& ui = *ctx.ui;
  Json body = {{"puuid", id.puuid},
               {"gameName", id.game_name},
               {"tagLine", id.tag_line},
               {"shard", affinity},
               {"dataOptIn", true}};
  auto posted =
      authorized_request({.path = "/api/kelvane/identity", .body = body, .method = Method::Post});
  if (!posted) {
    if (!is_identity_refusal(posted.error()))
      return fail(std::move(posted.error())
                      .context("confirming the Riot account at /api/kelvane/identity"));
    mem.refused_puuid = id.puuid;
    ui.set_riot_id(id.riot_id());
    ui.set_status(UiStatus::Blocked,
                  fmt::format("You are playing on {}, which is not the Riot account this Brenx "
                              "account is linked to. {}",
                              id.riot_id(), posted.error().message()));
    return Confirm::Refused;
  }
  mem.confirmed = id;
  mem.session_confirmed = id.puuid;
  mem.refused_puuid.reset();
  update_state([&](State& s) { s.boundPuuid = id.puuid; });
  ui.set_riot_id(id.riot_id());
  ui.set_status(UiStatus::Connected, "Watching for new matches.");
  ui.log_line(fmt::format("Riot account {} confirmed.", id.riot_id()));
  fetch_account_status(ui);
  return Confirm::Confirmed;
}

// Where the opt-in question stands for this player.
enum class OptIn { Agreed, Declined, Waiting };

// Asks the opt-in question without waiting for the answer: the question stays on screen and
// each turn looks whether it was answered, so turns (and the recording step) go on meanwhile.
OptIn opt_in(WatcherContext& ctx, SessionMemory& mem, const RiotIdentity& id) {
  UiState& ui = *ctx.ui;
  if (load_state().optedInPuuid == id.puuid) return OptIn::Agreed;
  if (mem.declined_puuid == id.puuid) return OptIn::Declined;

  if (mem.asked && mem.asked->puuid == id.puuid) {
    std::optional<bool> answer;
    if (ui.opt_in_answer.version() != mem.asked->version) answer = ui.opt_in_answer.value();
    if (!answer) return OptIn::Waiting;
    mem.asked.reset();
    const bool ask_again = std::exchange(mem.sync_now_while_asked, false);
    if (*answer) {
      update_state([&](State& s) { s.optedInPuuid = id.puuid; });
      return OptIn::Agreed;
    }
    if (!ask_again) {
      mem.declined_puuid = id.puuid;
      ui.set_status(UiStatus::Blocked,
                    "Not opted in, so nothing is being synced. Use Sync now to be asked again.");
      return OptIn::Declined;
    }
  }

  // A new question: only an answer given after this point counts.
  mem.sync_now_while_asked = false;
  ui.opt_in_answer.publish(std::nullopt);
  mem.asked = SessionMemory::Question{id.puuid, ui.opt_in_answer.version()};
  ui.ask_opt_in(id.riot_id());
  return OptIn::Waiting;
}

// Starts the full sync round as a task of its own when none runs. It runs the registered round,
// then refreshes the account status, and leaves its result for a later step. A round that ends
// well puts its own "syncing" status away at once; a failed one is reported by the next turn,
// which the slot wakes.
void start_full_round(WatcherContext& ctx, SessionMemory& mem, const RiotTokens& tokens,
                      const ShardInfo& shard, const RiotIdentity& id, std::string phase) {
  if (!ctx.round->try_begin()) return;
  mem.last_full_sync = now_unix_secs();
  mem.round_wanted = false;
  ctx.ui->set_status(UiStatus::Syncing, "Syncing your matches.");
  spawn_task([ui = ctx.ui, slot = ctx.round, round = full_round(), tokens, shard, id,
              phase = std::move(phase)] {
    Result<void> result;
    try {
      result = round(FullRoundInputs{*ui, tokens, shard, id, phase});
    } catch (const std::exception& e) {
      result = fail(fmt::format("the sync round failed: {}", e.what()));
    }
    fetch_account_status(*ui);
    // The round's answers (the match details of every new match, parsed and normalised on
    // pool threads) are freed by now, but the threads' allocator arenas keep their pages for
    // reuse: after a 30-match round about 50 MB. Hand them back to the system.
    ::malloc_trim(0);
    if (result) {
      ui->update([](UiInner& in) {
        if (in.status != UiStatus::Syncing) return;
        in.status = UiStatus::Connected;
        in.detail = "Watching for new matches.";
      });
    }
    slot->finish(std::move(result));
  });
}

// The presence of this turn with its score marks, then the recording step and, during a match,
// the capture health check.
std::optional<Presence> record(WatcherContext& ctx, const LocalClient& client, SessionMemory& mem,
                               const std::string& puuid) {
  MatchRecorder& recorder = *ctx.recorder;
  auto [presence, kept] = read_turn_presence(ctx, client, mem, puuid);
  // A kept presence says nothing new about the score: a mark needs a presence read now.
  recorder.track_score_marks(ctx, kept ? std::nullopt : presence);
  recorder.watch_recording(ctx, *mem.recording, presence);
  mem.last_presence.puuid = puuid;
  mem.last_presence.presence = presence;
  auto_clip_kick().exchange(false);
  if (presence && in_match_phase(presence->phase)) check_capture_health(ctx, presence->phase);
  return presence;
}

}  // namespace

std::optional<std::string> affinity_from_sessions(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  // Json keeps its members in ascending byte order of their names, the order of the search.
  for (const auto& [name, session] : reply.items()) {
    const Json* args = json_at(session, {"launchConfiguration", "arguments"});
    if (!args || !args->is_array()) return std::nullopt;
    for (const Json& arg : *args) {
      if (!arg.is_string()) continue;
      const auto& s = arg.get_ref<const std::string&>();
      if (s.size() > kDeploymentFlag.size() && s.starts_with(kDeploymentFlag) &&
          s[kDeploymentFlag.size()] == '=')
        return s.substr(kDeploymentFlag.size() + 1);
    }
  }
  return std::nullopt;
}

Result<std::string> fetch_geo_affinity(const RiotTokens& tokens) {
  http::Request req{.method = "PUT", .url = geo_affinity_url()};
  req.header("Authorization", "Bearer " + tokens.access_token);
  req.json(Json{{"id_token", tokens.id_token}});
  auto reply = http::send(req);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (!reply->ok())
    return fail(riot_error(reply->status, fmt::format("Riot {} for affinity", reply->status)));
  auto body = parse_json_value(reply->body);
  auto live = body ? string_at(*body, {"affinities", "live"}) : std::nullopt;
  if (!live) return fail("no live affinity");
  return *live;
}

void watch_without_presence(WatcherContext& ctx, SessionMemory& mem) {
  if (!mem.recording) mem.recording = ctx.recorder->new_step_state();
  ctx.recorder->watch_recording(ctx, *mem.recording, std::nullopt);
  mem.last_presence = {};
}

bool bridge_failed_turn(WatcherContext& ctx, SessionMemory& mem) {
  auto kept = keep_last_presence(mem);
  if (!kept) return false;
  if (!mem.recording) mem.recording = ctx.recorder->new_step_state();
  // As on a turn whose presence read failed: no score mark, since nothing was read.
  ctx.recorder->watch_recording(ctx, *mem.recording, kept);
  auto_clip_kick().exchange(false);
  check_capture_health(ctx, kept->phase);
  return true;
}

bool is_identity_refusal(const Error& e) {
  if (!e.is_api()) return false;
  std::uint16_t s = e.status();
  return s >= 400 && s <= 499 && s != 401 && s != 408 && s != 429;
}

Result<void> run_session_step(WatcherContext& ctx, const LocalClient& client, SessionMemory& mem,
                              bool want_full) {
  UiState& ui = *ctx.ui;
  MatchRecorder& recorder = *ctx.recorder;
  if (!mem.recording) mem.recording = recorder.new_step_state();
  mem.notes = {};
  auto out_of_match = [&] { watch_without_presence(ctx, mem); };

  // The tokens.
  auto token_reply = local_get(client, "/entitlements/v1/token");
  if (!token_reply) return std::unexpected(std::move(token_reply.error()));
  RiotTokens tokens{string_at(*token_reply, {"accessToken"}).value_or(""),
                    string_at(*token_reply, {"token"}).value_or(""),
                    string_at(*token_reply, {"idToken"}).value_or("")};

  // The signed-in player.
  auto chat = local_get(client, "/chat/v1/session");
  if (!chat) return std::unexpected(std::move(chat.error()));
  RiotIdentity id = identity_from_chat(*chat);
  if (id.puuid.empty() || id.game_name.empty()) {
    out_of_match();
    ui.set_status(UiStatus::Waiting, "Riot Client is up but nobody is signed in yet.");
    return {};
  }
  if (mem.refused_puuid == id.puuid) {
    out_of_match();
    return {};
  }

  // A player who agreed and whom the service confirmed in this client session is recorded
  // first: nothing remote comes before the recording step. Anyone else answers the opt-in
  // question and is confirmed first (consent comes before recording).
  std::optional<Presence> presence;
  const bool trusted =
      mem.session_confirmed == id.puuid && load_state().optedInPuuid == id.puuid;
  if (trusted) {
    presence = record(ctx, client, mem, id.puuid);
    mem.notes.recorded_first = true;
    if (clock().mono_ms() < mem.remote_not_before_ms) {
      mem.notes.remote_waiting = true;
      return {};
    }
  }

  // Where the player's services are.
  auto affinity = read_affinity(client, tokens, mem, id.puuid);
  if (!affinity)
    return fail(std::move(affinity.error()).context("working out where this Riot account plays"));
  ShardInfo shard = shard_info_for(*affinity);
  if (!shard.known && !ctx.region_warned.exchange(true))
    ui.log_line(fmt::format(
        "Riot region \"{}\" is not one Brenx knows, so its servers are being asked for under that "
        "name. If matches do not sync, this needs a fix in the app.",
        shard.affinity));
  ui.set_shard(shard.affinity);

  // The opt-in question and the identity the service confirms.
  bool confirmed = mem.confirmed && mem.confirmed->puuid == id.puuid;
  if (!confirmed) {
    switch (opt_in(ctx, mem, id)) {
      case OptIn::Declined:
      case OptIn::Waiting:
        // Nothing is sent or recorded for a player who has not agreed. A recording still running
        // belongs to an earlier player's match, which ends here.
        if (recorder.recording_running()) out_of_match();
        return {};
      case OptIn::Agreed: {
        auto c = confirm_identity(ctx, mem, id, shard.affinity);
        if (!c) return std::unexpected(std::move(c.error()));
        if (*c == Confirm::Refused) return {};
        confirmed = true;
        break;
      }
    }
  }

  // Not confirmed before this turn: the recording step follows the answer to the question and
  // the identity post, so that nobody is recorded or reported before they agreed.
  if (!trusted) presence = record(ctx, client, mem, id.puuid);

  // The lobby: only for a confirmed player, since it sends the lobby's players to the service.
  if (confirmed) read_lobby(ctx, tokens.auth(), shard, id.puuid, presence);

  // The full round, which only a confirmed player gets. A failed round is tried again once the
  // back-off that its failure starts has passed.
  if (!confirmed) return {};
  if (auto failed = ctx.round->take_error()) {
    mem.last_full_sync = 0;
    mem.round_wanted = true;
    return std::unexpected(std::move(*failed));
  }
  if ((want_full || mem.round_wanted) && now_unix_secs() - mem.last_full_sync >= kRoundEverySecs)
    start_full_round(ctx, mem, tokens, shard, *mem.confirmed, presence ? presence->phase : "");
  return {};
}

}  // namespace brenx
