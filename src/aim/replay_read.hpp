#pragma once
// The replay side of lining a replay up with a recording: the game's replay decoded into the
// players' movement (each player's samples along the characters it controlled), the deaths and
// round starts of its events, crouches, death windows and teams; then `align_replay`, which lines
// the signed-in player's yaw up with the recording's turn readings and, when the clocks agree,
// rewrites the report's movement, crouches and pre-aim from the replay.
//
// The replay reader is reached through ReplaySource, so that the alignment can run on made data;
// the program's source reads with the replay reader's own tools.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aim/store/progress.hpp"
#include "aim/replay_series.hpp"
#include "aim/store/report.hpp"
#include "common/error.hpp"
#include "vrf/read.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

class ReplaySource {
 public:
  virtual ~ReplaySource() = default;
  // Decodes the replay for the account, handing every movement sample to `sink` as it is read.
  virtual vrf::ReplayResult<vrf::DecodedReplay> decode(const fs::path& path, std::string_view account,
                                                       const vrf::MoveSink& sink) const = 0;
  // The replay file's bytes, for its events.
  virtual Result<std::string> file_bytes(const fs::path& path) const = 0;
};

// Reads with the replay reader and the given tools (the program's own by default).
class ReaderReplaySource final : public ReplaySource {
 public:
  ReaderReplaySource();
  explicit ReaderReplaySource(vrf::ReaderTools tools) : tools_(std::move(tools)) {}
  vrf::ReplayResult<vrf::DecodedReplay> decode(const fs::path& path, std::string_view account,
                                               const vrf::MoveSink& sink) const override;
  Result<std::string> file_bytes(const fs::path& path) const override;

 private:
  vrf::ReaderTools tools_;
};

// A decoded movement record as a replay sample at `t_ms`; its tag is the move's own value.
ReplaySample replay_sample(std::uint32_t t_ms, const vrf::Move& move);

// The players of a decoded replay (ids in byte order) with the samples of the characters each
// controlled; a player with several characters keeps only the samples of the one its timeline
// names at each time. Samples sorted by time and tag, repeats dropped; players without samples
// left out. Series, crouches and deaths are not filled yet.
std::vector<ReplayPlayer> replay_players(const vrf::DecodedReplay& replay,
                                         std::map<std::uint32_t, std::vector<ReplaySample>> samples_by_actor);

struct ReplayEventTimes {
  std::vector<double> deaths;        // ascending
  std::vector<double> round_starts;  // in round order, the first of a repeated round kept
};

// The deaths and round starts of the replay file's events; fails when the header cannot be read.
Result<ReplayEventTimes> replay_event_times(std::string_view file);

// Where a player's track breaks off for more than 1.5 s, and its last time.
std::vector<double> track_ends(const ReplaySeries& s);
// Ties each death to the track end 2.70 to 2.85 s after it (nearest 2.76 s) and gives that
// player the window (death, track end).
void assign_death_windows(std::vector<ReplayPlayer>& players, std::span<const double> deaths);
// Which players are on the other team: those far from the signed-in player's spot 2 s into more
// rounds than they are near it.
std::vector<bool> enemy_flags(const ReplayContext& ctx);

// Why an alignment failed; `unknown_build` when the replay is of a game build the reader does
// not know, `nothing_decompressed` when none of its data decompressed (the decompressor may be
// the fault as well as the file).
struct AlignFailure {
  Error error;
  bool unknown_build = false;
  bool nothing_decompressed = false;
};
// The alignment, none when the replay could not be lined up, or the failure.
using AlignAnswer = std::expected<std::optional<ReplayAlignment>, AlignFailure>;

// Lines the replay up with the recording's turn readings and changes the report in memory: when
// aligned, its `replay`, the replay-based movement and crouches of every fight the replay covers,
// every fight's pre-aim and the crosshair height; when not aligned, the crosshair height only; on
// failure nothing.
AlignAnswer align_replay(AimReport& report, const Turn& turn, const fs::path& replay_path,
                         std::string_view account_id, const ReplaySource& source);
AlignAnswer align_replay(AimReport& report, const Turn& turn, const fs::path& replay_path,
                         std::string_view account_id);

}  // namespace brenx::aim
