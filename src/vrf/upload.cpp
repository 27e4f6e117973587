#include "vrf/upload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "brenx/client.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"
#include "common/version.hpp"
#include "platform/protect.hpp"
#include "sync/services.hpp"
#include "vrf/replays.hpp"

namespace brenx::vrf {

namespace {

// Runs the track build on a thread of its own and waits for it. Whatever it throws (out of memory
// on a huge chunk above all) ends only this build, as the text of a decode that did not finish.
std::expected<std::expected<TrackBuild, TrackBuildError>, std::string> build_on_own_thread(
    const std::filesystem::path& replay, std::string_view account, const ReaderTools& tools) {
  using Built = std::expected<TrackBuild, TrackBuildError>;
  std::promise<Built> promise;
  auto future = promise.get_future();
  auto worker = make_thread("a replay's tracks", [&promise, &replay, account, &tools] {
    try {
      promise.set_value(build_replay_tracks(replay, account, tools));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  if (!worker) return std::unexpected(worker.error().message());
  worker->join();
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("an unknown error"));
  }
}

std::string_view patch_of(std::string_view branch) {
  constexpr std::string_view kRelease = "release-";
  auto at = branch.rfind(kRelease);
  return at == std::string_view::npos ? branch : branch.substr(at + kRelease.size());
}

bool refused(const Error& e) {
  return e.is_api() && e.status() >= 400 && e.status() <= 499 && e.status() != 401 &&
         e.status() != 408 && e.status() != 429;
}

}  // namespace

Json track_body(const TrackBuild& build, const PlayerTrack& track) {
  return Json{{"appVersion", std::string(kAppVersion)},
              {"buildBranch", build.branch},
              {"hz", build.hz},
              {"points", base64_encode(std::string_view(
                             reinterpret_cast<const char*>(track.encoded.data()), track.encoded.size()))},
              {"puuid", track.player},
              {"riotMatchId", build.match_id}};
}

Json utility_body(const TrackBuild& build) {
  return Json{{"appVersion", std::string(kAppVersion)},
              {"buildBranch", build.branch},
              {"events", utility_events_json(build.utility)},
              {"riotMatchId", build.match_id}};
}

std::expected<UploadSummary, UploadFailure> upload_replay_tracks(
    const std::filesystem::path& replay, std::string_view account, const Progress& progress,
    const ReaderTools& tools) {
  auto say = [&progress](const std::string& line) {
    if (progress) progress(line);
  };
  if (!tools.decompressor) return std::unexpected(UploadFailure{UploadFailure::Retry, tools.no_decompressor});
  auto finished = build_on_own_thread(replay, account, tools);
  if (!finished)
    return std::unexpected(
        UploadFailure{UploadFailure::Retry, "the decode did not finish: " + finished.error()});
  auto& built = *finished;
  if (!built) {
    const TrackBuildError& e = built.error();
    if (e.read == ReplayReadError::Kind::UnknownBranch && e.unknown)
      return std::unexpected(UploadFailure{
          UploadFailure::UnknownBuild,
          fmt::format("this replay is from VALORANT {}, which this version of Brenx Kelvane "
                      "cannot read yet. A kelvane update follows each VALORANT patch, and the "
                      "replay is sent once it arrives",
                      patch_of(e.unknown->branch))});
    // None of the data decompressed: the library may be the fault as well as the file, so the
    // replay is never given up for good; after a few tries it waits for the next run.
    if (e.read == ReplayReadError::Kind::NothingDecompressed) {
      const auto id = replay_match_id(replay).value_or(replay.filename().string());
      std::string text = e.message();
      if (!retry_undecodable_replay(id)) text += " (left until Brenx Kelvane starts again)";
      return std::unexpected(UploadFailure{UploadFailure::Retry, std::move(text)});
    }
    return std::unexpected(UploadFailure{UploadFailure::Unreadable, e.message()});
  }
  const TrackBuild& build = *built;
  std::uint64_t positions = 0;
  for (const auto& t : build.tracks) positions += t.sample_count;
  say(fmt::format("Sending {} players, {} positions, from match {}\u2026", build.tracks.size(),
                  positions, build.match_id));

  std::uint64_t accepted = 0, refusals = 0;
  std::string last_error;
  for (const auto& track : build.tracks) {
    auto sent = authorized_request(
        {.path = "/api/kelvane/tracks", .body = track_body(build, track), .method = Method::Post});
    if (sent) {
      ++accepted;
      continue;
    }
    if (refused(sent.error())) ++refusals;
    last_error = sent.error().message();
    say("One player's track was not accepted: " + last_error);
  }
  if (accepted == 0) {
    const bool all_refused = refusals == build.tracks.size();
    return std::unexpected(
        UploadFailure{all_refused ? UploadFailure::Unreadable : UploadFailure::Retry,
                      fmt::format("no track in that replay was accepted ({})", last_error)});
  }
  std::uint64_t utility = 0;
  if (!build.utility.empty()) {
    auto sent = authorized_request(
        {.path = "/api/kelvane/utility", .body = utility_body(build), .method = Method::Post});
    if (sent)
      utility = build.utility.size();
    else
      say("The replay's utility was not accepted: " + sent.error().message());
  }
  return UploadSummary{build.match_id, accepted, positions, utility};
}

namespace {

Result<Json> send_picked_replay(UiState& ui, const std::optional<std::string>& match_id) {
  const State s = load_state();
  if (!s.boundPuuid || s.boundPuuid->empty())
    return fail("start VALORANT once so Brenx can bind your Riot account");
  const auto replays = list_replays();
  if (replays.empty()) return fail("this PC has no VALORANT replays saved");
  const std::string wanted(trim_space(match_id.value_or("")));
  std::optional<std::filesystem::path> picked;
  if (wanted.empty()) {
    picked = replays.front();
  } else {
    for (const auto& p : replays)
      if (replay_match_id(p) == wanted) {
        picked = p;
        break;
      }
    if (!picked) return fail(fmt::format("no saved replay for match {}", wanted));
  }
  // Without the decompressor nothing is read, so the log does not say that reading began.
  const ReaderTools tools = program_reader_tools();
  if (!tools.decompressor) return fail(tools.no_decompressor);
  ui.log_line("Reading your replay\u2026");
  auto sent = upload_replay_tracks(*picked, *s.boundPuuid,
                                   [&ui](const std::string& line) { ui.log_line(line); }, tools);
  if (!sent) return fail(sent.error().message);
  const std::string id = ascii_lower(sent->match_id);
  {
    // Written only when the id is new, so a replay sent again leaves the settings as they are.
    std::lock_guard guard(state_lock());
    State now = load_state();
    if (std::find(now.replaysSent.begin(), now.replaysSent.end(), id) == now.replaysSent.end()) {
      now.replaysSent.push_back(id);
      trim_replays_sent(now);
      (void)save_state(now);
    }
  }
  ui.log_line(fmt::format("Replay sent. {} players, {} positions, {} utility.", sent->players,
                          sent->positions, sent->utility));
  return Json{{"players", sent->players}, {"points", sent->positions}, {"utility", sent->utility}};
}

}  // namespace

Result<Json> upload_replay_track(UiState& ui, const std::optional<std::string>& match_id) {
  auto out = send_picked_replay(ui, match_id);
  if (!out) ui.log_line("Could not send that replay: " + out.error().message());
  return out;
}

void register_replay_commands(Dispatcher& d, const App& app) {
  add_async(d, "upload_replay_track", {"matchId"},
            [ui = app.ui](std::optional<std::string> match_id) {
              return upload_replay_track(*ui, match_id);
            });
  // A task, not the main thread: the pages ask every two seconds and the folder may be slow.
  add_async(d, "replays_on_disk", [] { return Json(replays_on_disk()); });
}

namespace {

std::int64_t modified_ms(const std::filesystem::path& p) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(p, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

// The sync round's view of the replay reader.
class ReplayReaderSender final : public ReplaySender {
 public:
  explicit ReplayReaderSender(Progress log) : log_(std::move(log)) {}
  std::string known_replay_builds() override { return vrf::known_replay_builds(); }
  std::vector<ReplayFile> list_replays() override {
    // Without the decompressor no replay can be read: none is offered (so none is marked sent or
    // retried every round), and the reason is logged once per run.
    if (auto available = replay_reading_available(); !available) {
      if (!told_.exchange(true) && log_) log_(available.error().message());
      return {};
    }
    // A replay set aside for this run (none of its data decompressed, again and again) is left
    // out, so that it does not hold up the replays behind it in every round.
    std::vector<ReplayFile> out;
    for (auto& p : vrf::list_replays()) {
      if (auto id = replay_match_id(p); id && undecodable_replay_set_aside(*id)) continue;
      out.push_back({p, modified_ms(p)});
    }
    return out;
  }
  ReplayOutcome upload_replay_tracks(UiState&, std::string_view, const ReplayFile& replay,
                                     std::string_view puuid,
                                     const std::function<void(const std::string&)>& log) override {
    auto sent = vrf::upload_replay_tracks(replay.path, puuid, log, program_reader_tools());
    ReplayOutcome out;
    if (sent) {
      out.kind = ReplayOutcome::Kind::Sent;
      out.players = static_cast<std::int64_t>(sent->players);
      out.positions = static_cast<std::int64_t>(sent->positions);
      return out;
    }
    out.text = sent.error().message;
    switch (sent.error().kind) {
      case UploadFailure::Unreadable: out.kind = ReplayOutcome::Kind::Permanent; break;
      case UploadFailure::Retry: out.kind = ReplayOutcome::Kind::Transient; break;
      case UploadFailure::UnknownBuild: out.kind = ReplayOutcome::Kind::NotReadable; break;
    }
    return out;
  }

 private:
  Progress log_;
  std::atomic<bool> told_{false};
};

}  // namespace

void install_replay_services(Progress log) {
  sync_services().replays = std::make_shared<ReplayReaderSender>(std::move(log));
}

}  // namespace brenx::vrf
