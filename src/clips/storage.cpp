#include "clips/storage.hpp"

namespace brenx {

namespace fs = std::filesystem;

std::uint64_t path_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    auto st = it->symlink_status(kind_ec);
    if (kind_ec || fs::is_directory(st) || fs::is_symlink(st)) continue;
    std::error_code size_ec;
    auto size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

std::uint64_t film_folder_bytes(const fs::path& data) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Only folders add up (path_bytes of a plain file is 0); a link is not followed out.
  for (fs::directory_iterator it(data / "film", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    if (fs::is_directory(it->symlink_status(kind_ec)) && !kind_ec) total += path_bytes(it->path());
  }
  return total;
}

}  // namespace brenx
