#pragma once
// The clip library: the clips folder's MP4 files with their sidecars. Listing (which repairs as
// it reads) and deleting. Thumbnails, the path check, the storage total and the commands live
// beside it (thumbnail, clip_path, storage, library_commands).
#include <filesystem>
#include <vector>

#include "clips/sidecar.hpp"
#include "common/error.hpp"

namespace brenx {

// The clips in the folder's top level, newest first (`created_ms`, ties in listing order). Never
// fails. While listing it restores a clip from its ".replacing" backup and moves the sidecar of a
// clip renamed in the file manager to its new name (the one unclaimed MP4 of the recorded
// size). A sidecar whose `file` lies outside the folder is left out and never acted on.
//
// The folder may lie on a drive that stops answering: the folder and its sidecars are read as
// bounded work keyed by their paths (common/bounded_read.hpp), so a sidecar that never answers
// is left out after one bound, and at once while its read is still stuck.
std::vector<ClipMeta> list_clips(const std::filesystem::path& folder);

// list_clips, and what it left out because it was not read in time.
struct ClipListing {
  std::vector<ClipMeta> clips;
  std::vector<std::filesystem::path> late;  // sidecars
  bool folder_late = false;                 // the folder itself: nothing is listed
};
ClipListing read_clip_listing(const std::filesystem::path& folder);

// Deletes the clip's MP4 and then, only when that worked (or it was gone already), its sidecar
// and images; the replace backup stays. Fails with "deleting the clip".
Result<void> delete_clip(const std::filesystem::path& clip);

}  // namespace brenx
