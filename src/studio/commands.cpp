#include "studio/commands.hpp"

#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "capture/encoders.hpp"
#include "common/text.hpp"
#include "studio/audio.hpp"
#include "studio/montage.hpp"
#include "studio/export_job.hpp"
#include "studio/music_cache.hpp"
#include "studio/names.hpp"

namespace brenx::studio {
namespace {

std::optional<fs::path> ffmpeg_of(Capture& cap) {
  auto choice = ffmpeg_and_encoder(cap);
  if (!choice) return std::nullopt;
  return choice->ffmpeg;
}

}  // namespace

void register_studio_commands(Dispatcher& d, const App& app) {
  // The tracks this PC holds, newest use first: the music panel marks them as ready to use. It
  // reads the cache's records, which may lie on a drive that stopped answering: on a thread of
  // its own, never the window's.
  add_reading(d, "studio_music_cached", [] { return Json(music::cached_track_ids(data_dir())); });
  register_project_commands(d, app);
  register_export_commands(d, app);

  // The player's own file, as base64 text from the page; without ffmpeg it is stored unmeasured.
  // These need ffmpeg, which the encoder trials' rows name: their tasks wait for them off the pool.
  // The import reads the stored file in this process, on a thread of its own: a drive that stops
  // answering holds only that thread until the reading is given up.
  add_reading_after(d, "studio_import_audio", {"name", "base64"}, encoder_gate(app.cap),
            [cap = app.cap](const std::string& name, const std::string& base64) -> Reply {
              auto bytes = decode_audio_payload(base64);
              if (!bytes) return fail(std::move(bytes.error()));
              auto music = import_audio(data_dir(), ffmpeg_of(*cap), name, *bytes);
              if (!music) return fail(std::move(music.error()));
              return write_music(*music);
            });

  add_async_after(d, "studio_detect_beats", {"file"}, encoder_gate(app.cap), [cap = app.cap](const std::string& file) -> Reply {
    // The name is checked before ffmpeg is looked for, so a bad name never waits on the search.
    if (!studio_audio_name(file)) return fail(kNotAStudioTrack);
    // Its sentence says why ffmpeg cannot be used (missing, or its trials ran out of time).
    auto choice = require_ffmpeg(*cap);
    if (!choice) return fail(std::move(choice.error()));
    auto analysis = detect_studio_beats(data_dir(), choice->ffmpeg, file);
    if (!analysis) return fail(std::move(analysis.error()));
    return beat_analysis_json(*analysis);
  });

  // It may wait on the service's highlights, and a velocity montage decodes the clips' kill feeds
  // in this process: on a thread of its own, so a clip that stops answering holds no pool thread.
  add_reading_after(d, "studio_auto_montage", {"files", "template", "aspect", "music", "id", "style"},
                  encoder_gate(app.cap),
            [cap = app.cap, ui = app.ui](std::vector<std::string> files, std::optional<std::string> template_,
                            std::optional<std::string> aspect, std::optional<Json> music,
                            std::optional<std::string> id,
                            std::optional<std::string> style) -> Reply {
              AutoMontageArgs args{std::move(files), std::move(template_), std::move(aspect),
                                   std::move(music),  std::move(id),       std::move(style)};
              auto project = build_auto_montage(data_dir(), [&] { return ffmpeg_of(*cap); }, args,
                                                [&ui](const std::string& line) {
                                                  if (ui) ui->log_line(line);
                                                });
              if (!project) return fail(project.error().message());
              return project_to_value(*project);
            });

  // Looks at file metadata only, so it answers at once for the page's player.
  add_sync(d, "studio_audio_path", {"file"}, [](const std::string& file) -> Result<std::string> {
    auto path = studio_audio_path(data_dir(), file);
    if (!path) return fail(std::move(path.error()));
    return lossy_utf8(path->string());
  });
}

}  // namespace brenx::studio
