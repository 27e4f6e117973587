/*
 * Reads a replay and fills the report with what it shows. align_replay decodes movement into
 * samples per character, joins them into one track per player, and reads death and round times
 * from the same file. Death windows and enemy flags are then derived from the tracks, since the
 * events are used only for their times. Last, the signed-in player's series is aligned with the
 * recording's turns, and the fights get their movement, crouches and pre-aim. The order matters:
 * each step reads fields of the context that the one before has set.
 */
#include "aim/replay_read.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "aim/replay_aim.hpp"
#include "aim/replay_align.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "vrf/container.hpp"
#include "vrf/track.hpp"

namespace brenx::aim {

namespace {

constexpr std::string_view kNoAccountMovement = "no movement in that replay could be tied to this account";

// The timeline entry in force at a sample's time; the times are whole milliseconds, so the
// sample's time counts by its whole part.
std::uint32_t controlled_at(std::span<const vrf::CharacterSpan> timeline, double t) {
  const double whole = std::floor(t);
  // Clamped before the cast, because converting a double outside the target's range is undefined.
  // 1234.9 becomes 1234 and -3 becomes 0.
  const auto at = whole <= 0 ? 0u
                  : whole >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(whole);
  return vrf::character_at(timeline, at);
}

}  // namespace

ReaderReplaySource::ReaderReplaySource() : tools_(vrf::program_reader_tools()) {}

vrf::ReplayResult<vrf::DecodedReplay> ReaderReplaySource::decode(const fs::path& path,
                                                                 std::string_view account,
                                                                 const vrf::MoveSink& sink) const {
  return vrf::read_replay(path, account, false, sink, tools_);
}

Result<std::string> ReaderReplaySource::file_bytes(const fs::path& path) const {
  return read_file(path);
}

ReplaySample replay_sample(std::uint32_t t_ms, const vrf::Move& move) {
  ReplaySample s;
  // A move with a velocity counts as moving even when that velocity is zero; without one, the
  // speeds keep their defaults.
  s.moving = move.velocity.has_value();
  if (move.velocity) {
    s.vx = static_cast<float>((*move.velocity)[0]);
    s.vy = static_cast<float>((*move.velocity)[1]);
    s.vz = static_cast<float>((*move.velocity)[2]);
  }
  s.t = t_ms;
  s.tag = move.move_value;
  s.x = static_cast<float>(move.location[0]);
  s.y = static_cast<float>(move.location[1]);
  s.z = static_cast<float>(move.location[2]);
  s.yaw = static_cast<float>(move.yaw);
  s.pitch = static_cast<float>(move.pitch);
  return s;
}

// Joins the characters each player owned into one track, sorted by time and free of repeats. Takes
// the samples by value so that a track can be moved rather than copied.
std::vector<ReplayPlayer> replay_players(const vrf::DecodedReplay& replay,
                                         std::map<std::uint32_t, std::vector<ReplaySample>> samples_by_actor) {
  const auto owner = vrf::collect_track_ids(replay.player_states);
  const auto timelines = vrf::index_tracks_by_player(replay.player_states);
  // Player ids in byte order, each with its characters in NetGUID order.
  std::map<std::string, std::vector<std::uint32_t>> actors_of;
  for (const auto& [actor, player] : owner) actors_of[player].push_back(actor);

  std::vector<ReplayPlayer> players;
  for (auto& [id, actors] : actors_of) {
    std::sort(actors.begin(), actors.end());
    std::span<const vrf::CharacterSpan> timeline;
    if (auto t = timelines.find(id); t != timelines.end()) timeline = t->second;
    // Only a player with several characters and a known timeline needs filtering. Each sample is
    // then kept only if its character was the one controlled at that time, so that two bodies do
    // not mix in one track.
    const bool filter = actors.size() > 1 && !timeline.empty();
    ReplayPlayer p;
    p.id = id;
    for (const auto actor : actors) {
      const auto found = samples_by_actor.find(actor);
      if (found == samples_by_actor.end()) continue;
      // The first unfiltered track is taken over whole, which spares copying what is usually the
      // player's entire match.
      if (p.samples.empty() && !filter) {
        p.samples = std::move(found->second);
        continue;
      }
      for (const auto& s : found->second)
        if (!filter || controlled_at(timeline, s.t) == actor) p.samples.push_back(s);
    }
    const auto before = [](const ReplaySample& a, const ReplaySample& b) {
      // A strong order ranks any two times, as sorting requires; the tag decides between samples
      // of the same time.
      if (const auto o = std::strong_order(a.t, b.t); o != 0) return o < 0;
      return a.tag < b.tag;
    };
    // The reader delivers in reading order, which is nearly always time order already.
    if (!std::is_sorted(p.samples.begin(), p.samples.end(), before))
      std::stable_sort(p.samples.begin(), p.samples.end(), before);
    // Works only on sorted samples, since it compares neighbours. Tags 1, 1, 2 at one time leave
    // two samples, and the stable sort makes the survivor the first one read.
    const auto repeat = std::unique(p.samples.begin(), p.samples.end(), [](const ReplaySample& a, const ReplaySample& b) {
      return std::strong_order(a.t, b.t) == 0 && a.tag == b.tag;
    });
    p.samples.erase(repeat, p.samples.end());
    // Players without samples are left out, so an index into the result is not an index into the
    // replay's own player list.
    if (!p.samples.empty()) players.push_back(std::move(p));
  }
  return players;
}

Result<ReplayEventTimes> replay_event_times(std::string_view file) {
  const vrf::Bytes bytes = vrf::as_bytes(file);
  auto header = vrf::read_replay_header(bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  const auto chunks = vrf::read_replay_chunks(bytes, header->header_end);
  ReplayEventTimes out;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rounds;  // (round, time)
  auto events = vrf::read_replay_events(bytes, chunks);
  while (auto e = events.next()) {
    if (e->group == "characterDeath") {
      out.deaths.push_back(e->time1_ms);
    } else if (e->group == "roundStarted") {
      // The round number: unsigned 32-bit decimal, one leading "+" allowed.
      if (auto n = plain_u32(e->metadata)) rounds.emplace_back(*n, e->time1_ms);
    }
  }
  std::sort(out.deaths.begin(), out.deaths.end());
  // Stable, so that events of one round stay in file order and the loop below keeps the first.
  // Rounds (1, 5000), (2, 90000), (2, 91000) give starts 5000 and 90000.
  std::stable_sort(rounds.begin(), rounds.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < rounds.size(); ++i)
    if (i == 0 || rounds[i].first != rounds[i - 1].first) out.round_starts.push_back(rounds[i].second);
  return out;
}

// A track ends where more than 1500 ms pass without a sample, and at its last sample. Times 0,
// 100, 2000, 2100 end at 100 and 2100.
std::vector<double> track_ends(const ReplaySeries& s) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < s.times.size(); ++i)
    if (s.times[i + 1] - s.times[i] > 1500) out.push_back(s.times[i]);
  if (!s.times.empty()) out.push_back(s.times.back());
  return out;
}

// Ties each death time to a player by looking for a track that stops shortly afterwards. The
// window runs from the death to that stop, because samples keep coming in between and alive_at
// must not count them. A death without a matching track is left unassigned.
void assign_death_windows(std::vector<ReplayPlayer>& players, std::span<const double> deaths) {
  std::vector<std::vector<double>> ends;
  ends.reserve(players.size());
  for (const auto& p : players) ends.push_back(track_ends(p.series));
  for (const double d : deaths) {
    struct Held {
      std::size_t player;
      double end, distance;
    };
    std::optional<Held> held;
    for (std::size_t p = 0; p < players.size(); ++p)
      for (const double e : ends[p]) {
        if (!(e - d >= 2700 && e - d <= 2850)) continue;
        // The end closest to 2760 ms after the death wins. For a death at 10000, an end at 12765
        // is 5 off and beats one at 12800, which is 40 off.
        const double distance = std::abs(e - d - 2760);
        if (!held || distance < held->distance) held = Held{p, e, distance};
      }
    if (held) players[held->player].death_windows.emplace_back(d, held->end);
  }
  for (auto& p : players)
    std::stable_sort(p.death_windows.begin(), p.death_windows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Tells teams apart by where players stand two seconds into each round: those usually within 2500
// units of me are taken as teammates. Needs the series, round starts and my index to be set
// already.
std::vector<bool> enemy_flags(const ReplayContext& ctx) {
  const std::size_t n = ctx.players.size();
  std::vector<std::uint32_t> near(n, 0), far(n, 0);
  for (const double r : ctx.round_starts) {
    const double at = r + 2000;
    const auto mine = nearest_sample(ctx.players, ctx.me, at, 200);
    if (!mine) continue;
    const auto& spot = ctx.players[ctx.me].samples[*mine];
    for (std::size_t p = 0; p < n; ++p) {
      const auto theirs = nearest_sample(ctx.players, p, at, 200);
      if (!theirs) continue;
      const auto& s = ctx.players[p].samples[*theirs];
      const double distance = std::hypot(static_cast<double>(s.x) - spot.x, static_cast<double>(s.y) - spot.y);
      ++(distance < 2500 ? near[p] : far[p]);
    }
  }
  std::vector<bool> enemy(n, false);
  // Far rounds must outnumber near ones: 3 near and 9 far make an enemy, while a tie or a player
  // never sampled does not.
  for (std::size_t p = 0; p < n; ++p) enemy[p] = p != ctx.me && near[p] < far[p];
  return enemy;
}

AlignAnswer align_replay(AimReport& report, const Turn& turn, const fs::path& replay_path,
                         std::string_view account_id, const ReplaySource& source) {
  // Step one: every character's samples as they are read, then the players' tracks.
  std::map<std::uint32_t, std::vector<ReplaySample>> by_actor;
  auto decoded = source.decode(replay_path, account_id, [&](std::uint32_t actor, std::uint32_t t, const vrf::Move& m) {
    by_actor[actor].push_back(replay_sample(t, m));
  });
  if (!decoded) {
    using Kind = vrf::ReplayReadError::Kind;
    const Kind kind = decoded.error().kind;
    // Two kinds of read failure get their own flags so that the caller can tell them from the
    // rest.
    return std::unexpected(
        AlignFailure{std::move(decoded.error().error), kind == Kind::UnknownBranch, kind == Kind::NothingDecompressed});
  }
  ReplayContext ctx;
  ctx.players = replay_players(*decoded, std::move(by_actor));
  // Both ids are lowercased before comparing, so a difference in letter case does not lose the
  // account.
  const std::string account = ascii_lower(account_id);
  const auto me = std::find_if(ctx.players.begin(), ctx.players.end(),
                               [&](const ReplayPlayer& p) { return ascii_lower(p.id) == account; });
  if (me == ctx.players.end()) return std::unexpected(AlignFailure{Error(std::string(kNoAccountMovement))});
  ctx.me = static_cast<std::size_t>(me - ctx.players.begin());

  // Step two: the events.
  auto bytes = source.file_bytes(replay_path);
  if (!bytes) return std::unexpected(AlignFailure{std::move(bytes.error())});
  auto events = replay_event_times(*bytes);
  if (!events) return std::unexpected(AlignFailure{std::move(events.error())});
  // The event times are plain numbers that no longer refer to the file, so its memory can go
  // before the heavier work. Clearing alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();

  // Step three: series, crouches, deaths; step four: teams.
  std::optional<HeightRuns> my_runs;
  // The series must exist for every player before deaths and teams are worked out, since both
  // search its times. My own height runs are kept for the crouch moments further down.
  for (std::size_t p = 0; p < ctx.players.size(); ++p) {
    auto& player = ctx.players[p];
    player.series = replay_series(player.samples);
    HeightRuns runs = height_step_runs(player.series);
    player.crouch_intervals = crouch_intervals(player.series, runs);
    if (p == ctx.me) my_runs = std::move(runs);
  }
  assign_death_windows(ctx.players, events->deaths);
  ctx.round_starts = std::move(events->round_starts);
  ctx.enemy = enemy_flags(ctx);

  const ReplayPlayer& mine = ctx.players[ctx.me];
  auto alignment = align_turns(turn, mine.series);
  // Clocks that do not line up are not a failure: the crosshair height is still stored and the
  // answer is a success holding no alignment.
  if (!alignment) {
    apply_replay_aim(report, ctx, std::nullopt);
    return std::optional<ReplayAlignment>{};
  }
  alignment->match_id = decoded->match_id;

  report.replay = *alignment;
  std::vector<std::int64_t> moments;
  // Crouch moments are moved to the recording's clock, on which the fights are timed.
  for (const double t : crouch_moments(mine.series, *my_runs)) moments.push_back(recording_time_ms(*alignment, t));
  // Shared by lost and won fights, which differ only in where they end. When the replay gives no
  // measurement, the fight keeps the movement, crouch and source it already had.
  auto take_movement = [&](auto& fight, std::int64_t end) {
    auto measured = replay_movement(mine.series, moments, *alignment, fight.start_ms, end, fight.first_bullet_ms,
                                    fight.bullets, fight.pulls);
    if (!measured) return;
    fight.movement = std::move(measured->first);
    fight.crouch = std::move(measured->second);
    fight.crouch_source = "replay";
  };
  for (auto& f : report.fights) take_movement(f, f.death_ms);
  for (auto& w : report.won) take_movement(w, w.end_ms);
  apply_replay_aim(report, ctx, alignment);
  return alignment;
}

// The same work with the real file reader as its source; the overload above accepts any other.
AlignAnswer align_replay(AimReport& report, const Turn& turn, const fs::path& replay_path,
                         std::string_view account_id) {
  return align_replay(report, turn, replay_path, account_id, ReaderReplaySource());
}

}  // namespace brenx::aim
