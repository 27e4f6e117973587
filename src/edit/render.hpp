#pragma once
// The edit renderer: one clip and one cleaned edit become a new MP4 file in a single ffmpeg run.
// The caption texts, the fonts, the command scripts and the filter graph go into a work folder of
// the render's own, ffmpeg runs there (so filters name those files by name alone), its progress
// output becomes whole percentages, and a job's cancel stops it. The graph is edit_graph's, the
// arguments render_args', the fonts fonts'.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "edit/model.hpp"
#include "edit/probe.hpp"
#include "edit/render_job.hpp"
#include "edit/render_options.hpp"

namespace brenx {

// Outputs smaller than this are failed renders.
inline constexpr std::uint64_t kMinRenderBytes = 10'000;

// "ffmpeg could not render the edit: {}" with the detail: the text of every render failure from
// ffmpeg's start on, and of a cancel ("Export cancelled.").
Error render_failed(std::string_view detail);

// Renders and checks the output; gives its size in bytes. `work` must not be shared with another
// render that runs at the same time (the jobs give each render a JobFolder of its own).
Result<std::uint64_t> render_edit(const std::filesystem::path& ffmpeg, const std::string& codec,
                                  bool hardware, const std::filesystem::path& clip,
                                  const ClipInfo& info, const Edit& edit,
                                  const std::filesystem::path& output,
                                  const std::filesystem::path& work, const RenderOptions& options);

}  // namespace brenx
