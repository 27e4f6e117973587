// The beat detector against aubio's tempo tracker, on every beat fixture (click tracks at 70 to
// 190 BPM, drum patterns with noise and drift, songs with a breakdown or an off-beat bass): both read the same
// decoded 22,050 Hz samples with a 2,048-sample window and a 512-sample hop. Per file: the time
// of each analysis (CPU time of this one thread, best of three), the tempo and the beat
// F-measure (±70 ms) of each, and the error of our drop where the file has one. The goal is our
// time at or below aubio's over the whole set. A plain program, since it measures whole runs.
#include <aubio/aubio.h>
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "common/process.hpp"
#include "studio/beat_media.hpp"
#include "studio/beats.hpp"

namespace fs = std::filesystem;
using namespace brenx;

namespace {

double thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The best of three runs' CPU seconds.
double best_of_three(const std::function<void()>& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t0 = thread_cpu();
    run();
    best = std::min(best, thread_cpu() - t0);
  }
  return best;
}

struct Tracked {
  double bpm = 0;
  std::vector<double> beats_s;
};

Tracked aubio_track(const std::vector<float>& samples) {
  constexpr uint_t kWin = 2048, kHop = 512;
  aubio_tempo_t* tempo = new_aubio_tempo("default", kWin, kHop, studio::kBeatRate);
  fvec_t* in = new_fvec(kHop);
  fvec_t* out = new_fvec(1);
  Tracked t;
  for (std::size_t at = 0; at + kHop <= samples.size(); at += kHop) {
    std::copy_n(samples.data() + at, kHop, in->data);
    aubio_tempo_do(tempo, in, out);
    if (out->data[0] != 0) t.beats_s.push_back(aubio_tempo_get_last_s(tempo));
  }
  t.bpm = aubio_tempo_get_bpm(tempo);
  del_fvec(out);
  del_fvec(in);
  del_aubio_tempo(tempo);
  return t;
}

}  // namespace

int main() {
  const fs::path ffmpeg = find_on_path("ffmpeg").value_or("ffmpeg");
  const auto fixtures = test::all_beat_fixtures(BRENX_BENCH_MEDIA);
  std::printf("%-16s %7s | %9s %7s %6s %8s | %9s %7s %6s | %6s\n", "file", "made", "ours ms",
              "bpm", "F", "drop ms", "aubio ms", "bpm", "F", "ratio");
  double ours_total = 0, aubio_total = 0;
  for (const auto& f : fixtures) {
    auto samples = studio::decode_audio_mono(ffmpeg, f.file);
    if (!samples) {
      std::fprintf(stderr, "%s: %s\n", f.name.c_str(), samples.error().full().c_str());
      return 1;
    }
    Result<studio::BeatAnalysis> ours = fail("not run");
    const double ours_s = best_of_three([&] { ours = studio::analyse_beats(*samples); });
    Tracked theirs;
    const double aubio_s = best_of_three([&] { theirs = aubio_track(*samples); });
    if (!ours) {
      std::fprintf(stderr, "%s: %s\n", f.name.c_str(), ours.error().full().c_str());
      return 1;
    }
    std::vector<double> ours_beats;
    for (auto ms : ours->beats) ours_beats.push_back(static_cast<double>(ms) / 1000.0);
    std::string drop = "-";
    if (f.drop_s && ours->drop)
      drop = fmt::format("{:+.0f}", static_cast<double>(*ours->drop) - *f.drop_s * 1000.0);
    else if (f.drop_s)
      drop = "none";
    std::printf("%-16s %7.1f | %9.1f %7.1f %6.3f %8s | %9.1f %7.1f %6.3f | %6.2f\n",
                f.name.c_str(), f.bpm, ours_s * 1000, ours->bpm,
                test::beat_f_measure(ours_beats, f.beats_s), drop.c_str(), aubio_s * 1000,
                theirs.bpm, test::beat_f_measure(theirs.beats_s, f.beats_s), ours_s / aubio_s);
    ours_total += ours_s;
    aubio_total += aubio_s;
  }
  std::printf("\nwhole set: ours %.1f ms, aubio %.1f ms, ratio %.2f (goal at most 1.00)\n",
              ours_total * 1000, aubio_total * 1000, ours_total / aubio_total);
  return 0;
}
