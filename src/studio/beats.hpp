#pragma once
// The tempo, beats, strong hits and drop of a piece of audio, found from the audio alone: ffmpeg
// decodes the first ten minutes to mono samples at 22,050 Hz; a spectral-flux onset envelope is
// built from 2,048-point transforms every 512 samples; the tempo is the envelope's strongest
// autocorrelation lag under a prior around 120 BPM; the beats are placed by dynamic programming;
// hits are peaks of the envelope; and the drop is the beat where the bass comes back after a
// quiet stretch (else the biggest rise, else the loudest stretch).
//
// The stages are exposed one by one so that tests can feed them made-up envelopes and levels.
// Every decision here is taken to the frame, so this file is compiled without fast-math and
// without contraction into fused multiply-adds.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx::studio {

struct BeatAnalysis {
  double bpm = 0;                  // rounded to one decimal
  std::vector<std::int64_t> beats;  // ms from the start, ascending
  std::vector<std::int64_t> hits;   // ms, ascending
  double confidence = 0;            // 0 to 1
  std::optional<std::int64_t> drop;  // ms; one of the beats
  bool operator==(const BeatAnalysis&) const = default;
};

inline constexpr int kBeatRate = 22050;
inline constexpr std::size_t kBeatFrame = 2048;
inline constexpr std::size_t kBeatHop = 512;
inline constexpr std::size_t kBeatShortest = 44100;

inline constexpr const char* kAudioTooShort = "That audio is too short to find a beat in.";

// ffmpeg's mono 22,050 Hz 32-bit samples of the first 600 s. Errors: "decoding the audio" when
// ffmpeg cannot be run, "ffmpeg could not read that audio" when it fails on the file.
Result<std::vector<float>> decode_audio_mono(const std::filesystem::path& ffmpeg,
                                             const std::filesystem::path& file);

// Decodes and analyses; the decode's errors, or kAudioTooShort under 44,100 samples.
Result<BeatAnalysis> detect_beats(const std::filesystem::path& ffmpeg,
                                  const std::filesystem::path& file);

// The analysis of decoded samples. Samples that are not finite count as silence.
Result<BeatAnalysis> analyse_beats(std::span<const float> samples);

// One level in dB per pair of neighbouring beats (ms): the mean square of the samples between
// them, floored at 1e-12; -90 when the pair holds no sample. Here as in lowpass_120hz, a sample
// that is not a finite number counts as silence.
std::vector<double> beat_levels_db(std::span<const double> samples,
                                   std::span<const std::int64_t> beats_ms);

// Two one-pole low-pass stages at 120 Hz: the bass of the signal.
std::vector<double> lowpass_120hz(std::span<const double> samples);

// The stages of the analysis.
// The spectral-flux onset envelope, one value per frame ((n - 2048) / 512 frames).
std::vector<double> onset_envelope(std::span<const float> samples);
// Local mean removed and scaled to unit RMS.
std::vector<double> normalise_envelope(std::span<const double> onsets);
struct Tempo {
  int best_lag = 0;
  double period = 0;  // frames, the best lag refined
  double bpm = 0;
  double confidence = 0;
};
Tempo find_tempo(std::span<const double> envelope);
// Beat frames, ascending, reaching back to the start at the period.
std::vector<std::int64_t> track_beats(std::span<const double> envelope, double period);
// The beats of a slow tempo (period P) kept on the phase of the tempo twice as fast that
// carries the stronger onsets: when the quarters of the gaps between the beats outweigh the beats
// and the midpoints, the grid lies between the song's beats and moves by a quarter of P, to the
// quarter (first or third) whose frames carry the stronger onsets. Otherwise unchanged.
std::vector<std::int64_t> keep_beat_phase(std::span<const double> envelope,
                                          std::vector<std::int64_t> beats, double period);
// Frames of the strong onsets.
std::vector<std::int64_t> find_hits(std::span<const double> envelope);
// The drop among at least 25 beats (ms), from the samples' levels; none with fewer beats.
std::optional<std::int64_t> find_drop(std::span<const double> samples,
                                      std::span<const std::int64_t> beats_ms);
// The ms of a frame's centre.
std::int64_t frame_ms(std::int64_t frame);

// {bpm, beatsMs, hitsMs, confidence, dropMs} in that order; dropMs null when there is none.
OJson beat_analysis_json(const BeatAnalysis& analysis);

}  // namespace brenx::studio
