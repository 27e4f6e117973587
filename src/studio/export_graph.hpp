#pragma once
// The one ffmpeg filter graph that renders a prepared project: every clip's pieces retimed,
// cropped and scaled to the output, joined with cross-fades or cuts, captions, effects, the
// watermark and the outro card laid over, and the clips' sound mixed with the music, ducked and
// loudness-normalised. Pure text work: the render writes the picture's graph as "graph.txt" and
// runs ffmpeg on it with one input per item (in item order), then the watermark image. The sound
// is a graph of its own ("sound.txt", read by a lavfi input), so that ffmpeg runs it on that
// input's thread beside the picture's, which takes all of its main thread: it reads each clip
// and the music from the render folder by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edit/filter_text.hpp"
#include "edit/probe.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

// What the render knows of one item's clip (or of its pre-rendered slow-motion shot).
using ClipProbe = ClipInfo;

struct OutputFormat {
  std::string aspect = "16:9";
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint8_t fps = 30;  // 30 or 60
};

// The render folder's side of the graph: which inputs exist and the files the filters read, all
// named relative to the render folder, where ffmpeg runs.
struct GraphAssets {
  bool uses_mark = false;  // the watermark image is an input (outro or watermark on)
  unsigned mark_input = 0;
  bool has_music = false;  // the render folder holds the music as `music_file`
  std::string music_file;
  std::optional<double> music_length;  // seconds of the library track's file, when known
  // Each item's clip as the render folder names it, for the sound graph; an item past the end
  // has no sound.
  std::vector<std::string> clip_files;
  std::string display_font = "../../assets/display.ttf";
  std::string bold_font = "../../assets/bold.ttf";
  std::string semibold_font = "../../assets/semibold.ttf";
  std::vector<std::string> text_files;  // "text-<n>.txt", one per project text
  std::optional<std::string> name_file;  // "name.txt" when the outro card shows a name
};

struct ExportGraph {
  std::string text;  // the picture, ending at [vout]
  std::string sound;  // the sound graph, ending at [out0]; empty without sound
  std::vector<std::string> warnings;
  double duration = 0;     // seconds of the output, outro card included
  bool has_sound = false;
  // Items whose clip the sound graph reads (by their `clip_files` name).
  std::vector<std::size_t> sound_items;
};

// (num, den) of an aspect text: "1:1", "9:16", anything else 16:9.
std::pair<std::uint32_t, std::uint32_t> aspect_ratio(std::string_view aspect);

// Crops a clip of the given size to the output aspect (the width at focusX, or the height
// centred) and scales it to W x H; a clip within 1 % of the aspect is only scaled.
std::string fit_to_output(std::uint32_t width, std::uint32_t height, std::uint32_t num,
                          std::uint32_t den, double focus_x, std::uint32_t W, std::uint32_t H);

// One caption's drawtext filter with its time window; the words come from the text file.
std::string text_filter(const Text& caption, const GraphAssets& fonts, std::string_view text_file,
                        std::uint32_t H);

// Only ASCII letters, digits, ".", "_", "-" and "/" are kept, so a name written into a filter
// can never end an option or the filter.
std::string filter_safe_path(std::string_view text);

// The graph of a prepared project, with one probe per item. Scripts that filters read are added
// to `scripts` for the render to write.
ExportGraph build_export_graph(const Project& project, const std::vector<ClipProbe>& probes,
                               const OutputFormat& output, const GraphAssets& assets,
                               std::vector<ScriptFile>& scripts);

}  // namespace brenx::studio
