/*
 * Turns a clip's record into JSON text and back, and reads, writes and changes the file that holds
 * it. Reading goes from the file's text through parse_clip_meta to read_fields, which binds the
 * JSON to the slots of kFields and fills a ClipMeta from them. Writing goes the other way, from
 * clip_meta_json through clip_meta_pretty to write_file_atomic. The order of kFields, the slot
 * numbers in read_fields and the keys in clip_meta_json must stay in step. Both writers hold the
 * one sidecar lock from start to end, while plain reads take no lock and rely on the rename to
 * show them a whole file.
 */
#include "clips/sidecar.hpp"

#include <fmt/format.h>

#include <array>

#include "common/bounded_read.hpp"
#include "common/files.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

// Only the last extension is replaced: "a.b.mp4" with ".kill.jpg" becomes "a.b.kill.jpg".
fs::path with_extension(const fs::path& clip, std::string_view ext) {
  fs::path p = clip;
  p.replace_extension(ext);
  return p;
}

// An entry's index is its slot number in read_fields and its position in the array form, so a new
// field goes at the end; put anywhere else, it would shift the slots after it.
constexpr std::array<Field, 26> kFields = {{
    {"file", {}, true},
    {"kind", {}, true},
    {"label", {}, true},
    {"round", {}, true},
    {"map"},
    {"agent"},
    {"queue"},
    {"match_id", {}, true},
    {"created_ms", {}, true},
    {"duration_ms", {}, true},
    {"bytes", {}, true},
    {"score", {}, true},
    {"kept"},
    {"favorite"},
    {"posted"},
    {"post_url"},
    {"kills"},
    {"kills_exact"},
    {"heads"},
    {"kills_refined_ms"},
    {"heads_checked"},
    {"marks"},
    {"marks_checked"},
    {"width"},
    {"height"},
    {"edited_from"},
}};

// The positions an array form must hold: `file` through `score`.
constexpr std::size_t kArrayMinimum = 12;

constexpr std::array<Field, 2> kMarkFields = {{{"ms", {}, true}, {"head"}}};

Result<KillMark> read_mark(const Json& v) {
  // In array form a mark needs at least its `ms`, so an empty array is refused before the binding.
  if (v.is_array() && v.empty()) return fail("invalid length 0, expected a kill mark");
  auto slots = bind_fields(v, kMarkFields, "a kill mark");
  if (!slots) return std::unexpected(slots.error());
  KillMark m;
  BRENX_READ(m.ms, (*slots)[0], "ms");
  BRENX_READ(m.head, (*slots)[1], "head");
  return m;
}

Result<std::vector<KillMark>> read_marks(const Json* slot) {
  std::vector<KillMark> out;
  // A null slot gives an empty list and no error, whereas one bad mark below fails the whole list
  // and with it the record.
  if (!slot) return out;
  if (!slot->is_array()) return std::unexpected(detail::type_error("marks", "an array", *slot));
  for (const auto& e : *slot) {
    auto m = read_mark(e);
    if (!m) return std::unexpected(m.error().context("marks"));
    out.push_back(*m);
  }
  return out;
}

Result<ClipMeta> read_fields(const Json& v) {
  // Only the array form is counted: 11 elements end before `score` and are refused, while 12 pass
  // this check and leave out the fourteen later fields.
  if (v.is_array() && v.size() < kArrayMinimum)
    return fail(fmt::format("invalid length {}, expected a clip record with at least {} elements",
                            v.size(), kArrayMinimum));
  auto bound = bind_fields(v, kFields, "a clip record");
  if (!bound) return std::unexpected(bound.error());
  const Slots& s = *bound;
  ClipMeta m;
  BRENX_READ(m.file, s[0], "file");
  BRENX_READ(m.kind, s[1], "kind");
  BRENX_READ(m.label, s[2], "label");
  BRENX_READ(m.round, s[3], "round");
  BRENX_READ(m.map, s[4], "map");
  BRENX_READ(m.agent, s[5], "agent");
  BRENX_READ(m.queue, s[6], "queue");
  BRENX_READ(m.match_id, s[7], "match_id");
  BRENX_READ(m.created_ms, s[8], "created_ms");
  BRENX_READ(m.duration_ms, s[9], "duration_ms");
  BRENX_READ(m.bytes, s[10], "bytes");
  BRENX_READ(m.score, s[11], "score");
  BRENX_READ(m.kept, s[12], "kept");
  BRENX_READ(m.favorite, s[13], "favorite");
  BRENX_READ(m.posted, s[14], "posted");
  BRENX_READ(m.post_url, s[15], "post_url");
  BRENX_READ(m.kills, s[16], "kills");
  BRENX_READ(m.kills_exact, s[17], "kills_exact");
  BRENX_READ(m.heads, s[18], "heads");
  BRENX_READ(m.kills_refined_ms, s[19], "kills_refined_ms");
  BRENX_READ(m.heads_checked, s[20], "heads_checked");
  // Marks are records of their own, so read_marks walks them; its errors already name the field.
  auto marks = read_marks(s[21]);
  if (!marks) return std::unexpected(marks.error());
  m.marks = std::move(*marks);
  BRENX_READ(m.marks_checked, s[22], "marks_checked");
  BRENX_READ(m.width, s[23], "width");
  BRENX_READ(m.height, s[24], "height");
  BRENX_READ(m.edited_from, s[25], "edited_from");
  return m;
}

// An empty list is written as an empty array, not as null, because the array is made before the
// loop.
OJson int_list(const std::vector<std::int64_t>& values) {
  OJson a = OJson::array();
  for (auto v : values) a.push_back(v);
  return a;
}

}  // namespace

fs::path clip_meta_path(const fs::path& clip) { return with_extension(clip, ".json"); }
fs::path kill_thumbnail_path(const fs::path& clip) { return with_extension(clip, ".kill.jpg"); }
fs::path plain_thumbnail_path(const fs::path& clip) { return with_extension(clip, ".jpg"); }
fs::path strip_path(const fs::path& clip) { return with_extension(clip, ".strip.jpg"); }
fs::path replacing_path(const fs::path& clip) { return fs::path(clip.native() + ".replacing"); }

Result<ClipMeta> parse_clip_meta(std::string_view bytes) {
  // The record kit would take a byte-order mark for white space; a sidecar never starts with one.
  if (strip_bom(bytes).size() != bytes.size()) return fail("a byte-order mark before the record");
  auto v = parse_strict(bytes);
  if (!v) return std::unexpected(v.error());
  return read_fields(*v);
}

// Takes no lock, so that update_clip_meta can call it while it holds the sidecar lock.
std::optional<ClipMeta> read_clip_meta(const fs::path& clip) {
  auto text = read_file(clip_meta_path(clip));
  if (!text) return std::nullopt;
  auto m = parse_clip_meta(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

Result<std::optional<ClipMeta>> read_clip_meta_in_time(const fs::path& clip) {
  // One clip in means one result out, so front() has something to take.
  return std::move(read_clip_metas_in_time({clip}).front());
}

std::vector<Result<std::optional<ClipMeta>>> read_clip_metas_in_time(std::vector<fs::path> clips) {
  // The paths are shared with both callbacks because a read that was given up goes on in its own
  // thread and may still use them after this function has returned.
  auto files = std::make_shared<const std::vector<fs::path>>(std::move(clips));
  return read_each_bounded<std::optional<ClipMeta>>(
      files->size(), "The clip", [files](std::size_t i) { return read_key(clip_meta_path((*files)[i])); },
      [files](std::size_t i) -> Result<std::optional<ClipMeta>> { return read_clip_meta((*files)[i]); });
}

OJson clip_meta_json(const ClipMeta& m) {
  // Keys are written in the order they are assigned here. A field added here but not to kFields
  // and read_fields would be written and not read back.
  OJson o = OJson::object();
  o["file"] = m.file;
  o["kind"] = m.kind;
  o["label"] = m.label;
  o["round"] = m.round;
  o["map"] = opt_json(m.map);
  o["agent"] = opt_json(m.agent);
  o["queue"] = opt_json(m.queue);
  o["match_id"] = m.match_id;
  o["created_ms"] = m.created_ms;
  o["duration_ms"] = m.duration_ms;
  o["bytes"] = m.bytes;
  o["score"] = m.score;
  o["kept"] = m.kept;
  o["favorite"] = m.favorite;
  o["posted"] = m.posted;
  o["post_url"] = opt_json(m.post_url);
  o["kills"] = int_list(m.kills);
  o["kills_exact"] = m.kills_exact;
  o["heads"] = int_list(m.heads);
  o["kills_refined_ms"] = opt_json(m.kills_refined_ms);
  o["heads_checked"] = m.heads_checked;
  OJson marks = OJson::array();
  for (const auto& k : m.marks) {
    OJson e = OJson::object();
    e["ms"] = k.ms;
    e["head"] = k.head;
    marks.push_back(std::move(e));
  }
  o["marks"] = std::move(marks);
  o["marks_checked"] = m.marks_checked;
  o["width"] = opt_json(m.width);
  o["height"] = opt_json(m.height);
  o["edited_from"] = opt_json(m.edited_from);
  return o;
}

std::string clip_meta_pretty(const ClipMeta& meta) { return dump_pretty(clip_meta_json(meta)); }
std::string write_clip_meta_compact(const ClipMeta& meta) {
  return dump_compact(clip_meta_json(meta));
}

Json kill_marks_to_json(std::span<const KillMark> marks) {
  Json a = Json::array();
  // Each inner pair starts with a string, so the braces build an object and not an array of
  // arrays.
  for (const auto& m : marks) a.push_back({{"ms", m.ms}, {"head", m.head}});
  return a;
}

std::mutex& sidecar_lock() {
  // Made on first use, which C++ keeps to one thread at a time. One mutex serves the sidecars of
  // all clips, and it is not recursive: a thread that holds it must not call write_clip_meta or
  // update_clip_meta.
  static std::mutex mu;
  return mu;
}

namespace {

// The caller must already hold sidecar_lock(); locking here too would make update_clip_meta wait
// for itself.
Result<void> write_unlocked(const fs::path& clip, const ClipMeta& meta) {
  return write_file_atomic(clip_meta_path(clip), clip_meta_pretty(meta));
}

}  // namespace

Result<void> write_clip_meta(const ClipMeta& meta) {
  std::lock_guard lock(sidecar_lock());
  return write_unlocked(meta.file, meta);
}

Result<ClipMeta> update_clip_meta(const fs::path& clip,
                                  const std::function<void(ClipMeta&)>& change) {
  // Held across the read, the change and the write: if it were let go in between, what another
  // thread wrote after the read would be lost. `change` runs under it as well, so it must be quick
  // and must not write a sidecar itself.
  std::lock_guard lock(sidecar_lock());
  auto meta = read_clip_meta(clip);
  if (!meta) return fail("That clip has no metadata.");
  change(*meta);
  // Back where it was read from, whatever its `file` says.
  if (auto w = write_unlocked(clip, *meta); !w) return std::unexpected(w.error());
  return std::move(*meta);
}

void remove_clip_images(const fs::path& clip) {
  // With an error code a failed removal does not throw, so the other images are still tried.
  std::error_code ec;
  fs::remove(plain_thumbnail_path(clip), ec);
  fs::remove(kill_thumbnail_path(clip), ec);
  fs::remove(strip_path(clip), ec);
}

}  // namespace brenx
