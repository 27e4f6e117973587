#pragma once
// UiState: the one record through which every part of the program tells the user what is going
// on, and from which the web UI reads it (the `snapshot` command). Writers use the setters below,
// which hold the mutex only to replace fields; the eight switches are plain atomics beside it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace brenx {

// The headline status. A fresh record holds none, which the snapshot shows as "starting".
enum class UiStatus : std::uint8_t {
  Starting = 0,
  Signin = 1,
  Waiting = 2,
  Connected = 3,
  Syncing = 4,
  Problem = 5,
  Blocked = 6,
  Error = 7,
};

// "starting", "signin", "waiting", "connected", "syncing", "problem", "blocked", "error".
std::string_view status_text(UiStatus s);

// A short notice and the Unix millisecond until which the snapshot shows it.
struct Toast {
  std::string text;
  std::int64_t until_ms = 0;
};

// The five facts of the player's presence that the recording step keeps up to date.
struct GameFacts {
  std::optional<std::string> game;        // the presence's product
  std::optional<std::string> game_state;  // "menus", "queue", "pregame", "ingame"
  std::optional<std::string> game_map;    // the map path's last part
  std::optional<std::string> game_queue;  // the queue id
  std::optional<std::int64_t> game_since;  // Unix seconds the match phase began
};

// The fields behind the mutex. Their names are the snapshot's keys.
struct UiInner {
  std::optional<UiStatus> status;
  std::string detail;
  std::deque<std::string> log;  // oldest first, at most kLogLines
  std::optional<std::string> brenx_user;
  std::optional<std::string> riot_id;
  std::optional<std::int64_t> tier;
  std::optional<std::string> agent;
  std::optional<std::int64_t> stored;
  std::optional<std::int64_t> remaining;
  std::optional<std::int64_t> career_games;
  std::optional<std::int64_t> last_sync;
  GameFacts game;
  std::optional<std::string> shard;
  std::optional<std::string> device_name;
  std::optional<std::string> ask;       // "signin" or "optin"
  std::optional<std::string> ask_meta;  // for "optin": "{game name}#{tag}"
  std::optional<std::string> error;
  std::optional<Toast> toast;
  // Any JSON values, written back by the snapshot as they were given (key order kept).
  std::optional<OJson> last_match;
  std::optional<OJson> roster;
  std::optional<OJson> account;
  std::optional<OJson> posting;
};

// A single-value channel that keeps only the latest answer and a version that grows with each
// publish, and wakes every waiter. The value is the user's opt-in answer: none, agreed, declined.
class OptInChannel {
 public:
  void publish(std::optional<bool> answer);
  std::optional<bool> value() const;
  std::uint64_t version() const;
  // Waits until the version differs from `seen` or `timeout_ms` of real time passed; returns
  // whether it changed. Callers that must follow the program's clock poll `version()` instead.
  bool wait_changed(std::uint64_t seen, std::int64_t timeout_ms) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<bool> value_;
  std::uint64_t version_ = 0;
};

class UiState {
 public:
  static constexpr std::size_t kLogLines = 200;
  static constexpr std::int64_t kToastMs = 3500;
  static constexpr std::string_view kSignInDetail =
      "Sign in to link the matches recorded on this PC to your Brenx account.";

  OptInChannel opt_in_answer;

  // The eight switches, read and written with plain atomic loads, stores and exchanges.
  std::atomic<bool> sync_requested{false};
  std::atomic<bool> auto_sync{true};
  std::atomic<bool> autostart{false};  // the start-with-session entry is enabled
  std::atomic<bool> overlay{true};
  std::atomic<bool> popout_auto{false};
  std::atomic<bool> auto_replays{true};
  std::atomic<bool> hide_history_names{false};
  std::atomic<bool> record_audio{false};

  // Setters. None fails, none logs, each holds the lock only to replace its fields.
  void set_status(UiStatus status, std::string detail);
  void ask_sign_in();
  void clear_ask();
  // Stores `lastSyncAt` (now, Unix seconds) in the settings file, then sets `remaining`,
  // `last_sync`, status connected and `detail`.
  void record_sync_done(std::int64_t remaining, std::string detail);
  void set_stored(std::int64_t count);
  void set_tier(std::int64_t tier);
  void set_agent(std::string agent);
  void set_last_match(std::optional<OJson> v);
  void set_roster(std::optional<OJson> v);
  void set_posting(std::optional<OJson> v);
  void set_riot_id(std::string riot_id);
  void set_user_name(std::string name);
  void set_device_name(std::string name);  // an empty name is stored as none
  void set_error(std::optional<std::string> error);
  void set_toast(std::string text);  // shown until now_ms() + kToastMs

  // The fields that the watcher loop, session step, sync pass and recording step write directly.
  void set_game(GameFacts facts);  // GameFacts{} clears all five
  void set_remaining(std::int64_t remaining);
  void add_stored(std::int64_t count);  // adds to `stored`, taking none as 0
  void set_career_games(std::int64_t games);
  void set_shard(std::optional<std::string> shard);
  void set_account(std::optional<OJson> account);
  void ask_opt_in(std::string meta);  // ask = "optin", ask_meta = meta

  // Appends a line to kelvane.log (with the date) and to the UI log (newest kLogLines kept).
  // Defined in log.cpp; the file work happens before the lock is taken.
  void log_line(std::string_view text);

  // The overlay switch and the game phase, read together under the lock.
  std::pair<bool, std::optional<std::string>> game_phase() const;
  // Returns once the game phase is other than `seen`, `ms` have passed or `stop` is asked: a
  // thread that only follows the phase sleeps through the time nothing changes.
  void wait_game_phase(const std::optional<std::string>& seen, std::int64_t ms,
                       std::stop_token stop) const;

  // For writers that must change several fields as one step (for example "syncing or problem
  // becomes connected"). `change` runs under the lock: it must not log, wait or call out.
  void update(const std::function<void(UiInner&)>& change);
  // A copy of the fields, taken under the lock.
  UiInner read() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any game_changed_;
  UiInner inner_;
};

}  // namespace brenx
