#pragma once
// A fresh folder under the temporary folder for one benchmark, removed afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace brenx::bench {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brenx-bench-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace brenx::bench
