#pragma once
// The cutting of a match's fight clips and thumbnails with ffmpeg. Every child runs with nothing
// on its standard streams and inherits the Film thread's lowest priority.
#include <cstdint>
#include <filesystem>

#include "common/json.hpp"
#include "film/job.hpp"
#include "film/store.hpp"

namespace brenx::film {

// Cuts the clip and thumbnail of every lost fight and of the won fights worth it, skipping
// clips above 10,000 bytes, then makes the seen frames. Stops before the next fight when a match
// starts, and when the user deleted the match meanwhile (then removing what the cut left in its
// folder); both end Aborted. A window that left no usable clip counts as a failure; with a
// hardware encoder it is cut once more with libx264 first. A run that stalled (no progress for
// its bound) ends the entry's cutting as Failed, without the windows after it.
CutOutcome cut_film_entry(const fs::path& data, const Entry& entry, const Json& report, const FilmTool& tool);

// At start: the "part.mp4" that a killed cut or preview left in a match's folder, last changed
// before `started`, goes; it would count against the storage cap and never become a clip. A Film
// folder reached through a link is left alone.
void remove_interrupted_parts(const fs::path& data, fs::file_time_type started);

}  // namespace brenx::film
