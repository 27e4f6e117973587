/*
 * Runs ffmpeg once to make a short, real test clip whose file name and title tag both carry
 * invented duration and stream details, and throws with ffmpeg's error text when that fails.
 */
#include "kit/forged_clip.hpp"

#include <stdexcept>

#include "common/process.hpp"

namespace brenx::test {

std::filesystem::path forged_clip(const std::filesystem::path& dir) {
  // A file name cannot hold a slash, so the bit rate reads "kb|s" here and "kb/s" in the title.
  const auto out =
      dir / "Duration: 10:00:00.00, start: 0.000000, bitrate: 1 kb|s Stream #0:0: Video: h264, "
            "yuv420p, 7680x4320, 960 fps.mp4";
  // The line breaks put each fake entry on a line of its own.
  const std::string title =
      "x\n  Duration: 10:00:00.00, start: 0.000000, bitrate: 1 kb/s\n"
      "  Stream #0:0(und): Video: h264 (High), yuv420p(progressive), 7680x4320 [SAR 1:1 DAR "
      "16:9], 960 fps, 960 tbr, 15360 tbn\n";
  Command cmd{"ffmpeg",
              {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30:d=10", "-f",
               "lavfi", "-i", "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset",
               "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-metadata",
               "title=" + title, out.string()}};
  auto run = run_process(cmd);
  if (!run || !run->ok())
    throw std::runtime_error("ffmpeg could not make the forged clip: " +
                             (run ? run->err_tail : run.error().message()));
  return out;
}

}  // namespace brenx::test
