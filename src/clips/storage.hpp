#pragma once
// What the storage cap counts beside the clips themselves.
#include <cstdint>
#include <filesystem>

namespace brenx {

// The total size of every file under the data folder's "film" folder; 0 without one. The
// storage cap covers it together with the clips.
std::uint64_t film_folder_bytes(const std::filesystem::path& data);

}  // namespace brenx
