#include "edit/render.hpp"

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>

#include "common/files.hpp"
#include "common/text.hpp"
#include "edit/captions.hpp"
#include "edit/effects.hpp"
#include "edit/looks.hpp"
#include "edit/ramp.hpp"
#include "edit/segments.hpp"
#include "common/unicode.hpp"

namespace brenx {

namespace fs = std::filesystem;

std::optional<std::string> transition_name(std::string_view transition) {
  for (std::string_view name : {"whip", "zoomblur", "flash", "glitch", "smoothzoom"})
    if (transition == name) return std::string(name);
  return std::nullopt;
}

std::optional<fs::path> fonts_dir() {
  // fontconfig's best bold sans-serif face; the match always names some face when any font is
  // installed, so the file's existence is what tells.
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:bold"));
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  std::optional<fs::path> out;
  if (match) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      fs::path p(reinterpret_cast<const char*>(file));
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) out = p;
    }
    FcPatternDestroy(match);
  }
  return out;
}

EditGraph build_edit_graph(const Edit& edit, const ClipInfo& info, const RenderOptions& options) {
  EditGraph g;
  auto& chains = g.chains;
  const bool audio = edit.volume > 0.001 && info.has_audio;
  const size_t n = edit.segments.size();
  const bool crossfade = edit.transition == "fade" && n > 1;
  const auto motion = transition_name(edit.transition);
  g.audio = audio;
  g.high_rate = !edit.effects.empty() || motion.has_value();
  chains = segment_filters(0, edit.segments, info.fps, audio, "", g.scripts);

  if (n == 1) {
    chains.push_back("[v0]null[vc]");
    if (audio) chains.push_back("[a0]anull[ac]");
  } else if (!crossfade) {
    std::string inputs;
    for (size_t i = 0; i < n; ++i)
      inputs += audio ? fmt::format("[v{}][a{}]", i, i) : fmt::format("[v{}]", i);
    chains.push_back(fmt::format("{}concat=n={}:v=1:a={}[vc]{}", inputs, n, audio ? 1 : 0,
                                 audio ? "[ac]" : ""));
  } else {
    const double D = fade_overlap(edit.segments);
    const auto L = piece_durations(edit.segments);
    double o = 0;
    std::string pv = "v0", pa = "a0";
    for (size_t i = 1; i < n; ++i) {
      o += L[i - 1] - D;
      const bool last = i == n - 1;
      std::string nv = last ? "vc" : fmt::format("x{}", i);
      std::string na = last ? "ac" : fmt::format("y{}", i);
      chains.push_back(fmt::format(
          "[{}][v{}]xfade=transition=fade:duration={:.3f}:offset={:.3f}[{}]", pv, i, D, o, nv));
      if (audio) chains.push_back(fmt::format("[{}][a{}]acrossfade=d={:.3f}[{}]", pa, i, D, na));
      pv = std::move(nv);
      pa = std::move(na);
    }
  }

  const auto [W, H] = output_size(edit.aspect, info.width, info.height);
  std::vector<std::string> base;
  if (auto look = look_filter(edit.look)) base.push_back(*look);
  if (edit.aspect == "9:16" && 16 * info.width > 9 * info.height + info.height / 50)
    base.push_back(crop_width_filter(9, 16, edit.cropX, W, H));
  else if (W != info.width || H != info.height)
    base.push_back(fmt::format("scale={}:{}", W, H));

  struct Animated {
    size_t index;
    std::uint32_t px;
  };
  std::vector<Animated> animated;
  for (size_t i = 0; i < edit.texts.size(); ++i) {
    const auto& t = edit.texts[i];
    const auto px = static_cast<std::uint32_t>(std::max(12.0, std::round(t.size * H)));
    const std::string file = fmt::format("text-{}.txt", i);
    if (t.anim.empty())
      base.push_back(caption_drawtext(t, kSystemFontFile, kDisplayFontFile, file, px) +
                     fmt::format(":enable='between(t\\,{:.3f}\\,{:.3f})'", t.start, t.end));
    else
      animated.push_back({i, px});
  }

  std::vector<TransitionMark> marks;
  if (motion && n >= 2) {
    const auto L = piece_durations(edit.segments);
    double t = 0;
    for (size_t k = 1; k < n; ++k) {
      t += L[k - 1];
      marks.push_back({*motion, t});
    }
  }

  if (animated.empty() && edit.effects.empty() && marks.empty()) {
    base.push_back("format=yuv420p");
    chains.push_back(fmt::format("[vc]{}[vout]", join_texts(base, ",")));
  } else {
    chains.push_back(fmt::format("[vc]{}[vp]", base.empty() ? "null" : join_texts(base, ",")));
    std::string current = "vp";
    for (size_t k = 0; k < animated.size(); ++k) {
      const auto& t = edit.texts[animated[k].index];
      const double px = animated[k].px;
      const double factor = t.style == "lyric" ? 0.45 : 0.58;
      const double ew = std::min(static_cast<double>(scalar_count(t.text)) * factor * px,
                                 static_cast<double>(W));
      CaptionLayer layer{
          caption_drawtext(t, kSystemFontFile, kDisplayFontFile,
                           fmt::format("text-{}.txt", animated[k].index), animated[k].px),
          t.anim,
          t.start,
          t.end,
          (W - ew) * t.x + ew * 0.5,
          (H - px) * t.y + px * 0.5};
      auto r = text_anim_filters(layer, W, H, info.fps, fmt::format("tx{}", k));
      chains.push_back(r.chain);
      chains.push_back(fmt::format("[{}][tx{}]overlay=eof_action=pass:format=auto{}[to{}]",
                                   current, k, r.enable ? ":enable=" + *r.enable : "", k));
      current = fmt::format("to{}", k);
    }
    auto fx = effect_filters(current, "vout", edit.effects, marks, info.fps, W, H, g.scripts);
    if (fx.empty()) chains.push_back(fmt::format("[{}]format=yuv420p[vout]", current));
    chains.insert(chains.end(), fx.begin(), fx.end());
  }
  if (audio) chains.push_back(fmt::format("[ac]volume={:.3f}[aout]", edit.volume));
  g.video_label = "[vout]";
  if (options.preview) {
    chains.push_back(fmt::format("[vout]scale=-2:{}[vprev]", options.height));
    g.video_label = "[vprev]";
  }
  return g;
}

std::vector<std::string> render_args(const EditGraph& graph, const std::string& codec,
                                     bool hardware, const fs::path& clip, const fs::path& output,
                                     const RenderOptions& options) {
  // ffmpeg 5.1 reads a graph from a file only through -filter_complex_script.
  std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress",
                             "pipe:1"};
  if (options.input_seek > 0) a.insert(a.end(), {"-ss", fmt::format("{:.3f}", options.input_seek)});
  a.insert(a.end(), {"-i", clip.string(), "-filter_complex_script", kGraphFile, "-map",
                     graph.video_label});
  if (graph.audio)
    a.insert(a.end(), {"-map", "[aout]", "-c:a", "aac", "-b:a", "160k"});
  else
    a.push_back("-an");
  if (options.preview) {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-ss",
                       fmt::format("{:.3f}", options.from), "-t",
                       fmt::format("{:.3f}", options.seconds)});
  } else {
    const bool high = graph.high_rate;
    const std::string maxrate = high ? "12M" : "6M";
    const std::string bufsize = high ? "16M" : "8M";
    if (hardware)
      a.insert(a.end(), {"-c:v", codec, "-preset", "p6", "-rc", "vbr", "-b:v", high ? "8M" : "4M",
                         "-maxrate", maxrate, "-bufsize", bufsize});
    else
      a.insert(a.end(), {"-c:v", codec, "-preset", "veryfast", "-crf", high ? "23" : "28",
                         "-maxrate", maxrate, "-bufsize", bufsize});
  }
  a.insert(a.end(), {"-movflags", "+faststart", output.string()});
  return a;
}

namespace {

Result<void> write_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(os_error_text(errno));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.flush();
  if (!f) return fail(os_error_text(errno));
  return {};
}

Result<void> place_system_font(const fs::path& work, const fs::path& font) {
  // A link costs nothing; a copy serves where links cannot be made.
  const fs::path target = work / kSystemFontFile;
  std::error_code ec;
  fs::remove(target, ec);
  fs::create_symlink(font, target, ec);
  if (!ec) return {};
  fs::copy_file(font, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return {};
}

Error render_failed(std::string_view detail) {
  return Error(fmt::format("ffmpeg could not render the edit: {}", detail));
}

}  // namespace

Result<std::uint64_t> render_edit(const fs::path& ffmpeg, const std::string& codec, bool hardware,
                                  const fs::path& clip, const ClipInfo& info, const Edit& edit,
                                  const fs::path& output, const fs::path& work,
                                  const RenderOptions& options) {
  std::error_code ec;
  fs::create_directories(work, ec);

  auto system_font = fonts_dir();
  if (!system_font) return fail("no system font was found for the text");
  if (auto r = place_system_font(work, *system_font); !r)
    return fail(std::move(r.error()).context("writing the caption font"));

  std::vector<fs::path> work_files;
  for (size_t i = 0; i < edit.texts.size(); ++i) {
    fs::path p = work / fmt::format("text-{}.txt", i);
    if (auto r = write_plain(p, edit.texts[i].text); !r)
      return fail(std::move(r.error()).context("writing a caption"));
    work_files.push_back(std::move(p));
  }

  const fs::path display = work / kDisplayFontFile;
  auto size = fs::file_size(display, ec);
  if (ec || size != display_font_bytes().size())
    if (auto r = write_plain(display, display_font_bytes()); !r)
      return fail(std::move(r.error()).context("writing the display font"));

  const EditGraph graph = build_edit_graph(edit, info, options);
  for (const auto& s : graph.scripts) {
    fs::path p = work / s.name;
    if (auto r = write_plain(p, s.text); !r)
      return fail(std::move(r.error()).context("writing an effect script"));
    work_files.push_back(std::move(p));
  }
  const fs::path graph_file = work / kGraphFile;
  if (auto r = write_plain(graph_file, join_texts(graph.chains, ";")); !r)
    return fail(std::move(r.error()).context("writing the filter graph"));
  work_files.push_back(graph_file);

  Command cmd{ffmpeg.string(), render_args(graph, codec, hardware, clip, output, options), work};
  ChildOptions copts;
  copts.pipe_stdout = true;
  copts.pipe_stderr = true;

  std::optional<Error> err;
  auto started = Child::start(cmd, copts);
  if (!started) {
    err = Error("starting ffmpeg");
  } else {
    auto job = options.job ? options.job : std::make_shared<RenderJob>();
    job->store_child(*started);
    ProgressMeter meter(options.preview ? options.seconds : edit_output_length(edit),
                        options.progress);
    auto& child = **started;
    while (auto line = child.read_line())
      if (auto t = parse_progress_line(*line)) meter.feed(*t);
    auto taken = job->take_child();
    std::optional<ExitStatus> status;
    if (taken) status = taken->wait();
    child.join_stderr();
    if (options.job && options.job->cancelled())
      err = export_cancelled();
    else if (!status || !status->success())
      err = Error(last_error_line(child.stderr_tail()->text()));
  }

  for (const auto& p : work_files) fs::remove(p, ec);

  if (err) {
    fs::remove(output, ec);
    return fail(render_failed(err->message()));
  }
  auto out_size = fs::file_size(output, ec);
  if (ec) return fail(render_failed("no file came out"));
  if (out_size < kMinRenderBytes) {
    fs::remove(output, ec);
    return fail("the rendered edit came out empty");
  }
  return out_size;
}

Result<JobFolder> JobFolder::make(const fs::path& parent) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(parent, ec);
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = parent / fmt::format("job-{}-{}-{}", stamp, ::getpid(), counter.fetch_add(1));
    // create_directory reports whether it made the folder: an existing one is never shared.
    if (fs::create_directory(p, ec)) return JobFolder(std::move(p));
    if (ec) return fail(Error(ec.message()).context("making a work folder"));
  }
  return fail("making a work folder: every name was taken");
}

JobFolder::~JobFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

}  // namespace brenx
