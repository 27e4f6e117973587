#pragma once
// What the storage cap counts beside the clips themselves.
#include <cstdint>
#include <filesystem>

namespace brenx {

// The sizes of the files directly in a folder (neither folders nor symbolic links are counted);
// 0 when the path is not a readable folder.
std::uint64_t path_bytes(const std::filesystem::path& folder);

// Film's share of the storage cap: path_bytes of each match folder directly in the data
// folder's "film" (files lying in "film" itself, like the status file, count 0); 0 without one.
std::uint64_t film_folder_bytes(const std::filesystem::path& data);

}  // namespace brenx
