/*
 * Runs ffmpeg on an edit. Fonts, caption texts, effect scripts and the filter graph are written
 * into the work folder, ffmpeg's progress lines feed a meter while it runs, and the outcome is
 * judged by cancellation, exit status and file size. render_edit passes this sequence to
 * with_software_retry as a callback that takes the codec and hardware flag, so a run must not
 * depend on what an earlier one left behind.
 */
#include "edit/render.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <vector>

#include "common/ffmpeg_run.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "edit/edit_graph.hpp"
#include "edit/fonts.hpp"
#include "edit/ramp.hpp"
#include "edit/render_args.hpp"

namespace brenx {

namespace fs = std::filesystem;

Error render_failed(std::string_view detail) {
  return Error(fmt::format("ffmpeg could not render the edit: {}", detail));
}

namespace {

Result<std::uint64_t> render_edit_once(const fs::path& ffmpeg, const std::string& codec,
                                       bool hardware, const fs::path& clip, const ClipInfo& info,
                                       const Edit& edit, const fs::path& output,
                                       const fs::path& work, const RenderOptions& options) {
  std::error_code ec;
  fs::create_directories(work, ec);

  auto system_font = fonts_dir();
  if (!system_font) return fail("no system font was found for the text");
  if (auto r = place_system_font(work, *system_font); !r)
    return fail(std::move(r.error()).context("writing the caption font"));

  // Files of this run, deleted once ffmpeg has ended, whether it succeeded or not. The fonts are
  // not listed and stay for a later run in the same folder.
  std::vector<fs::path> work_files;
  for (size_t i = 0; i < edit.texts.size(); ++i) {
    fs::path p = work / fmt::format("text-{}.txt", i);
    if (auto r = write_file_plain(p, edit.texts[i].text); !r)
      return fail(std::move(r.error()).context("writing a caption"));
    work_files.push_back(std::move(p));
  }

  const fs::path display = work / kDisplayFontFile;
  // A display font of the right size is kept from an earlier run; a missing one sets ec and is
  // written.
  auto size = fs::file_size(display, ec);
  if (ec || size != display_font_bytes().size())
    if (auto r = write_file_plain(display, display_font_bytes()); !r)
      return fail(std::move(r.error()).context("writing the display font"));

  const EditGraph graph = build_edit_graph(edit, info, options);
  for (const auto& s : graph.scripts) {
    fs::path p = work / s.name;
    if (auto r = write_file_plain(p, s.text); !r)
      return fail(std::move(r.error()).context("writing an effect script"));
    work_files.push_back(std::move(p));
  }
  const fs::path graph_file = work / kGraphFile;
  if (auto r = write_file_plain(graph_file, join_texts(graph.chains, ";")); !r)
    return fail(std::move(r.error()).context("writing the filter graph"));
  work_files.push_back(graph_file);

  Command cmd{ffmpeg.string(), render_args(graph, codec, hardware, clip, output, options), work};
  ChildOptions copts;
  copts.pipe_stdout = true;
  copts.pipe_stderr = true;
  // Its report stands still while ffmpeg decodes the stretch before a piece, which lies within
  // the clip.
  bound_ffmpeg_child(copts, ffmpeg_spin_cpu_ms_after(info.duration));

  std::optional<Error> err;
  bool spun = false;
  auto started = Child::start(cmd, copts);
  if (!started) {
    err = Error("starting ffmpeg");
  } else {
    // A job of its own when the caller gave none, so that the child is stored and taken back the
    // same way in both cases.
    auto job = options.job ? options.job : std::make_shared<RenderJob>();
    job->store_child(*started);
    // The length that counts as complete: the window for a preview, otherwise the edit's whole
    // output.
    ProgressMeter meter(options.preview ? options.seconds : edit_output_length(edit),
                        options.progress);
    auto& child = **started;
    // Reads until ffmpeg closes its output, before waiting for its exit, so that a full pipe
    // cannot block it.
    while (auto line = child.read_line())
      if (auto t = parse_progress_line(*line)) meter.feed(*t);
    auto taken = job->take_child();
    std::optional<ExitStatus> status;
    if (taken) status = taken->wait();
    child.join_stderr();
    // Cancelling is tested first: a stopped ffmpeg does not end with success either and would
    // otherwise be reported as a failure of its own.
    if (options.job && options.job->cancelled())
      err = export_cancelled();
    else if ((spun = child.spun()))
      err = Error(spun_run_sentence("The clip"));
    else if (!status || !status->success())
      err = Error(last_error_line(child.stderr_tail()->text()));
  }

  for (const auto& p : work_files) fs::remove(p, ec);

  if (err) {
    // A partial file must not pass for a result, and a name reserved for a preview becomes free
    // again.
    fs::remove(output, ec);
    // A clip that ffmpeg spun on says so alone, as its other runs do.
    if (spun) return fail(std::move(*err));
    return fail(render_failed(err->message()));
  }
  auto out_size = fs::file_size(output, ec);
  if (ec) return fail(render_failed("no file came out"));
  // A successful exit can still leave a tiny file, which counts as a failure and is removed.
  if (out_size < kMinRenderBytes) {
    fs::remove(output, ec);
    return fail("the rendered edit came out empty");
  }
  return out_size;
}

}  // namespace

Result<std::uint64_t> render_edit(const fs::path& ffmpeg, const std::string& codec, bool hardware,
                                  const fs::path& clip, const ClipInfo& info, const Edit& edit,
                                  const fs::path& output, const fs::path& work,
                                  const RenderOptions& options) {
  // Previews ask for no hardware encoding, whatever the caller chose.
  return with_software_retry<std::uint64_t>(
      codec, hardware && !options.preview, options.job.get(),
      [&](const std::string& c, bool hw) {
        return render_edit_once(ffmpeg, c, hw, clip, info, edit, output, work, options);
      });
}

}  // namespace brenx
