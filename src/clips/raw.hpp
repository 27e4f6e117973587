#pragma once
// The raw recordings folder ("raw" in the clips folder): match recordings (MP4) and their game
// sound (WAV of the same stem). Listing, the total size, pruning the oldest that nothing needs
// any more, and removing game sound whose recording is gone. Every file-system failure is
// ignored: a file that cannot be deleted stays and is not counted.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenx {

struct RawRecording {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::filesystem::file_time_type modified{};  // only to order them
};

// The raw folder's MP4 files (extension exactly "mp4"), newest first; empty when the folder
// cannot be read.
std::vector<RawRecording> list_raw_recordings(const std::filesystem::path& clips_dir);
// The bytes of the recorder's own recordings among them (is_own_recording): what the storage cap
// may free.
std::uint64_t raw_recordings_bytes(const std::filesystem::path& clips_dir);

// Deletes the recordings beyond the newest `keep` with their sound, except those in `spare`
// (still pending: their clips are not cut yet) and those the aim queue or Film still needs
// (which have then been told they may delete them once done); only the recorder's own
// (is_own_recording) are ever taken. The bytes freed.
std::uint64_t prune_raw_recordings(const std::filesystem::path& clips_dir, std::size_t keep,
                                   std::span<const std::filesystem::path> spare = {});

// Deletes the match recording and its sound unless the aim queue or Film still needs it or it is
// not the recorder's own (is_own_recording); the line to log: "Removed the match recording ({} MB)
// — {reason}.", "Keeping the match recording ({} MB) until its aim analysis is done — {reason}.",
// "Keeping the match recording ({} MB): it is not one this program recorded — {reason}." or
// "Could not remove the match recording ({} MB): {error}".
std::string remove_match_recording(const std::filesystem::path& recording,
                                   std::string_view reason);

// Deletes WAV files without their MP4 that were last written at least 600 s ago, when the MP4's
// name is the recorder's own; the bytes freed.
std::uint64_t sweep_orphan_audio(const std::filesystem::path& clips_dir);

}  // namespace brenx
