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

class FilmStorageCap final : public StorageCap {
 public:
  void enforce_storage_cap(const fs::path& data, std::uint64_t cap) override { film::enforce_storage_cap(data, cap); }
  std::uint64_t film_folder_bytes(const fs::path& data) override {
    return film_entries_bytes(data, list_film_entries(data));
  }
};

}  // namespace

void enforce_storage_cap(const fs::path& data, std::uint64_t cap) {
  std::lock_guard lock(cap_mutex());
  const fs::path clips_dir = data / "clips";
  std::vector<ClipMeta> clips = list_clips(clips_dir);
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
    // Deleting Film folders may take a while, in which the sync may have added clips. Without
    // it the listing above is as fresh as a new one, and listing is most of the cap's cost.
    clips = list_clips(clips_dir);
    stored = clip_bytes(clips);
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
