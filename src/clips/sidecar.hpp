#pragma once
// A clip's metadata sidecar: the JSON record beside each clip's MP4 (stem.json) that holds what
// the program knows about the clip, its two written forms (the pretty file and the compact form
// inside IPC replies), the strict reader, the names of the files that belong to one clip, and
// the one lock under which every sidecar is changed.
//
// Writers. A sidecar is always written whole to a temporary sibling and renamed over the old
// one, so a crash or a full disk leaves the old sidecar, never a torn one. Whoever changes an
// existing sidecar goes through update_clip_meta: it reads, changes and writes under the sidecar
// lock, so a change never overwrites another made meanwhile. A slow writer (reading the kill
// feed, posting) does its slow work first, from a copy read earlier, and then calls
// update_clip_meta with a change that sets only the fields it owns; the user's marks (kept,
// favourite) set meanwhile survive. write_clip_meta is for a clip just made, whose sidecar no one
// else knows yet.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// One kill found in the clip's kill feed.
struct KillMark {
  std::int64_t ms = 0;  // from the clip's start
  bool head = false;
  bool operator==(const KillMark&) const = default;
};

// One clip's record, in the order of its keys in both written forms.
struct ClipMeta {
  std::string file;  // the clip's MP4, full path; commands name a clip by this exact text
  std::string kind;  // "manual", "studio", or the service highlight's kind
  std::string label;
  std::int64_t round = 0;
  std::optional<std::string> map;
  std::optional<std::string> agent;
  std::optional<std::string> queue;
  std::string match_id;  // empty when the clip belongs to no known match
  std::int64_t created_ms = 0;
  std::int64_t duration_ms = 0;
  std::uint64_t bytes = 0;  // the MP4's size when written; re-finds a renamed clip
  std::int64_t score = 0;
  bool kept = false;
  bool favorite = false;
  bool posted = false;
  std::optional<std::string> post_url;
  std::vector<std::int64_t> kills;  // ms from the clip's start
  bool kills_exact = false;
  std::vector<std::int64_t> heads;  // ms from the clip's start
  std::optional<std::int64_t> kills_refined_ms;
  bool heads_checked = false;
  std::vector<KillMark> marks;
  bool marks_checked = false;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> edited_from;
  bool operator==(const ClipMeta&) const = default;
};

// The files of one clip, all beside its MP4: the extension replaced (a name without one, or
// whose only dot leads it, gets the new one appended after a dot).
std::filesystem::path clip_meta_path(const std::filesystem::path& clip);        // stem.json
std::filesystem::path kill_thumbnail_path(const std::filesystem::path& clip);   // stem.kill.jpg
std::filesystem::path plain_thumbnail_path(const std::filesystem::path& clip);  // stem.jpg
std::filesystem::path strip_path(const std::filesystem::path& clip);            // stem.strip.jpg
// The in-place render's backup: the whole file name with ".replacing" appended.
std::filesystem::path replacing_path(const std::filesystem::path& clip);

// The strict reader: one JSON value (an object by key, or an array by position) with only white
// space around it; the error says what is wrong.
Result<ClipMeta> parse_clip_meta(std::string_view bytes);
// The clip's sidecar, or none on any failure (no file, unreadable, not a valid record).
std::optional<ClipMeta> read_clip_meta(const std::filesystem::path& clip);

// The sidecar as read on a drive that may stop answering (a network share gone away): as
// bounded work keyed by the sidecar's path (common/bounded_read.hpp), so that a sidecar that
// never answers holds one thread of its own, never the caller's for good. None when it cannot be
// read or is not a valid record; the error "The clip could not be read in time" when it did not
// answer in time or is still stuck in an earlier read.
Result<std::optional<ClipMeta>> read_clip_meta_in_time(const std::filesystem::path& clip);
// The sidecars of `clips` in that order, read the same way as one piece of work.
std::vector<Result<std::optional<ClipMeta>>> read_clip_metas_in_time(std::vector<std::filesystem::path> clips);

// The record as a JSON value in declared key order, every key present (absent values null).
OJson clip_meta_json(const ClipMeta& meta);
// The sidecar file's text: two-space indent, no line break after the closing brace.
std::string clip_meta_pretty(const ClipMeta& meta);
// The compact text used inside IPC replies.
std::string write_clip_meta_compact(const ClipMeta& meta);
// Marks as a run-time JSON value: objects with `head` and `ms` (sorted keys).
Json kill_marks_to_json(std::span<const KillMark> marks);

// The lock that every read-change-write of a sidecar holds. Short: held only around the read
// and the write, never around slow work.
std::mutex& sidecar_lock();

// Writes the sidecar of `meta.file` whole (temporary sibling, then rename) under the lock.
Result<void> write_clip_meta(const ClipMeta& meta);
// Reads the clip's sidecar, applies `change` and writes it back, all under the lock; the record
// as written. Fails with "That clip has no metadata." when the sidecar cannot be read, or with
// the write's error.
Result<ClipMeta> update_clip_meta(const std::filesystem::path& clip,
                                  const std::function<void(ClipMeta&)>& change);

// Deletes the plain thumbnail, the kill thumbnail and the timeline strip; failures are ignored.
void remove_clip_images(const std::filesystem::path& clip);

}  // namespace brenx
