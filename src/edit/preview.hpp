#pragma once
// Short previews of an edited clip while the user edits it: a window of at most 12 seconds of the
// edited result, 540 lines high, fast to encode, into the folder "previews" of the data folder,
// which keeps only the latest few.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "capture/encoders.hpp"
#include "common/error.hpp"
#include "edit/model.hpp"
#include "edit/render_job.hpp"

namespace brenx {

struct PreviewWindow {
  double start = 0;
  double length = 0;
};

// The window of an edited result of `total` seconds that a request for `seconds` from `from` gets.
PreviewWindow preview_window(double total, double from, double seconds);

// What a preview renders: the part of the edit around the window, timed from its own start, and
// where in the source to start decoding. The frames of the window come out as the whole edit
// renders them; only what lies before it is not decoded and filtered.
struct PreviewPlan {
  Edit edit;
  double seek = 0;  // source seconds skipped before decoding
  double from = 0;  // the window's start in the planned edit
};
PreviewPlan plan_preview(const Edit& edit, double from, double seconds);

// Makes the folder "previews" in `data_dir`, deletes all files but the three latest, gives the
// folder back. A folder reached through a link is not pruned.
std::filesystem::path prune_previews(const std::filesystem::path& data_dir);

// The preview's path as text.
Result<std::string> render_edit_preview(const FfmpegChoice& ffmpeg,
                                        const std::filesystem::path& clip, const Edit& edit,
                                        double from, double seconds,
                                        std::shared_ptr<RenderJob> job,
                                        const std::filesystem::path& data_dir,
                                        std::function<void(double)> progress);

// Creates the empty file unless something stands there: true when this call made it.
Result<bool> reserve_file(const std::filesystem::path& path);

// A new, empty file "{stem}.mp4" in `folder`, or "{stem}-{n}.mp4" when that name is taken, so two
// jobs started in the same millisecond never write one file.
Result<std::filesystem::path> reserve_output(const std::filesystem::path& folder,
                                             const std::string& stem);

}  // namespace brenx
