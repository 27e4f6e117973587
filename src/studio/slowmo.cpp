/*
 * Turns ramped clip pieces into short videos, with a pool of threads each running one ffmpeg
 * process at a time. A worker takes a shot from the shared list under its mutex, builds a filter
 * graph, writes the graph and sound scripts into the shot's own folder, runs ffmpeg there and
 * queues the outcome. The reader blocks on that queue until a message comes or the count of live
 * workers reaches zero. The count must therefore be set before the first read and lowered only
 * after a worker's last message.
 */
#include "studio/slowmo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "common/ffmpeg_run.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "edit/ramp.hpp"
#include "edit/render_job.hpp"
#include "edit/segments.hpp"

namespace brenx::studio {

namespace fs = std::filesystem;

namespace {

// Below this speed a stretch is slow motion and gets motion interpolation.
constexpr double kSlowSpeed = 0.7;
// The output is probed at 401 evenly spaced points, both ends included: 4 s of output is tested
// every 10 ms.
constexpr int kSamples = 400;

// The source time (from the piece's start) shown at output time x under the ramp.
double source_at(std::span<const RampSegment> segments, double length, double x) {
  // Speed changes linearly with source time inside a segment, so its output length is ln(r1/r0)/k.
  // One second going from speed 1 to 0.5 has k = -0.5 and lasts 1.386 s. A flat segment needs the
  // plain division, since k would be a zero divisor.
  double before = 0;
  for (const auto& s : segments) {
    const double w = s.t1 - s.t0;
    const double k = (s.r1 - s.r0) / w;
    const bool flat = std::abs(k) < 1e-9;
    const double lasts = flat ? w / s.r0 : std::log((w * k + s.r0) / s.r0) / k;
    if (x <= before + lasts) {
      const double u = std::max(x - before, 0.0);
      return flat ? s.t0 + s.r0 * u : s.t0 + s.r0 * (std::exp(k * u) - 1) / k;
    }
    before += lasts;
  }
  // Past the last segment, which rounding of the summed lengths can cause, the piece's end is the
  // answer.
  return length;
}

double ramped_out(const SlowmoShot& shot) {
  const double length = shot.end - shot.start;
  return shot.ramp.size() >= 2 ? ramped_duration(shot.ramp, length) : length / shot.speed;
}

}  // namespace

void ShotResults::send(Result<SmoothedShot> message) {
  {
    std::lock_guard lock(mu);
    messages.push_back(std::move(message));
  }
  cv.notify_all();
}

// The count changes under the same mutex the reader's test uses, otherwise the reader could miss
// the last wake-up and wait forever.
void ShotResults::worker_ended() {
  {
    std::lock_guard lock(mu);
    --live;
  }
  cv.notify_all();
}

std::optional<Result<SmoothedShot>> ShotResults::receive() {
  std::unique_lock lock(mu);
  // Queued messages win over a zero count, so results sent just before the last worker ended are
  // still delivered.
  cv.wait(lock, [&] { return !messages.empty() || live == 0; });
  if (messages.empty()) return std::nullopt;
  auto m = std::move(messages.front());
  messages.pop_front();
  return m;
}

double shot_total(const SlowmoShot& shot) {
  return ramped_out(shot) + (shot.freeze ? shot.freeze->length : 0.0);
}

std::string shot_graph(const SlowmoShot& shot, std::uint32_t fps, std::vector<ScriptFile>& scripts) {
  const double length = shot.end - shot.start;
  std::string head;
  std::string tail = shot.picture;
  // Cropping stays ahead of the interpolation and scaling moves behind it:
  // "crop=608:1080,scale=1080:1920" gives the head "crop=608:1080" and the tail "scale=1080:1920".
  // Without a scale the whole text runs last.
  if (auto at = shot.picture.find("scale="); at != std::string::npos) {
    head = shot.picture.substr(0, at);
    while (!head.empty() && head.back() == ',') head.pop_back();
    tail = shot.picture.substr(at);
  }
  const std::string pre = head.empty() ? "" : "," + head;
  const std::string base = fmt::format("[0:v]trim=start={}:end={},setpts=PTS-STARTPTS{}",
                                       fixed(shot.start, 3), fixed(shot.end, 3), pre);
  const std::string setpts = ramp_setpts(shot.ramp, length);
  // Averages each frame with its neighbour: values 100 and 200 give (100 + 200) * 0.5 = 150.
  const std::string blend = "tmix=frames=2:weights='1 1':scale=0.5";
  const std::string rate =
      fmt::format("framerate=fps={}:interp_start=0:interp_end=255:scene=100", fps);
  const std::string flow = fmt::format(
      "minterpolate=fps={}:mi_mode=mci:mc_mode=aobmc:me_mode=bidir:vsbmc=1", fps);

  // Where the slow stretch begins on the output.
  const auto segments = ramp_segments(shot.ramp, length);
  const double D = ramped_duration(shot.ramp, length);
  std::optional<double> slow_x;
  for (int i = 0; i <= kSamples; ++i) {
    const double x = i * D / kSamples;
    const double v = ramp_speed_at(shot.ramp, length, source_at(segments, length, x));
    // A speed that is not a number counts as slow. Only the first slow point matters: everything
    // after it is interpolated, even if the ramp speeds up again.
    if (std::isnan(v) || v < kSlowSpeed) {
      slow_x = x;
      break;
    }
  }

  std::vector<std::string> lines;
  if (!slow_x) {
    lines.push_back(fmt::format("{},{},{},{}[j]", base, blend, setpts, rate));
  } else {
    // Rounded down to a whole output frame so both halves meet on the frame grid: 1.25 s at 30 fps
    // is frame 37.5, so the cut falls at 37/30 = 1.2333 s.
    const double slow_at = std::floor(*slow_x * fps) / fps;
    if (slow_at <= 0) {
      lines.push_back(fmt::format("{},{},{}[j]", base, setpts, flow));
    } else {
      const double warm = std::max(slow_at - 0.2, 0.0);
      lines.push_back(fmt::format("{},split=2[fa][sa]", base));
      lines.push_back(fmt::format("[fa]{},{},{},trim=end={},setpts=PTS-STARTPTS[f]", blend,
                                  setpts, rate, fixed(slow_at, 4)));
      // Timestamps are not reset between the two trims, so both positions are on the shot's output
      // clock. With the cut at 1.2333 s, interpolation starts at 1.0333 s and its first 0.2 s is
      // thrown away.
      lines.push_back(fmt::format("[sa]{},trim=start={},{},trim=start={},setpts=PTS-STARTPTS[s]",
                                  setpts, fixed(warm, 4), flow, fixed(slow_at, 4)));
      lines.push_back("[f][s]concat=n=2:v=1:a=0[j]");
    }
  }

  const double total = shot_total(shot);
  std::string video = "j";
  double hold_at = 0;
  if (shot.freeze) {
    const double into = shot.freeze->at - shot.start;
    // The freeze is given in source time but inserted after the retiming, so it is converted to
    // output time: 1 s into a piece at speed 0.5 is held at 2 s.
    hold_at = shot.ramp.size() >= 2 ? ramped_time_at(shot.ramp, length, into) : into / shot.speed;
    for (auto& l : freeze_video_filters("j", "jz", "fz", hold_at, shot.freeze->length, fps))
      lines.push_back(std::move(l));
    video = "jz";
  }
  // Repeating the last frame for up to 0.25 s covers a stream that ends a few frames short; the
  // trim after it then cuts to the planned length.
  lines.push_back(fmt::format(
      "[{}]tpad=stop_mode=clone:stop_duration=0.25,trim=end={},{},fps={},setsar=1,format=yuv420p[v]",
      video, fixed(total, 4), tail, fps));

  if (shot.has_audio) {
    const std::string tempo = tempo_filters(shot.ramp, length, "f", scripts);
    lines.push_back(fmt::format("[0:a]atrim=start={}:end={},asetpts=PTS-STARTPTS,{}[ar]",
                                fixed(shot.start, 3), fixed(shot.end, 3), tempo));
    std::string sound = "ar";
    if (shot.freeze) {
      for (auto& l : freeze_audio_filters("ar", "az", "gz", hold_at, shot.freeze->length, fps))
        lines.push_back(std::move(l));
      sound = "az";
    }
    // The padding is endless silence, so the trim must follow it; it also ends the sound at the
    // picture's planned length.
    lines.push_back(fmt::format("[{}]apad,atrim=end={}[a]", sound, fixed(total, 4)));
  }
  return join_texts(lines, ";\n");
}

std::vector<std::string> shot_args(const SlowmoShot& shot, const fs::path& out) {
  // ffmpeg 5.1 reads a graph from a file only through -filter_complex_script.
  // The progress report goes to standard error with the errors: the shot is watched for a spin.
  std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:2", "-i",
                             shot.input.string(), "-filter_complex_script", "graph.txt",
                             "-map", "[v]"};
  // The "[a]" label exists in the graph only for a shot with sound, and ffmpeg refuses to map a
  // missing one.
  if (shot.has_audio) a.insert(a.end(), {"-map", "[a]", "-c:a", "pcm_s16le"});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "14", "-threads", "2",
                     out.string()});
  return a;
}

namespace {

Result<SmoothedShot> render_shot(const SlowmoContext& ctx, const SlowmoShot& shot) {
  const fs::path dir = ctx.render_dir / fmt::format("shot-{}", shot.index);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ec.message()).context("making a shot folder"));

  std::vector<ScriptFile> scripts;
  const std::string graph = shot_graph(shot, ctx.fps, scripts);
  for (const auto& s : scripts)
    if (auto r = write_file_plain(dir / s.name, s.text); !r)
      return fail(std::move(r.error()).context("writing a sound script"));
  if (auto r = write_file_plain(dir / "graph.txt", graph); !r)
    return fail(std::move(r.error()).context("writing a shot graph"));

  const fs::path out = dir / "shot.mkv";
  // A child whose error output is drained as it comes: a flood of errors cannot fill the pipe
  // and stall ffmpeg while it is being watched. Its report stands still while ffmpeg decodes the
  // clip up to the shot.
  ChildOptions copts;
  // The graph does the trimming and the input is not seeked, so ffmpeg decodes from the clip's
  // beginning; the allowance therefore follows the shot's end, not its length.
  bound_ffmpeg_child(copts, ffmpeg_spin_cpu_ms_after(shot.end), true);
  auto started = Child::start(Command{ctx.ffmpeg.string(), shot_args(shot, out), dir}, copts);
  if (!started) return fail(std::move(started.error()).context("starting ffmpeg"));
  auto& child = **started;
  std::optional<ExitStatus> status;
  while (!(status = child.try_wait())) {
    if (ctx.cancelled && ctx.cancelled()) {
      child.kill();
      // Waits for the killed process so that it is gone before the cancel is reported.
      child.wait();
      return fail(export_cancelled());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The error reader must finish first, or the tail read below could lack the last lines.
  child.join_stderr();
  if (child.spun()) return fail(spun_run_sentence("The clip"));
  if (!status->success()) {
    std::string line = last_error_line_past_report(child.stderr_tail()->text());
    if (line == "no detail") line = "ffmpeg stopped";
    return fail(fmt::format("smoothing a slow-mo failed: {}", line));
  }
  // Duration and size are the planned values, not measured from the file.
  return SmoothedShot{out, shot.key, static_cast<double>(ctx.fps), shot_total(shot), ctx.width,
                      ctx.height, shot.has_audio};
}

}  // namespace

void run_slowmo_worker(const SlowmoContext& ctx) {
  for (;;) {
    std::optional<SlowmoShot> shot;
    {
      std::lock_guard lock(*ctx.shots_mu);
      if (ctx.shots->empty()) return;
      shot = std::move(ctx.shots->back());
      ctx.shots->pop_back();
    }
    if (ctx.cancelled && ctx.cancelled()) {
      // The shot just taken still gets its message, but those left on the list get none, so the
      // reader cannot count on one message per listed shot. A failed shot, unlike a cancel, does
      // not stop the worker.
      ctx.results->send(fail(export_cancelled()));
      return;
    }
    ctx.results->send(render_shot(ctx, *shot));
  }
}

// With 8 processors and 3 shots this gives 3, with 4 and 10 it gives 2. One or two processors
// still give one worker, and an unknown count gives at most two.
std::size_t slowmo_worker_count(std::optional<unsigned> processors, std::size_t shots) {
  if (!processors || *processors == 0) return std::min<std::size_t>(shots, 2);
  if (*processors < 3) return 1;
  return std::min<std::size_t>(*processors - 2, shots);
}

}  // namespace brenx::studio
