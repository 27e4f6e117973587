#include "studio/beats.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cstring>
#include <numbers>

#include "common/ffmpeg_run.hpp"
#include "common/process.hpp"

namespace brenx::studio {
namespace {

constexpr std::size_t kN = kBeatFrame;
constexpr std::size_t kBins = 1023;  // bins 1 .. 1023 are used
constexpr int kMeanReach = 16;
constexpr int kMinLag = 13;
constexpr int kMaxLag = 44;
constexpr double kPriorCentre = 21.533203125;  // 120 BPM in frames
constexpr double kPriorWidth = 0.9;             // octaves
constexpr double kFramesPerMinute = 2583.984375;
constexpr double kHitThreshold = 2.5;
constexpr double kHitMerge = 0.12;  // s
constexpr std::size_t kDropFewestBeats = 25;
constexpr double kLowpassA = 0.03361619088336121;
constexpr double kLowpassKeep = 0.9663838091166388;

// The window, the bit-reversal order and the twiddle factors of the 2,048-point transform, made
// once. The factors e^(-2 pi i k / size) of each butterfly size lie side by side (size 2 first,
// then 4, ...), so the inner loop reads them in order; each is the entry k * (2048 / size) of the
// one table of the full size, so every size uses the very same values.
struct FftTables {
  std::array<double, kN> window;
  std::array<std::uint16_t, kN> reversed;
  std::array<double, kN - 1> cos_t;  // size s starts at s / 2 - 1
  std::array<double, kN - 1> sin_t;
  FftTables() {
    const double two_pi = 2 * std::numbers::pi;
    for (std::size_t i = 0; i < kN; ++i)
      window[i] = 0.5 - 0.5 * std::cos(two_pi * static_cast<double>(i) / static_cast<double>(kN));
    for (std::size_t i = 0; i < kN; ++i) {
      std::size_t r = 0;
      for (std::size_t b = 1, x = i; b < kN; b <<= 1, x >>= 1) r = (r << 1) | (x & 1);
      reversed[i] = static_cast<std::uint16_t>(r);
    }
    std::array<double, kN / 2> full_cos{}, full_sin{};
    for (std::size_t k = 0; k < kN / 2; ++k) {
      const double angle = -two_pi * static_cast<double>(k) / static_cast<double>(kN);
      full_cos[k] = std::cos(angle);
      full_sin[k] = std::sin(angle);
    }
    for (std::size_t half = 1; half < kN; half <<= 1)
      for (std::size_t k = 0; k < half; ++k) {
        cos_t[half - 1 + k] = full_cos[k * (kN / (2 * half))];
        sin_t[half - 1 + k] = full_sin[k * (kN / (2 * half))];
      }
  }
};

const FftTables& tables() {
  static const FftTables t;
  return t;
}

// In place, input already in bit-reversed order: butterflies of size 2, 4, ..., 2048.
void butterflies(double* __restrict re, double* __restrict im, const FftTables& t) {
  for (std::size_t half = 1; half < kN; half <<= 1) {
    const double* wr = t.cos_t.data() + half - 1;
    const double* wi = t.sin_t.data() + half - 1;
    for (std::size_t start = 0; start < kN; start += 2 * half) {
      double* ar = re + start;
      double* ai = im + start;
      double* br = ar + half;
      double* bi = ai + half;
      for (std::size_t k = 0; k < half; ++k) {
        const double xr = br[k] * wr[k] - bi[k] * wi[k];
        const double xi = br[k] * wi[k] + bi[k] * wr[k];
        br[k] = ar[k] - xr;
        bi[k] = ai[k] - xi;
        ar[k] += xr;
        ai[k] += xi;
      }
    }
  }
}

// Mean of v over [lo, hi).
double mean_of(std::span<const double> v, std::size_t lo, std::size_t hi) {
  double sum = 0;
  for (std::size_t i = lo; i < hi; ++i) sum += v[i];
  return sum / static_cast<double>(hi - lo);
}

// A sample as the analysis reads it: what is not a finite number is silence, so that every
// ordering below stays defined.
double clean(double x) { return std::isfinite(x) ? x : 0.0; }

std::int64_t round_i(double x) { return static_cast<std::int64_t>(std::round(x)); }

}  // namespace

std::int64_t frame_ms(std::int64_t frame) {
  return round_i(static_cast<double>(512 * frame + 1024) / 22050.0 * 1000.0);
}

std::vector<double> onset_envelope(std::span<const float> samples) {
  if (samples.size() < kN) return {};
  const std::size_t frames = (samples.size() - kN) / kBeatHop;
  std::vector<double> flux(frames, 0.0);
  const FftTables& t = tables();
  std::array<double, kN> re{}, im{};
  std::array<double, kBins> prev{};
  std::array<std::array<double, kBins>, 2> mags{};
  auto flux_of = [&](const std::array<double, kBins>& mag) {
    double sum = 0;
    for (std::size_t k = 0; k < kBins; ++k) {
      const double level = std::log(1.0 + 100.0 * mag[k]);
      const double rise = level - prev[k];
      if (rise > 0) sum += rise;
      prev[k] = level;
    }
    return sum;
  };
  // Two frames per transform: the first as the real part, the next as the imaginary part. Both
  // are real, so their spectra part again by the transform's symmetry:
  // X1(k) = (Z(k) + conj Z(N-k)) / 2 and X2(k) = (Z(k) - conj Z(N-k)) / 2i.
  for (std::size_t f = 0; f < frames; f += 2) {
    const bool pair = f + 1 < frames;
    const float* x1 = samples.data() + f * kBeatHop;
    const float* x2 = x1 + kBeatHop;
    for (std::size_t i = 0; i < kN; ++i) {
      const std::size_t r = t.reversed[i];
      re[r] = t.window[i] * clean(x1[i]);
      im[r] = pair ? t.window[i] * clean(x2[i]) : 0.0;
    }
    butterflies(re.data(), im.data(), t);
    for (std::size_t k = 1; k <= kBins; ++k) {
      const double a = re[k], b = im[k], c = re[kN - k], d = im[kN - k];
      mags[0][k - 1] = 0.5 * std::sqrt((a + c) * (a + c) + (b - d) * (b - d));
      mags[1][k - 1] = 0.5 * std::sqrt((b + d) * (b + d) + (a - c) * (a - c));
    }
    const double first = flux_of(mags[0]);
    flux[f] = f == 0 ? 0.0 : first;
    if (pair) flux[f + 1] = flux_of(mags[1]);
  }
  return flux;
}

std::vector<double> normalise_envelope(std::span<const double> onsets) {
  const std::size_t frames = onsets.size();
  std::vector<double> v(frames, 0.0);
  if (frames == 0) return v;
  double squares = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const std::size_t lo = f >= kMeanReach ? f - kMeanReach : 0;
    const std::size_t hi = std::min(frames, f + kMeanReach + 1);
    v[f] = std::max(0.0, onsets[f] - mean_of(onsets, lo, hi));
    squares += v[f] * v[f];
  }
  const double scale = std::max(std::sqrt(squares / static_cast<double>(frames)), 1e-9);
  for (double& x : v) x /= scale;
  return v;
}

Tempo find_tempo(std::span<const double> v) {
  const int frames = static_cast<int>(v.size());
  const int top = std::max(kMinLag, std::min(frames / 2, kMaxLag));
  // Autocorrelations by lag, made when first asked for (at most three per tried lag).
  std::vector<double> r_cache(static_cast<std::size_t>(2 * kMaxLag + 2), -1.0);
  std::vector<bool> r_known(r_cache.size(), false);
  auto r = [&](int lag) {
    if (lag < 0 || lag >= frames) return 0.0;  // not reached for inputs of 2 s or more
    auto i = static_cast<std::size_t>(lag);
    if (!r_known[i]) {
      double sum = 0;
      for (int j = 0; j + lag < frames; ++j)
        sum += v[static_cast<std::size_t>(j)] * v[static_cast<std::size_t>(j + lag)];
      r_cache[i] = sum / static_cast<double>(frames - lag);
      r_known[i] = true;
    }
    return r_cache[i];
  };
  std::vector<double> scores;
  for (int lag = kMinLag; lag <= top; ++lag) {
    const double octaves = std::log2(static_cast<double>(lag) / kPriorCentre) / kPriorWidth;
    const double prior = std::exp(-0.5 * (octaves * octaves));
    const double sum = r(lag) + 0.5 * r(std::min(2 * lag, frames - 1)) + 0.25 * r(lag / 2);
    scores.push_back(prior * sum);
  }
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[best]) best = i;
  Tempo out;
  out.best_lag = kMinLag + static_cast<int>(best);
  double offset = 0;
  if (out.best_lag >= kMinLag + 1 && out.best_lag < top) {
    const double y0 = scores[best - 1], y1 = scores[best], y2 = scores[best + 1];
    const double d = y0 - 2 * y1 + y2;
    if (std::abs(d) > 1e-12) offset = std::clamp(0.5 * (y0 - y2) / d, -0.5, 0.5);
  }
  out.period = out.best_lag + offset;
  out.bpm = std::round(kFramesPerMinute / out.period * 10) / 10;
  std::vector<double> sorted = scores;
  std::sort(sorted.begin(), sorted.end());
  const double median = std::max(sorted[sorted.size() / 2], 1e-9);
  out.confidence = std::clamp((scores[best] / median - 1) / 3, 0.0, 1.0);
  return out;
}

std::vector<std::int64_t> track_beats(std::span<const double> v, double period) {
  const auto frames = static_cast<std::int64_t>(v.size());
  if (frames == 0) return {};
  std::vector<double> cum(v.size(), 0.0);
  std::vector<std::int64_t> back(v.size(), -1);
  // The spacing penalty depends on the distance alone: 100 (ln(d / P))^2 for every distance a
  // candidate can have (up to 2P + 1 frames).
  std::vector<double> penalty(static_cast<std::size_t>(2 * period) + 3, 0.0);
  for (std::size_t d = 1; d < penalty.size(); ++d) {
    const double stretch = std::log(static_cast<double>(d) / period);
    penalty[d] = 100 * (stretch * stretch);
  }
  for (std::int64_t t = 0; t < frames; ++t) {
    const double tf = static_cast<double>(t);
    const std::int64_t near = round_i(tf - period / 2);
    double best_score = 0;
    std::int64_t best = -1;
    if (near >= 0) {
      const std::int64_t lo = std::max<std::int64_t>(0, round_i(tf - 2 * period));
      const std::int64_t hi = std::min(t - 1, near);
      for (std::int64_t p = lo; p <= hi; ++p) {
        const double score =
            cum[static_cast<std::size_t>(p)] - penalty[static_cast<std::size_t>(t - p)];
        if (best < 0 || score > best_score) {
          best_score = score;
          best = p;
        }
      }
    }
    const auto ti = static_cast<std::size_t>(t);
    cum[ti] = v[ti] + (best >= 0 ? std::max(0.0, best_score) : 0.0);
    back[ti] = best >= 0 && best_score > 0 ? best : -1;
  }
  const auto from = static_cast<std::int64_t>(std::floor(std::max(0.0, static_cast<double>(frames) - period)));
  std::int64_t last = from;
  for (std::int64_t t = from; t < frames; ++t)
    if (cum[static_cast<std::size_t>(t)] >= cum[static_cast<std::size_t>(last)]) last = t;
  std::vector<std::int64_t> beats;
  for (std::int64_t b = last; b >= 0; b = back[static_cast<std::size_t>(b)]) beats.push_back(b);
  std::reverse(beats.begin(), beats.end());
  const double first = static_cast<double>(beats.front());
  std::vector<std::int64_t> before;
  for (int k = 1; first - k * period >= 0; ++k) before.push_back(round_i(first - k * period));
  beats.insert(beats.begin(), before.rbegin(), before.rend());
  return beats;
}

std::vector<std::int64_t> keep_beat_phase(std::span<const double> v,
                                          std::vector<std::int64_t> beats, double period) {
  const auto frames = static_cast<std::int64_t>(v.size());
  if (beats.size() < 2) return beats;
  // The onsets at each quarter of the gaps between the beats: the beats and the midpoints are
  // one phase of the tempo twice as fast, the quarters between them the other.
  std::array<double, 4> quarter{};
  auto at = [&](std::size_t i, int q) {
    const double d = static_cast<double>(beats[i + 1] - beats[i]);
    return round_i(static_cast<double>(beats[i]) + q * d / 4);
  };
  for (std::size_t i = 0; i + 1 < beats.size(); ++i)
    for (int q = 0; q < 4; ++q) quarter[q] += v[static_cast<std::size_t>(at(i, q))];
  if (!(quarter[1] + quarter[3] > quarter[0] + quarter[2])) return beats;
  const int q = quarter[3] > quarter[1] ? 3 : 1;
  std::vector<std::int64_t> moved;
  for (std::size_t i = 0; i + 1 < beats.size(); ++i) moved.push_back(at(i, q));
  // Out to both ends of the audio at the period, as the tracked beats reach.
  const double first = static_cast<double>(moved.front());
  std::vector<std::int64_t> before;
  for (int k = 1; first - k * period >= 0; ++k) before.push_back(round_i(first - k * period));
  const double last = static_cast<double>(moved.back());
  for (int k = 1; round_i(last + k * period) < frames; ++k) moved.push_back(round_i(last + k * period));
  moved.insert(moved.begin(), before.rbegin(), before.rend());
  return moved;
}

std::vector<std::int64_t> find_hits(std::span<const double> v) {
  std::vector<std::int64_t> hits;
  for (std::size_t f = 1; f + 1 < v.size(); ++f) {
    if (!(v[f] >= kHitThreshold && v[f] >= v[f - 1] && v[f] >= v[f + 1])) continue;
    if (!hits.empty()) {
      auto& h = hits.back();
      const double apart =
          static_cast<double>((static_cast<std::int64_t>(f) - h) * 512) / static_cast<double>(kBeatRate);
      if (apart < kHitMerge) {
        if (v[f] > v[static_cast<std::size_t>(h)]) h = static_cast<std::int64_t>(f);
        continue;
      }
    }
    hits.push_back(static_cast<std::int64_t>(f));
  }
  return hits;
}

namespace {

// The samples of the stretch between two beats (ms): [start, end), empty when start >= end.
std::pair<double, double> pair_range(std::int64_t from_ms, std::int64_t to_ms, std::size_t count) {
  auto sample_at = [](std::int64_t ms) {
    return std::floor(static_cast<double>(std::max<std::int64_t>(ms, 0)) / 1000.0 * 22050.0);
  };
  return {sample_at(from_ms), std::min(sample_at(to_ms), static_cast<double>(count))};
}

double level_db(double squares, std::size_t n) {
  return 10.0 * std::log10(std::max(squares / static_cast<double>(n), 1e-12));
}

constexpr double kEmptyLevel = -90.0;

// The levels of the whole signal and of its bass for ascending beats, in one pass over the
// samples: the same values as beat_levels_db of the samples and of lowpass_120hz of them, without
// a second copy of ten minutes of audio.
template <class T>
std::pair<std::vector<double>, std::vector<double>> drop_levels(std::span<const T> x,
                                                                std::span<const std::int64_t> b) {
  std::vector<double> full, low;
  double s1 = 0, s2 = 0;
  std::size_t at = 0;  // the next sample the filter has not seen
  auto step = [&](std::size_t i) {
    s1 = kLowpassKeep * s1 + kLowpassA * clean(static_cast<double>(x[i]));
    s2 = kLowpassKeep * s2 + kLowpassA * s1;
  };
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    const auto [start, end] = pair_range(b[i], b[i + 1], x.size());
    if (!(start < end)) {
      full.push_back(kEmptyLevel);
      low.push_back(kEmptyLevel);
      continue;
    }
    const auto from = static_cast<std::size_t>(start), to = static_cast<std::size_t>(end);
    for (; at < from; ++at) step(at);
    double sq = 0, sq_low = 0;
    for (; at < to; ++at) {
      step(at);
      const double v = clean(static_cast<double>(x[at]));
      sq += v * v;
      sq_low += s2 * s2;
    }
    full.push_back(level_db(sq, to - from));
    low.push_back(level_db(sq_low, to - from));
  }
  return {std::move(full), std::move(low)};
}

// The drop from the per-beat levels of the whole signal and of its bass.
std::int64_t drop_from_levels(const std::vector<double>& full, const std::vector<double>& low,
                              std::span<const std::int64_t> beats) {
  const std::size_t k = low.size();
  std::vector<double> sorted = low;
  std::sort(sorted.begin(), sorted.end());
  const double q75 = sorted[(3 * k) / 4];
  const double quiet = q75 - 20, loud = q75 - 8;

  // The return after the longest quiet stretch of the bass.
  std::optional<std::size_t> candidate;
  std::int64_t candidate_len = 0;
  for (std::size_t start = 0;;) {
    std::size_t e = start;
    while (e < k && !(low[e] < quiet)) ++e;
    if (e == k) break;
    std::size_t o = e + 1;
    while (o < k && !(low[o] >= quiet)) ++o;
    const std::int64_t length = beats[std::min(o, beats.size() - 1)] - beats[e];
    if (length >= 1200 && o + 16 <= k) {
      std::array<double, 8> next{};
      std::copy(low.begin() + static_cast<std::ptrdiff_t>(o),
                low.begin() + static_cast<std::ptrdiff_t>(o + 8), next.begin());
      std::sort(next.begin(), next.end());
      if (low[o] > loud && next[4] > quiet && (!candidate || length > candidate_len)) {
        candidate = o;
        candidate_len = length;
      }
    }
    if (o >= k) break;
    start = o;
  }
  if (candidate) return beats[*candidate];

  // Else the biggest rise of the whole signal into a loud stretch.
  sorted = full;
  std::sort(sorted.begin(), sorted.end());
  const double p70 = sorted[std::min(k - 1, (7 * k) / 10)];
  std::optional<std::size_t> rise_at;
  double best_rise = 0;
  for (std::size_t s = 8; s + 16 <= k; ++s) {
    const double level = mean_of(full, s, s + 16);
    if (level < p70 - 1) continue;
    const double rise = level - mean_of(full, s - 8, s);
    if (!rise_at || rise > best_rise) {
      rise_at = s;
      best_rise = rise;
    }
  }
  if (rise_at && best_rise >= 2) return beats[*rise_at];

  // Else the loudest stretch.
  std::size_t loudest = 0;
  double loudest_level = 0;
  for (std::size_t s = 0; s + 16 <= k; ++s) {
    const double level = mean_of(full, s, s + 16);
    if (s == 0 || level >= loudest_level) {
      loudest = s;
      loudest_level = level;
    }
  }
  return beats[loudest];
}

}  // namespace

std::vector<double> beat_levels_db(std::span<const double> x, std::span<const std::int64_t> b) {
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    const auto [start, end] = pair_range(b[i], b[i + 1], x.size());
    if (!(start < end)) {
      out.push_back(kEmptyLevel);
      continue;
    }
    const auto s = static_cast<std::size_t>(start), e = static_cast<std::size_t>(end);
    double sum = 0;
    for (std::size_t j = s; j < e; ++j) {
      const double v = clean(x[j]);
      sum += v * v;
    }
    out.push_back(level_db(sum, e - s));
  }
  return out;
}

std::vector<double> lowpass_120hz(std::span<const double> x) {
  std::vector<double> out(x.size());
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    s1 = kLowpassKeep * s1 + kLowpassA * clean(x[i]);
    s2 = kLowpassKeep * s2 + kLowpassA * s1;
    out[i] = s2;
  }
  return out;
}

std::optional<std::int64_t> find_drop(std::span<const double> x,
                                      std::span<const std::int64_t> beats) {
  if (beats.size() < kDropFewestBeats) return std::nullopt;
  const auto [full, low] = drop_levels(x, beats);
  return drop_from_levels(full, low, beats);
}

Result<BeatAnalysis> analyse_beats(std::span<const float> samples) {
  if (samples.size() < kBeatShortest) return fail(kAudioTooShort);
  const std::vector<double> v = normalise_envelope(onset_envelope(samples));
  const Tempo tempo = find_tempo(v);
  BeatAnalysis out;
  out.bpm = tempo.bpm;
  out.confidence = tempo.confidence;
  std::vector<std::int64_t> beats = track_beats(v, tempo.period);
  // A tempo whose double was in the search range may be half of the song's own: its grid must
  // still fall on the song's beats, not between them.
  if (tempo.best_lag >= 2 * kMinLag) beats = keep_beat_phase(v, std::move(beats), tempo.period);
  for (auto f : beats) out.beats.push_back(frame_ms(f));
  for (auto f : find_hits(v)) out.hits.push_back(frame_ms(f));
  if (out.beats.size() >= kDropFewestBeats) {
    const auto [full, low] = drop_levels(samples, out.beats);
    out.drop = drop_from_levels(full, low, out.beats);
  }
  return out;
}

Result<std::vector<float>> decode_audio_mono(const std::filesystem::path& ffmpeg,
                                             const std::filesystem::path& file) {
  // A file on a drive that stopped answering, or one that keeps ffmpeg decoding without getting
  // anywhere, ends the run by its bounds.
  auto run = run_ffmpeg_bounded(ffmpeg,
                                {"-hide_banner", "-loglevel", "error", "-t", "600", "-i", file.string(), "-vn",
                                 "-ac", "1", "-ar", "22050", "-f", "f32le", "-"},
                                ffmpeg_spin_cpu_ms(), true);
  if (!run) return fail(std::move(run.error()).context("decoding the audio"));
  if (run->timed_out) return fail(stopped_run_sentence(*run, "That audio"));
  if (!run->ok()) return fail(Error(last_error_line(run->err_tail)).context("ffmpeg could not read that audio"));
  std::vector<float> samples(run->out.size() / 4);
  // The program runs on little-endian machines only, as ffmpeg's f32le output is.
  static_assert(std::endian::native == std::endian::little);
  if (!samples.empty()) std::memcpy(samples.data(), run->out.data(), samples.size() * 4);
  return samples;
}

Result<BeatAnalysis> detect_beats(const std::filesystem::path& ffmpeg,
                                  const std::filesystem::path& file) {
  auto samples = decode_audio_mono(ffmpeg, file);
  if (!samples) return fail(std::move(samples.error()));
  return analyse_beats(*samples);
}

OJson beat_analysis_json(const BeatAnalysis& a) {
  OJson out = OJson::object();
  out["bpm"] = a.bpm;
  out["beatsMs"] = a.beats;
  out["hitsMs"] = a.hits;
  out["confidence"] = a.confidence;
  out["dropMs"] = opt_json(a.drop);
  return out;
}

}  // namespace brenx::studio
