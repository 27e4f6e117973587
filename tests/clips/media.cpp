/*
 * Makes small media files with ffmpeg and finds where sound begins in one. The makers hand a name
 * and encoder arguments to a shared helper, which returns the cached path or encodes to a
 * temporary name and renames. The detector decodes to raw samples over a pipe and scans them. A
 * failed encode is reported as a test expectation, a failed decode as an empty optional.
 */
#include "clips/media.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "common/files.hpp"
#include "common/process.hpp"

namespace brenx::test {

namespace fs = std::filesystem;

namespace {

// Runs ffmpeg to make `name` in the cache unless it is there already.
fs::path cached(const std::string& name, const std::vector<std::string>& args) {
  // The name alone is the cache key: changed arguments under an old name still return the old
  // file.
  const fs::path target = fs::path(BRENX_CLIPS_MEDIA) / name;
  std::error_code ec;
  if (fs::exists(target, ec)) return target;
  fs::create_directories(target.parent_path(), ec);
  const fs::path tmp = unique_temp_name(target.string() + ".part") ;
  Command cmd{ffmpeg_program().string(), {"-y", "-hide_banner", "-loglevel", "error"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // The container comes from the target's extension, since the temporary name is built with .part
  // after it.
  cmd.args.insert(cmd.args.end(), {"-f", target.extension() == ".wav" ? "wav" : "mp4",
                                   tmp.string()});
  auto run = run_process(cmd);
  EXPECT_TRUE(run && run->ok()) << name << ": " << (run ? run->err_tail : run.error().message());
  fs::rename(tmp, target, ec);
  return target;
}

}  // namespace

fs::path ffmpeg_program() { return find_on_path("ffmpeg").value_or("ffmpeg"); }

fs::path recording_60s() {
  return cached("recording-60s.mp4",
                {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-t", "60", "-c:v",
                 "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p"});
}

fs::path beep_wav() {
  return cached("beep-60s.wav", {"-f", "lavfi", "-i",
                                 "aevalsrc='if(between(t,31.5,31.6),0.8*sin(2*PI*1000*t),0)':"
                                 "s=48000:d=60",
                                 "-c:a", "pcm_s16le"});
}

fs::path black_3s() {
  return cached("black-3s.mp4", {"-f", "lavfi", "-i", "color=black:size=160x90:rate=30", "-t",
                                 "3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                                 "yuv420p"});
}

std::optional<std::int64_t> first_loud_ms(const fs::path& media) {
  Command cmd{ffmpeg_program().string(),
              {"-hide_banner", "-loglevel", "error", "-i", media.string(), "-map", "0:a:0", "-f",
               "s16le", "-ac", "1", "-ar", "48000", "-"}};
  auto run = run_process(cmd);
  if (!run || !run->ok()) return std::nullopt;
  const std::string& pcm = run->out;
  // Stopping at i + 1 drops an odd trailing byte.
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    std::int16_t sample = 0;
    std::memcpy(&sample, pcm.data() + i, 2);
    // 8192 is a quarter of 32768. Byte offset 3,024,000 is sample 1,512,000, which gives 31,500
    // ms; multiplying before dividing keeps the milliseconds.
    if (sample > 8192 || sample < -8192) return static_cast<std::int64_t>(i / 2) * 1000 / 48000;
  }
  return std::nullopt;
}

}  // namespace brenx::test
