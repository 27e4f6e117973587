#pragma once
// A clip as the recorder cuts one (H.264 test pattern with a tone), made once at `file` and kept,
// for the tests that play real media in WebKitGTK.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/process.hpp"

namespace brenx::test {

inline std::filesystem::path lavfi_clip(const std::filesystem::path& file, int seconds, const std::string& size) {
  namespace fs = std::filesystem;
  if (fs::exists(file)) return file;
  fs::create_directories(file.parent_path());
  // Test processes of one suite may make the same clip at once: each writes its own temporary
  // file and the rename puts one whole clip in place.
  const fs::path tmp = file.string() + "." + std::to_string(::getpid()) + ".mp4";
  const std::string secs = std::to_string(seconds);
  Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = {"-hide_banner", "-loglevel", "error", "-y",
              "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30:duration=" + secs,
              "-f", "lavfi", "-i", "sine=frequency=440:duration=" + secs,
              "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac",
              "-shortest", tmp.string()};
  RunOptions options;
  options.timeout_ms = 60000;
  auto r = run_process(cmd, options);
  EXPECT_TRUE(r && r->exit_code == 0);
  fs::rename(tmp, file);
  return file;
}

}  // namespace brenx::test
