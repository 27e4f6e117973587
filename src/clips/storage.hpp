#pragma once
// The size of a folder's own files, which the storage cap counts beside the clips themselves.
#include <cstdint>
#include <filesystem>

namespace brenx {

// The sizes of the files directly in a folder (neither folders nor symbolic links are counted);
// 0 when the path is not a readable folder.
std::uint64_t path_bytes(const std::filesystem::path& folder);

}  // namespace brenx
