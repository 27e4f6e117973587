/*
 * Turns the service's reply about a match into typed highlights and lines them up with local
 * recordings. Reading is lenient: a missing or malformed part leaves its field empty or at its
 * default and the rest is still read. For alignment, score marks made while recording are paired
 * with the reply's round anchors to estimate where game time zero lies, measured from the
 * recording's start. Adding that offset to the recording's start gives the `game_zero_ms` with
 * which kill times are moved into the recording. The remaining functions match recordings to a
 * match by time, and name or check clips.
 */
#include "sync/highlights.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include "common/json_path.hpp"

namespace brenx {

namespace {

Result<Event> read_event(const Json& v) {
  // The slot numbers used below follow the order of this table, so a field inserted in the middle
  // shifts every index after it.
  static const std::array<Field, 9> kFields{{
      {"kind", {}, true},
      {"label", {}, true},
      {"round", {}, true},
      {"startMs", {}, true},
      {"endMs", {}, true},
      {"score", {}, true},
      {"kills"},
      {"killsExact"},
      {"heads"},
  }};
  auto slots = bind_fields(v, kFields, "struct Event");
  if (!slots) return std::unexpected(slots.error());
  const Slots& s = *slots;
  Event e;
  BRENX_READ(e.kind, s[0], "kind");
  BRENX_READ(e.label, s[1], "label");
  BRENX_READ(e.round, s[2], "round");
  BRENX_READ(e.startMs, s[3], "startMs");
  BRENX_READ(e.endMs, s[4], "endMs");
  BRENX_READ(e.score, s[5], "score");
  BRENX_READ(e.kills, s[6], "kills");
  BRENX_READ(e.killsExact, s[7], "killsExact");
  BRENX_READ(e.heads, s[8], "heads");
  return e;
}

Result<Anchor> read_anchor(const Json& v) {
  static const std::array<Field, 2> kFields{{{"n", {}, true}, {"endGt", {}, true}}};
  auto slots = bind_fields(v, kFields, "struct Anchor");
  if (!slots) return std::unexpected(slots.error());
  Anchor a;
  BRENX_READ(a.n, (*slots)[0], "n");
  BRENX_READ(a.endGt, (*slots)[1], "endGt");
  return a;
}

// The list under `key`, each element read by `read`; one unreadable element, or anything but an
// array, gives none at all.
template <class T, class Read>
std::vector<T> read_list(const Json& reply, std::string_view key, Read read) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return {};
  std::vector<T> out;
  for (const auto& e : *it) {
    auto item = read(e);
    // Items read before the bad one are dropped as well, so a caller does not mistake a partial
    // list for the whole one.
    if (!item) return {};
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads exactly `n` decimal digits starting at `at`. `out` is written only on success, and running
// past the end is a plain failure, so callers need no length check first.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Highlights read_highlights(const Json& reply) {
  Highlights h;
  if (!reply.is_object()) return h;
  h.events = read_list<Event>(reply, "events", read_event);
  h.anchors = read_list<Anchor>(reply, "anchors", read_anchor);
  if (auto at = string_at(reply, {"match", "startedAt"})) h.started_at_ms = parse_rfc3339_ms(*at);
  // The reported value is kept as it came, even when zero or negative, while `duration_ms` is set
  // only from a positive one.
  h.reported_duration_ms = value_at<std::int64_t>(reply, {"match", "durationMs"});
  if (h.reported_duration_ms && *h.reported_duration_ms > 0)
    h.duration_ms = *h.reported_duration_ms;
  h.map = string_at(reply, {"match", "map"});
  h.agent = string_at(reply, {"match", "agent"});
  h.queue = string_at(reply, {"match", "queue"});
  using Times = std::vector<std::int64_t>;
  h.kills = value_at<Times>(reply, {"kills"}).value_or(Times{});
  h.kills_exact = value_at<bool>(reply, {"killsExact"}).value_or(false);
  h.heads = value_at<Times>(reply, {"heads"}).value_or(Times{});
  return h;
}

// Gives Unix time in milliseconds, or nothing if any part is malformed or text is left over.
// "2024-01-01T01:30:00.5+01:30" is midnight UTC plus half a second, so it gives 1704067200500.
std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  int year_no = 0, month_no = 0, day_no = 0, hour = 0, minute = 0, second = 0;
  // Twenty characters is the shortest valid form: 19 for date and time plus a "Z". The length test
  // stands before the direct indexing, which relies on it.
  if (!digits(s, 0, 4, year_no) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month_no) ||
      s[7] != '-' || !digits(s, 8, 2, day_no) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{year{year_no}, month{static_cast<unsigned>(month_no)},
                            day{static_cast<unsigned>(day_no)}};
  // A leap second (60) counts as the last second of its minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;

  std::size_t at = 19;
  std::int64_t millis = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t first = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      // Digits after the third are skipped, not rounded, and shorter fractions are padded below:
      // ".5" becomes 500 and ".1239" becomes 123.
      if (at - first < 3) millis = millis * 10 + (s[at] - '0');
      ++at;
    }
    if (at == first) return std::nullopt;
    for (std::size_t n = at - first; n < 3; ++n) millis *= 10;
  }
  if (at >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh = 0, om = 0;
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digits(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  const std::int64_t days_since_epoch = sys_days{date}.time_since_epoch().count();
  // Local time is ahead of UTC for a positive offset, so the offset is subtracted.
  std::int64_t secs =
      days_since_epoch * 86400 + hour * 3600 + minute * 60 + second - offset_min * 60;
  return secs * 1000 + millis;
}

std::vector<std::int64_t> score_mark_offsets(const Pending& recording,
                                             std::span<const Anchor> anchors) {
  std::vector<std::int64_t> out;
  // Each mark pairs with the first anchor of its round only: a repeated anchor adds no weight.
  for (const auto& mark : recording.marks) {
    auto a = std::find_if(anchors.begin(), anchors.end(), [&](const Anchor& x) {
      // `n` counts from 0 and `rounds` is the number of rounds finished, so the mark made at 1
      // belongs to anchor 0.
      return static_cast<std::int64_t>(mark.rounds) == static_cast<std::int64_t>(x.n) + 1;
    });
    // With a recording started at 1,000,000, a mark at 1,095,000 and a round end at game time
    // 80,000, the offset is 15,000: game time zero lies 15 s into the recording.
    if (a != anchors.end()) out.push_back(mark.at_ms - recording.started_at_ms - a->endGt);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::int64_t> estimate_recording_offset(const Pending& recording,
                                                      std::span<const Anchor> anchors) {
  auto offsets = score_mark_offsets(recording, anchors);
  if (offsets.empty()) return std::nullopt;
  // Two marks that agree within 1.2 s outweigh stray ones. From 3000, 9000 and 9800 the result is
  // 9000, the lower of the first close pair. With no such pair the middle value is taken, or the
  // larger of two.
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i)
    if (offsets[i + 1] - offsets[i] <= 1200) return offsets[i];
  return offsets[offsets.size() / 2];
}

std::vector<std::int64_t> kill_times_in_recording(std::span<const std::int64_t> times,
                                                  std::int64_t game_zero_ms, std::int64_t start_ms,
                                                  std::int64_t length_ms) {
  std::vector<std::int64_t> out;
  for (auto t : times) {
    // Game time 40,000 with game zero at 1,015,000 and a start at 1,000,000 lands at 55,000. Times
    // outside the recording are dropped; both its ends count as inside.
    std::int64_t at = t + game_zero_ms - start_ms;
    if (at >= 0 && at <= length_ms) out.push_back(at);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::filesystem::path manual_clip_name(const std::filesystem::path& folder, std::int64_t mark_ms,
                                       std::size_t index) {
  std::time_t secs =
      static_cast<std::time_t>(mark_ms >= 0 ? mark_ms / 1000 : -((-mark_ms + 999) / 1000));
  std::tm local{};
  std::string when;
  if (localtime_r(&secs, &local)) {
    std::array<char, 32> buf{};
    std::size_t n = std::strftime(buf.data(), buf.size(), "%Y%m%d-%H%M%S", &local);
    when.assign(buf.data(), n);
  }
  if (when.empty()) when = std::to_string(mark_ms);
  // The name has only whole seconds, so the index keeps apart two marks made within the same
  // second.
  return folder / fmt::format("manual-{}-{}.mp4", when, index + 1);
}

std::vector<std::size_t> covering_recordings(std::span<const Pending> recordings,
                                             std::int64_t match_start_ms,
                                             std::int64_t duration_ms) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < recordings.size(); ++i) {
    const Pending& p = recordings[i];
    if (match_start_ms > p.stopped_at_ms) continue;
    // A match may begin up to ten minutes before the recording does. An earlier start still counts
    // if the match ends at least a minute into it: 20 minutes before with a length of 25 passes.
    // An unknown length of 0 leaves only the first test.
    bool starts_near = match_start_ms >= p.started_at_ms - 600'000;
    bool ends_after = duration_ms > 0 && match_start_ms + duration_ms >= p.started_at_ms + 60'000;
    if (starts_near || ends_after) out.push_back(i);
  }
  return out;
}

std::optional<std::size_t> covering_recording(std::span<const Pending> recordings,
                                              std::int64_t match_start_ms,
                                              std::int64_t duration_ms) {
  auto all = covering_recordings(recordings, match_start_ms, duration_ms);
  if (all.empty()) return std::nullopt;
  // Several recordings can cover one match; the first in the caller's order wins, not the closest
  // in time.
  return all.front();
}

bool is_clip_kind(std::string_view kind) {
  // all_of is true for an empty range, so the empty kind has to be refused separately.
  if (kind.empty()) return false;
  return std::all_of(kind.begin(), kind.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

}  // namespace brenx
