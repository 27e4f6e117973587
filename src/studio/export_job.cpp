/*
 * Renders a studio project on the render queue, either as an export that reports through events or
 * as a preview that answers through a reply. Both routes load the project, require ffmpeg, enter
 * the job in the app's job table and hand over work with two possible ends, run and dropped. The
 * run ends meet in prepare_export, which checks, renders and clears the render folder; an
 * exception thrown there is turned into a failed result. The table entry goes before the outcome
 * is reported.
 */
#include "studio/export_job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/paths.hpp"
#include "app/session.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "brenx/client.hpp"
#include "clips/sidecar.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"
#include "edit/clip_render.hpp"
#include "edit/preview.hpp"
#include "studio/export.hpp"
#include "studio/music_cache.hpp"
#include "studio/music_library.hpp"
#include "studio/names.hpp"
#include "studio/normalize.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

// A credit without a track id still carries the `trackId` key, as null, so the page gets the same
// set of keys either way.
Json credit_to_value(const MusicCredit& c) {
  return {{"credit", c.credit},
          {"licenseType", c.licenseType},
          {"required", c.required},
          {"trackId", c.trackId ? Json(*c.trackId) : Json(nullptr)},
          {"title", c.title},
          {"artist", c.artist}};
}

void emit_export_done(ShellApi& shell, const std::string& job_id, const RenderResult& r) {
  shell.emit("studio-export-done",
             {{"jobId", job_id},
              {"clip", Json(clip_meta_json(r.clip))},
              {"warnings", r.warnings},
              {"credit", r.credit ? credit_to_value(*r.credit) : Json(nullptr)},
              {"cuts", Json(sync_reports_to_value(r.cuts))}});
}

void emit_export_failed(ShellApi& shell, const std::string& job_id, const std::string& error,
                        bool cancelled) {
  shell.emit("studio-export-failed",
             {{"jobId", job_id}, {"error", error}, {"cancelled", cancelled}});
}

// A number from the page: none when absent or not a number.
std::optional<double> number_arg(const std::optional<Json>& v) {
  // A text such as "5" counts as absent too, so preview_settings falls back to its default instead
  // of the command failing.
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  // NaN has to stop here: its comparisons are false, so the std::clamp calls in preview_settings
  // would hand it on unchanged.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A render that throws ends as one that failed, so that its job still leaves the table and
// reports its end.
template <class F>
Result<RenderResult> caught(F&& render) {
  try {
    return render();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<RenderResult> prepare_export(const fs::path& data, const FfmpegChoice& ffmpeg,
                                    const Project& project, const ExportSettings& settings,
                                    const std::optional<std::string>& user_name,
                                    std::shared_ptr<RenderJob> job, ProgressFn progress,
                                    WarningFn warning) {
  progress(0, "preparing");
  // The job is only lent here; it is moved into the render inputs further down, so this call has
  // to come first. The last argument tells the preparation whether this is a preview.
  auto prepared = prepare_render(data, ffmpeg.ffmpeg, project, settings.preset,
                                 settings.resolution, *job, settings.preview.has_value());
  if (!prepared) return fail(std::move(prepared.error()));

  RenderInputs in;
  // A new id for each render gives it a folder of its own, so renders running side by side do not
  // share files. The 'x' kind is also what the leftovers sweep looks for when it decides which
  // folders in the work folder it may remove.
  in.render_id = new_id('x');
  in.render_dir = studio_work_dir(data) / in.render_id;
  std::error_code ec;
  fs::create_directories(in.render_dir, ec);
  if (ec) return fail(Error(ec.message()).context("making the render folder"));

  in.output = prepared->output;
  in.settings = settings;
  in.project = std::move(prepared->project);
  in.probes = std::move(prepared->probes);
  in.clips_dir = data / "clips";
  in.progress = std::move(progress);
  in.ffmpeg = ffmpeg.ffmpeg;
  in.encoder = ffmpeg.codec;
  in.hardware = ffmpeg.hardware;
  in.job = std::move(job);
  in.user_name = user_name;
  in.music_length = prepared->track_length;
  in.warning = std::move(warning);
  in.data_dir = data;
  in.music_path = std::move(prepared->music);
  in.cuts = std::move(prepared->cuts);
  auto result = render_export(in);
  // The error of the removal is dropped on purpose: the render's result stands even when the
  // folder cannot be deleted. A folder left behind falls to the leftovers sweep.
  fs::remove_all(in.render_dir, ec);
  return result;
}

ExportSettings export_settings(std::optional<std::string> preset,
                               std::optional<std::uint32_t> resolution,
                               std::optional<std::string> quality,
                               std::optional<std::string> filename) {
  ExportSettings s;
  // Only absence is replaced: a given value is passed on unchanged. An absent preset becomes empty
  // text, while an absent filename stays unset.
  s.preset = std::move(preset).value_or("");
  s.quality = std::move(quality).value_or("standard");
  s.filename = std::move(filename);
  s.resolution = resolution.value_or(1080);
  return s;
}

ExportSettings preview_settings(const Project& project, std::optional<double> from,
                                std::optional<double> seconds) {
  const double length = project_duration(project);
  ExportSettings s;
  // In a project of 10 s the start is held within 0 and 9.5, so 12 becomes 9.5 and -3 becomes 0.
  // For one of 0.3 s the inner max turns -0.2 into 0, since std::clamp needs an upper bound that
  // is not below the lower one. A length of 0.2 s becomes 1 and one of 600 s becomes 180; it is
  // not shortened to what is left of the project after the start.
  s.preview = PreviewWindow{std::clamp(from.value_or(0), 0.0, std::max(length - 0.5, 0.0)),
                            std::clamp(seconds.value_or(6), 1.0, 180.0), 540};
  s.quality = "standard";
  s.resolution = 540;
  return s;
}

std::optional<std::string> outro_name(std::string_view user_name) {
  // Trimming serves the test alone: a name that is not blank is returned with its outer spaces.
  if (trim_space(user_name).empty()) return std::nullopt;
  return std::string(user_name);
}

std::string export_saved_line(std::string_view label, std::int64_t duration_ms) {
  // Dividing by 1000.0 keeps the fraction, so 12340 ms reads "12.3s".
  return fmt::format("Clip Studio: saved \"{}\" ({:.1f}s) to your clips.", label,
                     static_cast<double>(duration_ms) / 1000.0);
}

void emit_export_progress(ShellApi& shell, std::string_view job_id, double pct,
                          std::string_view stage) {
  // JSON has no NaN or infinity, so such a percentage is sent as null and the stage still reaches
  // the page.
  shell.emit("studio-export-progress",
             {{"jobId", job_id},
              {"pct", std::isfinite(pct) ? Json(pct) : Json(nullptr)},
              {"stage", stage}});
}

void emit_export_warning(ShellApi& shell, std::string_view job_id, std::string_view warning) {
  shell.emit("studio-export-warning", {{"jobId", job_id}, {"warning", warning}});
}

void post_music_export(UiState& ui, const std::string& track_id, const std::string& project_id) {
  // An id that is not valid sends no request; it becomes an error of the same type, so both kinds
  // of failure end in the one log line below.
  Result<Json> sent =
      music::valid_track_id(track_id)
          ? authorized_request({"/api/kelvane/music/export",
                                Json{{"trackId", track_id}, {"projectId", project_id}},
                                Method::Post})
          : fail("That is not a music-library track.");
  if (!sent)
    ui.log_line("Clip Studio: could not record the music export with Brenx: " +
                sent.error().message());
}

namespace {

// The end of an export however it went: its entry removed, then its log line and its one event.
void finish_export(const ExportJob& j, Result<RenderResult> result) {
  ShellApi& shell = *j.app.shell;
  const std::string& id = j.job_id;
  // From here on a cancel finds no job: the entry never outlives the render.
  j.app.jobs->remove(id, j.job.get());

  if (!result) {
    const std::string message = result.error().message();
    // A cancel is told from a failure by its text alone, so the error must arrive here with
    // exactly that message. It is left out of the log but still sends the failed event, with
    // `cancelled` set.
    const bool cancelled = message == kExportCancelled;
    if (!cancelled) j.app.ui->log_line("Clip Studio: the export failed: " + message);
    emit_export_failed(shell, id, message, cancelled);
    return;
  }
  j.app.ui->log_line(export_saved_line(result->clip.label, result->clip.duration_ms));
  if (result->credit && result->credit->trackId) {
    // Posted from a task of its own so that the done event does not wait for the network. The
    // track and project ids are copied into it, because the job and the result may be gone by the
    // time it runs.
    spawn_task([ui = j.app.ui, track = *result->credit->trackId, project = j.project.id] {
      post_music_export(*ui, track, project);
    });
  }
  emit_export_done(shell, id, *result);
}

// The key of a project's renders in the render queue.
std::string project_key(const std::string& project_id) { return "studio project " + project_id; }

}  // namespace

void run_export_job(ExportJob j) {
  ShellApi& shell = *j.app.shell;
  const std::string id = j.job_id;
  auto result = caught([&] {
    // `j.job` is copied, not moved: finish_export still needs the pointer to name the table entry
    // it removes.
    return prepare_export(
        j.data, j.ffmpeg, j.project, j.settings, j.user_name, j.job,
        [&](double pct, const std::string& stage) { emit_export_progress(shell, id, pct, stage); },
        [&](const std::string& text) { emit_export_warning(shell, id, text); });
  });
  finish_export(j, std::move(result));
  // `working` goes with the job record, after the last event.
}

// Nothing was rendered, so there is no folder to clear; the cancel error takes the same way out
// through finish_export as a render that was cancelled.
void drop_export_job(ExportJob j) { finish_export(j, fail(export_cancelled())); }

// The queue needs only the work; the unnamed job id is there to fit ExportStart.
void queue_export(const std::string&, RenderQueue::Work work) {
  render_queue().submit(std::move(work));
}

// Whatever fails before the job is registered is answered directly, with no event, since the page
// has no job id to match one to.
Result<Json> studio_export(const App& app, const ExportRequest& request, const ExportStart& start) {
  const fs::path data = data_dir();
  auto project = load_project(data, request.id);
  if (!project) return fail(std::move(project.error()));
  auto ffmpeg = require_ffmpeg(*app.cap);
  if (!ffmpeg) return fail(std::move(ffmpeg.error()));
  // Only a library track is fetched; other missing music is left to the render's preparation. The
  // download runs within this call, so the answer waits for it. `trackId` is read without a check
  // of its own and relies on is_library_source.
  if (const auto& m = project->audio.music; m && music::is_library_source(*m) && m->missing) {
    if (auto got = music::download_track(*app.shell, data, *m->trackId, std::nullopt); !got)
      return fail(std::move(got.error()));
  }

  ExportJob job{export_settings(request.preset, request.resolution, request.quality,
                                request.filename),
                std::move(*project),
                std::move(*ffmpeg),
                data,
                new_id('j'),
                std::make_shared<QueuedRenderJob>(),
                outro_name(load_session().user_name),
                app,
                ClipWorkGuard()};
  // Both are copied out before the job is moved away below: the catch block and the answer still
  // need them.
  const std::string id = job.job_id;
  const std::shared_ptr<RenderJob> render = job.job;
  // Registered before the work is handed over, as the render may end at once on another thread:
  // its removal would then come before the insertion and leave a dead entry.
  app.jobs->insert(id, render);
  app.ui->log_line(fmt::format("Clip Studio: exporting \"{}\".", job.project.name));
  try {
    // Shared by the two ends the work may have; only one of them runs.
    auto owned = std::make_shared<ExportJob>(std::move(job));
    RenderQueue::Work work;
    work.clip = project_key(owned->project.id);
    work.job = render;
    // Moving the record into the call makes it die when run_export_job returns, which lowers the
    // `working` guard then and not when the queue lets go of the closures.
    work.run = [owned] { run_export_job(std::move(*owned)); };
    work.dropped = [owned] { drop_export_job(std::move(*owned)); };
    start(id, std::move(work));
  } catch (const std::exception& e) {
    // The job was never run: its entry goes, and with the record the count of running work.
    app.jobs->remove(id, render.get());
    // The page learns of this failure from the command's answer; no failed event is sent.
    return fail(Error(e.what()).context(kStartingTheExport));
  }
  return Json{{"jobId", id}};
}

Result<std::string> run_preview_job(PreviewJob j) {
  const std::string id = j.job_id;
  auto result = caught([&] {
    // A preview gets no user name for the outro card and drops its warnings, but its progress goes
    // out through the same event as an export's.
    return prepare_export(
        j.data, j.ffmpeg, j.project, j.settings, std::nullopt, j.job,
        [&](double pct, const std::string& stage) {
          emit_export_progress(*j.app.shell, id, pct, stage);
        },
        [](const std::string&) {});
  });
  j.app.jobs->remove(id, j.job.get());
  if (!result) return fail(result.error().message());

  const fs::path rendered(result->clip.file);
  // Pruned before the new file is moved in, so the new preview is not itself a candidate; the
  // folder can hold one more than the pruned count afterwards.
  const fs::path previews = prune_previews(j.data);
  // Without a file name the target would be the previews folder itself.
  if (rendered.filename().empty()) return fail("no preview");
  const fs::path target = previews / rendered.filename();
  // The work folder lies on another drive when the player moved "studio" there behind a link.
  if (const std::error_code ec = move_into_place(rendered, target, system_swap_ops())) return fail(ec.message());
  return lossy_utf8(target.string());
}

void studio_preview(const App& app, const PreviewRequest& request, ReplyFn reply) {
  // Unlike an export's, this id is chosen by the page, so it is checked before it becomes a key in
  // the job table.
  if (!valid_project_id(request.job_id, 'j')) return reply(fail(kNotAPreviewJob));
  // Taken in the order the previews come, before any check runs, so the latest one stays.
  auto job = std::make_shared<QueuedRenderJob>();
  // Static, so that all calls share the one record of each project's latest preview.
  static LatestRender latest;
  latest.replace(project_key(request.id), job);
  check_then_queue(*app.cap, reply, [app, request, job, reply]() -> Result<RenderQueue::Work> {
    const fs::path data = data_dir();
    auto project = load_project(data, request.id);
    if (!project) return fail(std::move(project.error()));
    auto ffmpeg = require_ffmpeg(*app.cap);
    if (!ffmpeg) return fail(std::move(ffmpeg.error()));

    auto done = ending_work(reply);
    // Entered only after the checks passed, so a refused preview leaves no entry to clear.
    app.jobs->insert(request.job_id, job);
    // The settings read the project's length, so they are made before the project is moved into
    // the job.
    ExportSettings settings = preview_settings(*project, request.from, request.seconds);
    auto owned = std::make_shared<PreviewJob>(PreviewJob{std::move(settings), std::move(*project),
                                                         std::move(*ffmpeg), data, request.job_id,
                                                         job, app});
    RenderQueue::Work w;
    w.clip = project_key(request.id);
    w.job = job;
    w.preview = true;
    w.run = [owned, done] {
      auto path = run_preview_job(std::move(*owned));
      done(path ? Reply(Json(*path)) : Reply(fail(std::move(path.error()))));
    };
    w.dropped = [owned, done] {
      // run_preview_job, which otherwise removes the entry, does not run for dropped work, so it
      // is done here. The record has not been moved from in this case, so its fields can still be
      // read.
      owned->app.jobs->remove(owned->job_id, owned->job.get());
      done(fail(export_cancelled()));
    };
    return w;
  });
}

void register_export_commands(Dispatcher& d, const App& app) {
  // The export's checks need the encoder trials' rows: its task waits for them off the pool.
  add_async_after(
      d, "studio_export", {"id", "preset", "resolution", "quality", "filename"},
      encoder_gate(app.cap),
      [app](const std::string& id, std::optional<std::string> preset,
            std::optional<std::uint32_t> resolution, std::optional<std::string> quality,
            std::optional<std::string> filename) -> Result<Json> {
        // No start function is passed, so the work goes to the render queue through queue_export.
        return studio_export(app, {id, std::move(preset), resolution, std::move(quality),
                                   std::move(filename)});
      });
  d.add("studio_preview", [app](Request req) {
    auto id = read_arg<std::string>(req, "id");
    if (!id) return req.reply(std::unexpected(std::move(id.error())));
    auto job_id = read_arg<std::string>(req, "jobId");
    if (!job_id) return req.reply(std::unexpected(std::move(job_id.error())));
    // Read as raw JSON and narrowed by number_arg, so a value of the wrong type means the default,
    // whereas an unreadable `id` or `jobId` refuses the command.
    auto from = read_arg<std::optional<Json>>(req, "from");
    if (!from) return req.reply(std::unexpected(std::move(from.error())));
    auto seconds = read_arg<std::optional<Json>>(req, "seconds");
    if (!seconds) return req.reply(std::unexpected(std::move(seconds.error())));
    studio_preview(app, {*id, *job_id, number_arg(*from), number_arg(*seconds)}, req.reply);
  });
}

}  // namespace brenx::studio
