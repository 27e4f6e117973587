// Builds a velocity edit from the clips of a folder (each MP4 with its sidecar) and prints the
// project as compact JSON: the bridge test saves it through the real program and compares.
// Usage: brenx_velocity_fixture CLIPS_FOLDER SEED
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "clips/sidecar.hpp"
#include "studio/velocity.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(argv[1]))
    if (e.path().extension() == ".mp4") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<brenx::ClipMeta> clips;
  for (const auto& f : files)
    if (auto meta = brenx::read_clip_meta(f)) clips.push_back(*meta);
  auto project = brenx::studio::build_velocity_edit(clips, "16:9", std::stoll(argv[2]), {}, {});
  std::string text = brenx::studio::project_to_json(project);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
