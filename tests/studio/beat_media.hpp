#pragma once
// Audio for the beat detector, made by ffmpeg's aevalsrc and cached in the build folder, each
// with the beat times it was made with: click tracks, drum patterns with noise and a slight
// drift, and a song whose bass drops out for eight bars and comes back on a known beat. Shared
// by the detector's tests and its benchmark, so it needs no test framework.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenx::test {

struct BeatFixture {
  std::string name;
  std::filesystem::path file;
  double bpm = 0;                  // the tempo it starts at
  std::vector<double> beats_s;      // the beats it was made with, in seconds
  std::optional<double> drop_s;     // the first beat of the full return, for the song
  bool steady = true;               // no drift
};

// `cache`: the folder the files are kept in. Each throws std::runtime_error when ffmpeg fails.
// A click every beat, from 0.1 s, for 30 s.
BeatFixture click_track(const std::filesystem::path& cache, double bpm);
// Kick on every beat, snare on two and four, hats on the eighths, a noise floor, and a tempo
// that rises by `drift` (a fraction per minute) over 40 s.
BeatFixture drum_pattern(const std::filesystem::path& cache, double bpm, double drift);
// Eight bars with bass and kick, an eight-bar breakdown of hats and snare alone, and eight bars
// of full return, whose first beat is the drop.
BeatFixture breakdown_song(const std::filesystem::path& cache, double bpm);
// A kick on every beat and a bass note on every other off-beat, for 30 s.
BeatFixture offbeat_song(const std::filesystem::path& cache, double bpm);
// A plain 440 Hz tone of the given length.
std::filesystem::path tone_wav(const std::filesystem::path& cache, double seconds);

// Every fixture the benchmark runs: click tracks at 70 to 190 BPM, three drum patterns and
// three songs.
std::vector<BeatFixture> all_beat_fixtures(const std::filesystem::path& cache);

// The beat F-measure: estimated and made beats paired one to one within `tolerance` seconds.
double beat_f_measure(const std::vector<double>& estimated, const std::vector<double>& made,
                      double tolerance = 0.07);

}  // namespace brenx::test
