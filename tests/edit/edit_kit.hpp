#pragma once
// What the clip-edit tests share: the builder cases (each builder's own output and a whole graph
// around it that ffmpeg can run), a graph chained the way the renderer chains the builders, and a
// runner of such graphs on a short lavfi input.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "edit/filter_text.hpp"
#include "kit/child_processes.hpp"
#include "edit/model.hpp"

namespace brenx::test {

// The lavfi source every graph reads as input 0.
inline constexpr std::uint32_t kWidth = 192;
inline constexpr std::uint32_t kHeight = 108;
inline constexpr double kFps = 30;
inline constexpr double kSeconds = 2;

// Records with the fields a test cares about; the rest keep their defaults.
Segment piece(double start, double end, double speed = 1, std::vector<SpeedKey> ramp = {},
              std::string smooth = "", std::optional<Freeze> freeze = std::nullopt);
Fx effect(std::string kind, double start, double end, double amount = 0.6, double x = 0.5,
          double y = 0.5);
TextOverlay caption(std::string text, double start, double end, std::string style = "",
                    std::string anim = "");

struct Fragment {
  std::string builder;                // the golden file it belongs to
  std::string name;
  std::vector<std::string> output;    // what the builder wrote, one chain or filter per entry
  std::vector<ScriptFile> scripts;    // scripts the builder added
  std::vector<std::string> graph;     // a whole graph around the output
  std::vector<std::string> maps;      // its output labels
};

std::vector<Fragment> builder_cases();

// Test names and failure messages show a fragment by its builder and name.
void PrintTo(const Fragment& f, std::ostream* os);

// The golden text of the fragments of one builder.
std::string golden_text(const std::vector<Fragment>& cases, const std::string& builder);

struct SourceInfo {
  std::uint32_t width = kWidth;
  std::uint32_t height = kHeight;
  double fps = kFps;
  bool has_audio = true;
};

// The graph the renderer builds for a cleaned edit: pieces, joins, look, crop or scale, plain and
// animated captions, effects and sound. Caption i reads "text-{i}.txt"; the fonts are "font.ttf"
// and "display.ttf".
Fragment chained_graph(const Edit& edit, const SourceInfo& info);

// The caption texts of chained_graph as work files.
void write_caption_files(const std::filesystem::path& work, const Edit& edit);

struct FfmpegRun {
  bool ok = false;
  std::string err;  // ffmpeg's error output
  std::string out;  // its standard output (raw frames when asked)
};

// Runs the graph in `work` (scripts and the graph written there, fonts copied in) on the lavfi
// input; `output_args` follow the maps (for example "-f", "null", "-").
FfmpegRun run_graph(const std::filesystem::path& work, const Fragment& graph,
                    const std::vector<std::string>& output_args,
                    const std::string& input = "");

// A display font for the tests: the system's DejaVu Sans Bold.
std::filesystem::path test_font();

}  // namespace brenx::test

namespace brenx::test {

// A media file made once by ffmpeg from `args` (its inputs and filters, ending before the output
// name) and kept in the build folder under `name`; tests running at once share it safely.
std::filesystem::path media_file(const std::string& name, const std::vector<std::string>& args);

// Eight seconds at 160 x 90, 30 frames per second, with a tone: red for 0-2 s, green for 2-4 s,
// blue for 4-8 s, noisy enough that the encoder cannot squeeze it to nothing.
std::filesystem::path colour_clip();

// The mean colour (r, g, b) of the frame at `t` seconds.
std::array<int, 3> frame_colour(const std::filesystem::path& file, double t);

// The container's length in seconds as ffprobe reads it; negative when it cannot.
double probed_length(const std::filesystem::path& file);

// A clip of `seconds` at 160 x 90, 30 frames per second, with a tone: a noisy test pattern.
std::filesystem::path pattern_clip(int seconds);

// The names in a folder, in the order it lists them; none when it cannot be listed.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// Dates the file or folder an hour back: what a run before this one left.
void set_old(const std::filesystem::path& p);

}  // namespace brenx::test
