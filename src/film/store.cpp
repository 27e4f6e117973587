/*
 * Turns a match's film.json into an Entry and back, and decides when a match's folder and
 * recording may go. Reads check the key and folder first, then parse the text and compare the key
 * inside it with the folder's name. Changes re-read the entry under one process-wide mutex and
 * write the whole file again. The read and write functions take no lock themselves, so functions
 * already holding it can call them. The aim store reaches this code through a hook, whose answer
 * can leave Film responsible for deleting a recording.
 */
#include "film/store.hpp"

#include <array>
#include <vector>

#include "aim/store/files.hpp"
#include "aim/store/hooks.hpp"
#include "common/files.hpp"

namespace brenx::film {

namespace {

// A field's position here is the slot number parse_film_entry reads and its place in the array
// form, so a new field goes at the end, with matching lines there and in entry_value.
const std::array<Field, 12> kEntryFields{{
    {"key", {}, true},
    {"recording", {}, true},
    {"created_ms", {}, true},
    {"played_ms"},
    {"cut"},
    {"cut_attempts"},
    {"release"},
    {"uploaded"},
    {"upload_attempts"},
    {"next_upload_ms"},
    {"reviewed_ms"},
    {"facts_ms"},
}};

OJson entry_value(const Entry& e) {
  OJson o = OJson::object();
  o["key"] = e.key;
  o["recording"] = e.recording;
  o["created_ms"] = e.created_ms;
  o["played_ms"] = e.played_ms;
  o["cut"] = e.cut;
  o["cut_attempts"] = e.cut_attempts;
  o["release"] = e.release;
  o["uploaded"] = e.uploaded;
  o["upload_attempts"] = e.upload_attempts;
  o["next_upload_ms"] = e.next_upload_ms;
  o["reviewed_ms"] = e.reviewed_ms;
  o["facts_ms"] = e.facts_ms;
  return o;
}

}  // namespace

// Checks form only: whether the key is valid and belongs to the folder is for read_film_entry to
// decide.
Result<Entry> parse_film_entry(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto s = bind_fields(*doc, kEntryFields, "struct Entry");
  if (!s) return std::unexpected(std::move(s.error()));
  const Slots& f = *s;
  Entry e;
  BRENX_READ(e.key, f[0], "key");
  BRENX_READ(e.recording, f[1], "recording");
  BRENX_READ(e.created_ms, f[2], "created_ms");
  BRENX_READ(e.played_ms, f[3], "played_ms");
  BRENX_READ(e.cut, f[4], "cut");
  BRENX_READ(e.cut_attempts, f[5], "cut_attempts");
  BRENX_READ(e.release, f[6], "release");
  BRENX_READ(e.uploaded, f[7], "uploaded");
  BRENX_READ(e.upload_attempts, f[8], "upload_attempts");
  BRENX_READ(e.next_upload_ms, f[9], "next_upload_ms");
  BRENX_READ(e.reviewed_ms, f[10], "reviewed_ms");
  BRENX_READ(e.facts_ms, f[11], "facts_ms");
  return e;
}

std::string serialize_film_entry(const Entry& e) { return dump_compact(entry_value(e)); }

fs::path film_root(const fs::path& data) { return data / "film"; }
fs::path film_dir(const fs::path& data, std::string_view key) { return film_root(data) / fs::path(std::string(key)); }
fs::path film_json_path(const fs::path& data, std::string_view key) { return film_dir(data, key) / "film.json"; }
fs::path aim_report_path_for_key(const fs::path& data, std::string_view key) {
  return aim::aim_dir(data) / (std::string(key) + ".json");
}
// The suffix is appended, not swapped in as an extension, so a key "a.b" gives "a.b.review.json"
// and keeps its "b".
fs::path review_path(const fs::path& data, std::string_view key) {
  return aim::aim_dir(data) / (std::string(key) + ".review.json");
}

namespace {

// Every path below is built from the key, so a key that is not a plain name would have Film
// read, write or delete elsewhere. A match's folder is a folder of its own, never a link; the
// Film folder holding it may be one, where the user moved it to another drive.
bool own_folder(const fs::path& data, std::string_view key) {
  if (!valid_film_key(key)) return false;
  std::error_code ec;
  // A folder not made yet is no link and passes, which lets write_film_entry create a match's
  // first entry.
  return !fs::is_symlink(fs::symlink_status(film_dir(data, key), ec));
}

}  // namespace

std::optional<Entry> read_film_entry(const fs::path& data, std::string_view key) {
  if (!own_folder(data, key)) return std::nullopt;
  auto text = read_file(film_json_path(data, key));
  if (!text) return std::nullopt;
  auto e = parse_film_entry(*text);
  if (!e || e->key != key) return std::nullopt;
  return std::move(*e);
}

Result<void> write_film_entry(const fs::path& data, const Entry& e) {
  if (!own_folder(data, e.key)) return fail("not a film key");
  return write_json_atomic(film_json_path(data, e.key), entry_value(e));
}

fs::path film_recording(const Entry& e) { return fs::path(e.recording); }

bool film_entry_deleted(const fs::path& data, std::string_view key) {
  if (!valid_film_key(key)) return true;
  // Held across check and removal, so that no writer holding the lock can put an entry back in
  // between.
  std::lock_guard lock(film_lock());
  if (exists_at(film_json_path(data, key))) return false;
  std::error_code ec;
  fs::remove_all(film_dir(data, key), ec);
  return true;
}

std::size_t remove_film_orphans(const fs::path& data) {
  std::lock_guard lock(film_lock());
  if (!reached_without_links(data, film_root(data))) return 0;
  // Collected first and removed after the walk, because whether a directory iterator notices
  // removals made during it is unspecified.
  std::vector<fs::path> orphans;
  std::error_code ec;
  for (fs::directory_iterator it(film_root(data), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    auto st = it->symlink_status(kind_ec);
    // Plain files (the status file) belong to the folder itself.
    if (kind_ec || !(fs::is_directory(st) || fs::is_symlink(st))) continue;
    std::string name = it->path().filename().string();
    if (fs::is_directory(st) && is_valid_utf8(name) && read_film_entry(data, name)) continue;
    // A folder that still holds its entry's file is kept even when the file cannot be read (a
    // newer version's, or damaged): its clips are the player's. What a delete cut short left has
    // lost that file first.
    std::error_code file_ec;
    if (fs::is_directory(st) && fs::exists(fs::symlink_status(it->path() / "film.json", file_ec))) continue;
    orphans.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& p : orphans) {
    // remove_all takes a link itself, never what it leads to.
    std::error_code rm;
    // On an error remove_all returns the largest count, which is above 0, so the error code must
    // be checked too.
    if (fs::remove_all(p, rm) > 0 && !rm) ++removed;
  }
  return removed;
}

// A film.json that does not parse counts as no entry here, while film_entry_deleted looks only for
// the file and answers false.
bool film_entry_exists(const fs::path& data, std::string_view key) {
  return read_film_entry(data, key).has_value();
}

// `change` runs with the lock held, so it must not call anything that takes film_lock() again. It
// must leave the key alone, since the key picks the folder written to.
bool update_film_entry(const fs::path& data, std::string_view key, const std::function<void(Entry&)>& change) {
  std::lock_guard lock(film_lock());
  auto e = read_film_entry(data, key);
  if (!e) return false;
  change(*e);
  (void)write_film_entry(data, *e);
  return true;
}

// Not recursive: a thread that already holds it must not lock it again.
std::mutex& film_lock() {
  static std::mutex m;
  return m;
}

std::atomic<bool>& film_keep_raw() {
  static std::atomic<bool> on{false};
  return on;
}

bool film_keeps_recording(const fs::path& data, std::string_view recording) {
  std::lock_guard lock(film_lock());
  auto entry = read_film_entry(data, aim::recording_stem(recording));
  // Recordings in different folders can share a stem and so a key; the path tells them apart.
  if (!entry || !same_path(entry->recording, recording)) return false;
  if (entry->cut && !film_keep_raw().load()) return false;
  // Written only on the first such answer; later ones find the flag set and leave the file alone.
  if (!entry->release) {
    entry->release = true;
    (void)write_film_entry(data, *entry);
  }
  return true;
}

Result<void> delete_film(const fs::path& data, std::string_view key, bool with_aim_files) {
  if (!valid_film_key(key)) return fail("not a film key");
  std::lock_guard lock(film_lock());
  // Read before the folder goes, since film.json holds the recording's path. Without `release` the
  // aim store has not handed the recording over, so it stays.
  if (auto e = read_film_entry(data, key); e && e->release && !e->cut && !film_keep_raw().load())
    (void)aim::delete_recording_files(data, e->recording);
  std::error_code ec;
  fs::path dir = film_dir(data, key);
  if (fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    // Returning here leaves the aim report and review in place when the folder could not be
    // removed.
    if (ec) return fail(ec.message());
  }
  if (with_aim_files) {
    fs::remove(aim_report_path_for_key(data, key), ec);
    fs::remove(review_path(data, key), ec);
  }
  return {};
}

std::optional<std::string> existing_path_text(const fs::path& p) {
  if (!exists_at(p)) return std::nullopt;
  return p.string();
}

void install_film_store() {
  // The answer takes film_lock(), so the aim store must not ask from a thread that holds it.
  aim::aim_hooks().film_keeps_recording = [](const fs::path& data, std::string_view recording) {
    return film_keeps_recording(data, recording);
  };
}

}  // namespace brenx::film
