#pragma once
// The two save jobs of the clip editor on a library clip: the edit as a new clip beside the old
// one, or in place of it, each with a sidecar whose kill times and marks follow the edit.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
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

Result<ClipMeta> render_edit_to_new_clip(const ClipSave& save);
Result<ClipMeta> render_edit_in_place(const ClipSave& save, const SwapOps& ops);

// Marks carried through the edit, sorted by time; of marks landing on one millisecond the first
// stays.
std::vector<KillMark> map_marks_through_edit(const Edit& edit, std::span<const KillMark> marks,
                                             std::int64_t new_length_ms);

}  // namespace brenx
