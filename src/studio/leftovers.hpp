#pragma once
// What Clip Studio work leaves when the program is killed, put right at the next start: an
// export whose sidecar was written but whose video had not yet taken its name is finished, the
// render folders and previews of `studio/work` are removed, and so are imported audio files
// that no saved project names (an import killed before its answer). Only what is older than this
// run's start is touched, so the work of this run is safe; a folder reached through a link is not
// touched at all.
#include <filesystem>

namespace brenx::studio {

void sweep_studio_leftovers(const std::filesystem::path& data,
                            std::filesystem::file_time_type started);

}  // namespace brenx::studio
