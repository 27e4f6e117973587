#pragma once
// What Clip Studio work leaves when the program is killed, put right at the next start: an
// export whose sidecar was written but whose video had not yet taken its name, or took only part
// of it, is finished from its render; the render folders and previews of `studio/work` are
// removed, but for one that holds the only whole copy of a clip not yet in place; and so are
// imported audio files that no saved project names (an import killed before its answer). Only
// what is older than this run's start is touched, so the work of this run is safe. `studio/work`
// is swept where the player moved `studio` behind a link too; a folder that is itself a link,
// and a folder of imports reached through one, are not touched at all.
#include <filesystem>

#include "edit/clip_save.hpp"

namespace brenx::studio {

// `log` is told of a save left for a later start because its sidecar did not answer in time.
void sweep_studio_leftovers(const std::filesystem::path& data,
                            std::filesystem::file_time_type started, const SweepLog& log = {});

}  // namespace brenx::studio
