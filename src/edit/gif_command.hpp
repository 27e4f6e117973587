#pragma once
// Making a GIF of a stretch of a library clip and saving it on the maker's service: the GIF job,
// the two uploads to the storage targets the service names, and the finalize request.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui_state.hpp"
#include "capture/encoders.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// The title as given, white space collapsed and trimmed, cut to 60 characters; "My GIF" when
// nothing is left.
std::string gif_title(const std::optional<std::string>& title);

// The whole command after its checks: {ok: true, item}.
Result<Json> make_and_save_gif(UiState& ui, const std::filesystem::path& ffmpeg,
                               const std::filesystem::path& clip, double start, double end,
                               const std::optional<std::string>& title,
                               const std::filesystem::path& data_dir);

}  // namespace brenx
