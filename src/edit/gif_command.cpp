/*
 * Renders a GIF into a scratch folder, uploads its video and poster, and registers them with the
 * service in one finalize request. make_and_save_gif joins the two halves: make_gif_in_work_folder
 * returns a MadeGif whose shared folder keeps the files on disk, and save_made_gif uploads from
 * it, so the MadeGif must outlive the uploads. Both uploads come before finalize, which names the
 * files by the keys in their storage targets.
 */
#include "edit/gif_command.hpp"

#include <fmt/format.h>

#include <chrono>

#include "brenx/client.hpp"
#include "brenx/endpoints.hpp"
#include "brenx/upload.hpp"
#include "edit/gif.hpp"
#include "edit/job_folder.hpp"
#include "common/unicode.hpp"

namespace brenx {

namespace fs = std::filesystem;

std::string gif_title(const std::optional<std::string>& title) {
  if (!title) return "My GIF";
  // Spaces collapse before the cut, so a run of them uses up one of the 60 places, not several.
  std::string t = collapse_unicode_space(*title);
  t = std::string(first_scalars(t, 60));
  return t.empty() ? "My GIF" : t;
}

namespace {

// Null when the target is no object or has no key, so the request body still carries the field.
Json key_of(const Json& target) {
  if (target.is_object())
    if (auto it = target.find("key"); it != target.end()) return *it;
  return nullptr;
}

// Uploads one file to a GIF storage target; the target on success.
Result<Json> upload_gif_file(std::string_view kind, const fs::path& file) {
  std::error_code ec;
  // The same size goes into the request for a target and into the upload, so the file must not
  // change between the two.
  const auto size = fs::file_size(file, ec);
  if (ec) return fail(fmt::format("reading the GIF: {}", ec.message()));
  auto target = request_gif_upload(kind, size);
  if (!target) return fail(std::move(target.error()));
  auto sent = upload_file_to_target(*target, file, size);
  if (!sent) return fail(std::move(sent.error()));
  return target;
}

Result<Json> save_gif(const GifClip& gif, const std::string& title) {
  auto video = upload_gif_file("video", gif.video);
  if (!video) return fail(std::move(video.error()));
  // The poster is a nicety: the GIF is saved without it when it cannot be sent.
  auto still = upload_gif_file("still", gif.poster);
  Json body = {{"key", key_of(*video)},
               {"stillKey", still ? key_of(*still) : Json(nullptr)},
               {"width", gif.width},
               {"height", gif.height},
               {"title", title}};
  auto done = authorized_request({"/api/kelvane/gifs/finalize", body, Method::Post});
  if (!done) return fail(std::move(done.error()));
  // A reply without an item still counts as saved; the result then holds a null item.
  Json item = nullptr;
  if (done->is_object())
    if (auto it = done->find("item"); it != done->end()) item = *it;
  return Json{{"ok", true}, {"item", item}};
}

}  // namespace

Result<MadeGif> make_gif_in_work_folder(const fs::path& ffmpeg, const fs::path& clip,
                                        double start, double end, const fs::path& data_dir) {
  // A folder of this GIF's own: two GIFs made in the same millisecond never share files.
  auto work = JobFolder::make(data_dir / "gif-scratch");
  if (!work) return fail(std::move(work.error()));
  MadeGif made{std::make_shared<JobFolder>(std::move(*work)), {}};
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto gif =
      make_gif_clip(ffmpeg, clip, made.work->path(), fmt::format("gif-{}", now), start, end);
  // Returning here destroys `made`, and with it the job folder and any partial output.
  if (!gif) return fail(std::move(gif.error()));
  made.gif = std::move(*gif);
  return made;
}

Result<Json> save_made_gif(UiState& ui, const MadeGif& made, const std::string& title) {
  auto saved = save_gif(made.gif, title);
  std::error_code ec;
  // The files go whether or not the save worked, so a second save needs a new render.
  fs::remove(made.gif.video, ec);
  fs::remove(made.gif.poster, ec);
  if (saved)
    ui.log_line(fmt::format("Made a GIF: \"{}\" is in your saved GIFs on Brenx.", title));
  else
    ui.log_line(fmt::format("Could not make that GIF: {}", saved.error().message()));
  return saved;
}

Result<Json> make_and_save_gif(UiState& ui, const fs::path& ffmpeg, const fs::path& clip,
                               double start, double end, const std::optional<std::string>& title,
                               const fs::path& data_dir) {
  auto made = make_gif_in_work_folder(ffmpeg, clip, start, end, data_dir);
  // A failed render returns before save_made_gif, so no log line is written here for it.
  if (!made) return fail(std::move(made.error()));
  return save_made_gif(ui, *made, gif_title(title));
}

}  // namespace brenx
