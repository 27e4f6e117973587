#include "clips/storage.hpp"

namespace brenx {

namespace fs = std::filesystem;

std::uint64_t film_folder_bytes(const fs::path& data) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data / "film", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    auto size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

}  // namespace brenx
