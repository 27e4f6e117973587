#pragma once
// Aim facts measured on the game's replay: how high the player held the crosshair while running,
// and, once the clocks are lined up, each fight's pre-aim (how far the crosshair was from the
// enemy it faced, from 2.5 s before the enemy was seen until the fight ended).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "aim/replay_series.hpp"
#include "aim/store/report.hpp"

namespace brenx::aim {

struct PreaimError {
  double dv = 0;  // degrees, vertical
  double dh = 0;  // degrees in [-180, 180), horizontal
  double dist_m = 0;
  bool crouched = false;
};

// Player p's sample nearest to replay time x, within `tolerance` ms (a tie keeps the earlier).
std::optional<std::size_t> nearest_sample(std::span<const ReplayPlayer> players, std::size_t p,
                                          double x, double tolerance);
bool alive_at(std::span<const ReplayPlayer> players, std::size_t p, double x);
// The signed-in player's view against player `other` at replay time x.
std::optional<PreaimError> preaim_error(const ReplayContext& ctx, std::size_t other, double x);
std::optional<Preaim> replay_preaim(const ReplayContext& ctx, const ReplayAlignment& alignment,
                                    const std::string& anchor, std::int64_t anchor_ms,
                                    std::int64_t start, std::int64_t end,
                                    std::span<const std::int64_t> bullets);
// Sets the crosshair height from the replay and, with an alignment, every fight's pre-aim.
void apply_replay_aim(AimReport& report, const ReplayContext& ctx,
                      const std::optional<ReplayAlignment>& alignment);

}  // namespace brenx::aim
