#pragma once
// Slow-motion shots: a piece whose speed ramp is smoothed with optical flow is rendered on its own
// into a short video before the export, on a few worker threads, and the export graph then uses
// that video as a plain clip at speed 1. The faster stretch is blended, the slow stretch motion-
// interpolated, from 0.2 s before it so the interpolation has warmed up by the cut.
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "edit/filter_text.hpp"
#include "edit/model.hpp"

namespace brenx::studio {

struct SlowmoShot {
  std::uint64_t index = 0;  // names its folder "shot-<index>"
  std::optional<Freeze> freeze;
  std::vector<SpeedKey> ramp;  // at least two keys
  double start = 0;            // seconds of the source clip
  double end = 0;
  double speed = 1;  // only when the ramp has fewer than two keys
  std::filesystem::path input;  // absolute: ffmpeg runs in the shot folder
  std::string picture;          // the crop and scale of the clip to the output
  std::uint64_t key = 0;        // handed back unchanged with the result
  bool has_audio = false;       // sound is rendered with the shot
};

struct SmoothedShot {
  std::filesystem::path path;
  std::uint64_t key = 0;
  double fps = 30;
  double duration = 0;  // the ramped length plus the freeze
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool has_audio = false;
};

// The results of one render's workers, read by the render's thread alone. `live` counts the
// workers that have not ended yet.
struct ShotResults {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<SmoothedShot>> messages;
  std::size_t live = 0;

  void send(Result<SmoothedShot> message);
  void worker_ended();
  // The next message, or none once every worker has ended and all were taken.
  std::optional<Result<SmoothedShot>> receive();
};

// What every worker of one render shares.
struct SlowmoContext {
  std::mutex* shots_mu = nullptr;
  std::vector<SlowmoShot>* shots = nullptr;  // worked from its end
  ShotResults* results = nullptr;
  std::function<bool()> cancelled;
  std::filesystem::path ffmpeg;
  std::filesystem::path render_dir;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 30;
};

// The output length of a shot, its freeze included.
double shot_total(const SlowmoShot& shot);

// The shot's filter graph (lines joined by ";" and a line break); its sound script goes into
// `scripts`.
std::string shot_graph(const SlowmoShot& shot, std::uint32_t fps, std::vector<ScriptFile>& scripts);

// ffmpeg's arguments for a shot, run in its folder.
std::vector<std::string> shot_args(const SlowmoShot& shot, const std::filesystem::path& out);

// Takes shots off the list until it is empty or the render is cancelled; one message per shot
// taken. Does not call worker_ended: whoever started the thread does.
void run_slowmo_worker(const SlowmoContext& ctx);

// How many workers to start: two processors stay free, never more than one per shot.
std::size_t slowmo_worker_count(std::optional<unsigned> processors, std::size_t shots);

}  // namespace brenx::studio
