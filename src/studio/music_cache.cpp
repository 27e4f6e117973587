/*
 * Keeps library songs in one folder, each as "{id}.m4a" with a "{id}.json" record of its size,
 * SHA-256 and last use. A track counts as cached when the audio has the recorded size;
 * verify_cached_track also hashes it. The last use, stamped by touch_track, decides what
 * trim_music_cache removes first and the order in which cached_track_ids lists. Names of running
 * downloads are held in a list shared by all threads under one lock, which the trim asks before it
 * removes partial files.
 */
#include "studio/music_cache.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/paths.hpp"
#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace brenx::studio::music {

namespace {

// The order is that of the indexes in sidecar_from_value; a change here must be made there too.
const std::array<Field, 6> kSidecarFields{{
    {"trackId", {}, true},
    {"sha256", {}, true},
    {"bytes", {}, true},
    {"verifiedMs", {}, true},
    {"lastUsedMs", {}, true},
    {"track"},
}};

// One value of the wrong type rejects the whole record. Only "track" may be absent and is then
// null, which cached_track_info reports as none.
std::optional<Sidecar> sidecar_from_value(const Json& v) {
  auto slots = bind_fields(v, kSidecarFields, "struct Sidecar");
  if (!slots) return std::nullopt;
  const Slots& s = *slots;
  auto id = read_value<std::string>(*s[0], "trackId");
  auto sha = read_value<std::string>(*s[1], "sha256");
  auto bytes = read_value<std::uint64_t>(*s[2], "bytes");
  auto verified = read_value<std::int64_t>(*s[3], "verifiedMs");
  auto used = read_value<std::int64_t>(*s[4], "lastUsedMs");
  if (!id || !sha || !bytes || !verified || !used) return std::nullopt;
  return Sidecar{std::move(*id), std::move(*sha), *bytes, *verified, *used,
                 s[5] ? *s[5] : Json(nullptr)};
}

OJson sidecar_to_value(const Sidecar& r) {
  OJson o = OJson::object();
  o["trackId"] = r.trackId;
  o["sha256"] = r.sha256;
  o["bytes"] = r.bytes;
  o["verifiedMs"] = r.verifiedMs;
  o["lastUsedMs"] = r.lastUsedMs;
  o["track"] = OJson(r.track);
  return o;
}

// Unix milliseconds of a file time; a time before 1970 counts as 0.
std::int64_t unix_ms(fs::file_time_type t) {
  // The file clock need not count from 1970, so its time is converted before it is read as Unix
  // time.
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch());
  return std::max<std::int64_t>(ms.count(), 0);
}

// The SHA-256 of a file, read in blocks of 64 KiB; none when it cannot be opened or read.
std::optional<std::array<unsigned char, 32>> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Sha256 sha;
  bool ok = true;
  std::vector<unsigned char> block(65536);
  while (ok) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // An interrupted read is tried again. A result of 0 is the end of the file and a success;
    // anything negative gives no digest rather than that of a part.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = sha.update(block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return sha.finish();
}

// One "{id}.m4a" of the cache folder (lower-case extension, valid id) as the listing gives it:
// its size, and its last-write time when that could be read.
struct ListedAudio {
  std::string id;
  std::uint64_t size = 0;
  std::optional<std::int64_t> writtenMs;
};

std::vector<ListedAudio> listed_audio(const fs::path& cache) {
  std::vector<ListedAudio> out;
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  // An error ends the walk, and what was found until then is returned.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    note_read_progress();
    const fs::path name = it->path().filename();
    if (name.extension() != ".m4a") continue;
    std::string stem = name.stem().string();
    if (!is_valid_utf8(stem) || !valid_track_id(stem)) continue;
    std::error_code entry_ec;
    const auto size = it->file_size(entry_ec);
    if (entry_ec) continue;
    ListedAudio a{std::move(stem), size, std::nullopt};
    // A time that cannot be read does not drop the entry; list_track_records needs it only when
    // there is no record.
    if (const auto written = it->last_write_time(entry_ec); !entry_ec) a.writtenMs = unix_ms(written);
    out.push_back(std::move(a));
  }
  return out;
}

// The audio file agrees with the record: a regular file (not a folder or a link) of the record's
// size, which is not 0.
bool audio_matches(const fs::path& data, std::string_view id, const Sidecar& record) {
  std::error_code ec;
  const fs::path audio = track_audio_path(data, id);
  // symlink_status looks at the entry itself, where status would follow a link to its target.
  const auto st = fs::symlink_status(audio, ec);
  if (ec || !fs::is_regular_file(st) || record.bytes == 0) return false;
  const auto size = fs::file_size(audio, ec);
  return !ec && size == record.bytes;
}

std::mutex g_held_lock;
// A multiset, because two downloads may hold the same name and it must stay held until both are
// done. Callers must have g_held_lock.
std::multiset<std::string>& held_names() {
  static std::multiset<std::string> names;
  return names;
}

}  // namespace

fs::path music_cache_dir(const fs::path& data) { return data / "studio" / "music-cache"; }

// Puts the id into the path as it is, so ids from outside have to pass valid_track_id first.
fs::path track_audio_path(const fs::path& data, std::string_view id) {
  return music_cache_dir(data) / (std::string(id) + ".m4a");
}

fs::path track_record_path(const fs::path& cache, std::string_view id) {
  return cache / (std::string(id) + ".json");
}

// Dots and slashes are refused, so a valid id cannot lead out of the cache folder.
bool valid_track_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  });
}

bool is_library_source(const Music& music) {
  return music.source == "library" && music.trackId.has_value();
}

// A missing, unreadable or malformed record all give none, and callers treat the track as not
// cached.
std::optional<Sidecar> read_track_record(const fs::path& cache, std::string_view id) {
  auto text = read_file(track_record_path(cache, id));
  if (!text) return std::nullopt;
  auto json = parse_strict(*text);
  if (!json) return std::nullopt;
  return sidecar_from_value(*json);
}

Result<void> write_track_record(const fs::path& cache, const Sidecar& record) {
  const fs::path target = track_record_path(cache, record.trackId);
  // A temporary name of this write's own: a use stamp on the export thread and a download of the
  // same track may write the record at the same time.
  auto tmp = write_temp_file(target, dump_pretty(sidecar_to_value(record)),
                             cache / (record.trackId + ".json.tmp"));
  if (!tmp)
    return std::unexpected(std::move(tmp.error()).context("writing the track's cache record"));
  std::error_code ec;
  // The rename replaces the record in one step within the folder, so a reader finds the old record
  // or the new one, not half of one.
  fs::rename(*tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(*tmp, ignored);
    return std::unexpected(Error(ec.message()).context("saving the track's cache record"));
  }
  return {};
}

std::optional<Json> cached_track_info(const fs::path& data, std::string_view id) {
  auto record = read_track_record(music_cache_dir(data), id);
  if (!record || !record->track.is_object()) return std::nullopt;
  return record->track;
}

bool track_is_cached(const fs::path& data, std::string_view id) {
  if (!valid_track_id(id)) return false;
  auto record = read_track_record(music_cache_dir(data), id);
  return record && audio_matches(data, id, *record);
}

// Goes from cheap to costly: size, then the expected digest against the record, and only then the
// hash of the whole file.
bool verify_cached_track(const fs::path& data, std::string_view id,
                         std::optional<std::string_view> expected) {
  if (!track_is_cached(data, id)) return false;
  auto record = read_track_record(music_cache_dir(data), id);
  if (!record) return false;
  // The record always holds lower-case digits; the service's may come in either case.
  if (expected && ascii_lower(trim_space(*expected)) != record->sha256) return false;
  auto digest = file_sha256(track_audio_path(data, id));
  return digest && hex_digest(*digest) == record->sha256;
}

std::string hex_digest(const std::array<unsigned char, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    // High half first: byte 175 gives 10 and 15, so "af".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Owns the OpenSSL context. It may be null when allocation fails, which the constructor checks and
// EVP_MD_CTX_free accepts.
struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

// A constructor cannot return a failure, so it is kept in ok_; update and finish then report it.
Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ok_ = ctx_->md && EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) == 1;
}

// Defined here, where Ctx is complete, as the unique_ptr needs that to delete it.
Sha256::~Sha256() = default;

bool Sha256::update(const void* data, std::size_t size) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_->md, data, size) == 1;
  return ok_;
}

// Gives the digest once; a second call, or one after a failed update, gives none.
std::optional<std::array<unsigned char, 32>> Sha256::finish() {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_->md, digest.data(), &len) != 1 || len != digest.size())
    return std::nullopt;
  ok_ = false;  // a finished context takes no more
  return digest;
}

// A track without a record is left alone and gets no new one. A failed write is ignored: the track
// merely looks less recently used.
void touch_track(const fs::path& data, std::string_view id) {
  const fs::path cache = music_cache_dir(data);
  auto record = read_track_record(cache, id);
  if (!record) return;
  record->lastUsedMs = now_ms();
  (void)write_track_record(cache, *record);
}

// Audio without a readable record is listed by its file time, so that it still counts towards the
// limit and can be trimmed. With neither time it is left out.
std::vector<CachedTrack> list_track_records(const fs::path& cache) {
  std::vector<CachedTrack> out;
  for (ListedAudio& a : listed_audio(cache)) {
    std::int64_t last_used = 0;
    if (auto record = read_track_record(cache, a.id))
      last_used = record->lastUsedMs;
    else if (a.writtenMs)
      last_used = *a.writtenMs;
    else
      continue;
    out.push_back({std::move(a.id), a.size, last_used});
  }
  return out;
}

// Removes abandoned partial downloads first, then whole tracks, the longest unused first, until
// the rest fits the limit.
std::vector<std::string> trim_music_cache(const fs::path& data,
                                          const std::set<std::string>& in_use) {
  const fs::path cache = music_cache_dir(data);
  // The trim removes what it finds: a cache folder behind a link holds the user's files too.
  if (!reached_without_links(data, cache)) return {};
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Matches ".part" anywhere in the name. A held name belongs to a download still being written;
    // the hold has to be taken before the file is created, or this could remove it.
    if (name.find(".part") == std::string::npos || download_name_held(name)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }

  auto tracks = list_track_records(cache);
  std::uint64_t total = 0;
  for (const auto& t : tracks) total += t.size;
  std::sort(tracks.begin(), tracks.end(), [](const CachedTrack& a, const CachedTrack& b) {
    return a.lastUsedMs != b.lastUsedMs ? a.lastUsedMs < b.lastUsedMs : a.id < b.id;
  });
  std::vector<std::string> deleted;
  for (const auto& t : tracks) {
    if (total <= kCacheLimitBytes) break;
    // Tracks in use still count in the total, so the cache may stay above the limit when they
    // alone exceed it.
    if (in_use.contains(t.id)) continue;
    std::error_code ignored;
    fs::remove(track_audio_path(data, t.id), ignored);
    fs::remove(track_record_path(cache, t.id), ignored);
    deleted.push_back(t.id);
    total -= std::min(total, t.size);
  }
  return deleted;
}

std::vector<std::string> cached_track_ids(const fs::path& data) {
  const fs::path cache = music_cache_dir(data);
  // The cache lies in "studio", which the player may keep on a drive that stops answering: the
  // listing and the records are read as bounded work, and a record that never answers counts as
  // one that cannot be read (its track is not cached).
  auto listed = read_bounded<std::vector<ListedAudio>>(
      "The music cache", read_key(cache), [cache]() -> Result<std::vector<ListedAudio>> { return listed_audio(cache); });
  if (!listed) return {};
  // Shared, and the lambdas hold copies, so a read that is still stuck after this call returns has
  // its data alive.
  auto audio = std::make_shared<const std::vector<ListedAudio>>(std::move(*listed));
  auto read = read_each_bounded<CachedTrack>(
      audio->size(), "A track's cache record",
      [cache, audio](std::size_t i) { return read_key(track_record_path(cache, (*audio)[i].id)); },
      [data, cache, audio](std::size_t i) -> Result<CachedTrack> {
        const ListedAudio& a = (*audio)[i];
        auto record = read_track_record(cache, a.id);
        // The error's text goes nowhere: a failed entry is simply left out below.
        if (!record || !audio_matches(data, a.id, *record)) return fail("not cached");
        return CachedTrack{a.id, a.size, record->lastUsedMs};
      });
  std::vector<CachedTrack> tracks;
  for (auto& t : read)
    if (t) tracks.push_back(std::move(*t));
  // Latest use first, the reverse of the trim's order; equal times go by id, so the result does
  // not depend on the listing.
  std::sort(tracks.begin(), tracks.end(), [](const CachedTrack& a, const CachedTrack& b) {
    return a.lastUsedMs != b.lastUsedMs ? a.lastUsedMs > b.lastUsedMs : a.id < b.id;
  });
  std::vector<std::string> ids;
  ids.reserve(tracks.size());
  for (auto& t : tracks) ids.push_back(std::move(t.id));
  return ids;
}

// Holds the bare file name, since that is what the trim compares.
HeldDownloadName::HeldDownloadName(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(g_held_lock);
  held_names().insert(path_.filename().string());
}

HeldDownloadName::~HeldDownloadName() {
  std::lock_guard lock(g_held_lock);
  auto& names = held_names();
  // Erases by iterator to release one hold; erasing by name would release those of other downloads
  // too.
  if (auto it = names.find(path_.filename().string()); it != names.end()) names.erase(it);
}

bool download_name_held(std::string_view file_name) {
  std::lock_guard lock(g_held_lock);
  const auto& names = held_names();
  return names.find(std::string(file_name)) != names.end();
}

}  // namespace brenx::studio::music
