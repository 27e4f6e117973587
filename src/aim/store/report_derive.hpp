#pragma once
// The rules that derive a report's summary values from its timeline, shared by the aim
// summary that fills a report and the tests that check one: bullet times, trigger pulls, totals
// by weapon, the shooting-error note, the outline vote, clock events and the thinning of long
// lists.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "aim/store/report.hpp"

namespace brenx::aim {

// Milliseconds of a frame position at the reading rate: position * 1000 / fps, halves away
// from zero, held at the largest i64; 0 when not a number.
std::int64_t ms_at_frame(double position, std::uint32_t fps);

// The times of a shot's n bullets, evenly spaced and ending at `t`.
std::vector<std::int64_t> shot_bullets(const Event& shot);

struct Bullet {
  std::int64_t t = 0;
  WeaponNo weapon;
  bool exact = true;  // its shot had no span: the time is the one read, not spread over the drop
};
// Every bullet of these events' shots, in time order (equal times keep their order).
std::vector<Bullet> bullets_of(std::span<const Event> events);

std::string_view pull_kind(std::uint32_t n);
// Bullets in time order grouped into pulls: a bullet joins the latest pull when it comes less
// than 200 ms after the bullet before it with the same weapon.
std::vector<Pull> group_pulls(std::span<const Bullet> bullets);
PullCounts count_pulls(std::span<const Pull> pulls);

// Totals over the lives, each given as its own events.
Totals compute_totals(std::span<const std::vector<Event>> life_events);

// The record after `matched` readouts were matched to shots out of `bullets` bullets.
ShootingError shooting_error_summary(std::uint32_t matched, std::uint32_t bullets);

// The outline vote: votes and crosshair flags in the order yellow, purple, red.
Outline outline_vote(OutlineVotes votes, std::array<bool, 3> crosshair_flags);

struct ClockReading {
  std::int64_t t = 0;
  std::optional<std::uint16_t> value;  // none when not read
};
// The "clock" events of a run of clock readings: where the round clock started over.
std::vector<Event> clock_events(std::span<const ClockReading> readings);

// Keeps `keep` of `n` items evenly, the first and last among them: item k is the one at index
// (k * (n - 1) + (keep - 1) / 2) / (keep - 1). All indices when n <= keep.
std::vector<std::size_t> thin_indices(std::size_t n, std::size_t keep);
// A path of at most 40 points.
std::vector<PathPoint> thin_path(std::vector<PathPoint> path);
// A track of at most 240 samples, with its step: ceil(n * step / 240) once thinned.
void thin_track(std::vector<TrackSample>& track, std::int64_t& step_ms);

// Orders a timeline by time, equal times keeping their order.
void sort_events(std::vector<Event>& events);

}  // namespace brenx::aim
