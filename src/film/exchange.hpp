#pragma once
// The last step of a Film cycle: each read match's facts (its aim report) go to the service and
// the review that comes back is kept beside the report. Facts are sent again when the report
// changes, reviews are fetched again when the service's rules have moved on, and once a day.
// Runs on the "film" thread only and blocks it while the service is asked; the store lock is
// never held during a request.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "film/job.hpp"

namespace brenx::film {

namespace fs = std::filesystem;

inline constexpr std::int64_t kRulesCheckMs = 3'600'000;
// A review whose rules are older than the newest is asked for once as soon as that newest
// version is learned, and again under the same version at most this often: a service that goes
// on answering the old version, or one review stating too high a version, would otherwise cost
// one request per match every cycle.
inline constexpr std::int64_t kStaleReviewMs = 3'600'000;
inline constexpr std::int64_t kDailyReviewMs = 86'400'000;
// A review that could not be saved: the facts go out again after this.
inline constexpr std::int64_t kUnsavedReviewMs = 300'000;

// The wait after a failed upload, given the failed uploads before it: 5 minutes, doubling up to
// 320 minutes, then 6 hours.
std::int64_t upload_retry_ms(std::uint32_t failed_before);

// The modification time of the key's aim report in Unix ms; 0 when it cannot be looked up or
// lies before 1970.
std::int64_t report_mtime_ms(const fs::path& data, std::string_view key);

// One exchange over the data folder's Film entries, at `now` (Unix ms): changed facts made due
// again; the newest due upload, which ends the exchange; else the rules (hourly), the reviews
// made under older rules, or failing those the daily refresh of one review.
void film_exchange(const FilmJobIo& io, const fs::path& data, std::int64_t now);

// Forgets when the rules were last asked for, the newest rules version and which versions the
// stale reviews were asked for under (tests).
void reset_film_exchange();

}  // namespace brenx::film
