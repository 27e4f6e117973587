#pragma once
// A clip's kill data made as complete as they can be before the web UI shows them: kill times
// fetched again from the service's highlights when the clip has none, and the kill feed read at
// once for a clip that qualifies but has no marks yet. Also the `clips_marks` command.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "clips/sidecar.hpp"
#include "sync/highlights.hpp"

namespace brenx {

// The highlights of each match asked for during one command: none when the fetch failed.
using HighlightCache = std::map<std::string, std::optional<std::vector<Event>>>;

// The clip's marks read now when it qualifies and has none; the record as it then is.
ClipMeta ensure_clip_marks(ClipMeta meta, Capture& cap);

// Takes the kill and headshot times of a clip without kills from its match's highlight of the
// same round (when the lengths agree within 1.5 s), and writes them into its sidecar.
void refresh_clip_from_highlights(ClipMeta& meta, HighlightCache& cache);

void register_clip_mark_commands(Dispatcher& d, const App& app);

}  // namespace brenx
