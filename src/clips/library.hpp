#pragma once
// The clip library: the clips folder's MP4 files with their sidecars. Listing (which repairs as
// it reads), deleting, thumbnails, the path checks for clip paths from the web UI, the storage
// total, and the IPC commands over them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "clips/sidecar.hpp"
#include "common/error.hpp"

namespace brenx {

// The clips in the folder's top level, newest first (`created_ms`, ties in listing order). Never
// fails. While listing it restores a clip from its ".replacing" backup and moves the sidecar of a
// clip renamed in the file manager to its new name (the one unclaimed MP4 of the recorded
// size). A sidecar whose `file` lies outside the folder is left out and never acted on.
std::vector<ClipMeta> list_clips(const std::filesystem::path& folder);

// Deletes the clip's MP4 and then, only when that worked (or it was gone already), its sidecar
// and images; the replace backup stays. Fails with "deleting the clip".
Result<void> delete_clip(const std::filesystem::path& clip);

// The thumbnail moment in ms and whether it is the kill thumbnail: a tenth of a second before
// the last kill inside the clip but never in its last 200 ms, else a third in, at least 500 ms.
struct ThumbnailMoment {
  std::int64_t ms = 0;
  bool kill = false;
};
ThumbnailMoment thumbnail_moment(std::int64_t duration_ms, std::span<const std::int64_t> kills);

// The clip's thumbnail: an existing one of more than 1000 bytes, else one frame by ffmpeg. Fails
// with "making a thumbnail" or "ffmpeg could not make a thumbnail".
Result<std::filesystem::path> make_thumbnail(const std::filesystem::path& ffmpeg,
                                             const std::filesystem::path& clip,
                                             std::int64_t duration_ms,
                                             std::span<const std::int64_t> kills);

// A clip path from the web UI or a sidecar that must name an existing clip: inside the clips
// folder (check_clip_path) and present, else "The clip file is gone.".
Result<std::filesystem::path> check_existing_clip(std::string_view file);

// The total size of every file under the data folder's "film" folder; 0 without one. The
// storage cap covers it together with the clips.
std::uint64_t film_folder_bytes(const std::filesystem::path& data);

// clips_list, clips_delete, clips_favorite, clips_keep, clips_thumbnail and set_clip_cap (the
// core registers clips_reveal and set_clip_sensitivity).
void register_clip_commands(Dispatcher& d, const App& app);

}  // namespace brenx
