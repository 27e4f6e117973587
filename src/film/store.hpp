#pragma once
// Film's store: one folder per read match under the data folder's "film", holding the match's
// record (film.json) and its fight clips and images. A match is named by its key, the file stem
// of its recording, which also names its aim files.
//
// Every read-modify-write of a film.json, anywhere in the program, holds `film_lock()`: re-read
// the entry, change fields, write it, release. Plain reads (listing, views) take no lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/film_link.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx::film {

namespace fs = std::filesystem;

using brenx::valid_film_key;

// One read match in Film (film.json). Times are Unix milliseconds.
struct Entry {
  std::string key;
  std::string recording;            // path of the match recording
  std::int64_t created_ms = 0;
  std::int64_t played_ms = 0;       // orders the Film list; 0 until known
  bool cut = false;                 // Film no longer needs the recording
  std::uint32_t cut_attempts = 0;   // Film cycles in which a cut failed
  bool release = false;             // Film deletes the recording when it is done with it
  bool uploaded = false;
  std::uint32_t upload_attempts = 0;
  std::int64_t next_upload_ms = 0;
  std::int64_t reviewed_ms = 0;
  std::int64_t facts_ms = 0;
  bool operator==(const Entry&) const = default;
};

// film.json's text: an object (any key order, unknown keys skipped, a key twice refused) or an
// array in field order; `key`, `recording` and `created_ms` are required, every number a JSON
// integer in its field's range.
Result<Entry> parse_film_entry(std::string_view text);
// Compact JSON, keys in field order.
std::string serialize_film_entry(const Entry& e);

// Paths; nothing is touched on disk.
fs::path film_root(const fs::path& data);                                     // film
fs::path film_dir(const fs::path& data, std::string_view key);                // film/<key>
fs::path film_json_path(const fs::path& data, std::string_view key);          // film/<key>/film.json
fs::path aim_report_path_for_key(const fs::path& data, std::string_view key); // aim/<key>.json
fs::path review_path(const fs::path& data, std::string_view key);             // aim/<key>.review.json

// The entry of a key, or none when its file is missing, unreadable or does not parse, and when
// it is not the entry of that folder: the key must be valid, equal the key written in the file
// (a folder copied under another name, or a file naming another folder, holds no entry) and its
// folder must lie inside the data folder without a link leading out.
std::optional<Entry> read_film_entry(const fs::path& data, std::string_view key);
// Creates the entry's folder and writes its film.json atomically, so that a reader never meets a
// half-written entry and a crash never loses a match that Film holds a recording for. Refuses an
// invalid key and a folder that a link leads out of the data folder.
Result<void> write_film_entry(const fs::path& data, const Entry& e);
bool film_entry_exists(const fs::path& data, std::string_view key);
// Under the store lock: re-reads the key's entry, lets `change` change it and writes it (a failed
// write is ignored). An entry that has vanished is left alone: false.
bool update_film_entry(const fs::path& data, std::string_view key, const std::function<void(Entry&)>& change);

// Held around every read-modify-write of a film.json (and for the whole of film_keeps_recording
// and delete_film).
std::mutex& film_lock();

// Whether match recordings are kept after Film is done with them (settings key `aimKeepRaw`).
std::atomic<bool>& film_keep_raw();

// Asked by the aim store when a read recording may be deleted: true when Film still needs it
// (not cut yet) or keeps recordings; Film then holds the release and deletes it itself later.
// False when the caller deletes it: no entry, an entry of another recording, or cut and not kept.
bool film_keeps_recording(const fs::path& data, std::string_view recording);

// The entry's recording as the entry names it. Film reads and cuts it wherever it lies (the user
// may have moved the recordings behind a link, or named one by hand); it deletes only one of the
// recorder's own (is_own_recording).
fs::path film_recording(const Entry& e);

// Ends work on a key whose entry the user deleted meanwhile: under the store lock, when the
// entry's film.json is gone, what was written into its folder since (or a folder made again) is
// removed, and the answer is true. An invalid key counts as deleted, with nothing removed.
bool film_entry_deleted(const fs::path& data, std::string_view key);

// At start, before the Film job runs: removes what in the Film folder holds no entry (a folder
// whose film.json is missing, unreadable or names another key, or a link), left by a kill inside
// delete_film or a removal that failed half-way; it would count against the storage cap for
// ever. Links in it are removed, never followed; a Film folder reached through a link is left
// alone. Answers how many went.
std::size_t remove_film_orphans(const fs::path& data);

// Deletes a match's Film folder and, when `with_aim_files`, its aim report and review. An
// uncut entry whose recording Film holds takes the recording with it unless recordings are
// kept. Fails with "not a film key" for an invalid key, or with the folder removal's error.
Result<void> delete_film(const fs::path& data, std::string_view key, bool with_aim_files);

// The text of a path when a file is there, else none.
std::optional<std::string> existing_path_text(const fs::path& p);

// Makes the aim store ask Film whether it keeps a read recording.
void install_film_store();

}  // namespace brenx::film
