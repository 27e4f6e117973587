#pragma once
// The matches in Film, newest played first, and when a recording started. An entry without a
// believable play time gets one on the way, from its report or from the date and time stamp
// that recording file names carry.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "film/store.hpp"

namespace brenx::film {

// Times at or before 2020-01-01 00:00:00 UTC are not believed.
inline constexpr std::int64_t kBelievableAfterMs = 1'577'836'800'000;

// The "YYYYmmdd-HHMMSS" stamp at the start of the text as an instant of this computer's time
// zone, in Unix milliseconds, of any year: none when it is not a valid date and time, or a wall
// time the clocks skip; the earlier instant of one that occurs twice.
std::optional<std::int64_t> local_stamp_ms(std::string_view stamp);

// The first "YYYYmmdd-HHMMSS" stamp in the text (not directly after an ASCII digit) that is a
// valid local wall-clock time of this computer's time zone and lies after the believable bound,
// in Unix milliseconds. A wall time that occurs twice (the clocks go back) is its earlier
// instant; one that never occurs (the clocks go forward) is passed over.
std::optional<std::int64_t> parse_stem_stamp(std::string_view text);

// The stored time when it is believable, else the stamp in the recording's stem, else the stamp
// in `key`.
std::optional<std::int64_t> recording_started_ms(std::optional<std::int64_t> stored,
                                                 std::string_view recording, std::string_view key);

// Every readable entry of the Film folder whose key names its own folder, newest first: by `played_ms` when believable, else
// `created_ms`; equal times by key, largest first. An entry whose `played_ms` is not believable
// is given one (under the store lock, written only while the entry still exists); never fails.
std::vector<Entry> list_film_entries(const fs::path& data);

// The Film share of the storage figures: the files directly in the listed entries' folders.
// Anything else in the Film folder is no match and counts nowhere, also a folder that the start
// keeps because it holds a film.json Film cannot use (remove_film_orphans).
std::uint64_t film_entries_bytes(const fs::path& data, const std::vector<Entry>& entries);

}  // namespace brenx::film
