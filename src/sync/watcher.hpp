#pragma once
// The program's main loop. It waits for a stored sign-in, then, turn after turn, looks for the
// Riot Client (lockfile and port), runs one session step while the client is up, turns the
// step's outcome into the headline status, and paces the turns: a short presence-polling window
// while a match is being recorded, an idle wait otherwise, and an exponential back-off after
// failures. Every wait goes through clock(), so tests run the loop on a fake clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "sync/recorder.hpp"
#include "sync/session_step.hpp"

namespace brenx {

class UiState;
struct Capture;

// The full sync round, which runs as a task of its own beside the turns, so that the recording
// step of each turn never waits for it. At most one runs at a time; its error is kept until the
// next session step takes it and counts its turn as failed (a round that fails during a turn
// ends that turn's idle wait, so the failure is shown at once).
class RoundSlot {
 public:
  // Marks a round as running; false when one runs already.
  bool try_begin();
  // The round has ended with this result.
  void finish(Result<void> result);
  bool running() const;
  // How many rounds have ended with an error so far.
  std::uint64_t failures() const;
  // The error of a round that ended since the last call, taken out.
  std::optional<Error> take_error();
  // Blocks (real time) until no round runs; for tests and for leaving the program.
  void wait_idle() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  bool running_ = false;
  std::optional<Error> error_;
  std::uint64_t failures_ = 0;
};

// What the loop and its session steps share for the life of the loop.
struct WatcherContext {
  WatcherContext(std::shared_ptr<UiState> ui, std::shared_ptr<Capture> cap,
                 std::shared_ptr<MatchRecorder> recorder = null_recorder());

  std::shared_ptr<UiState> ui;
  std::shared_ptr<Capture> cap;
  std::shared_ptr<MatchRecorder> recorder;

  // The current match's auto-record state.
  std::mutex match_mu;
  MatchRecordingState match_state;

  // The lobby reader's phase of the current match whose roster was published or given up: none,
  // "pregame" or "coregame".
  std::mutex roster_mu;
  std::optional<std::string> roster_phase;

  // Each of these messages is logged once while the program runs.
  std::atomic<bool> status_format_warned{false};
  std::atomic<bool> region_warned{false};

  // Shared with the round's task, which may end after a turn that started it.
  std::shared_ptr<RoundSlot> round = std::make_shared<RoundSlot>();
};

// How a turn ended.
enum class TurnOutcome : std::uint8_t {
  NoClient,     // no lockfile, an unusable one, or its port closed
  Succeeded,    // the session step succeeded
  Unreachable,  // the Riot Client stopped answering during the step
  Bridged,      // during a match the Riot Client answered too late, though it still stands: the
                // recording step kept the match's presence
  Failed,       // the step failed otherwise: the turn backed off, or, when its recording step
                // had run already, only the remote part waits while the turns keep their pace
};

// The loop, turn by turn. run_watcher drives it; tests drive the turns one at a time.
class Watcher {
 public:
  explicit Watcher(std::shared_ptr<WatcherContext> ctx);

  // The session gate: until a stored session reads, logs why not (once per new reason, never
  // for a missing file) and sleeps 1 s. False when stopped first.
  bool wait_for_session(std::stop_token stop = {});
  // The start of the loop: log lines, the audio sweep, the waiting status, the account status
  // and the account fields from the settings.
  void start();
  // One turn, with the wait that follows it.
  TurnOutcome turn(std::stop_token stop = {});

  const SessionMemory& session() const { return mem_; }
  std::uint32_t consecutive_failures() const { return failures_; }

 private:
  TurnOutcome no_client(std::stop_token stop);
  void pace(const LocalClient& client, std::stop_token stop);
  // The failed turn's status and log line; the back-off delay in ms.
  std::int64_t report_failure(const Error& e);
  void back_off(const Error& e, std::stop_token stop);

  std::shared_ptr<WatcherContext> ctx_;
  SessionMemory mem_;
  std::optional<std::string> last_wait_reason_;
  std::int64_t last_not_running_ = 0;
  std::int64_t last_left_behind_ = 0;
  std::uint32_t failures_ = 0;
  // The rounds that had failed when this turn began: a later one ends the turn's wait.
  std::uint64_t round_failures_seen_ = 0;
};

// The loop for the life of the program: gate, start, turns. Returns only when stopped.
void run_watcher(std::shared_ptr<WatcherContext> ctx, std::stop_token stop = {});

// True when the error says that the Riot Client on loopback went away: a failed connection to,
// or a time-out of a call to, an https://127.0.0.1: address. Failures of Riot's remote services
// and of the maker's service are not: they take the back-off.
bool is_unreachable_error(const Error& e);

// True when the error is a call to an https://127.0.0.1: address that ran out of its time limit
// (not one that could not connect). Outside a match it counts as the client gone, as above;
// during one, a client whose lockfile and port still stand is only slow, and the turn is bridged
// (bridge_failed_turn).
bool is_late_answer(const Error& e);

// The back-off before the next turn after `failures` failed turns in a row (1 or more): 15 s
// doubled per earlier failure, at most 600 s, times a jitter factor from 0.8 to under 1.2 taken
// from the nanoseconds of the wall clock (modulo 1000). In milliseconds.
std::int64_t backoff_delay_ms(std::uint32_t failures, std::int64_t subsec_nanos);

// "12 s" up to 89 s, else whole minutes rounded ("2 min").
std::string wait_text(std::int64_t whole_secs);

// The class sentence of a failure's full text: which side did not answer.
std::string_view failure_class(std::string_view full_text);

}  // namespace brenx
