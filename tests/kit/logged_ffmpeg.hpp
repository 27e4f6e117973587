#pragma once
// The real ffmpeg behind a stand-in that notes each run, for tests and benchmarks that count the
// program's ffmpeg runs: a script named ffmpeg in a folder of its own writes the run's arguments
// to a log, then becomes the real ffmpeg (exec, so the process stays the program's child). The
// encoder check's trial encodes, which have a command line of their own, can be held, or made to
// die of SIGSEGV, until the test lets them go. Header only, without a test framework, so that
// benchmarks use it too.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "kit/child_processes.hpp"

namespace brenx::test {

// What only the encoder check's trial encodes give ffmpeg.
inline constexpr const char* kTrialSource = "color=c=black:s=640x360:r=30";

inline bool is_trial_run(const std::string& args) {
  return args.find(kTrialSource) != std::string::npos;
}

class LoggedFfmpeg {
 public:
  // What a trial encode does until release_trials: runs at once, waits, or dies of SIGSEGV.
  enum class Trials { Run, Hold, Crash };

  // In `folder` (made when missing); with `hold_trials` a trial encode waits before it runs
  // until release_trials.
  LoggedFfmpeg(const std::filesystem::path& folder, bool hold_trials)
      : LoggedFfmpeg(folder, hold_trials ? Trials::Hold : Trials::Run) {}
  LoggedFfmpeg(const std::filesystem::path& folder, Trials trials)
      : folder_(folder), log_(folder / "runs.log"), gate_(folder / "trials-may-run") {
    const auto real = find_on_path("ffmpeg");
    std::filesystem::create_directories(folder);
    std::string body = "#!/bin/sh\necho \"$*\" >> '" + log_.string() + "'\n";
    const std::string trial = std::string("case \"$*\" in *") + kTrialSource + "*) ";
    if (trials == Trials::Hold)
      body += trial + "while [ ! -e '" + gate_.string() + "' ]; do sleep 0.05; done;; esac\n";
    if (trials == Trials::Crash)
      body += trial + "[ -e '" + gate_.string() + "' ] || { ulimit -c 0; kill -SEGV $$; };; esac\n";
    body += "exec '" + (real ? real->string() : std::string("/usr/bin/ffmpeg")) + "' \"$@\"\n";
    std::ofstream(program()) << body;
    ::chmod(program().c_str(), 0755);
  }
  ~LoggedFfmpeg() { release_trials(); }
  LoggedFfmpeg(const LoggedFfmpeg&) = delete;
  LoggedFfmpeg& operator=(const LoggedFfmpeg&) = delete;

  std::filesystem::path folder() const { return folder_; }
  std::filesystem::path program() const { return folder_ / "ffmpeg"; }
  void release_trials() const { std::ofstream(gate_) << ""; }

  // The arguments of each run so far, in the order they started.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t trial_runs() const {
    const auto all = runs();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), is_trial_run));
  }

 private:
  std::filesystem::path folder_, log_, gate_;
};

// The ffmpeg children of this process at this moment, trial encodes apart from the rest.
struct FfmpegNow {
  std::size_t trials = 0;
  std::size_t others = 0;
};

inline FfmpegNow ffmpeg_children() {
  FfmpegNow now;
  for (int pid : child_processes("ffmpeg")) {
    const std::string args = command_line(pid);
    if (args.empty()) continue;  // it ended meanwhile
    if (is_trial_run(args))
      ++now.trials;
    else
      ++now.others;
  }
  return now;
}

}  // namespace brenx::test
