/*
 * Runs the stages of a round one after another over a single RiotCall built at the start, so they
 * share the same credentials, client version and shard. A stage that fails does not stop the ones
 * after it, and only the sync pass has its result handed back. Replay sending also works from the
 * saved settings: it first empties the sent list if a resend is due, then picks candidates from a
 * fresh snapshot, and records each finished replay in its own settings update.
 */
#include "sync/full_round.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "brenx/client.hpp"
#include "brenx/endpoints.hpp"
#include "common/text.hpp"
#include "common/json_path.hpp"
#include "sync/services.hpp"
#include "sync/sync_pass.hpp"

namespace brenx {

namespace {

// Asks the service which players of stored scoreboards still lack a name and sends the names
// that Riot gives. Every failure ends the block silently.
void send_needed_names(UiState& ui, const RiotCall& riot) {
  // Posting an empty array adds no names: this first call is made for the `needed` list in its
  // reply, and the second call below carries the names.
  auto asked = post_names(Json::array());
  if (!asked) return;
  std::vector<std::string> needed;
  if (const Json* list = array_at(*asked, {"needed"}))
    for (const auto& p : *list)
      if (p.is_string()) needed.push_back(p.get<std::string>());
  if (needed.empty()) return;
  auto names = resolve_names(riot.auth, riot.client_version, riot.shard, needed);
  if (!names || names->empty()) return;
  auto posted = post_names(name_entries(*names));
  if (!posted) return;
  ui.log_line(fmt::format("Named {} scoreboard rows.", int_at(*posted, {"updated"}).value_or(0)));
}

// Sends the player's MMR record and up to 100 competitive updates to the service.
void send_career(UiState& ui, const RiotCall& riot, std::string_view puuid) {
  auto mmr = fetch_player_mmr(riot.auth, riot.client_version, riot.shard, puuid);
  if (!mmr) return;
  Json matches = Json::array();
  // Five pages of 20 cover the ranges 0-20, 20-40 and so on to 80-100. The first page that fails
  // or comes back empty ends the loop, and the entries gathered so far are still sent.
  for (int page = 0; page < 5; ++page) {
    auto url = competitive_updates_url(riot.shard, puuid, 20 * page, 20 * page + 20);
    if (!url) break;
    auto reply = riot_remote_get(*url, riot.auth, riot.client_version);
    const Json* read = reply ? array_at(*reply, {"Matches"}) : nullptr;
    if (!read || read->empty()) break;
    for (const auto& m : *read) matches.push_back(m);
  }
  // A total of 0 also stands for a record without season data, so it does not replace the number
  // already shown.
  if (std::int64_t games = career_games(*mmr); games > 0) ui.set_career_games(games);
  Json body = {{"mmr", *mmr}, {"competitiveUpdates", {{"Matches", std::move(matches)}}}};
  auto sent = authorized_request(
      {.path = "/api/kelvane/sync/career", .body = std::move(body), .method = Method::Post});
  if (!sent) ui.log_line("Could not sync the career record: " + sent.error().message());
}

// Empties `replaysSent` once for each one-time resend and whenever the replay reader learns new
// game builds, so that every replay of a synced match is offered again.
void reset_sent_replays(UiState& ui, std::string_view builds) {
  // Messages are gathered during the settings update and logged once it has finished, which keeps
  // the log call out of the update callback.
  std::vector<std::string> lines;
  update_state([&](State& s) {
    if (!s.trackClockFixed) {
      s.replaysSent.clear();
      s.trackClockFixed = true;
      lines.emplace_back("Replays on this PC will be sent again once, with corrected timing.");
    }
    if (!s.omenLandingsSent) {
      s.replaysSent.clear();
      s.omenLandingsSent = true;
      lines.emplace_back(
          "Replays on this PC will be sent again once, to add where Omen smokes landed.");
    }
    if (s.decoderBuilds != builds) {
      // Read after the two blocks above, which may already have emptied the list. A first run with
      // no builds stored and nothing sent therefore just stores the builds, without announcing a
      // resend.
      bool had_sent = !s.replaysSent.empty();
      bool had_builds = !s.decoderBuilds.empty();
      s.replaysSent.clear();
      s.decoderBuilds = std::string(builds);
      if (had_builds || had_sent)
        lines.emplace_back(
            "This kelvane reads replays from a newer VALORANT patch. Replays on this PC will be "
            "sent again once.");
    }
  });
  for (const auto& line : lines) ui.log_line(line);
}

void record_replay_sent(const std::string& match_id) {
  update_state([&](State& s) {
    // An id already present is left where it is, so the list holds no duplicates from here and
    // trimming runs only when it grows.
    if (std::find(s.replaysSent.begin(), s.replaysSent.end(), match_id) != s.replaysSent.end())
      return;
    s.replaysSent.push_back(match_id);
    trim_replays_sent(s);
  });
}

}  // namespace

std::int64_t career_games(const Json& mmr) {
  const Json* seasons = json_at(mmr, {"QueueSkills", "competitive", "SeasonalInfoBySeasonID"});
  if (!seasons || !seasons->is_object()) return 0;
  std::int64_t total = 0;
  // A season without a readable count adds 0: seasons with 12 and 30 games and one lacking the
  // field give 42.
  for (const auto& season : *seasons) total += int_at(season, {"NumberOfGames"}).value_or(0);
  return total;
}

void send_replays(UiState& ui) {
  if (!ui.auto_replays.load()) return;
  auto phase = ui.game_phase().second;
  if (phase == "pregame" || phase == "ingame") return;

  ReplaySender& replays = *sync_services().replays;
  // Must come before load_state below, since the snapshot has to show the emptied list for old
  // replays to become candidates again.
  reset_sent_replays(ui, replays.known_replay_builds());

  const State s = load_state();
  if (!s.boundPuuid || s.boundPuuid->empty()) return;
  std::vector<std::string> synced;
  // Synced ids are lowercased because the comparison with the replay ids below is exact.
  for (const auto& id : s.synced) synced.push_back(ascii_lower(id));

  std::vector<std::pair<std::string, ReplayFile>> candidates;
  auto listed = replays.list_replays();
  for (auto& [id, replay] : replays_by_match(listed)) {
    // The limit counts replays that passed both filters, so skipped ones do not use up a place.
    if (candidates.size() == 2) break;
    if (std::find(synced.begin(), synced.end(), id) == synced.end()) continue;
    if (std::find(s.replaysSent.begin(), s.replaysSent.end(), id) != s.replaysSent.end()) continue;
    candidates.emplace_back(id, replay);
  }

  auto log = [&ui](const std::string& line) { ui.log_line(line); };
  for (const auto& [id, replay] : candidates) {
    ReplayOutcome out = replays.upload_replay_tracks(ui, id, replay, *s.boundPuuid, log);
    switch (out.kind) {
      case ReplayOutcome::Kind::Sent:
        ui.log_line(
            fmt::format("Sent the replay for match {} on its own: {} players, {} positions.", id,
                        out.players, out.positions));
        break;
      case ReplayOutcome::Kind::Permanent:
        ui.log_line("That replay cannot be sent, so it will not be tried again: " + out.text);
        break;
      case ReplayOutcome::Kind::NotReadable:
        ui.log_line("Not sent: " + out.text + ".");
        break;
      // Returning here leaves this replay and any later candidate unrecorded, so both can be
      // picked again by a later call. The other outcomes break out of the switch and are recorded,
      // even when nothing was sent, which keeps an unsendable replay from taking one of the two
      // places every time.
      case ReplayOutcome::Kind::Transient:
        ui.log_line("A replay did not send; trying again later: " + out.text);
        return;
    }
    record_replay_sent(id);
  }
}

Result<void> run_full_sync_round(const FullRoundInputs& in) {
  // Without a client version the round still goes ahead, with an empty string in its place.
  RiotCall riot{in.tokens.auth(), fetch_client_version().value_or(""), in.shard.shard};
  send_needed_names(in.ui, riot);
  Result<void> pass = run_sync_pass(in.ui, riot, in.identity.puuid);
  send_career(in.ui, riot, in.identity.puuid);
  send_replays(in.ui);
  return pass;
}

void install_full_sync_round() { set_full_round(run_full_sync_round); }

}  // namespace brenx
