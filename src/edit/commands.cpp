#include "edit/commands.hpp"

#include <fmt/format.h>

#include "app/busy.hpp"
#include "app/commands.hpp"
#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "capture/encoders.hpp"
#include "clips/clip_path.hpp"
#include "clips/sidecar.hpp"
#include "edit/clip_save.hpp"
#include "edit/edit_info.hpp"
#include "edit/gif_command.hpp"
#include "edit/model.hpp"
#include "edit/preview.hpp"
#include "edit/render_job.hpp"

namespace brenx {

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

}  // namespace

void register_edit_commands(Dispatcher& d, const App& app) {
  add_async(d, "clips_preview", {"file", "edit", "from", "seconds"},
            [cap = app.cap, shell = app.shell](const std::string& file, const Json& edit_json,
                                               double from, double seconds) -> Result<Json> {
              auto clip = check_clip_path(file);
              if (!clip) return fail(std::move(clip.error()));
              ClipWorkGuard working;
              auto ffmpeg = ffmpeg_and_encoder(*cap);
              if (!ffmpeg) return fail(std::string(kFfmpegNotAvailable));
              auto edit = edit_from(edit_json);
              if (!edit) return fail(std::move(edit.error()));
              auto job = start_clip_render_job();
              auto path = render_edit_preview(*ffmpeg, *clip, *edit, from, seconds, job,
                                              data_dir(), progress_to(shell));
              if (!path) return fail(std::move(path.error()));
              return Json(*path);
            });
  add_async(d, "clips_render", {"file", "edit", "replace"},
            [ui = app.ui, cap = app.cap, shell = app.shell](
                const std::string& file, const Json& edit_json,
                std::optional<bool> replace) -> Reply {
              auto clip = check_clip_path(file);
              if (!clip) return fail(std::move(clip.error()));
              ClipWorkGuard working;
              auto job = start_clip_render_job();
              auto ffmpeg = ffmpeg_and_encoder(*cap);
              if (!ffmpeg) return fail(std::string(kFfmpegNotAvailable));
              auto edit = edit_from(edit_json);
              if (!edit) return fail(std::move(edit.error()));
              auto old = read_clip_meta(*clip);
              if (!old) return fail("That clip has no metadata.");
              const bool in_place = replace.value_or(false);
              ClipSave save{*ffmpeg,   *clip,      std::move(*edit),    std::move(*old),
                            job,       data_dir(), progress_to(shell), now_ms()};
              auto saved = in_place ? render_edit_in_place(save, system_swap_ops())
                                    : render_edit_to_new_clip(save);
              if (!saved) {
                const auto& why = saved.error().message();
                ui->log_line(in_place ? fmt::format("Could not replace the clip: {}", why)
                                      : fmt::format("Could not save that edit: {}", why));
                return fail(std::move(saved.error()));
              }
              const double seconds = static_cast<double>(saved->duration_ms) / 1000.0;
              ui->log_line(in_place
                               ? fmt::format("Edit saved over the original clip ({:.1f}s).", seconds)
                               : fmt::format("Edit saved as a new clip ({:.1f}s).", seconds));
              return clip_meta_json(*saved);
            });
  add_async(d, "clips_edit_info", {"file"}, [cap = app.cap](const std::string& file) {
    return clips_edit_info(*cap, file);
  });
  add_async(d, "clips_make_gif", {"file", "start", "end", "title"},
            [ui = app.ui, cap = app.cap](const std::string& file, double start, double end,
                                         const std::optional<std::string>& title) -> Result<Json> {
              auto clip = check_clip_path(file);
              if (!clip) return fail(std::move(clip.error()));
              auto ffmpeg = ffmpeg_and_encoder(*cap);
              if (!ffmpeg) return fail(std::string(kFfmpegNotAvailable));
              return make_and_save_gif(*ui, ffmpeg->ffmpeg, *clip, start, end, title, data_dir());
            });
  d.add("clips_render_cancel", [](Request req) { req.reply(OJson(clips_render_cancel())); });
}

}  // namespace brenx
