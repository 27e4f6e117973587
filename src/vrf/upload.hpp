#pragma once
// Sending one replay's movement tracks and utility events to the maker's service, the
// `upload_replay_track` command that sends a replay by hand, and the replay sender that the sync
// round calls for the replays the service asked for.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/json.hpp"
#include "vrf/track.hpp"

namespace brenx {
class UiState;
}

namespace brenx::vrf {

struct UploadSummary {
  std::string match_id;
  std::uint64_t players = 0;    // tracks the service accepted
  std::uint64_t positions = 0;  // samples over all tracks built
  std::uint64_t utility = 0;    // events sent when the service accepted them, else 0
};

struct UploadFailure {
  enum Kind : std::uint8_t {
    Unreadable = 0,  // cannot be read for this account, or every track refused for good
    Retry = 1,       // the decode did not finish, none of its data decompressed, or no track
                     // accepted this time
    UnknownBuild = 2 // from a game build this reader does not know
  };
  Kind kind = Unreadable;
  std::string message;
};

using Progress = std::function<void(const std::string&)>;

// The request bodies (keys in byte order, as the service expects them).
Json track_body(const TrackBuild& build, const PlayerTrack& track);
Json utility_body(const TrackBuild& build);

// Builds the tracks on a thread of their own (a thrown error there becomes a retryable failure,
// never a crash), posts each track and then the utility events. Blocks; run it as a task.
std::expected<UploadSummary, UploadFailure> upload_replay_tracks(
    const std::filesystem::path& replay, std::string_view account, const Progress& progress,
    const ReaderTools& tools);

// The IPC command's body: picks the replay (the newest, or the one of `match_id`), sends it for
// the bound account and records it in `replaysSent`.
Result<Json> upload_replay_track(UiState& ui, const std::optional<std::string>& match_id);

void register_replay_commands(Dispatcher& d, const App& app);

// Installs the replay sender of the sync round; `log` receives the one line per run that says why
// no replay can be read, when none can.
void install_replay_services(Progress log = {});

}  // namespace brenx::vrf
