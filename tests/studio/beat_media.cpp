#include "studio/beat_media.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/files.hpp"
#include "common/process.hpp"

namespace brenx::test {

namespace fs = std::filesystem;

namespace {

// Runs ffmpeg's aevalsrc into `name` in the cache unless it is there already. Several test
// processes may make the same file at once: each writes its own temporary and renames it.
fs::path cached(const fs::path& cache, const std::string& name, const std::string& expr,
                double seconds, int rate = 44100) {
  const fs::path target = cache / name;
  std::error_code ec;
  if (fs::exists(target, ec)) return target;
  fs::create_directories(cache, ec);
  const fs::path tmp = unique_temp_name(target.string() + ".part");
  Command cmd{find_on_path("ffmpeg").value_or("ffmpeg").string(),
              {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
               fmt::format("aevalsrc='{}':s={}:d={}", expr, rate, seconds), "-c:a", "pcm_s16le",
               "-f", "wav", tmp.string()}};
  auto run = run_process(cmd);
  if (!run || !run->ok()) {
    fs::remove(tmp, ec);
    throw std::runtime_error(name + ": " + (run ? run->err_tail : run.error().message()));
  }
  fs::rename(tmp, target, ec);
  if (ec) throw std::runtime_error(name + ": " + ec.message());
  return target;
}

std::string num(double x) { return fmt::format("{:.6f}", x); }

// The beats elapsed at time t for a tempo that starts at `bpm` at 0.1 s and rises by `drift`
// per minute, plus 100 so that it stays positive before the first beat; and the made beats.
std::string beat_count(double bpm, double drift) {
  const double c = drift / 60.0;
  return fmt::format("({}*((t-0.1)+{}*(t-0.1)*(t-0.1)/2)+100)", num(bpm / 60.0), num(c));
}
std::vector<double> beat_times(double bpm, double drift, double seconds) {
  std::vector<double> out;
  const double c = drift / 60.0;
  for (int k = 0;; ++k) {
    const double s = k * 60.0 / bpm;  // seconds after 0.1 at the starting tempo
    const double at = c == 0 ? s : (-1 + std::sqrt(1 + 2 * c * s)) / c;
    if (0.1 + at >= seconds - 0.05) break;
    out.push_back(0.1 + at);
  }
  return out;
}

// The drum voices of one beat count expression B: phase (seconds since the beat), kick, snare
// on two and four, hats on the eighths.
struct Voices {
  std::string kick, snare, hats, noise;
};
Voices voices(const std::string& b, double bpm) {
  const std::string ph = fmt::format("(({0}-floor({0}))*{1})", b, num(60.0 / bpm));
  const std::string eighth = fmt::format("((2*{0}-floor(2*{0}))*{1})", b, num(30.0 / bpm));
  return {fmt::format("0.7*sin(2*PI*55*{0})*exp(-{0}*12)", ph),
          fmt::format("0.4*(random(0)*2-1)*exp(-{0}*30)*mod(floor({1}),2)", ph, b),
          fmt::format("0.15*(random(1)*2-1)*exp(-{0}*120)", eighth),
          "0.02*(random(2)*2-1)"};
}

}  // namespace

BeatFixture click_track(const fs::path& cache, double bpm) {
  const double period = 60.0 / bpm;
  const std::string expr = fmt::format("0.8*sin(2*PI*2000*t)*exp(-mod(t-0.1+{0},{1})*60)",
                                       num(100 * period), num(period));
  BeatFixture f;
  f.name = fmt::format("click-{:.0f}", bpm);
  f.file = cached(cache, f.name + ".wav", expr, 30);
  f.bpm = bpm;
  f.beats_s = beat_times(bpm, 0, 30);
  return f;
}

BeatFixture drum_pattern(const fs::path& cache, double bpm, double drift) {
  const Voices v = voices(beat_count(bpm, drift), bpm);
  BeatFixture f;
  f.name = fmt::format("drums-{:.0f}{}", bpm, drift == 0 ? "" : "-drift");
  f.file = cached(cache, f.name + ".wav",
                  fmt::format("{}+{}+{}+{}", v.kick, v.snare, v.hats, v.noise), 40);
  f.bpm = bpm;
  f.beats_s = beat_times(bpm, drift, 40);
  f.steady = drift == 0;
  return f;
}

BeatFixture breakdown_song(const fs::path& cache, double bpm) {
  const std::string b = beat_count(bpm, 0);
  const Voices v = voices(b, bpm);
  // Bars 8 to 15 (beats 32 to 63 of the song, 132 to 163 of the count) hold no bass or kick.
  const std::string full = fmt::format("(lt({0},132)+gte({0},164))", b);
  const std::string bar = fmt::format("mod(floor(({0}-100)/4),4)", b);
  const std::string bass = fmt::format(
      "0.5*sin(2*PI*if(lt({0},2),55,if(lt({0},3),73.42,65.41))*t)", bar);
  const double seconds = 0.1 + 96 * 60.0 / bpm + 0.5;
  BeatFixture f;
  f.name = fmt::format("song-{:.0f}", bpm);
  f.file = cached(cache, f.name + ".wav",
                  fmt::format("{}*({}+{})+{}+{}+{}", full, bass, v.kick, v.snare, v.hats, v.noise),
                  seconds);
  f.bpm = bpm;
  f.beats_s = beat_times(bpm, 0, seconds);
  f.drop_s = f.beats_s.at(64);
  return f;
}

BeatFixture offbeat_song(const fs::path& cache, double bpm) {
  const std::string b = beat_count(bpm, 0);
  const Voices v = voices(b, bpm);
  // Seconds since the last off-beat (halfway between two beats); the bass sounds on the
  // off-beats after the first and third beats of each bar.
  const std::string off = fmt::format("(({0}+0.5-floor({0}+0.5))*{1})", b, num(60.0 / bpm));
  const std::string bass =
      fmt::format("0.6*sin(2*PI*110*{0})*exp(-{0}*9)*mod(floor({1}+0.5),2)", off, b);
  BeatFixture f;
  f.name = fmt::format("offbeat-{:.0f}", bpm);
  f.file = cached(cache, f.name + ".wav", fmt::format("{}+{}+{}", v.kick, bass, v.noise), 30);
  f.bpm = bpm;
  f.beats_s = beat_times(bpm, 0, 30);
  return f;
}

fs::path tone_wav(const fs::path& cache, double seconds) {
  return cached(cache, fmt::format("tone-{}s.wav", seconds), "0.5*sin(2*PI*440*t)", seconds);
}

std::vector<BeatFixture> all_beat_fixtures(const fs::path& cache) {
  std::vector<BeatFixture> out;
  for (double bpm : {70, 90, 110, 120, 130, 140, 160, 190}) out.push_back(click_track(cache, bpm));
  out.push_back(drum_pattern(cache, 100, 0));
  out.push_back(drum_pattern(cache, 128, 0.02));
  out.push_back(drum_pattern(cache, 85, 0.03));
  out.push_back(breakdown_song(cache, 120));
  out.push_back(breakdown_song(cache, 100));
  out.push_back(offbeat_song(cache, 160));
  return out;
}

double beat_f_measure(const std::vector<double>& estimated, const std::vector<double>& made,
                      double tolerance) {
  if (estimated.empty() || made.empty()) return 0;
  std::vector<bool> used(made.size(), false);
  std::size_t hits = 0;
  for (double e : estimated) {
    std::size_t best = made.size();
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (used[i] || std::abs(made[i] - e) > tolerance) continue;
      if (best == made.size() || std::abs(made[i] - e) < std::abs(made[best] - e)) best = i;
    }
    if (best < made.size()) {
      used[best] = true;
      ++hits;
    }
  }
  const double p = static_cast<double>(hits) / static_cast<double>(estimated.size());
  const double r = static_cast<double>(hits) / static_cast<double>(made.size());
  return hits == 0 ? 0 : 2 * p * r / (p + r);
}

}  // namespace brenx::test
