/*
 * Computes a song's drop and the loudness between its beats as two independent halves, so that a
 * failure in one leaves the other's result in place.
 */
#include "studio/montage_beats.hpp"

#include "studio/beats.hpp"

namespace brenx::studio {

SongAnalysis montage_beats_task(const std::filesystem::path& ffmpeg,
                                const std::filesystem::path& music,
                                std::span<const std::int64_t> beats_ms, bool find_drop) {
  SongAnalysis out;
  if (find_drop)
    if (auto analysis = detect_beats(ffmpeg, music)) out.drop = analysis->drop;
  // A drop found above is still returned; without a grid there are no stretches to measure.
  if (beats_ms.empty()) return out;
  auto samples = decode_audio_mono(ffmpeg, music);
  if (!samples) return out;
  const std::vector<double> wide(samples->begin(), samples->end());
  out.levels = SongLevels{beat_levels_db(wide, beats_ms), beat_levels_db(lowpass_120hz(wide), beats_ms)};
  return out;
}

}  // namespace brenx::studio
