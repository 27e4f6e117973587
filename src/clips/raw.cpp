#include "clips/raw.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/services.hpp"
#include "common/clock.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

// Game sound younger than this may belong to a recording that is still being started.
constexpr std::int64_t kOrphanAgeMs = 600'000;

fs::path raw_dir(const fs::path& clips_dir) { return clips_dir / "raw"; }

// The data folder that holds the clips folder.
fs::path data_of(const fs::path& clips_dir) {
  return clips_dir.has_parent_path() ? clips_dir.parent_path() : clips_dir;
}

fs::path sound_of(const fs::path& recording) {
  fs::path p = recording;
  p.replace_extension(".wav");
  return p;
}

std::int64_t unix_ms(fs::file_time_type t) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(file_clock::to_sys(t).time_since_epoch()).count();
}

}  // namespace

std::vector<RawRecording> list_raw_recordings(const fs::path& clips_dir) {
  std::vector<RawRecording> out;
  std::error_code ec;
  for (fs::directory_iterator it(raw_dir(clips_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".mp4") continue;
    std::error_code e1, e2;
    auto bytes = it->file_size(e1);
    auto modified = it->last_write_time(e2);
    if (e1 || e2) continue;
    out.push_back({it->path(), bytes, modified});
  }
  std::stable_sort(out.begin(), out.end(), [](const RawRecording& a, const RawRecording& b) {
    return a.modified > b.modified;
  });
  return out;
}

std::uint64_t raw_recordings_bytes(const fs::path& clips_dir) {
  const fs::path data = data_of(clips_dir);
  std::uint64_t total = 0;
  // Only what the cap may free counts: a video of the user's in the folder (or in a folder that
  // "raw" links to) is never deleted, and counting it would show space that never comes free.
  for (const auto& r : list_raw_recordings(clips_dir))
    if (is_own_recording(data, r.path)) total += r.bytes;
  return total;
}

std::uint64_t prune_raw_recordings(const fs::path& clips_dir, std::size_t keep,
                                   std::span<const fs::path> spare) {
  const fs::path data = data_of(clips_dir);
  // Only the recorder's own recordings are counted against `keep`: a newer video of the user's
  // (never ours to prune) would otherwise take the place of the player's newest recording.
  std::vector<RawRecording> recordings = list_raw_recordings(clips_dir);
  std::erase_if(recordings, [&](const RawRecording& r) { return !is_own_recording(data, r.path); });
  auto spared = [&](const fs::path& p) {
    return std::any_of(spare.begin(), spare.end(), [&](const fs::path& s) {
      return s.lexically_normal() == p.lexically_normal();
    });
  };
  std::uint64_t freed = 0;
  for (std::size_t i = keep; i < recordings.size(); ++i) {
    const RawRecording& r = recordings[i];
    // A recording whose clips are still owed is never taken, and the aim queue is not told.
    if (spared(r.path)) continue;
    const auto& release = core_services().release_aim_job;
    if (release && release(data, r.path.string())) continue;
    std::error_code ec;
    fs::remove(sound_of(r.path), ec);
    if (fs::remove(r.path, ec) && !ec) freed += r.bytes;
  }
  return freed;
}

std::string remove_match_recording(const fs::path& recording, std::string_view reason) {
  std::error_code ec;
  const auto size = fs::file_size(recording, ec);
  const std::uint64_t mb = ec ? 0 : size >> 20;
  // The path comes from the settings file, which a hand-made entry may point anywhere.
  if (!is_own_recording(data_dir(), recording))
    return fmt::format("Keeping the match recording ({} MB): it is not one this program recorded — {}.",
                       mb, reason);
  const auto& release = core_services().release_aim_job;
  if (release && release(data_dir(), recording.string()))
    return fmt::format("Keeping the match recording ({} MB) until its aim analysis is done — {}.",
                       mb, reason);
  fs::remove(sound_of(recording), ec);
  ec.clear();
  if (!fs::remove(recording, ec) || ec)
    return fmt::format("Could not remove the match recording ({} MB): {}", mb,
                       ec ? ec.message() : "No such file or directory");
  return fmt::format("Removed the match recording ({} MB) — {}.", mb, reason);
}

std::uint64_t sweep_orphan_audio(const fs::path& clips_dir) {
  const fs::path data = data_of(clips_dir);
  const std::int64_t now = clock().now_ms();
  std::uint64_t freed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(raw_dir(clips_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".wav") continue;
    fs::path video = p;
    video.replace_extension(".mp4");
    std::error_code e;
    if (!is_own_recording(data, video) || fs::exists(video, e) || e) continue;
    auto modified = it->last_write_time(e);
    if (e || now - unix_ms(modified) < kOrphanAgeMs) continue;
    auto bytes = it->file_size(e);
    if (e) continue;
    if (fs::remove(p, e) && !e) freed += bytes;
  }
  return freed;
}

}  // namespace brenx
