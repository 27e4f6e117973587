#pragma once
// Small clips and music for the export tests and the export benchmark: made by ffmpeg's lavfi
// sources once into a cache folder and kept, then copied into a data folder's clips with the
// sidecar the recorder would write. No test framework: a failed ffmpeg run throws.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "clips/sidecar.hpp"
#include "common/process.hpp"

namespace brenx::studio::test {

inline void run_lavfi(const std::filesystem::path& out, std::vector<std::string> args) {
  namespace fs = std::filesystem;
  fs::create_directories(out.parent_path());
  // Test processes may make the same file at once: each writes its own and the rename puts one
  // whole file in place.
  const fs::path tmp = out.string() + "." + std::to_string(::getpid()) + out.extension().string();
  args.insert(args.begin(), {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"});
  args.push_back(tmp.string());
  auto r = run_process(Command{"ffmpeg", args}, {});
  if (!r || !r->ok())
    throw std::runtime_error("ffmpeg could not make " + out.string() + ": " +
                             (r ? r->err_tail : r.error().message()));
  fs::rename(tmp, out);
}

// A test pattern clip of `seconds` at `size` and `rate` ("30", "60000/1001"), with a tone when
// `sound`; kept in `cache` under a name made of its parameters.
inline std::filesystem::path studio_clip(const std::filesystem::path& cache, const std::string& size,
                                         const std::string& rate, int seconds, bool sound) {
  std::string name = "clip-" + size + "-" + rate + "-" + std::to_string(seconds) + (sound ? "-s" : "") + ".mp4";
  for (char& c : name)
    if (c == '/') c = '_';
  const auto out = cache / name;
  if (std::filesystem::exists(out)) return out;
  const std::string secs = std::to_string(seconds);
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate + ":duration=" + secs};
  if (sound) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + secs});
  args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "30"});
  if (sound) args.insert(args.end(), {"-c:a", "aac", "-shortest"});
  run_lavfi(out, args);
  return out;
}

// An AAC tone in an M4A file, as a library track's audio is.
inline std::filesystem::path tone_m4a(const std::filesystem::path& cache, int seconds) {
  const auto out = cache / ("tone-" + std::to_string(seconds) + ".m4a");
  if (std::filesystem::exists(out)) return out;
  run_lavfi(out, {"-f", "lavfi", "-i", "sine=frequency=220:duration=" + std::to_string(seconds), "-c:a", "aac"});
  return out;
}

// Copies the clip into `clips` as `name` with its sidecar (map "Ascent", one kill mark).
inline ClipMeta place_studio_clip(const std::filesystem::path& clips, const std::filesystem::path& source,
                                  const std::string& name, std::int64_t duration_ms) {
  namespace fs = std::filesystem;
  fs::create_directories(clips);
  const fs::path file = clips / name;
  fs::copy_file(source, file, fs::copy_options::overwrite_existing);
  ClipMeta m;
  m.file = file.string();
  m.kind = "manual";
  m.label = name;
  m.map = "Ascent";
  m.match_id = "m-1";
  m.created_ms = 1'750'000'000'000;
  m.duration_ms = duration_ms;
  m.bytes = fs::file_size(file);
  if (auto r = write_clip_meta(m); !r) throw std::runtime_error(r.error().message());
  return m;
}

}  // namespace brenx::studio::test
