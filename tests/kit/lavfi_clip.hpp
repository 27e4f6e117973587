#pragma once
// Media made by ffmpeg once and kept, for the tests that play real media in WebKitGTK: a clip as
// the recorder cuts one (H.264 test pattern with a tone), or any file from lavfi inputs.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.hpp"

namespace brenx::test {

// A file ffmpeg makes from `args` (its inputs and options, the output name left out), made once
// at `file` and kept. Test processes of one suite may make the same file at once: each writes its
// own temporary file and the rename puts one whole file in place.
inline std::filesystem::path lavfi_media(const std::filesystem::path& file, std::vector<std::string> args) {
  namespace fs = std::filesystem;
  if (fs::exists(file)) return file;
  fs::create_directories(file.parent_path());
  const fs::path tmp = file.parent_path() / (std::to_string(::getpid()) + "." + file.filename().string());
  Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = {"-hide_banner", "-loglevel", "error", "-y"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.push_back(tmp.string());
  RunOptions options;
  options.timeout_ms = 60000;
  auto r = run_process(cmd, options);
  EXPECT_TRUE(r && r->exit_code == 0);
  fs::rename(tmp, file);
  return file;
}

inline std::filesystem::path lavfi_clip(const std::filesystem::path& file, int seconds, const std::string& size) {
  const std::string secs = std::to_string(seconds);
  return lavfi_media(file, {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + secs,
                            "-f", "lavfi", "-i", "sine=frequency=440:duration=" + secs,
                            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac",
                            "-shortest"});
}

}  // namespace brenx::test
