#pragma once
// The music cache: local copies of the music library's tracks in studio/music-cache of the data
// folder, one audio file ("{id}.m4a") and one record ("{id}.json") per track. The record holds
// the SHA-256 the audio was verified with, its size and when it was verified and last used; a
// track counts as cached only when record and audio agree. The cache is kept under 1 GiB by the
// trim that runs after every addition.
//
// Every path here is built from a track id that the caller has checked with valid_track_id, so
// no name can leave the cache folder.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "studio/project.hpp"

namespace brenx::studio::music {

namespace fs = std::filesystem;

// The bound the trim keeps the cache under, unless tracks in use alone are larger.
inline constexpr std::uint64_t kCacheLimitBytes = 1024ull * 1024 * 1024;

// The cache's record of one track (not a clip's sidecar: that is ClipMeta).
struct Sidecar {
  std::string trackId;     // equals the file name stem
  std::string sha256;      // of the audio, 64 lower-case hex digits
  std::uint64_t bytes = 0;  // the audio's size when it was verified
  std::int64_t verifiedMs = 0;
  std::int64_t lastUsedMs = 0;
  Json track;  // the library's description of the track, or null
};

// One track found by listing the cache folder.
struct CachedTrack {
  std::string id;
  std::uint64_t size = 0;  // of the audio file, as the folder listing gives it
  std::int64_t lastUsedMs = 0;
};

fs::path music_cache_dir(const fs::path& data);
fs::path track_audio_path(const fs::path& data, std::string_view id);
fs::path track_record_path(const fs::path& cache, std::string_view id);

// 1 to 64 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_track_id(std::string_view id);

// A library track: source "library" with a track id.
bool is_library_source(const Music& music);

// The record, or none when it cannot be read, parsed, or lacks one of its five required keys.
std::optional<Sidecar> read_track_record(const fs::path& cache, std::string_view id);

// The record in its two-space form, replacing the old one whole. Errors: "writing the track's
// cache record" when the new record cannot be written, "saving the track's cache record" when it
// cannot be put in place (the old record then stays as it was).
Result<void> write_track_record(const fs::path& cache, const Sidecar& record);

// The record's `track` when the record reads and it is an object.
std::optional<Json> cached_track_info(const fs::path& data, std::string_view id);

// Record and audio agree: the id is valid, the record reads, the audio is a regular file (not a
// folder or a link), the record's size is not 0 and equals the file's. The checksum is not read.
bool track_is_cached(const fs::path& data, std::string_view id);

// track_is_cached, and the audio's SHA-256 equals the record's; with `expected` (trimmed,
// compared without regard to case) also equal to that. Read failures answer false.
bool verify_cached_track(const fs::path& data, std::string_view id,
                         std::optional<std::string_view> expected);

std::string hex_digest(const std::array<unsigned char, 32>& digest);

// SHA-256 fed piece by piece: the hash of a file as it is read, or of a download as it streams.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // False once any step failed; the digest is then none.
  bool update(const void* data, std::size_t size);
  std::optional<std::array<unsigned char, 32>> finish();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
  bool ok_;
};

// Moves the record's last use to now; a missing record or a failed write is ignored.
void touch_track(const fs::path& data, std::string_view id);

// One entry per "{id}.m4a" (lower-case extension, valid id) in the folder, in listing order:
// the size from the listing, the last use from the record or else the audio's last-write time.
// Empty when the folder cannot be read.
std::vector<CachedTrack> list_track_records(const fs::path& cache);

// Removes every entry of the cache whose name holds ".part" (what interrupted downloads left)
// except the names downloads hold now, then deletes the least recently used tracks (ties by id)
// that are not in `in_use` while the cache is above 1 GiB. Answers the deleted ids in order;
// never fails. A cache folder reached through a link is left as it is.
std::vector<std::string> trim_music_cache(const fs::path& data,
                                          const std::set<std::string>& in_use);

// The cached tracks, newest use first, ties by id: the reply of `studio_music_cached`.
std::vector<std::string> cached_track_ids(const fs::path& data);

// A download's temporary file name, held from before the file is created until after it was
// renamed into place or removed: the trim may run while a download writes, and on Linux it
// could unlink the open file under it. Names are held process-wide.
class HeldDownloadName {
 public:
  explicit HeldDownloadName(fs::path path);
  ~HeldDownloadName();
  HeldDownloadName(const HeldDownloadName&) = delete;
  HeldDownloadName& operator=(const HeldDownloadName&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Whether a download holds this file name now.
bool download_name_held(std::string_view file_name);

}  // namespace brenx::studio::music
