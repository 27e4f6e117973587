// What the auto montage's bridge test cannot work out in the page's language:
//   brenx_montage_fixture song CACHE_FOLDER        the path of a song with a breakdown and a drop,
//                                                  made by ffmpeg once in the folder
//   brenx_montage_fixture headshot PROJECT CLIPS   the output second of the velocity edit's first
//                                                  headshot in a project file, against the
//                                                  sidecars of the clips folder ("none" without)
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "clips/sidecar.hpp"
#include "common/files.hpp"
#include "studio/beat_media.hpp"
#include "studio/montage.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "song" && argc == 3) {
    std::puts(brenx::test::breakdown_song(argv[2], 120).file.c_str());
    return 0;
  }
  if (mode != "headshot" || argc != 4) return 2;
  auto text = brenx::read_file(argv[2]);
  if (!text) return 1;
  auto project = brenx::studio::project_from_text(*text);
  if (!project) return 1;
  std::vector<brenx::ClipMeta> clips;
  for (const auto& e : fs::directory_iterator(argv[3]))
    if (e.path().extension() == ".mp4")
      if (auto meta = brenx::read_clip_meta(e.path())) clips.push_back(*meta);
  const auto at = brenx::studio::first_headshot_time(*project, clips);
  std::puts(at ? fmt::format("{}", *at).c_str() : "none");
  return 0;
}
