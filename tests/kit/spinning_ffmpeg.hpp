#pragma once
// A stand-in for ffmpeg that spins: for a run whose arguments match a shell pattern it keeps a
// core busy and writes the same progress report over and over, as ffmpeg looping on a damaged
// file without getting anywhere does; every other run is the real ffmpeg's (exec, so the process
// stays the caller's child). Header only.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/config.hpp"
#include "common/process.hpp"
#include "kit/child_processes.hpp"

namespace brenx::test {

// Writes `folder`/ffmpeg, spinning for the runs that match `runs` ("*clip.mp4*"); its path.
inline std::filesystem::path spinning_ffmpeg(const std::filesystem::path& folder, const std::string& runs) {
  const auto real = find_on_path("ffmpeg");
  const std::filesystem::path program = folder / "ffmpeg";
  std::ofstream(program) << "#!/bin/sh\n"
                            "case \"$*\" in " << runs << ")\n"
                            "  while :; do\n"
                            "    i=0; while [ $i -lt 5000 ]; do i=$((i+1)); done\n"
                            "    printf 'frame=0\\nout_time_us=0\\nprogress=continue\\n' >&2\n"
                            "  done;;\n"
                            "esac\n"
                            "exec '" << (real ? real->string() : std::string("/usr/bin/ffmpeg")) << "' \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  return program;
}

// One of the config's bounds on processor time used while ffmpeg's progress report stands still
// (&Config::thumbnail_spin_cpu_ms), `ms` while it lives.
class SpinBound {
 public:
  SpinBound(std::int64_t Config::*bound, std::int64_t ms) : bound_(bound), was_(config().*bound) {
    config().*bound = ms;
  }
  ~SpinBound() { config().*bound_ = was_; }
  SpinBound(const SpinBound&) = delete;
  SpinBound& operator=(const SpinBound&) = delete;

 private:
  std::int64_t Config::*bound_;
  std::int64_t was_;
};

// Waits a minute at most for `work`, then ends this process's ffmpeg children until the work
// ends, so that a test of code that never stops a spinning ffmpeg still ends and says so. Whether
// the work ended by itself.
template <class T>
bool ended_by_itself(std::future<T>& work) {
  const bool ended = work.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  while (work.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
    for (int pid : child_processes("ffmpeg")) ::kill(pid, SIGKILL);
  return ended;
}

}  // namespace brenx::test
