#include "film/reviews.hpp"

#include "common/files.hpp"
#include "common/json_path.hpp"
#include "common/json_value.hpp"
#include "film/file_memo.hpp"
#include "film/store.hpp"

namespace brenx::film {

namespace {

// The rules version of each stored review by its file.
FileMemo<std::optional<std::int64_t>>& known_versions() {
  static FileMemo<std::optional<std::int64_t>> memo;
  return memo;
}

}  // namespace

bool is_review(const Json& value) {
  if (!value.is_object()) return false;
  auto fights = value.find("fights");
  return fights != value.end() && fights->is_array();
}

Result<Json> review_from_reply(Result<Json> reply) {
  if (!reply) return reply;
  if (!is_review(*reply)) return fail("the answer is not a review");
  // A review is written to its file and printed: one nested deeper than any reader accepts did
  // not come through one, and printing it would recurse once per level.
  if (!within_json_depth(*reply)) return fail(nested_too_deep_text());
  return reply;
}

std::atomic<std::int64_t>& newest_rules_version() {
  static std::atomic<std::int64_t> newest{0};
  return newest;
}

void raise_rules_version(const Json& value) {
  if (!value.is_object()) return;
  auto v = int_at(value, {"rulesVersion"});
  if (!v) return;
  auto& newest = newest_rules_version();
  std::int64_t was = newest.load();
  while (was < *v && !newest.compare_exchange_weak(was, *v)) {
  }
}

std::optional<std::int64_t> review_rules_version(const Json& value) {
  if (!is_review(value)) return std::nullopt;
  auto offline = value.find("offline");
  if (offline != value.end() && *offline == true) return std::nullopt;
  return int_at(value, {"rulesVersion"}).value_or(0);
}

std::optional<std::int64_t> stored_review_version(const fs::path& data, std::string_view key) {
  auto version = known_versions().get(review_path(data, key), [](const fs::path& path, const FileStamp&) {
    auto review = read_json_file(path);
    return review ? review_rules_version(*review) : std::nullopt;
  });
  return version.value_or(std::nullopt);
}

Result<void> write_review(const fs::path& data, std::string_view key, const Json& review) {
  fs::path path = review_path(data, key);
  auto written = write_json_atomic(path, review);
  known_versions().forget(path);
  return written;
}

}  // namespace brenx::film
