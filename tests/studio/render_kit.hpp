#pragma once
// The studio render harness: a temporary data folder laid out as the render expects (fonts and
// the mark in studio/assets, a render folder in studio/work), clips made by ffmpeg from lavfi with
// their sidecars, and render_export run over a project with the real ffmpeg (or a stand-in).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/temp_dir.hpp"
#include "studio/render.hpp"

namespace brenx::test {

// 320 x 180 at 60 fps with a sine (slow-motion shots interpolate at the source's size), and
// 1280 x 720 at 30 fps without sound; `seconds` long.
std::filesystem::path small_sound_clip(int seconds);
std::filesystem::path wide_silent_clip(int seconds);

class StudioFolder {
 public:
  StudioFolder();
  const std::filesystem::path& data() const { return dir_.path(); }
  std::filesystem::path clips() const { return dir_.path() / "clips"; }
  // Copies the media into the clips folder under `name` with a sidecar (map, agent, queue).
  std::string add_clip(const std::filesystem::path& media, const std::string& name,
                       const std::string& map = "Ascent");
  // A fresh, empty render folder "x_..." in studio/work.
  std::filesystem::path render_folder(const std::string& id);

  // Inputs for render_export of the project with the real ffmpeg at 960 x 540, 30 fps.
  studio::RenderInputs inputs(const studio::Project& project, const std::string& render_id);

 private:
  TempDir dir_;
};

// The stream sizes, length and sound of a rendered file as ffprobe reads them.
struct Probed {
  int width = 0;
  int height = 0;
  double duration = -1;
  bool sound = false;
};
Probed probe_output(const std::filesystem::path& file);

}  // namespace brenx::test
