/*
 * Runs ffmpeg over a match's already cut fight clips to fill in missing stills and previews, and
 * collects the rules versions of stored reviews. Both makers derive the fights from the report,
 * build paths from the match key, and skip a fight whose output exists or whose clip does not. The
 * files on disk are thus the only record of progress, and a repeated call just fills the gaps.
 */
#include "film/previews.hpp"

#include <optional>
#include <system_error>

#include "app/busy.hpp"
#include "common/files.hpp"
#include "common/json_path.hpp"
#include "film/fights.hpp"
#include "film/reviews.hpp"

namespace brenx::film {

void make_seen_images(const fs::path& data, std::string_view key, const Json& report, const FilmTool& tool) {
  for (const auto& w : fight_windows(report)) {
    // As in the cut: a match deleted meanwhile gets nothing new, and what was made since goes.
    if (in_match() || film_entry_deleted(data, key)) return;
    const Json* fight = fight_of_life(report, w.life);
    auto seen = fight ? int_at(*fight, {"sight", "enemy_seen_ms"}) : std::nullopt;
    // Both times are on the report's clock while the clip starts at from_ms, hence the subtraction
    // below: a window from 60000 with the enemy seen at 62500 seeks to 2500.
    if (!seen || *seen < w.from_ms || *seen > w.to_ms) continue;
    fs::path still = seen_image_path(data, key, w.life);
    fs::path clip = fight_clip_path(data, key, w.life);
    if (exists_at(still) || !exists_at(clip)) continue;
    // A still whose run was stopped says the match's folder does not answer, or its clips do
    // not decode: the rest would fare no better.
    if (stopped(run_quiet(tool.ffmpeg, fight_thumbnail(clip, *seen - w.from_ms, still)))) return;
  }
}

int make_fight_previews(const fs::path& data, std::string_view key, const Json& report, const FilmTool& tool) {
  std::optional<Json> review = read_json_file(review_path(data, key));
  // Without a readable review this stays null, and the previews are still attempted.
  const Json* said = review ? &*review : nullptr;
  struct Item {
    fs::path clip;
    fs::path preview;
    std::int64_t from_ms;
    std::int64_t to_ms;
    std::int64_t moment_ms;
  };
  std::vector<Item> items;
  for (const auto& w : fight_windows(report))
    items.push_back({fight_clip_path(data, key, w.life), preview_clip_path(data, key, std::to_string(w.life)),
                     w.from_ms, w.to_ms, lost_fight_moment(w, said)});
  for (const auto& w : won_fights(report, said))
    items.push_back({named_fight_clip_path(data, key, w.name()), preview_clip_path(data, key, w.name()), w.from_ms,
                     w.to_ms, w.moment_ms});
  // All items share this one file in turn; renaming it only after ffmpeg succeeded keeps a
  // half-written preview from passing the exists check later.
  fs::path part = part_path(data, key);
  int made = 0;
  for (const Item& it : items) {
    if (in_match()) break;
    if (film_entry_deleted(data, key)) return 0;
    if (exists_at(it.preview) || !exists_at(it.clip)) continue;
    auto span = preview_span(it.from_ms, it.to_ms, it.moment_ms);
    if (!span) continue;
    std::error_code ec;
    const QuietRun ran = run_quiet(tool.ffmpeg, fight_preview(it.clip, *span, part));
    if (ran == QuietRun::Ok) {
      fs::rename(part, it.preview, ec);
      if (!ec) {
        ++made;
        continue;
      }
    }
    // Also reached when the rename failed, so no leftover remains for the next item.
    fs::remove(part, ec);
    // As with the stills: the match's other previews would wait as long.
    if (stopped(ran)) break;
  }
  // The deletion may have come during the last run, after the loop's own check.
  if (film_entry_deleted(data, key)) return 0;
  return made;
}

std::vector<std::pair<std::string, std::int64_t>> review_rule_versions(const std::vector<Entry>& entries,
                                                                        const fs::path& data) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const Entry& e : entries) {
    if (!e.uploaded) continue;
    // A version of 0 still counts as present; only an empty result drops the entry.
    if (auto version = stored_review_version(data, e.key)) out.emplace_back(e.key, *version);
  }
  return out;
}

}  // namespace brenx::film
