#pragma once
// Saving an edit of a library clip: as a new clip beside it ("{base}-edit-{n}.mp4"), or in place
// of it. The in-place save renders into the job's own folder and then renames the new file over
// the clip in one step, so the original stays whole under its name until the new file is
// complete and in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <system_error>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "edit/model.hpp"

namespace brenx {

// The first free "{base}-edit-{n}.mp4" (n from 1 to 999) in the clip's folder, where base is the
// clip's stem cut before its first "-edit-"; created empty, so a save started at the same time
// picks another (a start after a crash removes such an empty placeholder). Fails with "Too many
// edits of this clip." when all are taken.
Result<std::filesystem::path> reserve_new_edit_path(const std::filesystem::path& clip);

// The file operations of putting a render in place; tests inject failures.
struct SwapOps {
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)>
      rename;
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> copy;
  std::function<void()> wait;  // between tries of the rename
};
SwapOps system_swap_ops();
// Told how each copy of system_swap_ops onto another drive goes (nothing in the program): tests
// stop the program half-way through it.
void set_swap_copy_step(CopyStep step);

// Moves the finished file `from` over `to` in one step. Where the two lie on different file
// systems it is copied beside `to` first and then renamed, so `to` is never seen half-written.
// `from` is gone afterwards when the move worked.
std::error_code move_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                                const SwapOps& ops);

// Puts the finished render `scratch` in place of `clip`; the scratch file is gone afterwards,
// whatever the outcome. On failure the original clip is unchanged.
Result<void> put_in_place(const std::filesystem::path& scratch, const std::filesystem::path& clip,
                          const SwapOps& ops);

// Source times (ms) to times of the edited clip; moments cut out, or beyond `new_length_ms`, are
// dropped. The order is kept.
std::vector<std::int64_t> map_times_through_edit(const Edit& edit,
                                                 std::span<const std::int64_t> times_ms,
                                                 std::int64_t new_length_ms);


}  // namespace brenx
