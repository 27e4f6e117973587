#pragma once
// A stand-in for the replay reader that hands out made movement, player states and events, and a
// made match around it: the signed-in player's yaw wanders over five minutes, and the turn
// readings of a recording of it are known.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aim/replay_read.hpp"
#include "aim/replay_track.hpp"

namespace brenx::aim::test {

inline constexpr std::string_view kReplayMatch = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

vrf::PlayerState player_state(std::string subject, std::vector<vrf::CharacterSpan> characters);

struct MadeReplay final : ReplaySource {
  vrf::DecodedReplay decoded;
  std::map<std::uint32_t, std::vector<ReplaySample>> moves;  // actor -> samples
  std::string file;  // the replay file's bytes: by default a header without events
  std::optional<vrf::ReplayReadError> failure;
  mutable std::string asked_account;

  MadeReplay();
  vrf::ReplayResult<vrf::DecodedReplay> decode(const fs::path& path, std::string_view account,
                                               const vrf::MoveSink& sink) const override;
  Result<std::string> file_bytes(const fs::path& path) const override;
};

// A replay of match kReplayMatch with `subject` (actor 11, wandering) and "other" (actor 13,
// standing far away), and the turn readings at `fps` of a recording whose clock runs
// plan.offset_ms ahead.
struct Wander {
  TrackPlan plan;
  MadeReplay replay;
  Turn turn;
  explicit Wander(std::string subject = "PLAYER-One", std::uint32_t fps = 60);
};

}  // namespace brenx::aim::test
