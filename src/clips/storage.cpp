/*
 * Sums a folder's files one level deep; a failed step ends the walk with the total so far.
 */
#include "clips/storage.hpp"

namespace brenx {

namespace fs = std::filesystem;

std::uint64_t path_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // Does not follow links, so that is_symlink can see them.
    auto st = it->symlink_status(kind_ec);
    if (kind_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    std::error_code size_ec;
    auto size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

}  // namespace brenx
