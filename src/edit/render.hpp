#pragma once
// The edit renderer: one clip and one cleaned edit become a new MP4 file in a single ffmpeg run.
// The filter graph, the caption texts, the fonts and the command scripts go into a work folder of
// the render's own, ffmpeg runs there (so filters name those files by name alone), its progress
// output becomes whole percentages, and a job's cancel stops it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "edit/filter_text.hpp"
#include "edit/model.hpp"
#include "edit/probe.hpp"
#include "edit/render_job.hpp"

namespace brenx {

class RenderJob;

struct RenderOptions {
  bool preview = false;
  double from = 0;            // preview: start of the window, seconds of the edited clip
  double seconds = 0;         // preview: length of the window
  std::uint32_t height = 0;   // preview: picture height
  // Seconds of the source skipped before decoding ("-ss" before the input); the edit's pieces
  // are then timed from that point.
  double input_seek = 0;
  std::shared_ptr<RenderJob> job;
  std::function<void(double)> progress;  // whole percentages, rising, at most 99
};

// The work files every caption filter names.
inline constexpr const char* kSystemFontFile = "font.ttf";
inline constexpr const char* kDisplayFontFile = "display.ttf";
inline constexpr const char* kGraphFile = "graph.txt";

// Outputs smaller than this are failed renders.
inline constexpr std::uint64_t kMinRenderBytes = 10'000;

// The motion transitions; "cut" and "fade" are not.
std::optional<std::string> transition_name(std::string_view transition);

// The bold sans-serif face of this system for plain captions, or none.
std::optional<std::filesystem::path> fonts_dir();

// The display face built into the program (for "lyric" captions).
std::string_view display_font_bytes();

struct EditGraph {
  std::vector<std::string> chains;
  std::vector<ScriptFile> scripts;
  std::string video_label;  // "[vout]", or "[vprev]" for a preview
  bool audio = false;
  // The higher rate set: effects or a motion transition make detail that the lower one smears.
  bool high_rate = false;
};

// The whole graph of a render: pieces, joins, look, crop or scale, captions, effects, sound.
// Caption i reads the work file "text-{i}.txt".
EditGraph build_edit_graph(const Edit& edit, const ClipInfo& info, const RenderOptions& options);

// ffmpeg's arguments for a render of `graph` (read from "graph.txt" in its working folder).
std::vector<std::string> render_args(const EditGraph& graph, const std::string& codec,
                                     bool hardware, const std::filesystem::path& clip,
                                     const std::filesystem::path& output,
                                     const RenderOptions& options);

// Renders and checks the output; gives its size in bytes. `work` must not be shared with another
// render that runs at the same time (the jobs give each render a folder of its own).
Result<std::uint64_t> render_edit(const std::filesystem::path& ffmpeg, const std::string& codec,
                                  bool hardware, const std::filesystem::path& clip,
                                  const ClipInfo& info, const Edit& edit,
                                  const std::filesystem::path& output,
                                  const std::filesystem::path& work, const RenderOptions& options);

// A folder of one job's own inside `parent` (created with its parents), removed with everything in
// it when the object goes: renders, previews and GIFs that run at once never share files.
class JobFolder {
 public:
  static Result<JobFolder> make(const std::filesystem::path& parent);
  JobFolder(JobFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  JobFolder& operator=(JobFolder&&) = delete;
  ~JobFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit JobFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace brenx
