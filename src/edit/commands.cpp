#include "edit/commands.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "brenx/client.hpp"
#include "capture/encoders.hpp"
#include "clips/clip_path.hpp"
#include "clips/sidecar.hpp"
#include "common/tasks.hpp"
#include "edit/clip_save.hpp"
#include "edit/edit_info.hpp"
#include "edit/gif_command.hpp"
#include "edit/model.hpp"
#include "edit/preview.hpp"
#include "edit/render.hpp"
#include "edit/render_job.hpp"
#include "edit/render_queue.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

std::function<void(double)> progress_to(std::shared_ptr<ShellApi> shell) {
  return [shell = std::move(shell)](double pct) {
    if (shell) emit_render_progress(*shell, pct);
  };
}

Result<Edit> edit_from(const Json& value) {
  auto edit = read_edit(value);
  if (!edit) return fail(fmt::format("That edit could not be read: {}", edit.error().message()));
  return edit;
}

// Replies with the outcome of `body`; an exception that escapes it becomes the error reply, as
// for every other command.
template <class F>
void reply_from(const ReplyFn& reply, F&& body) {
  try {
    reply(Reply(body()));
  } catch (const std::exception& e) {
    reply(fail(e.what()));
  } catch (...) {
    reply(fail("The command failed unexpectedly."));
  }
}

// The clip's name in the render queue: renders of one clip wait for a save over it.
std::string queue_key(const fs::path& clip) { return clip.lexically_normal().string(); }

// The latest preview of each clip: a new one cancels the one before, running or waiting, so a
// user scrubbing through an edit never has more than one preview of a clip on the way.
void replace_preview(const std::string& file, const std::shared_ptr<RenderJob>& job) {
  static LatestRender latest;
  latest.replace(file, job);
}

// Reads the arguments in order; the first bad one is the error.
template <class T>
bool read_into(const Request& req, std::string_view key, T& out, std::optional<Error>& error) {
  if (error) return false;
  auto r = read_arg<T>(req, key);
  if (!r) {
    error = std::move(r.error());
    return false;
  }
  out = std::move(*r);
  return true;
}

// The sentence the service calls give without a session.
Result<void> require_signed_in() {
  if (!current_session().access_token.empty()) return {};
  return fail(api_error(401, "Not signed in"));
}

}  // namespace

void register_edit_commands(Dispatcher& d, const App& app) {
  d.add("clips_preview", [cap = app.cap, shell = app.shell](Request req) {
    std::string file;
    Json edit_json;
    double from = 0, seconds = 0;
    std::optional<Error> bad;
    read_into(req, "file", file, bad);
    read_into(req, "edit", edit_json, bad);
    read_into(req, "from", from, bad);
    read_into(req, "seconds", seconds, bad);
    if (bad) return req.reply(std::unexpected(std::move(*bad)));
    // Taken in the order the previews come, before any check runs.
    auto job = std::make_shared<RenderJob>();
    replace_preview(file, job);
    name_clip_render_job(file, true, job);
    check_then_queue(*cap, req.reply, [=, reply = req.reply]() -> Result<RenderQueue::Work> {
      auto clip = check_existing_clip(file);
      if (!clip) return fail(std::move(clip.error()));
      auto done = ending_work(reply);
      auto ffmpeg = require_ffmpeg(*cap);
      if (!ffmpeg) return fail(std::move(ffmpeg.error()));
      auto edit = edit_from(edit_json);
      if (!edit) return fail(std::move(edit.error()));
      set_clip_render_job(job);
      RenderQueue::Work w;
      w.clip = queue_key(*clip);
      w.job = job;
      w.preview = true;
      w.run = [=, ffmpeg = *ffmpeg, clip = *clip, edit = std::move(*edit), data = data_dir()] {
        reply_from(done, [&]() -> Reply {
          auto path = render_edit_preview(ffmpeg, clip, edit, from, seconds, job, data,
                                          progress_to(shell));
          if (!path) return fail(std::move(path.error()));
          return Json(*path);
        });
      };
      w.dropped = [done] { done(fail(render_failed(kExportCancelled))); };
      return w;
    });
  });

  d.add("clips_render", [ui = app.ui, cap = app.cap, shell = app.shell](Request req) {
    std::string file;
    Json edit_json;
    std::optional<bool> replace;
    std::optional<Error> bad;
    read_into(req, "file", file, bad);
    read_into(req, "edit", edit_json, bad);
    read_into(req, "replace", replace, bad);
    if (bad) return req.reply(std::unexpected(std::move(*bad)));
    // Named as it is asked, so that a cancel while its checks run stops it too.
    auto job = std::make_shared<RenderJob>();
    name_clip_render_job(file, false, job);
    check_then_queue(*cap, req.reply, [=, reply = req.reply]() -> Result<RenderQueue::Work> {
      auto clip = check_existing_clip(file);
      if (!clip) return fail(std::move(clip.error()));
      auto done = ending_work(reply);
      set_clip_render_job(job);
      auto ffmpeg = require_ffmpeg(*cap);
      if (!ffmpeg) return fail(std::move(ffmpeg.error()));
      auto edit = edit_from(edit_json);
      if (!edit) return fail(std::move(edit.error()));
      auto old = read_clip_meta_in_time(*clip);
      if (!old) return fail(std::move(old.error()));
      if (!*old) return fail("That clip has no metadata.");
      const bool in_place = replace.value_or(false);
      auto finish = [ui, done, in_place](Result<ClipMeta> saved) {
        if (!saved) {
          const auto& why = saved.error().message();
          ui->log_line(in_place ? fmt::format("Could not replace the clip: {}", why)
                                : fmt::format("Could not save that edit: {}", why));
          return done(fail(std::move(saved.error())));
        }
        const double seconds = static_cast<double>(saved->duration_ms) / 1000.0;
        ui->log_line(in_place
                         ? fmt::format("Edit saved over the original clip ({:.1f}s).", seconds)
                         : fmt::format("Edit saved as a new clip ({:.1f}s).", seconds));
        done(clip_meta_json(*saved));
      };
      ClipSave save{*ffmpeg,   *clip,      std::move(*edit),   std::move(**old),
                    job,       data_dir(), progress_to(shell), now_ms()};
      RenderQueue::Work w;
      w.clip = queue_key(*clip);
      w.changes_clip = in_place;
      w.job = job;
      w.run = [save, finish, in_place]() mutable {
        // The sidecar as it is now: a save over this clip that ran before has changed it. One
        // that does not answer in time leaves the copy read before.
        if (auto now = read_clip_meta_in_time(save.clip); now && *now) save.old = std::move(**now);
        try {
          finish(in_place ? render_edit_in_place(save, system_swap_ops())
                          : render_edit_to_new_clip(save));
        } catch (const std::exception& e) {
          finish(fail(e.what()));
        }
      };
      w.dropped = [finish, in_place] { finish(fail(cancelled_save(in_place))); };
      // Queued now, it lands without the page that asked: the page hears so at once, though it
      // may wait behind other renders before its first progress, and then no longer counts the
      // edit as one its end would lose.
      if (shell) emit_render_progress(*shell, 0);
      return w;
    });
  });

  // It reads the clip in this process: a clip on a drive that stopped answering holds a thread
  // of its own until its reads are given up, never one of the pool.
  add_reading_after(d, "clips_edit_info", {"file"}, encoder_gate(app.cap), [cap = app.cap](const std::string& file) {
    return clips_edit_info(*cap, file);
  });

  d.add("clips_make_gif", [ui = app.ui, cap = app.cap](Request req) {
    std::string file;
    double start = 0, end = 0;
    std::optional<std::string> title;
    std::optional<Error> bad;
    read_into(req, "file", file, bad);
    read_into(req, "start", start, bad);
    read_into(req, "end", end, bad);
    read_into(req, "title", title, bad);
    if (bad) return req.reply(std::unexpected(std::move(*bad)));
    check_then_queue(*cap, req.reply, [=, reply = req.reply]() -> Result<RenderQueue::Work> {
      auto clip = check_existing_clip(file);
      if (!clip) return fail(std::move(clip.error()));
      auto ffmpeg = require_ffmpeg(*cap);
      if (!ffmpeg) return fail(std::move(ffmpeg.error()));
      // The GIF goes to the user's saved GIFs on the service: without a session it could only be
      // thrown away after the render.
      if (auto in = require_signed_in(); !in) return fail(std::move(in.error()));
      RenderQueue::Work w;
      w.clip = queue_key(*clip);
      w.run = [=, ffmpeg = ffmpeg->ffmpeg, clip = *clip, name = gif_title(title),
               data = data_dir()] {
        auto made = make_gif_in_work_folder(ffmpeg, clip, start, end, data);
        if (!made) return reply(fail(std::move(made.error())));
        // The uploads need no render place: they go back to the task pool.
        auto kept = std::make_shared<MadeGif>(std::move(*made));
        spawn_task([=] {
          reply_from(reply, [&] {
            auto saved = save_made_gif(*ui, *kept, name);
            // The job folder goes before the answer, so an answered GIF leaves no work behind.
            kept->work.reset();
            return saved;
          });
        });
      };
      return w;
    });
  });

  // With the clip's `file` (and `preview` true for its preview) it stops what the editor of that
  // clip runs; without, the latest render or preview of any clip.
  d.add("clips_render_cancel", [](Request req) {
    std::optional<std::string> file;
    std::optional<bool> preview;
    std::optional<Error> bad;
    read_into(req, "file", file, bad);
    read_into(req, "preview", preview, bad);
    if (bad) return req.reply(std::unexpected(std::move(*bad)));
    req.reply(OJson(file ? clips_render_cancel(*file, preview.value_or(false)) : clips_render_cancel()));
    // A cancelled render that still waits for its place answers now.
    render_queue().drop_cancelled();
  });
}

}  // namespace brenx
