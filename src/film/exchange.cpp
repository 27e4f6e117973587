#include "film/exchange.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "brenx/endpoints.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "film/entries.hpp"
#include "film/file_memo.hpp"
#include "film/previews.hpp"
#include "film/reviews.hpp"
#include "film/store.hpp"

namespace brenx::film {

namespace {

constexpr std::string_view kReviewIn = "Film: Brenx's review of your last match is in.";
constexpr std::int64_t kFirstRetryMs = 300'000;
constexpr std::int64_t kLongestRetryMs = 21'600'000;

// Only the film thread asks for the rules.
std::int64_t g_last_rules_check_ms = 0;
// The newest rules version each stale review (by its file) was last asked for under: a version
// learned since is asked for at once, the same one again only hourly. Film thread only.
std::map<std::string, std::int64_t> g_stale_asked_under;

bool is_preview_name(std::string_view name) {
  return name.size() >= 6 && is_valid_utf8(name) && name.starts_with("fight-") && name.ends_with("-p.mp4");
}

// The fight previews go with the review they were placed by.
void remove_previews(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code rm;
    if (is_preview_name(it->path().filename().string()) && !it->is_directory(rm)) fs::remove(it->path(), rm);
  }
}

void upload(const FilmJobIo& io, const fs::path& data, const std::string& key, std::int64_t now) {
  const std::int64_t mt = report_mtime_ms(data, key);
  std::optional<Json> facts = read_json_file(aim_report_path_for_key(data, key));
  if (!facts) {
    // Nothing to send: the match counts as reviewed, without a review. No facts were sent
    // either: a report gone since an earlier upload would otherwise count as changed in every
    // cycle, and this match, made due again each time, would hold back every older upload.
    update_film_entry(data, key, [](Entry& e) {
      e.uploaded = true;
      e.facts_ms = 0;
    });
    return;
  }
  Result<Json> review = review_from_reply(post_aim_facts_blocking(key, *facts));
  if (!review) {
    update_film_entry(data, key, [now](Entry& e) {
      const std::uint32_t k = e.upload_attempts;
      if (k < std::numeric_limits<std::uint32_t>::max()) e.upload_attempts = k + 1;
      e.next_upload_ms = now + upload_retry_ms(k);
    });
    return;
  }
  if (!write_review(data, key, *review)) {
    update_film_entry(data, key, [now](Entry& e) { e.next_upload_ms = now + kUnsavedReviewMs; });
    return;
  }
  remove_previews(film_dir(data, key));
  forget_previews(key);
  update_film_entry(data, key, [now, mt](Entry& e) {
    e.uploaded = true;
    e.upload_attempts = 0;
    e.reviewed_ms = now;
    e.facts_ms = mt;
  });
  // Said once the match is stored as reviewed: whoever reads the line finds the entry done.
  io.log(kReviewIn);
}

// Asks for the key's review again and keeps it when it is one; true when it was written.
// `reviewed_ms` is set whatever came of it.
bool fetch_again(const fs::path& data, const std::string& key, std::int64_t now) {
  bool written = false;
  if (auto review = review_from_reply(fetch_aim_result_blocking(key))) {
    raise_rules_version(*review);
    written = write_review(data, key, *review).has_value();
  }
  update_film_entry(data, key, [now](Entry& e) { e.reviewed_ms = now; });
  return written;
}

}  // namespace

std::int64_t upload_retry_ms(std::uint32_t failed_before) {
  return std::min(kFirstRetryMs << std::min<std::uint32_t>(failed_before, 7), kLongestRetryMs);
}

std::int64_t report_mtime_ms(const fs::path& data, std::string_view key) {
  auto stamp = file_stamp(aim_report_path_for_key(data, key));
  return stamp ? stamp->mtime_ms() : 0;
}

void film_exchange(const FilmJobIo& io, const fs::path& data, std::int64_t now) {
  // One listing serves every step: only this thread changes the exchange's fields, and each
  // change below is made to the entry as it is on disk then, under the store lock.
  std::vector<Entry> entries = list_film_entries(data);

  for (Entry& e : entries) {
    if (!e.uploaded || e.facts_ms == 0 || report_mtime_ms(data, e.key) == e.facts_ms) continue;
    auto due = [](Entry& d) {
      d.uploaded = false;
      d.upload_attempts = 0;
      d.next_upload_ms = 0;
    };
    if (update_film_entry(data, e.key, due)) due(e);
  }

  // At most one upload per cycle, the newest due one; it ends the exchange.
  for (const Entry& e : entries)
    if (!e.uploaded && e.next_upload_ms <= now) {
      upload(io, data, e.key, now);
      return;
    }

  if (now - g_last_rules_check_ms > kRulesCheckMs) {
    g_last_rules_check_ms = now;
    if (auto rules = fetch_aim_rules()) raise_rules_version(*rules);
  }

  auto versions = review_rule_versions(entries, data);
  std::int64_t target = newest_rules_version().load();
  for (const auto& [key, version] : versions) target = std::max(target, version);
  std::map<std::string_view, std::int64_t> reviewed_at;
  for (const Entry& e : entries) reviewed_at.emplace(e.key, e.reviewed_ms);
  bool stale = false;
  int again = 0;
  for (const auto& [key, version] : versions) {
    if (version >= target) continue;
    stale = true;
    std::int64_t& asked_under = g_stale_asked_under[review_path(data, key).native()];
    if (asked_under >= target && reviewed_at[key] > now - kStaleReviewMs) continue;
    asked_under = target;
    if (fetch_again(data, key, now)) ++again;
  }
  if (again > 0)
    io.log(fmt::format("Film: {} {} again with Brenx's newer rules.", again,
                       again == 1 ? "match reviewed" : "matches reviewed"));
  if (stale) return;

  // The daily refresh, one review per cycle.
  for (const Entry& e : entries)
    if (e.uploaded && e.reviewed_ms < now - kDailyReviewMs) {
      (void)fetch_again(data, e.key, now);
      return;
    }
}

void reset_film_exchange() {
  g_last_rules_check_ms = 0;
  g_stale_asked_under.clear();
  newest_rules_version().store(0);
}

}  // namespace brenx::film
