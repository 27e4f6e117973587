#include "clips/post.hpp"

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "brenx/client.hpp"
#include "brenx/endpoints.hpp"
#include "brenx/upload.hpp"
#include "capture/encoders.hpp"
#include "clips/clip_path.hpp"
#include "clips/marks_commands.hpp"
#include "clips/sidecar.hpp"
#include "clips/thumbnail.hpp"
#include "common/bounded_read.hpp"
#include "common/ffmpeg_run.hpp"
#include "common/files.hpp"

namespace brenx {

namespace fs = std::filesystem;

void set_posting_stage(UiState& ui, std::string_view file, std::string_view stage) {
  OJson record = OJson::object();
  record["file"] = std::string(file);
  record["stage"] = std::string(stage);
  ui.set_posting(std::move(record));
}

namespace {

// Uploads one file of the clip to a clip storage target; the public address.
Result<std::string> upload_clip_file(std::string_view kind, const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(fmt::format("reading the clip: {}", ec.message()));
  auto target = request_clip_upload(kind, size);
  if (!target) return fail(std::move(target.error()));
  return upload_file_to_target(*target, file, size);
}

Json member_or_null(const Json& v, const char* key) {
  if (v.is_object())
    if (auto it = v.find(key); it != v.end()) return *it;
  return nullptr;
}

Result<Json> post_steps(UiState& ui, Capture& cap, const std::string& file,
                        const std::string& caption, bool daily_challenge) {
  // Only a clip of the library is ever uploaded: the argument and the file its sidecar names
  // must both be that one clip inside the clips folder.
  auto clip = check_clip_path(file);
  if (!clip) return fail(std::move(clip.error()));
  auto read = read_clip_meta_in_time(*clip);
  if (!read) return fail(std::move(read.error()));
  auto& meta = *read;
  if (!meta) return fail("that clip has no metadata");
  auto named = check_clip_path(meta->file);
  if (!named || !same_path(meta->file, file))
    return fail("that clip's metadata names another file");
  std::error_code ec;
  if (!fs::exists(*clip, ec)) return fail("the clip file is gone");

  ClipMeta record = ensure_clip_marks(std::move(*meta), cap);

  set_posting_stage(ui, file, "thumbnail");
  std::optional<fs::path> thumbnail;
  if (auto ffmpeg = ffmpeg_and_encoder(cap)) {
    auto t = make_thumbnail(ffmpeg->ffmpeg, *clip, record.duration_ms, record.kills);
    if (t)
      thumbnail = *t;
    else if (is_not_read_in_time(t.error()) || is_not_read_by_ffmpeg(t.error()))
      // A clip that does not answer cannot be uploaded either, nor one that ffmpeg cannot read.
      return fail(std::move(t.error()));
  }

  set_posting_stage(ui, file, "uploading");
  auto video_url = upload_clip_file("video", *clip);
  if (!video_url) return fail(std::move(video_url.error()));
  Json thumb_url = nullptr;
  if (thumbnail)
    if (auto u = upload_clip_file("thumb", *thumbnail)) thumb_url = *u;

  set_posting_stage(ui, file, "posting");
  Json body = {{"url", *video_url},
               {"thumbnailUrl", thumb_url},
               {"caption", caption},
               {"matchId", record.match_id.empty() ? Json(nullptr) : Json(record.match_id)},
               {"kind", record.kind},
               {"round", record.round},
               {"durationMs", record.duration_ms},
               {"width", record.width.value_or(1920)},
               {"height", record.height.value_or(1080)},
               {"dailyChallenge", daily_challenge},
               {"marks", record.marks.empty() ? Json(nullptr) : kill_marks_to_json(record.marks)}};
  auto answer = authorized_request({"/api/kelvane/clips/post", body, Method::Post});
  if (!answer) return fail(std::move(answer.error()));

  std::string path = "/";
  if (answer->is_object())
    if (auto it = answer->find("path"); it != answer->end() && it->is_string())
      path = it->get<std::string>();
  // Under the sidecar lock, so marks the user set meanwhile survive; a sidecar deleted while
  // the post ran stays deleted.
  (void)update_clip_meta(*clip, [&](ClipMeta& m) {
    m.posted = true;
    m.post_url = path;
  });
  return Json{{"ok", true},
              {"path", path},
              {"dailyEntry", member_or_null(*answer, "dailyEntry")},
              {"duplicate", member_or_null(*answer, "duplicate")}};
}

}  // namespace

Result<Json> post_clip(UiState& ui, Capture& cap, const std::string& file,
                       const std::string& caption, bool daily_challenge) {
  auto r = post_steps(ui, cap, file, caption, daily_challenge);
  ui.set_posting(std::nullopt);
  if (r)
    ui.log_line(fmt::format("Posted to Brenx: {}{}", site_url(), r->at("path").get<std::string>()));
  else
    ui.log_line(fmt::format("Could not post that clip: {}", r.error().message()));
  return r;
}

void register_post_commands(Dispatcher& d, const App& app) {
  // It decodes the clip's kill feed and reads the clip for the upload: a clip that stops
  // answering holds a thread of its own, never one of the pool.
  add_reading_after(d, "clips_post", {"file", "caption", "dailyChallenge"}, encoder_gate(app.cap),
            [ui = app.ui, cap = app.cap](const std::string& file, const std::string& caption,
                                         std::optional<bool> daily) {
              return post_clip(*ui, *cap, file, caption, daily.value_or(false));
            });
}

}  // namespace brenx
