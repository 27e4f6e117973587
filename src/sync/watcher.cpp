#include "sync/watcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app/paths.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "brenx/client.hpp"
#include "common/clock.hpp"
#include "common/text.hpp"
#include "sync/account.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace {

constexpr std::string_view kWaiting = "Start the Riot Client and VALORANT whenever you like.";
constexpr std::string_view kWatching = "Watching for new matches.";
constexpr std::string_view kExpired = "Your Brenx session has expired. Sign out and sign in again.";
constexpr std::int64_t kLineEverySecs = 300;
constexpr std::int64_t kNoClientWaitMs = 15'000;
constexpr std::int64_t kIdleWaitMs = 15'000;
constexpr std::int64_t kPollWindowMs = 4'000;
constexpr std::int64_t kProbeLimitMs = 750;

// Whether something accepts TCP connections on 127.0.0.1:port within the limit. The connection
// is closed at once; nothing is sent.
bool port_open(std::uint16_t port, std::int64_t limit_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit_ms)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

// The host of the service's address, lower-cased: "https://brenx.gg:8443" gives "brenx.gg".
std::string service_host() {
  const std::string site = site_url();
  std::string_view url = site;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of(":/"));
  return ascii_lower(url);
}

// Whether the client of this turn still stands: its lockfile names it and its port takes
// connections.
bool still_there(const LocalClient& client) {
  auto now = read_lockfile();
  return now && now->port == client.port && now->password == client.password &&
         port_open(client.port, kProbeLimitMs);
}

// "More than 300 s since it was last logged": the rate limit of the two not-running lines.
bool due(std::int64_t& last, std::int64_t now) {
  if (now - last <= kLineEverySecs) return false;
  last = now;
  return true;
}

}  // namespace

// ---- RoundSlot

bool RoundSlot::try_begin() {
  std::lock_guard l(mu_);
  if (running_) return false;
  running_ = true;
  return true;
}

void RoundSlot::finish(Result<void> result) {
  {
    std::lock_guard l(mu_);
    running_ = false;
    if (!result) {
      error_ = std::move(result.error());
      ++failures_;
    }
  }
  idle_.notify_all();
}

bool RoundSlot::running() const {
  std::lock_guard l(mu_);
  return running_;
}

std::uint64_t RoundSlot::failures() const {
  std::lock_guard l(mu_);
  return failures_;
}

std::optional<Error> RoundSlot::take_error() {
  std::lock_guard l(mu_);
  return std::exchange(error_, std::nullopt);
}

void RoundSlot::wait_idle() const {
  std::unique_lock l(mu_);
  idle_.wait(l, [&] { return !running_; });
}

WatcherContext::WatcherContext(std::shared_ptr<UiState> ui_, std::shared_ptr<Capture> cap_,
                               std::shared_ptr<MatchRecorder> recorder_)
    : ui(std::move(ui_)), cap(std::move(cap_)), recorder(std::move(recorder_)) {}

// ---- Pure pieces

namespace {

// The HTTPS client's failures begin with the address they were sending to.
bool is_loopback_failure(const Error& e) { return e.root().starts_with("https://127.0.0.1:"); }

}  // namespace

bool is_unreachable_error(const Error& e) {
  if (e.kind() != ErrorKind::Unreachable && e.kind() != ErrorKind::Timeout) return false;
  return is_loopback_failure(e);
}

bool is_late_answer(const Error& e) {
  return e.kind() == ErrorKind::Timeout && is_loopback_failure(e);
}

std::int64_t backoff_delay_ms(std::uint32_t failures, std::int64_t subsec_nanos) {
  std::uint32_t before = failures == 0 ? 0 : failures - 1;
  std::int64_t base = std::min<std::int64_t>(15LL << std::min<std::uint32_t>(before, 10), 600);
  std::int64_t j = subsec_nanos < 0 ? 0 : subsec_nanos % 1000;
  // base s x (0.8 + 0.4 j / 1000) in ms; every base is a multiple of 5 s, so this is exact.
  std::int64_t ms = 800 * base + (2 * base / 5) * j;
  return std::max<std::int64_t>(ms, 1000);
}

std::string wait_text(std::int64_t whole_secs) {
  if (whole_secs <= 89) return fmt::format("{} s", whole_secs);
  return fmt::format("{} min", (whole_secs + 30) / 60);
}

std::string_view failure_class(std::string_view full_text) {
  std::string text = ascii_lower(full_text);
  auto has = [&](std::string_view part) {
    return !part.empty() && text.find(part) != std::string::npos;
  };
  if (has(service_host()) || has("/api/kelvane")) return "Can't reach Brenx right now.";
  if (has("127.0.0.1")) return "Can't reach the Riot Client.";
  if (has("429") || has("rate")) return "Riot is asking Brenx to slow down.";
  if (has("pd.") || has("riotgames") || has("valorant")) return "Riot's servers didn't answer.";
  return "Sync hit a problem.";
}

// ---- The loop

Watcher::Watcher(std::shared_ptr<WatcherContext> ctx) : ctx_(std::move(ctx)) {}

bool Watcher::wait_for_session(std::stop_token stop) {
  auto stopped = [&] { return stop.stop_requested(); };
  for (;;) {
    if (stopped()) return false;
    // A missing file only means that nobody signed in yet: not worth a line. It is looked for
    // before the read, so that a file written in between is never taken for a missing one.
    std::error_code ec;
    bool missing = !std::filesystem::exists(session_path(), ec) && !ec;
    auto session = read_session();
    if (session) return true;
    std::string reason = session.error().full();
    if (!missing && reason != last_wait_reason_) {
      ctx_->ui->log_line("Waiting for a sign-in: " + reason);
      last_wait_reason_ = reason;
    }
    if (!clock().sleep_ms(1000, stopped)) return false;
  }
}

void Watcher::start() {
  UiState& ui = *ctx_->ui;
  ui.log_line("Session found; starting the loop.");
  if (std::uint64_t freed = sync_services().clips->sweep_orphan_audio(data_dir() / "clips");
      freed > 0)
    ui.log_line(fmt::format("Removed {} MB of game audio whose recordings were already gone.",
                            freed / 1048576));
  ui.set_status(UiStatus::Waiting, std::string(kWaiting));
  mem_ = SessionMemory{};
  mem_.recording = ctx_->recorder->new_step_state();
  last_not_running_ = 0;
  last_left_behind_ = 0;
  failures_ = 0;
  ui.log_line("Watching for the Riot Client.");
  fetch_account_status(ui);

  State s = load_state();
  ui.update([&](UiInner& in) {
    if (!in.agent && s.lastAgent) in.agent = s.lastAgent;
    if (!in.tier && s.lastTier) in.tier = s.lastTier;
    if (!in.stored && s.lastStored) in.stored = s.lastStored;
  });
  ui.auto_sync.store(s.autoSync.value_or(true));
  ui.update([&](UiInner& in) {
    if (!in.last_sync && s.lastSyncAt) in.last_sync = s.lastSyncAt;
  });
}

TurnOutcome Watcher::turn(std::stop_token stop) {
  UiState& ui = *ctx_->ui;
  if (!mem_.recording) mem_.recording = ctx_->recorder->new_step_state();

  round_failures_seen_ = ctx_->round->failures();
  bool requested = ui.sync_requested.exchange(false);
  if (requested) {
    mem_.last_full_sync = 0;
    // Kept until a round starts: one may be running, or the opt-in question waiting.
    mem_.round_wanted = true;
    // "Sync now" is how a player who declined the opt-in question asks for it again.
    mem_.declined_puuid.reset();
    if (mem_.asked) mem_.sync_now_while_asked = true;
    // It also ends the wait of remote work that failed, as it ends the back-off.
    mem_.remote_not_before_ms = 0;
  }
  bool want_full = requested || ui.auto_sync.load();

  auto client = read_lockfile();
  if (!client) return no_client(stop);
  if (!port_open(client->port, kProbeLimitMs)) {
    if (due(last_left_behind_, now_unix_secs()))
      ui.log_line(
          "The Riot Client isn't running (it left its lockfile behind when it closed). Waiting "
          "for it to start.");
    client->password.clear();
    return no_client(stop);
  }

  Result<void> step;
  try {
    step = run_session_step(*ctx_, *client, mem_, want_full);
  } catch (const std::exception& e) {
    // A fault of ours must not end the loop: the turn fails and is tried again after the wait.
    step = fail(fmt::format("the session step failed: {}", e.what()));
  }
  if (step && mem_.notes.remote_waiting) {
    // Only the recording step ran: the failure that holds the rest back still stands.
    pace(*client, stop);
    return TurnOutcome::Succeeded;
  }
  if (step) {
    failures_ = 0;
    bool round_running = ctx_->round->running();
    ui.update([&](UiInner& in) {
      // "Syncing" belongs to a round still running beside the turns; only an ended round's
      // syncing status, or a problem, gives way.
      bool syncing = in.status == UiStatus::Syncing && !round_running;
      if (syncing || in.status == UiStatus::Problem) {
        in.status = UiStatus::Connected;
        in.detail = std::string(kWatching);
      }
    });
    pace(*client, stop);
    return TurnOutcome::Succeeded;
  }
  if (is_unreachable_error(step.error())) {
    // A client that only answered too late has not gone while its lockfile and port still stand,
    // looked at again now that the call has run out of time: during a match the recording step
    // keeps the match's presence, for as many turns as a failed presence read.
    if (is_late_answer(step.error()) && still_there(*client) && bridge_failed_turn(*ctx_, mem_)) {
      pace(*client, stop);
      return TurnOutcome::Bridged;
    }
    failures_ = 0;
    mem_.confirmed.reset();
    watch_without_presence(*ctx_, mem_);
    ui.set_status(UiStatus::Waiting, std::string(kWaiting));
    pace(*client, stop);
    return TurnOutcome::Unreachable;
  }
  if (mem_.notes.recorded_first) {
    // The recording step ran already: only the remote work waits out the back-off, and the
    // turns go on at their usual pace meanwhile.
    std::int64_t delay_ms = report_failure(step.error());
    mem_.remote_not_before_ms = clock().mono_ms() + delay_ms;
    pace(*client, stop);
    return TurnOutcome::Failed;
  }
  back_off(step.error(), stop);
  return TurnOutcome::Failed;
}

TurnOutcome Watcher::no_client(std::stop_token stop) {
  UiState& ui = *ctx_->ui;
  failures_ = 0;
  if (due(last_not_running_, now_unix_secs())) ui.log_line("Riot Client is not running. Waiting.");
  mem_.confirmed.reset();
  mem_.session_confirmed.reset();
  mem_.refused_puuid.reset();
  mem_.remote_not_before_ms = 0;
  watch_without_presence(*ctx_, mem_);
  ui.set_status(UiStatus::Waiting, std::string(kWaiting));
  // The one wait taken whole: "Sync now" cannot help while no client runs.
  if (!stop.stop_requested()) clock().sleep_whole_ms(kNoClientWaitMs);
  return TurnOutcome::NoClient;
}

void Watcher::pace(const LocalClient& client, std::stop_token stop) {
  UiState& ui = *ctx_->ui;
  if (ctx_->recorder->recording_running()) {
    // While a match is recorded the score is followed closely; "Sync now" waits for the window.
    std::optional<std::string> puuid;
    if (mem_.confirmed) puuid = mem_.confirmed->puuid;
    std::int64_t end = clock().mono_ms() + kPollWindowMs;
    while (clock().mono_ms() < end && !stop.stop_requested()) {
      clock().sleep_ms(1000, [&] { return stop.stop_requested(); });
      if (!puuid) continue;
      auto found = fetch_presences(client, *puuid);
      if (found && found->presence) ctx_->recorder->track_score_marks(*ctx_, found->presence);
    }
    return;
  }
  // An answer to the opt-in question also ends the wait, so that it is acted on at once; so do
  // a round that failed (its failure is reported at once) and the time that a failed remote
  // step was promised to be tried again.
  std::optional<std::uint64_t> asked_version;
  if (mem_.asked) asked_version = mem_.asked->version;
  const std::int64_t retry_at = mem_.remote_not_before_ms;
  const bool retry_due = retry_at > clock().mono_ms();
  clock().sleep_ms(kIdleWaitMs, [&] {
    return stop.stop_requested() || auto_clip_kick().load() || ui.sync_requested.load() ||
           (asked_version && ui.opt_in_answer.version() != *asked_version) ||
           ctx_->round->failures() != round_failures_seen_ ||
           (retry_due && clock().mono_ms() >= retry_at);
  });
}

std::int64_t Watcher::report_failure(const Error& e) {
  UiState& ui = *ctx_->ui;
  bool expired = is_api_status(e, 401);
  if (failures_ != UINT32_MAX) ++failures_;
  // The jitter's nanoseconds count as 0 while the wall clock reads before 1970.
  std::int64_t nanos = clock().now_ms() < 0 ? 0 : clock().subsec_nanos();
  std::int64_t delay_ms = backoff_delay_ms(failures_, nanos);
  std::int64_t secs = delay_ms / 1000;
  if (expired) {
    ui.set_status(UiStatus::Error, std::string(kExpired));
  } else {
    ui.set_status(UiStatus::Problem, fmt::format("{} Brenx will retry automatically in {}.",
                                                 failure_class(e.full()), wait_text(secs)));
  }
  ui.log_line(fmt::format("Sync pass failed: {} (retrying in {}s)", e.message(), secs));
  return delay_ms;
}

void Watcher::back_off(const Error& e, std::stop_token stop) {
  UiState& ui = *ctx_->ui;
  std::int64_t delay_ms = report_failure(e);
  clock().sleep_ms(delay_ms, [&] { return stop.stop_requested() || ui.sync_requested.load(); });
}

void run_watcher(std::shared_ptr<WatcherContext> ctx, std::stop_token stop) {
  Watcher w(std::move(ctx));
  if (!w.wait_for_session(stop)) return;
  w.start();
  while (!stop.stop_requested()) w.turn(stop);
}

}  // namespace brenx
