#include "film/cap.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "app/state.hpp"
#include "clips/library.hpp"
#include "clips/raw.hpp"
#include "clips/storage.hpp"
#include "film/entries.hpp"
#include "film/store.hpp"
#include "sync/services.hpp"

namespace brenx::film {

namespace {

// Sizes come from sidecars, which any program may have written: sums stop at the largest
// figure instead of wrapping round to a small one.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t clip_bytes(const std::vector<ClipMeta>& clips) {
  std::uint64_t total = 0;
  for (const auto& c : clips) total = plus(total, c.bytes);
  return total;
}

std::mutex& cap_mutex() {
  static std::mutex m;
  return m;
}

// Runs that ended, counted under the lock.
std::uint64_t g_runs_ended = 0;

class FilmStorageCap final : public StorageCap {
 public:
  void enforce_storage_cap(const fs::path& data, std::uint64_t cap) override { film::enforce_storage_cap(data, cap); }
  std::uint64_t film_folder_bytes(const fs::path& data) override {
    return film_entries_bytes(data, list_film_entries(data));
  }
};

}  // namespace

void enforce_storage_cap(const fs::path& data, std::uint64_t cap) {
  const fs::path clips_dir = data / "clips";
  // The clips are listed before the lock: a listing may wait for a drive that stopped answering
  // (a bound at most), and the other runs must not wait on it. A run that ended meanwhile may
  // have deleted clips of this listing, so the listing is made again: runs that used one
  // listing would each delete the whole excess.
  ClipListing listing;
  std::unique_lock lock(cap_mutex(), std::defer_lock);
  for (;;) {
    lock.lock();
    const std::uint64_t seen = g_runs_ended;
    lock.unlock();
    listing = read_clip_listing(clips_dir);
    // A clips folder that does not answer cannot be measured, and its drive would hold this run
    // in the reads below: everything stays as it is until a later run.
    if (listing.folder_late) return;
    lock.lock();
    if (g_runs_ended == seen) break;
    lock.unlock();
  }
  std::vector<ClipMeta> clips = std::move(listing.clips);
  // Whatever way this run ends, the runs that listed meanwhile list again.
  struct Ended {
    ~Ended() { ++g_runs_ended; }
  } ended;
  std::uint64_t stored = clip_bytes(clips);
  // Only the listed matches count: a folder without its entry is no match the cap could delete,
  // and counting it would delete the player's clips for room that never comes free.
  std::vector<Entry> entries = list_film_entries(data);
  std::uint64_t film = film_entries_bytes(data, entries);
  if (cap < plus(stored, film)) {
    for (auto it = entries.rbegin(); it != entries.rend() && cap < plus(stored, film); ++it) {
      if (!it->cut) continue;
      std::uint64_t size = path_bytes(film_dir(data, it->key));
      if (delete_film(data, it->key, false)) film = minus(film, size);
    }
    // Clips the sync added meanwhile are not listed again under the lock: the sync's own run
    // after them lists them, once this one has ended.
  }
  const std::uint64_t room = minus(cap, film);
  if (room >= plus(stored, raw_recordings_bytes(clips_dir))) return;
  // Recordings whose clips are not cut yet stay, or the match would lose its clips.
  std::vector<fs::path> pending;
  for (const auto& p : load_state().pendingClips) pending.emplace_back(p.file);
  prune_raw_recordings(clips_dir, 1, pending);
  if (room >= stored) return;
  std::stable_sort(clips.begin(), clips.end(),
                   [](const ClipMeta& a, const ClipMeta& b) { return a.created_ms < b.created_ms; });
  for (const ClipMeta& c : clips) {
    if (room >= stored) break;
    if (c.kept || c.favorite) continue;
    if (delete_clip(c.file)) stored = minus(stored, c.bytes);
  }
}

void install_storage_cap() { sync_services().storage = std::make_shared<FilmStorageCap>(); }

}  // namespace brenx::film
