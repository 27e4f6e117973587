#pragma once
// The service's reviews of read matches, kept in the aim folder beside each match's report
// (aim/<key>.review.json): which answers are reviews, the newest rules version the service is
// known to use, and the rules version of each stored review. Reviews come from outside: every
// reader here takes any JSON value and reads only what it needs.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx::film {

namespace fs = std::filesystem;

// An object whose "fights" is an array.
bool is_review(const Json& value);

// The answer when it is a review, unchanged (moved, never copied); any other answer, one nested
// more than max_json_depth() levels, and any failure, is a failure.
Result<Json> review_from_reply(Result<Json> reply);

// The highest rules version seen in a rules answer or in a review (0 at start).
std::atomic<std::int64_t>& newest_rules_version();

// When the value is an object whose "rulesVersion" is an integer, the newest rules version
// becomes the larger of itself and that integer.
void raise_rules_version(const Json& value);

// The rules version a review was made with (0 when it states none as an integer); none when the
// value is not a review or is an offline one, which is never asked for again under newer rules.
std::optional<std::int64_t> review_rules_version(const Json& value);

// review_rules_version of the key's stored review; none when there is none. Each file's answer
// is kept while the file stays the same (film/file_memo.hpp), so that the exchange, which runs
// every 15 s, also during matches, parses a review only when it changed.
std::optional<std::int64_t> stored_review_version(const fs::path& data, std::string_view key);

// Writes the review as the key's review file, compact, through a temporary file.
Result<void> write_review(const fs::path& data, std::string_view key, const Json& review);

}  // namespace brenx::film
