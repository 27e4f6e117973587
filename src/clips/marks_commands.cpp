/*
 * Fills in a clip's kill data on demand from two sources: the kill feed decoded from the video,
 * and the highlights fetched for its match. The clips_marks command uses the first, after checking
 * the path and reading the sidecar. The second works through a cache the caller owns and writes
 * what it finds to the sidecar. Neither source reports a failure to its caller.
 */
#include "clips/marks_commands.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/commands.hpp"
#include "app/wrappers.hpp"
#include "brenx/endpoints.hpp"
#include "capture/encoders.hpp"
#include "clips/clip_kill_feed.hpp"
#include "clips/clip_path.hpp"
#include "clips/kill_marks.hpp"
#include "clips/library.hpp"

namespace brenx {

ClipMeta ensure_clip_marks(ClipMeta meta, Capture& cap) {
  if (meta.marks_checked || !clip_wants_kill_feed(meta)) return meta;
  // The sidecar's own text names the file decoded: it must lie in the clips folder too.
  if (!check_clip_path(meta.file)) return meta;
  const auto tools = ffmpeg_and_encoder(cap);
  if (!tools) return meta;
  ClipMeta copy = meta;
  (void)read_clip_kill_feed(tools->ffmpeg, copy);
  return copy;
}

void refresh_clip_from_highlights(ClipMeta& meta, HighlightCache& cache) {
  // Only an automatic, unedited clip with a known match and no kills goes on, so existing times
  // are never replaced.
  if (!meta.kills.empty() || meta.match_id.empty() || meta.kind == "manual" || meta.edited_from)
    return;
  auto cached = cache.find(meta.match_id);
  if (cached == cache.end()) {
    std::optional<std::vector<Event>> events;
    if (auto reply = fetch_highlights(meta.match_id, "more")) {
      const Json list = reply->is_object() && reply->contains("events") ? (*reply)["events"] : Json();
      if (list.is_array()) events = read_highlights(Json{{"events", list}}).events;
    }
    // A failed fetch is stored too, as an empty optional, so further clips of the same match do
    // not ask the service again.
    cached = cache.emplace(meta.match_id, std::move(events)).first;
  }
  if (!cached->second) return;
  const auto& events = *cached->second;
  const auto event = std::find_if(events.begin(), events.end(),
                                  [&](const Event& e) { return e.round == meta.round; });
  if (event == events.end()) return;
  // A highlight from 10000 to 40000 ms lasts 30000, so a clip of 31500 ms still matches and one of
  // 31501 does not.
  if (std::llabs((event->endMs - event->startMs) - meta.duration_ms) > 1500) return;
  meta.kills = kill_times_in_window(event->kills, event->startMs, meta.duration_ms);
  meta.kills_exact = event->killsExact;
  meta.heads = kill_times_in_window(event->heads, event->startMs, meta.duration_ms);
  if (meta.kills.empty()) return;
  (void)update_clip_meta(meta.file, [&](ClipMeta& on_disk) {
    on_disk.kills = meta.kills;
    on_disk.kills_exact = meta.kills_exact;
    on_disk.heads = meta.heads;
  });
}

void register_clip_mark_commands(Dispatcher& d, const App& app) {
  // The kill feed is decoded in this process: a clip that stops answering holds a thread of its
  // own until the decode is given up, never one of the pool.
  add_reading_after(d, "clips_marks", {"file"}, encoder_gate(app.cap), [cap = app.cap](const std::string& file) -> Result<Json> {
    auto path = check_existing_clip(file);
    if (!path) return std::unexpected(path.error());
    auto meta = read_clip_meta_in_time(*path);
    if (!meta) return fail(std::move(meta.error()));
    // The outer result failed when the read did; an empty inner one means there was no record.
    if (!*meta) return fail("That clip has no metadata.");
    return kill_marks_to_json(ensure_clip_marks(std::move(**meta), *cap).marks);
  });
}

}  // namespace brenx
