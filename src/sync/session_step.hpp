#pragma once
// One turn of the program's work while the Riot Client is up: the tokens and the signed-in
// player, where their services are, the opt-in question and the identity the service confirms,
// the presence, score marks, lobby roster and recording step, the capture health check during a
// match, and the start of a full sync round when one is due.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "sync/recorder.hpp"
#include "sync/riot.hpp"
#include "sync/session_types.hpp"

namespace brenx {

struct WatcherContext;

// What the watcher keeps between turns and each session step reads and replaces.
struct SessionMemory {
  // The identity the service confirmed; posted again only when missing or another player's.
  std::optional<RiotIdentity> confirmed;
  // The player whose identity the service confirmed in this Riot Client session. Unlike
  // `confirmed` it outlives a turn on which the client stopped answering, so that such a player's
  // recording step never waits for a new identity post.
  std::optional<std::string> session_confirmed;
  // The player whose identity the service refused; not posted again while set.
  std::optional<std::string> refused_puuid;
  // The player who answered "no" to the opt-in question; asked again only after "Sync now".
  std::optional<std::string> declined_puuid;
  // The opt-in question on screen: for which player, and the answer channel's version when it
  // was asked, so that only a later answer counts.
  struct Question {
    std::string puuid;
    std::uint64_t version = 0;
  };
  std::optional<Question> asked;
  // "Sync now" came while the question waited for its answer. The question covers the page, so
  // such a "Sync now" came after the answer even when both reach the same turn: a "no" taken
  // with it asks again instead of being remembered.
  bool sync_now_while_asked = false;
  // Unix seconds of the start of the last full sync round; 0 when none ran or "Sync now" asked.
  std::int64_t last_full_sync = 0;
  // A round was asked for ("Sync now", or a failed round to be tried again) and has not started
  // yet; it is kept across turns until one starts, also while another round runs.
  bool round_wanted = false;
  // The last affinity read for each player, used when it cannot be read again.
  std::map<std::string, std::string> last_affinity;
  // Monotonic ms before which the remote part of a turn (region, identity, lobby, round) waits
  // after it failed; the recording step does not wait for it.
  std::int64_t remote_not_before_ms = 0;
  // What happened in the current turn, for the watcher.
  struct TurnNotes {
    bool recorded_first = false;  // the recording step ran before any remote work
    bool remote_waiting = false;  // the remote part was left for later (see above)
  };
  TurnNotes notes;
  // The recording step's own memory.
  std::unique_ptr<RecordingStepState> recording;
  // The presence last given to the recording step, whose it was, and for how many turns in a row
  // it has stood in for a presence read that gave no usable presence (see kKeptPresenceTurns).
  struct KeptPresence {
    std::string puuid;
    std::optional<Presence> presence;
    std::uint32_t turns = 0;
  };
  KeptPresence last_presence;
};

// During a VALORANT match, a turn whose own presence read fails or gives no usable presence (an
// error of the call, a refused reply, the player not listed, a presence that cannot be read)
// keeps the presence it last had: one hiccup of the Riot Client's local API is a failed read,
// not the end of the match, and must not split its recording. So does a turn whose tokens or
// chat session were answered too late while the client still stands (see bridge_failed_turn):
// a client that is paging or patching answers slowly, it has not gone. Both kinds count
// together: at most this many turns in a row are bridged; the next one counts as out of the
// match. While a match is recorded a turn is the step plus the watcher's 4 s presence-poll
// window, so about 12 to 15 s of unusable reads (about 40 s of late answers, each waited for to
// the loopback call's 10 s limit) are bridged, and the match ends on the fourth in a row. A
// client that went away still ends the match at once: the watcher's next turn finds no lockfile
// or a closed port, or its loopback calls fail to connect, and runs the recording step without a
// presence.
inline constexpr std::uint32_t kKeptPresenceTurns = 3;

// The recording step of a turn without a presence (no usable client, nobody signed in, a player
// who has not agreed): the player counts as out of any match, so a recording in progress ends.
void watch_without_presence(WatcherContext& ctx, SessionMemory& mem);

// The recording step of a turn that failed before it read a presence because the Riot Client
// answered a loopback call too late while its lockfile and port still stand: during a VALORANT
// match, and while fewer than kKeptPresenceTurns turns in a row have kept a presence, it runs
// with the presence last read (and the capture health check after it) and true is returned.
// Otherwise nothing runs and false is returned: the caller treats the client as gone.
bool bridge_failed_turn(WatcherContext& ctx, SessionMemory& mem);

// One session step. Fails when the tokens or the chat session cannot be read, when the player's
// region cannot be worked out (and none was read before), when the identity post fails without
// a refusal, or with the error of a full round that ended since the last step; the watcher
// counts such a turn as failed. For a player who opted in and whom the service confirmed in this
// Riot Client session, the presence, the score marks, the recording step and the capture health
// check come right after the loopback calls, before anything remote, so that no remote failure
// or slow reply holds up the recording.
Result<void> run_session_step(WatcherContext& ctx, const LocalClient& client, SessionMemory& mem,
                              bool want_full);

// The affinity in the Riot Client's launch arguments ("-ares-deployment={affinity}"), searched
// through the external sessions in ascending order of their names; none when a session is not
// shaped as expected or no argument names one.
std::optional<std::string> affinity_from_sessions(const Json& reply);

// Asks Riot's geo-affinity service for the player's affinity (its `affinities` -> `live`).
Result<std::string> fetch_geo_affinity(const RiotTokens& tokens);

// Whether a failed identity post is the service refusing this Riot account: an ApiError with a
// 4xx status other than 401 (no usable session), 408 and 429 (try later).
bool is_identity_refusal(const Error& e);

// The capture health check, run during a match (phase "pregame" or "ingame"): starts the match
// recording when none runs and auto-clipping is on, and restarts a recording that has stopped
// working, switching to the next encoder when the encoder failed or nothing is being written.
void check_capture_health(WatcherContext& ctx, std::string_view phase);

}  // namespace brenx
