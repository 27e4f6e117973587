#include "edit/edit_info.hpp"

#include "capture/encoders.hpp"
#include "clips/clip_path.hpp"
#include "clips/marks_commands.hpp"
#include "clips/sidecar.hpp"
#include "common/text.hpp"
#include "edit/probe.hpp"
#include "edit/strip.hpp"

namespace brenx {

namespace {

Json seconds_of(const std::vector<std::int64_t>& ms) {
  Json out = Json::array();
  for (auto t : ms) out.push_back(static_cast<double>(t) / 1000.0);
  return out;
}

}  // namespace

Result<Json> clips_edit_info(Capture& cap, const std::string& file) {
  auto clip = check_existing_clip(file);
  if (!clip) return fail(std::move(clip.error()));
  auto ffmpeg = require_ffmpeg(cap);
  if (!ffmpeg) return fail(std::move(ffmpeg.error()));
  // A sidecar that does not answer in time leaves the editor without the clip's marks, as one
  // that cannot be read; the clip's own reads below say whether it answers.
  auto read = read_clip_meta_in_time(*clip);
  std::optional<ClipMeta> meta = read ? std::move(*read) : std::nullopt;
  if (meta) {
    HighlightCache highlights;
    refresh_clip_from_highlights(*meta, highlights);
    meta = ensure_clip_marks(std::move(*meta), cap);
  }
  auto info = probe_clip(ffmpeg->ffmpeg, *clip);
  if (!info) return fail(std::move(info.error()));
  // A strip that cannot be made only leaves the editor without it.
  auto strip = make_timeline_strip(ffmpeg->ffmpeg, *clip, info->duration);

  Json marks = Json::array();
  if (meta)
    for (const auto& m : meta->marks)
      marks.push_back({{"t", static_cast<double>(m.ms) / 1000.0}, {"head", m.head}});
  return Json{{"durationS", info->duration},
              {"width", info->width},
              {"height", info->height},
              {"fps", info->fps},
              {"hasAudio", info->has_audio},
              {"kills", meta ? seconds_of(meta->kills) : Json::array()},
              {"killsExact", meta ? meta->kills_exact : false},
              {"heads", meta ? seconds_of(meta->heads) : Json::array()},
              {"marks", marks},
              {"strip", strip ? Json(lossy_utf8(strip->string())) : Json(nullptr)},
              {"stripFrames", kStripFrames}};
}

}  // namespace brenx
