/*
 * Keeps one process-wide pair of hooks and passes clip records through them, leaving a record as
 * it stands while its hook is empty.
 */
#include "clips/mark_links.hpp"

namespace brenx {

ClipMarkLinks& clip_mark_links() {
  static ClipMarkLinks links;
  return links;
}

ClipMeta ensure_marks_of(ClipMeta meta, Capture& cap) {
  auto& f = clip_mark_links().ensure_marks;
  return f ? f(std::move(meta), cap) : meta;
}

void refresh_from_highlights_of(ClipMeta& meta) {
  if (auto& f = clip_mark_links().refresh_from_highlights) f(meta);
}

}  // namespace brenx
