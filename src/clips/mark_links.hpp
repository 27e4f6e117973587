#pragma once
// How the clip commands settle a clip's kill data before they use it: reading the kill feed of a
// clip that qualifies but has no marks yet, and taking kill times from the match's highlights.
// The kill-feed reader installs both at start-up; until it does, a clip's data are used as they
// stand.
#include <functional>

#include "app/records.hpp"
#include "clips/sidecar.hpp"

namespace brenx {

struct ClipMarkLinks {
  std::function<ClipMeta(ClipMeta, Capture&)> ensure_marks;
  std::function<void(ClipMeta&)> refresh_from_highlights;
};

ClipMarkLinks& clip_mark_links();

// The installed links, or the record unchanged.
ClipMeta ensure_marks_of(ClipMeta meta, Capture& cap);
void refresh_from_highlights_of(ClipMeta& meta);

}  // namespace brenx
