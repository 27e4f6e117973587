/*
 * Thins a replay's moves into one sample list per stream while the replay is read, then turns
 * those lists into encoded tracks. After the read, the player states tie streams to subjects, the
 * streams of one subject are merged along its timeline, and each result is packed into bytes. The
 * sample store is filled first and emptied by the track build, so it serves a single build. A
 * sample that does not fit the encoding in a named player's track fails the whole build.
 */
#include "vrf/track.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "common/text.hpp"

namespace brenx::vrf {

void SampleStore::take(std::uint32_t stream_id, std::uint32_t t_ms, const Move& move) {
  ++moves_seen;
  auto last = last_kept.find(stream_id);
  if (last != last_kept.end() && min_spacing_ms != 0) {
    // The distance is measured from the last kept move, not the last seen one. With 100 ms spacing
    // and a move kept at 1000, 1099 is dropped and 1100 kept. A time before the last kept one
    // counts as distance 0, so it is dropped too unless a window covers it.
    const std::uint32_t d = t_ms >= last->second ? t_ms - last->second : 0;
    if (d < min_spacing_ms) {
      const bool inside = std::any_of(always_keep.begin(), always_keep.end(), [&](const auto& w) {
        return w.first <= t_ms && t_ms <= w.second;
      });
      if (!inside) return;
    }
  }
  // Moves kept by a window also land here, so the spacing after a window runs from its last kept
  // move.
  last_kept[stream_id] = t_ms;
  streams[stream_id].push_back({t_ms, static_cast<float>(move.location[0]),
                                static_cast<float>(move.location[1]),
                                static_cast<float>(move.location[2]),
                                static_cast<float>(move.yaw)});
}

std::unordered_map<std::uint32_t, std::string> collect_track_ids(
    const std::unordered_map<std::uint32_t, PlayerState>& states) {
  std::unordered_map<std::uint32_t, std::string> out;
  for (const auto& [actor, ps] : states) {
    if (!ps.subject) continue;
    for (const auto& c : ps.characters) out[c.character_guid] = *ps.subject;
    // Written after the history list, and also covers a state whose list is empty.
    if (ps.character) out[*ps.character] = *ps.subject;
  }
  return out;
}

std::unordered_map<std::string, std::vector<CharacterSpan>> index_tracks_by_player(
    const std::unordered_map<std::uint32_t, PlayerState>& states) {
  std::unordered_map<std::string, std::vector<CharacterSpan>> out;
  // Player-state actors in NetGUID order, so that equal times keep one order from run to run.
  std::map<std::uint32_t, const PlayerState*> ordered;
  for (const auto& [actor, ps] : states) ordered.emplace(actor, &ps);
  for (const auto& [actor, ps] : ordered) {
    if (!ps->subject) continue;
    auto& list = out[*ps->subject];
    list.insert(list.end(), ps->characters.begin(), ps->characters.end());
  }
  for (auto& [subject, list] : out)
    std::stable_sort(list.begin(), list.end(),
                     [](const CharacterSpan& a, const CharacterSpan& b) { return a.time_ms < b.time_ms; });
  return out;
}

Result<std::vector<std::uint8_t>> encode_track(std::span<const MoveSample> samples) {
  if (samples.empty()) return fail("a track needs at least one sample");
  std::vector<std::uint8_t> out(8 + 9 * samples.size());
  // `put` advances this pointer with no bounds check, so the buffer size above must match the
  // bytes written exactly: 8 for the header and 9 per sample.
  std::uint8_t* p = out.data();
  auto put = [&p](std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *p++ = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(samples.front().t_ms, 4);
  put(samples.size(), 4);
  std::uint64_t prev = samples.front().t_ms;
  for (const MoveSample& s : samples) {
    const std::uint64_t dt = s.t_ms < prev ? 0 : s.t_ms - prev;
    // The step is stored in 16 bits: 655359 / 10 gives 65535, the largest that fits.
    if (dt > 655359) return fail(fmt::format("a gap of {} ms is too long to encode", dt));
    const std::uint64_t q = dt / 10;
    put(q, 2);
    for (float c : {s.x, s.y, s.z}) {
      const double v = std::round(static_cast<double>(c) / 10.0);
      // Checked before the cast, because converting a double outside the int16 range is undefined.
      // NaN needs its own test, since it passes both comparisons.
      if (std::isnan(v) || v < -32768 || v > 32767)
        return fail(fmt::format("position {} cm is off the map", static_cast<double>(c)));
      put(static_cast<std::uint16_t>(static_cast<std::int16_t>(v)), 2);
    }
    // fmod keeps the sign, so a negative yaw is shifted up a turn: -90 becomes 270 and is stored
    // as 192. The mask below turns 256 into 0, which a tiny negative yaw can reach when adding 360
    // rounds to exactly 360.
    double r = std::fmod(static_cast<double>(s.yaw), 360.0);
    if (r < 0) r += 360;
    const double b = r / 360.0 * 256.0;
    put(std::isnan(b) ? 0 : static_cast<std::uint64_t>(b) & 0xFF, 1);
    // Advances by the encoded step, not the real one, so rounding does not pile up. For times 0,
    // 105 and 210 the steps are 0, 10 and 11, which add up to 210 ms.
    prev += q * 10;
  }
  return out;
}

std::uint32_t character_at(std::span<const CharacterSpan> timeline, std::uint32_t t) {
  // Finds the first entry later than t, so the one before it applies. With entries at 1000 and
  // 5000, t = 4999 gives the first and t = 5000 the second; of entries with equal times the last
  // wins.
  auto after = std::upper_bound(timeline.begin(), timeline.end(), t,
                                [](std::uint32_t v, const CharacterSpan& c) { return v < c.time_ms; });
  return after == timeline.begin() ? timeline.front().character_guid : std::prev(after)->character_guid;
}

namespace {

struct Stream {
  std::vector<MoveSample> samples;
  std::optional<std::string> subject;
  std::uint32_t guid = 0;
};

bool by_time(const MoveSample& a, const MoveSample& b) { return a.t_ms < b.t_ms; }
bool most_samples(const Stream& a, const Stream& b) { return a.samples.size() > b.samples.size(); }

// Needs a non-empty group. A sample survives only if the timeline names its stream's character at
// that moment; an empty timeline lets all samples through.
Stream merge(std::vector<Stream> group, const std::vector<CharacterSpan>& timeline) {
  std::stable_sort(group.begin(), group.end(), most_samples);
  Stream out;
  out.subject = group.front().subject;
  out.guid = group.front().guid;
  for (const Stream& s : group)
    for (const MoveSample& m : s.samples)
      if (timeline.empty() || character_at(timeline, m.t_ms) == s.guid) out.samples.push_back(m);
  std::stable_sort(out.samples.begin(), out.samples.end(), by_time);
  // Keeps the first of equal times. Since the group was ordered by size and the sort is stable,
  // that is the sample from the longer stream.
  auto last = std::unique(out.samples.begin(), out.samples.end(),
                          [](const MoveSample& a, const MoveSample& b) { return a.t_ms == b.t_ms; });
  out.samples.erase(last, out.samples.end());
  return out;
}

}  // namespace

Result<std::vector<PlayerTrack>> build_player_tracks(SampleStore& store,
                                                     const DecodedReplay& replay,
                                                     std::string_view account) {
  const auto characters = collect_track_ids(replay.player_states);
  const auto timelines = index_tracks_by_player(replay.player_states);
  // Streams in NetGUID order before the stable sort, so equal counts keep one order.
  std::map<std::uint32_t, std::vector<MoveSample>*> ordered;
  for (auto& [guid, samples] : store.streams) ordered.emplace(guid, &samples);
  std::vector<Stream> streams;
  streams.reserve(ordered.size());
  for (auto& [guid, samples] : ordered) {
    Stream s;
    // Takes the samples out of the store, leaving its lists without usable content.
    s.samples = std::move(*samples);
    std::stable_sort(s.samples.begin(), s.samples.end(), by_time);
    s.guid = guid;
    if (auto it = characters.find(guid); it != characters.end()) s.subject = it->second;
    streams.push_back(std::move(s));
  }
  std::stable_sort(streams.begin(), streams.end(), most_samples);

  std::vector<Stream> result;
  std::vector<std::pair<std::string, std::vector<Stream>>> groups;
  for (Stream& s : streams) {
    // Streams without a subject are carried along here and left out when the tracks are encoded.
    if (!s.subject) {
      result.push_back(std::move(s));
      continue;
    }
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const auto& e) { return e.first == *s.subject; });
    if (g == groups.end()) {
      groups.emplace_back(*s.subject, std::vector<Stream>{});
      g = std::prev(groups.end());
    }
    g->second.push_back(std::move(s));
  }
  static const std::vector<CharacterSpan> kNoTimeline;
  for (auto& [subject, group] : groups) {
    // A lone stream skips the merge, so it is neither filtered by the timeline nor stripped of
    // equal times.
    if (group.size() == 1) {
      result.push_back(std::move(group.front()));
      continue;
    }
    auto t = timelines.find(subject);
    result.push_back(merge(std::move(group), t == timelines.end() ? kNoTimeline : t->second));
  }
  // Sorted again because merging changes the sample counts.
  std::stable_sort(result.begin(), result.end(), most_samples);

  std::vector<PlayerTrack> tracks;
  for (const Stream& s : result) {
    if (!s.subject || s.samples.empty()) continue;
    auto encoded = encode_track(s.samples);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    tracks.push_back({*s.subject, std::move(*encoded), s.samples.size()});
  }
  // Checks the finished tracks, so an account whose samples were all filtered out does not count
  // as present.
  const bool tied = std::any_of(tracks.begin(), tracks.end(), [&](const PlayerTrack& t) {
    return ascii_lower(t.player) == ascii_lower(account);
  });
  if (!tied) return fail("no movement in that replay could be tied to this account");
  return tracks;
}

std::expected<TrackBuild, TrackBuildError> build_replay_tracks(const std::filesystem::path& path,
                                                               std::string_view account,
                                                               const ReaderTools& tools) {
  SampleStore store;
  auto replay = read_replay(
      path, account, true,
      [&store](std::uint32_t id, std::uint32_t t, const Move& m) { store.take(id, t, m); }, tools);
  if (!replay) {
    TrackBuildError e{std::move(replay.error().error), replay.error().kind,
                      std::move(replay.error().unknown)};
    return std::unexpected(std::move(e));
  }
  TrackBuild out;
  out.moves_seen = store.moves_seen;
  auto tracks = build_player_tracks(store, *replay, account);
  // `read` stays empty here, which tells callers that the replay was read and the failure came
  // later.
  if (!tracks) return std::unexpected(TrackBuildError{std::move(tracks.error()), {}, {}});
  out.match_id = replay->match_id;
  out.branch = replay->branch;
  out.tracks = std::move(*tracks);
  out.utility = build_utility_events(*replay, collect_track_ids(replay->player_states));
  // Matches the default spacing of 100 ms (1000 / 100); the two must change together.
  out.hz = 10;
  return out;
}

}  // namespace brenx::vrf
