/*
 * Turns clip names into paths; the existence check runs only on a path that has passed the folder
 * check.
 */
#include "clips/clip_path.hpp"

#include "app/commands.hpp"
#include "common/files.hpp"

namespace brenx {

namespace fs = std::filesystem;

Result<fs::path> check_clip_path(std::string_view file) {
  fs::path p(file);
  if (!is_inside(clips_dir(), p)) return fail("That file is not in the Brenx clips folder.");
  return p;
}

Result<fs::path> check_existing_clip(std::string_view file) {
  auto p = check_clip_path(file);
  std::error_code ec;
  // A refused path keeps its own error.
  if (p && !fs::exists(*p, ec)) return fail("The clip file is gone.");
  return p;
}

}  // namespace brenx
