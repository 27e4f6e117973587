#pragma once
// What renders leave behind when the program is killed, put right at the next start: the
// new-clip saves that were made but not yet moved under their name are finished, and the job
// folders of "edit-scratch" and "gif-scratch", the empty names reserved for new clips and the
// copies that moves onto another drive left beside clips are removed. Only what is older than
// this run's start is touched, so renders of this run are safe. A job folder reached through a
// link is not touched at all; the clips folder is swept where the player moved it, for copies
// whose writer is gone only. What a clips folder or sidecar that does not answer in time keeps
// from being put right waits for a later start, and `log` is told.
#include <filesystem>

#include "edit/clip_save.hpp"

namespace brenx {

void sweep_render_leftovers(const std::filesystem::path& data_dir,
                            std::filesystem::file_time_type started, const SweepLog& log = {});

}  // namespace brenx
