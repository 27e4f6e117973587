#pragma once
// The analysis of a montage's song: its drop, when one is wanted, and the loudness of every
// stretch between two beats of its grid, over the whole signal and over its bass, by which the
// song edit tells strong bars from weak ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace brenx::studio {

// One level in dB per pair of neighbouring grid beats.
struct SongLevels {
  std::vector<double> full;
  std::vector<double> low;  // below 120 Hz
  bool operator==(const SongLevels&) const = default;
};

struct SongAnalysis {
  std::optional<std::int64_t> drop;  // ms, when asked for and found
  std::optional<SongLevels> levels;  // none without beats or when the song does not decode
};

// Blocking: runs ffmpeg once for the drop (when asked) and once for the levels (when there are
// beats). Never fails: a half that cannot be computed is left out.
SongAnalysis montage_beats_task(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& music,
                                std::span<const std::int64_t> beats_ms, bool find_drop);

}  // namespace brenx::studio
