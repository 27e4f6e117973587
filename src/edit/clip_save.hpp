#pragma once
// The two save jobs of the clip editor on a library clip: the edit as a new clip beside the old
// one, or in place of it, each with a sidecar whose kill times and marks follow the edit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "capture/encoders.hpp"
#include "clips/sidecar.hpp"
#include "common/error.hpp"
#include "edit/clip_render.hpp"
#include "edit/model.hpp"
#include "edit/render_job.hpp"

namespace brenx {

struct ClipSave {
  FfmpegChoice ffmpeg;
  std::filesystem::path clip;
  Edit edit;     // as the UI sent it; the jobs clean it against the clip
  ClipMeta old;  // the clip's sidecar when the save began
  std::shared_ptr<RenderJob> job;
  std::filesystem::path data_dir;
  std::function<void(double)> progress;
  std::int64_t now_ms = 0;  // the new clip's creation time
};

// The text of an in-place save whose render failed: the render's text, then that the original
// clip is unchanged.
Error original_unchanged(const Error& render_error);
// The error of a save cancelled before its render started, as a cancelled render gives it.
Error cancelled_save(bool in_place);

// The new clip is rendered in the job's folder, its sidecar written, and only then is the clip
// moved under its reserved name, so that a clip in the library never stands without its sidecar.
Result<ClipMeta> render_edit_to_new_clip(const ClipSave& save);
Result<ClipMeta> render_edit_in_place(const ClipSave& save, const SwapOps& ops);

// Where the start's sweeps tell what they leave for a later start.
using SweepLog = std::function<void(const std::string&)>;

// At start: the new-clip saves that a killed program left between writing the sidecar and moving
// the clip under its name (in job folders of "edit-scratch" last changed before `started`) are
// finished, so that no save that was made is lost. A clip that stands under its name shorter or
// longer than its sidecar says (a copy cut short) is put right from its whole render. Answers the
// job folders that must stay: they hold the only whole copy of a clip that could not be put in
// place now, or one whose sidecar did not answer in time (a drive that stopped answering), which
// `log` is told of and a later start finishes.
std::set<std::filesystem::path> finish_interrupted_saves(const std::filesystem::path& data_dir,
                                                         std::filesystem::file_time_type started,
                                                         const SweepLog& log = {});
// The same for any folder of job folders below `data_dir` whose renders are named as the clips
// they become in `clips`, their sidecars written before the move (Clip Studio's exports). A
// `jobs` folder that is itself a link is left alone (reached_as_built).
std::set<std::filesystem::path> finish_interrupted_saves_in(
    const std::filesystem::path& data_dir, const std::filesystem::path& jobs,
    const std::filesystem::path& clips, std::filesystem::file_time_type started,
    const SweepLog& log = {});

// Marks carried through the edit, sorted by time; of marks landing on one millisecond the first
// stays.
std::vector<KillMark> map_marks_through_edit(const Edit& edit, std::span<const KillMark> marks,
                                             std::int64_t new_length_ms);

}  // namespace brenx
