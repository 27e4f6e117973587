#pragma once
// What the storage cap counts beside the clips themselves.
#include <cstdint>
#include <filesystem>

namespace brenx {

// The sizes of the files directly in a folder (neither folders nor symbolic links are counted);
// 0 when the path is not a readable folder.
std::uint64_t path_bytes(const std::filesystem::path& folder);

// Film's share of the clip library's storage figure: path_bytes of each folder directly in the
// data folder's "film" (files and links lying in "film" itself, like the status file, count 0);
// 0 without one. Film removes folders without their entry at start, so these are its matches.
std::uint64_t film_folder_bytes(const std::filesystem::path& data);

}  // namespace brenx
