#pragma once
// The song edit of a velocity montage: from the drop on, the bars that carry the beat are kept,
// quiet stretches skipped a phrase at a time, and the drop section played again until the song
// is long enough; the kept bars become the music's cuts. The edited song's beats and downbeats,
// on the video timeline, then place the velocity edit's headshots.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "clips/sidecar.hpp"
#include "studio/montage_beats.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

struct SongEditContext {
  std::optional<SongLevels> levels;  // the song's analysis, when it was made
  std::filesystem::path data;
  std::vector<ClipMeta> candidates;
  std::int64_t seed = 0;  // the time of the call
};

// The velocity edit over the edited song, with the input project's id, name and creation time
// and the music's new cuts; none when the music gives no beat at all. With SONG_EDIT_DEBUG set
// in the environment, one line per bar of the song on standard error.
std::optional<Project> plan_song_edit(const SongEditContext& context, const Project& project);

}  // namespace brenx::studio
