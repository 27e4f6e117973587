/*
 * Builds one ffmpeg command line in the order ffmpeg binds its options: the seek stands before the
 * input it applies to, then come the graph and maps, the encoder settings, and the output path
 * last. Previews and full renders share everything up to the encoder, where they part.
 */
#include "edit/render_args.hpp"

#include <fmt/format.h>

namespace brenx {

namespace fs = std::filesystem;

std::vector<std::string> render_args(const EditGraph& graph, const std::string& codec,
                                     bool hardware, const fs::path& clip, const fs::path& output,
                                     const RenderOptions& options) {
  // ffmpeg 5.1 reads a graph from a file only through -filter_complex_script.
  std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress",
                             "pipe:1"};
  if (options.input_seek > 0) a.insert(a.end(), {"-ss", fmt::format("{:.3f}", options.input_seek)});
  a.insert(a.end(), {"-i", clip.string(), "-filter_complex_script", kGraphFile, "-map",
                     graph.video_label});
  if (graph.audio)
    a.insert(a.end(), {"-map", "[aout]", "-c:a", "aac", "-b:a", "160k"});
  else
    a.push_back("-an");
  if (options.preview) {
    // Placed after the input, this seek and length cut the window from the graph's finished
    // output, so `from` counts edited seconds, not source seconds. `codec` and `hardware` play no
    // part here.
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-ss",
                       fmt::format("{:.3f}", options.from), "-t",
                       fmt::format("{:.3f}", options.seconds)});
  } else {
    const bool high = graph.high_rate;
    const std::string maxrate = high ? "12M" : "6M";
    const std::string bufsize = high ? "16M" : "8M";
    if (hardware)
      a.insert(a.end(), {"-c:v", codec, "-preset", "p6", "-rc", "vbr", "-b:v", high ? "8M" : "4M",
                         "-maxrate", maxrate, "-bufsize", bufsize});
    else
      a.insert(a.end(), {"-c:v", codec, "-preset", "veryfast", "-crf", high ? "23" : "28",
                         "-maxrate", maxrate, "-bufsize", bufsize});
  }
  a.insert(a.end(), {"-movflags", "+faststart", output.string()});
  return a;
}

}  // namespace brenx
