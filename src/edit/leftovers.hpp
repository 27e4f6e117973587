#pragma once
// What renders leave behind when the program is killed, put right at the next start: the
// new-clip saves that were made but not yet moved under their name are finished, and the job
// folders of "edit-scratch" and "gif-scratch" and the empty names reserved for new clips are
// removed. Only what is older than this run's start is touched, so renders of this run are safe,
// and a folder reached through a link is not touched at all.
#include <filesystem>

namespace brenx {

void sweep_render_leftovers(const std::filesystem::path& data_dir,
                            std::filesystem::file_time_type started);

}  // namespace brenx
