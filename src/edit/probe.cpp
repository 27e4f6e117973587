/*
 * Reads a clip's length, picture and sound through the shared media probe, and turns a result
 * without a length or video into the unreadable-clip failure.
 */
#include "edit/probe.hpp"

#include "common/media_probe.hpp"

namespace brenx {

Result<ClipInfo> probe_clip(const std::filesystem::path&, const std::filesystem::path& clip) {
  auto probed = probe_media(clip, "The clip");
  if (!probed) return std::unexpected(std::move(probed.error()));
  const auto& media = *probed;
  if (!media || !media->duration_s || !media->video) return fail(kClipUnreadable);
  ClipInfo info;
  info.duration = *media->duration_s;
  info.width = media->video->width;
  info.height = media->video->height;
  // A stream that states no rate counts as 60 fps.
  info.fps = media->video->fps.value_or(60);
  info.has_audio = media->has_audio;
  return info;
}

}  // namespace brenx
