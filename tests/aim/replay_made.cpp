/*
 * Supplies the made match that stands in for a real replay. Wander takes the turn readings from
 * one wandering track and stores the same samples under actor 11, so the right alignment is known;
 * decode later feeds the stored samples to the caller's sink.
 */
#include "aim/replay_made.hpp"

#include <cmath>

#include "vrf/replay_builder.hpp"

namespace brenx::aim::test {

namespace {

vrf::Move move_of(const ReplaySample& s) {
  vrf::Move m;
  // A sample that is not moving leaves the velocity unset, which differs from a velocity of zero.
  if (s.moving) m.velocity = vrf::Vec3{s.vx, s.vy, s.vz};
  m.location = {s.x, s.y, s.z};
  m.yaw = s.yaw;
  m.pitch = s.pitch;
  m.move_value = s.tag;
  return m;
}

ReplaySample standing_at(double t, float x) {
  ReplaySample s;
  s.t = t;
  s.x = x;
  return s;
}

}  // namespace

vrf::PlayerState player_state(std::string subject, std::vector<vrf::CharacterSpan> characters) {
  vrf::PlayerState ps;
  ps.subject = std::move(subject);
  ps.characters = std::move(characters);
  // The last span names the current character, so spans must be given in time order.
  if (!ps.characters.empty()) ps.character = ps.characters.back().character_guid;
  return ps;
}

MadeReplay::MadeReplay() : file(vrf::test::ReplayBuilder().build()) {}

vrf::ReplayResult<vrf::DecodedReplay> MadeReplay::decode(const fs::path&, std::string_view account,
                                                         const vrf::MoveSink& sink) const {
  // Recorded before the failure check, so a test can see the account even when decoding fails; no
  // moves reach the sink then.
  asked_account = account;
  if (failure) return std::unexpected(*failure);
  for (const auto& [actor, list] : moves)
    for (const auto& s : list) sink(actor, static_cast<std::uint32_t>(s.t), move_of(s));
  return decoded;
}

Result<std::string> MadeReplay::file_bytes(const fs::path&) const { return file; }

Wander::Wander(std::string subject, std::uint32_t fps) {
  plan.length_ms = 5 * 60'000;
  plan.windows = 10;
  plan.fps = fps;
  auto samples = wandering_samples(plan);
  for (auto& s : samples) s.t = std::round(s.t);  // the reader gives whole milliseconds
  // Must come before the samples are moved into the replay below.
  turn = turns_of(plan, replay_series(samples));
  replay.decoded.match_id = std::string(kReplayMatch);
  replay.decoded.player_states[1] = player_state(std::move(subject), {{0, 11}});
  replay.decoded.player_states[3] = player_state("other", {{0, 13}});
  replay.moves[11] = std::move(samples);
  replay.moves[13] = {standing_at(0, 5000), standing_at(300'000, 5000)};
}

}  // namespace brenx::aim::test
