/*
 * Puts a match back at the start of Film's work after its report was saved. The old entry is read,
 * or a blank one begun, the files made from the previous report are deleted, and the cut flag,
 * attempt counts and upload state are set afresh before the entry is written. The lock spans the
 * read and the write, so no other holder of it can change the entry in between.
 */
#include "film/enter.hpp"

#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "aim/store/files.hpp"
#include "app/paths.hpp"
#include "common/json_path.hpp"
#include "film/entries.hpp"
#include "film/fights.hpp"
#include "film/job.hpp"
#include "film/store.hpp"

namespace brenx::film {

namespace {

// What was made from the previous report: seen frames, previews and won-fight clips.
bool made_from_report(std::string_view name) {
  return name.ends_with("-seen.jpg") || name.ends_with("-p.mp4") || name.starts_with("fight-w");
}

void remove_report_work(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // The walk and the removals keep separate error codes: a file that cannot be deleted does not
  // end the walk.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code rm;
    if (made_from_report(name)) fs::remove(it->path(), rm);
  }
}

}  // namespace

void enter_film(const fs::path& data, const std::string& recording) {
  std::lock_guard lock(film_lock());
  std::string key = aim::recording_stem(recording);
  Entry e = read_film_entry(data, key).value_or(Entry{});
  e.key = key;
  e.recording = recording;
  if (e.created_ms == 0) e.created_ms = now_ms();
  remove_report_work(film_dir(data, key));
  forget_film_work(key);

  std::optional<Json> report = read_json_file(aim_report_path_for_key(data, key));
  std::optional<Json> review = read_json_file(review_path(data, key));
  std::size_t picked = report ? pick_fights(*report, review ? &*review : nullptr).size() : 0;
  const Json* fights = report ? array_at(*report, {"fights"}) : nullptr;
  bool lost = fights && !fights->empty();
  std::optional<std::int64_t> stored = report ? int_at(*report, {"recording", "started_at_ms"}) : std::nullopt;
  if (stored && *stored < 0) stored.reset();
  // With no believable time in the report, the recording's name or the key, the entry keeps the
  // play time it had.
  if (auto played = recording_started_ms(stored, recording, key)) e.played_ms = *played;

  // A report that cannot be read gives no lost fight and nothing picked, so its entry counts as
  // cut too.
  e.cut = !lost && picked == 0;
  e.next_upload_ms = 0;
  e.cut_attempts = 0;
  e.upload_attempts = 0;
  e.uploaded = false;
  (void)write_film_entry(data, e);
}

}  // namespace brenx::film
