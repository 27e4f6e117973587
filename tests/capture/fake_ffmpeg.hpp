#pragma once
// Scripted stand-ins for ffmpeg: small shell programs that answer a trial encode per codec, or
// play one behaviour as a recording pipe. They call other programs by absolute path so that
// they work with a PATH that holds nothing but their own folder.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace brenx::test {

inline void write_program(const std::filesystem::path& p, const std::string& body,
                          bool executable = true) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), executable ? 0755 : 0644);
}

// The trial-encode answers of this machine (no GPU, Debian's ffmpeg): only libx264 works.
inline std::map<std::string, std::string> machine_answers() {
  return {
      {"h264_nvenc",
       "printf '%s\\n' '[h264_nvenc @ 0x5650ac33b840] Cannot load libcuda.so.1' "
       "'Error initializing output stream 0:0 -- Error while opening encoder' >&2; exit 1"},
      {"h264_amf", "echo \"Unknown encoder 'h264_amf'\" >&2; exit 1"},
      {"h264_qsv",
       "printf '%s\\n' '[h264_qsv @ 0x564d96edb840] Error initializing an internal MFX session: "
       "unsupported (-3)' 'Error initializing output stream 0:0' >&2; exit 1"},
      {"libx264", "echo '[libx264 @ 0x1] using cpu capabilities: none!' >&2; exit 0"},
  };
}

// A fake ffmpeg that appends each codec it is asked for to `log` and plays `answers[codec]`
// (a shell snippet); a codec without an answer exits 0.
inline void write_probe_ffmpeg(const std::filesystem::path& p,
                               const std::map<std::string, std::string>& answers,
                               const std::filesystem::path& log) {
  std::string body =
      "codec=''; prev=''\n"
      "for a in \"$@\"; do if [ \"$prev\" = '-c:v' ]; then codec=\"$a\"; fi; prev=\"$a\"; done\n"
      "echo \"$codec\" >> '" + log.string() + "'\n"
      "case \"$codec\" in\n";
  for (const auto& [codec, answer] : answers) body += "  " + codec + ") " + answer + ";;\n";
  body += "esac\nexit 0";
  write_program(p, body);
}

}  // namespace brenx::test
