#pragma once
// Making a GIF of a stretch of a library clip and saving it on the maker's service: the GIF job,
// the two uploads to the storage targets the service names, and the finalize request.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui_state.hpp"
#include "capture/encoders.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "edit/gif.hpp"
#include "edit/job_folder.hpp"

namespace brenx {

// The title as given, white space collapsed and trimmed, cut to 60 characters; "My GIF" when
// nothing is left.
std::string gif_title(const std::optional<std::string>& title);

// The GIF job's two files in a work folder of the GIF's own, which goes with the last copy.
struct MadeGif {
  std::shared_ptr<JobFolder> work;
  GifClip gif;
};

// The GIF job (the render) in a new folder in the data folder's "gif-scratch".
Result<MadeGif> make_gif_in_work_folder(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& clip, double start,
                                        double end, const std::filesystem::path& data_dir);

// What follows the GIF job: both uploads and the finalize request, the local files deleted, the
// log line; {ok: true, item}.
Result<Json> save_made_gif(UiState& ui, const MadeGif& made, const std::string& title);

// The whole command after its checks: both of the above.
Result<Json> make_and_save_gif(UiState& ui, const std::filesystem::path& ffmpeg,
                               const std::filesystem::path& clip, double start, double end,
                               const std::optional<std::string>& title,
                               const std::filesystem::path& data_dir);

}  // namespace brenx
