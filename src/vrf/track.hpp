#pragma once
// Movement tracks: one replay read into a compact track per player (ten samples a second at
// most), each player's characters merged along the player's character timeline, and the check
// that the signed-in account is among them.
//
// Track format (little-endian; n samples take 8 + 9 n bytes): u32 time of the first sample in ms,
// u32 n, then per sample u16 dt in 10 ms steps since the previous encoded time, i16 x, y and z in
// decimetres, u8 yaw in 256ths of a turn.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vrf/read.hpp"
#include "vrf/utility.hpp"

namespace brenx::vrf {

struct MoveSample {
  std::uint32_t t_ms = 0;
  float x = 0, y = 0, z = 0;
  float yaw = 0;
};
static_assert(sizeof(MoveSample) == 20);

inline constexpr std::uint32_t kMinSampleSpacingMs = 100;

// The move sink's store: per stream, the samples kept at least the spacing apart (moves inside an
// always-keep window are kept regardless).
struct SampleStore {
  std::unordered_map<std::uint32_t, std::vector<MoveSample>> streams;
  std::unordered_map<std::uint32_t, std::uint32_t> last_kept;
  std::uint32_t min_spacing_ms = kMinSampleSpacingMs;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> always_keep;  // from, to (inclusive)
  std::uint64_t moves_seen = 0;

  void take(std::uint32_t stream_id, std::uint32_t t_ms, const Move& move);
};

struct PlayerTrack {
  std::string player;
  std::vector<std::uint8_t> encoded;
  std::uint64_t sample_count = 0;
};

struct TrackBuild {
  std::string match_id;
  std::string branch;
  std::vector<PlayerTrack> tracks;  // most samples first
  std::vector<UtilityEvent> utility;
  std::uint32_t hz = 10;
  std::uint64_t moves_seen = 0;  // every move the read gave, kept or not
};

// Character NetGUID -> subject, from the player states.
std::unordered_map<std::uint32_t, std::string> collect_track_ids(
    const std::unordered_map<std::uint32_t, PlayerState>& states);
// Subject -> (time, character) pairs of all its player states, sorted by time (stable).
std::unordered_map<std::string, std::vector<CharacterSpan>> index_tracks_by_player(
    const std::unordered_map<std::uint32_t, PlayerState>& states);

// The character a player's timeline (sorted by time, not empty) names at time t: the last entry
// at or before t; before the first entry, the first.
std::uint32_t character_at(std::span<const CharacterSpan> timeline, std::uint32_t t);

// Encodes samples sorted by time (at least one).
Result<std::vector<std::uint8_t>> encode_track(std::span<const MoveSample> samples);

// The tracks of every named player from the sample store and the read's player states; fails when
// none of them belongs to `account` (ASCII case ignored).
Result<std::vector<PlayerTrack>> build_player_tracks(SampleStore& store,
                                                     const DecodedReplay& replay,
                                                     std::string_view account);

// Why a track build failed; `read` is set when the replay read itself failed.
struct TrackBuildError {
  Error error;
  std::optional<ReplayReadError::Kind> read;
  std::optional<UnknownBranch> unknown;
  const std::string& message() const { return error.message(); }
};

// Reads the replay with utility collection and builds its tracks and utility events. Blocking.
std::expected<TrackBuild, TrackBuildError> build_replay_tracks(const std::filesystem::path& path,
                                                               std::string_view account,
                                                               const ReaderTools& tools);

}  // namespace brenx::vrf
