/*
 * Keeps the record that the UI shows behind one mutex: setters replace fields under it and read()
 * hands out a copy, so a reader sees each setter's change whole. Threads that follow the game
 * phase sleep on game_changed_, which set_game and update notify. The opt-in answer travels
 * through a channel with its own mutex, where waiters compare version numbers instead of values.
 */
#include "app/ui_state.hpp"

#include <chrono>

#include "app/paths.hpp"
#include "app/state.hpp"

namespace brenx {

std::string_view status_text(UiStatus s) {
  switch (s) {
    case UiStatus::Starting: return "starting";
    case UiStatus::Signin: return "signin";
    case UiStatus::Waiting: return "waiting";
    case UiStatus::Connected: return "connected";
    case UiStatus::Syncing: return "syncing";
    case UiStatus::Problem: return "problem";
    case UiStatus::Blocked: return "blocked";
    case UiStatus::Error: return "error";
  }
  // Reached only when the value is none of the enumerators, such as a number cast to UiStatus.
  return "starting";
}

// The version grows even when the same answer is published again, so a repeated answer still
// counts as a change for waiters.
void OptInChannel::publish(std::optional<bool> answer) {
  {
    std::lock_guard l(mu_);
    value_ = answer;
    ++version_;
  }
  cv_.notify_all();
}

std::optional<bool> OptInChannel::value() const {
  std::lock_guard l(mu_);
  return value_;
}

std::uint64_t OptInChannel::version() const {
  std::lock_guard l(mu_);
  return version_;
}

// The version is compared before the first sleep, so a publish that came after the caller read it
// is not missed: with `seen` 4 and the version already 5, this returns true at once.
bool OptInChannel::wait_changed(std::uint64_t seen, std::int64_t timeout_ms) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                      [&] { return version_ != seen; });
}

// The mutex is not recursive: a `change` that calls a setter or read() of this same object would
// lock it twice and hang.
void UiState::update(const std::function<void(UiInner&)>& change) {
  {
    std::lock_guard l(mu_);
    change(inner_);
  }
  // The change may have touched the game's phase.
  game_changed_.notify_all();
}

UiInner UiState::read() const {
  std::lock_guard l(mu_);
  return inner_;
}

void UiState::set_status(UiStatus status, std::string detail) {
  std::lock_guard l(mu_);
  inner_.status = status;
  inner_.detail = std::move(detail);
}

// The meta belongs to the opt-in question, so it is cleared here; otherwise a replaced opt-in
// question would leave its text behind.
void UiState::ask_sign_in() {
  std::lock_guard l(mu_);
  inner_.ask = "signin";
  inner_.ask_meta.reset();
  inner_.status = UiStatus::Signin;
  inner_.detail = std::string(kSignInDetail);
}

void UiState::clear_ask() {
  std::lock_guard l(mu_);
  inner_.ask.reset();
  inner_.ask_meta.reset();
}

// The settings are saved before the mutex is taken, so readers of the UI do not wait for file work
// and this method does not hold both locks at once.
void UiState::record_sync_done(std::int64_t remaining, std::string detail) {
  std::int64_t secs = now_unix_secs();
  update_state([&](State& s) { s.lastSyncAt = secs; });
  std::lock_guard l(mu_);
  inner_.remaining = remaining;
  inner_.last_sync = secs;
  inner_.status = UiStatus::Connected;
  inner_.detail = std::move(detail);
}

void UiState::set_stored(std::int64_t count) {
  std::lock_guard l(mu_);
  inner_.stored = count;
}

void UiState::set_tier(std::int64_t tier) {
  std::lock_guard l(mu_);
  inner_.tier = tier;
}

void UiState::set_agent(std::string agent) {
  std::lock_guard l(mu_);
  inner_.agent = std::move(agent);
}

void UiState::set_last_match(std::optional<OJson> v) {
  std::lock_guard l(mu_);
  inner_.last_match = std::move(v);
}

void UiState::set_roster(std::optional<OJson> v) {
  std::lock_guard l(mu_);
  inner_.roster = std::move(v);
}

void UiState::set_posting(std::optional<OJson> v) {
  std::lock_guard l(mu_);
  inner_.posting = std::move(v);
}

void UiState::set_riot_id(std::string riot_id) {
  std::lock_guard l(mu_);
  inner_.riot_id = std::move(riot_id);
}

void UiState::set_user_name(std::string name) {
  std::lock_guard l(mu_);
  inner_.brenx_user = std::move(name);
}

void UiState::set_device_name(std::string name) {
  std::lock_guard l(mu_);
  if (name.empty())
    inner_.device_name.reset();
  else
    inner_.device_name = std::move(name);
}

void UiState::set_error(std::optional<std::string> error) {
  std::lock_guard l(mu_);
  inner_.error = std::move(error);
}

void UiState::set_toast(std::string text) {
  std::int64_t until = now_ms() + kToastMs;
  std::lock_guard l(mu_);
  inner_.toast = Toast{std::move(text), until};
}

void UiState::set_game(GameFacts facts) {
  {
    std::lock_guard l(mu_);
    inner_.game = std::move(facts);
  }
  game_changed_.notify_all();
}

void UiState::set_remaining(std::int64_t remaining) {
  std::lock_guard l(mu_);
  inner_.remaining = remaining;
}

// Reading and adding under one lock keeps two simultaneous additions from losing one: none plus 3
// plus 2 gives 5.
void UiState::add_stored(std::int64_t count) {
  std::lock_guard l(mu_);
  inner_.stored = inner_.stored.value_or(0) + count;
}

void UiState::set_career_games(std::int64_t games) {
  std::lock_guard l(mu_);
  inner_.career_games = games;
}

void UiState::set_shard(std::optional<std::string> shard) {
  std::lock_guard l(mu_);
  inner_.shard = std::move(shard);
}

void UiState::set_account(std::optional<OJson> account) {
  std::lock_guard l(mu_);
  inner_.account = std::move(account);
}

void UiState::ask_opt_in(std::string meta) {
  std::lock_guard l(mu_);
  inner_.ask = "optin";
  inner_.ask_meta = std::move(meta);
}

std::pair<bool, std::optional<std::string>> UiState::game_phase() const {
  std::lock_guard l(mu_);
  return {overlay.load(), inner_.game.game_state};
}

// Returns at once if the phase already differs from `seen`, where none is a value like the others.
// The result does not say why the wait ended, so callers read game_phase() and their stop token
// again.
void UiState::wait_game_phase(const std::optional<std::string>& seen, std::int64_t ms,
                              std::stop_token stop) const {
  std::unique_lock l(mu_);
  game_changed_.wait_for(l, stop, std::chrono::milliseconds(ms),
                         [&] { return inner_.game.game_state != seen; });
}

}  // namespace brenx
