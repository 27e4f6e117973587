// Clip Studio's project records at the largest size the project check allows (40 items of 24
// pieces, 20 three-line captions, 120 effects, 5,000 beats, 48 cuts): reading the file, and
// writing it compact (the replies) and pretty (the file), each timed against nlohmann's own parse
// or dump of the same text in the same run. The counter `vs_nlohmann` is ours over theirs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "studio/project.hpp"

namespace {

using brenx::studio::Project;
using Clock = std::chrono::steady_clock;

// Every value comes from the loop counters, with nothing random, so the read and both write
// benchmarks work on identical content in every run.
Project largest_project() {
  Project p;
  p.id = "p_0a1b2c3d4e5f";
  p.name = "Night session — best of";
  p.createdMs = 1750000000000;
  p.updatedMs = 1750000999999;
  p.template_ = "montage";
  for (int i = 0; i < 40; ++i) {
    brenx::studio::Item it;
    it.id = "i_" + std::to_string(100000000000 + i);
    it.file = "ace-r" + std::to_string(i) + "-0a1b2c3d.mp4";
    for (int k = 0; k < 24; ++k) {
      brenx::Segment s;
      // Each piece lasts 0.9 s and the next starts 1.1 s after it, which leaves a 0.2 s gap: k = 1
      // runs from 1.133 to 2.033 and k = 2 starts at 2.233.
      s.start = k * 1.1 + 0.033;
      s.end = s.start + 0.9;
      s.speed = k % 3 ? 1.0 : 0.5;
      if (k % 4 == 0) {
        s.ramp = {{0, 1}, {0.35, 0.25}, {0.7, 0.25}, {1, 1}};
        s.smooth = "flow";
      }
      // With k below 24 this picks 0, 6, 12 and 18; pieces 0 and 12 carry a ramp as well, so both
      // optional parts also occur together. The freeze starts 0.2 s in, inside the piece.
      if (k % 6 == 0) s.freeze = brenx::Freeze{s.start + 0.2, 0.4};
      it.segments.push_back(s);
    }
    if (i % 5 == 0) it.transition = "whip";
    p.items.push_back(std::move(it));
  }
  for (int i = 0; i < 20; ++i) {
    brenx::studio::Text t;
    t.id = "t_" + std::to_string(200000000000 + i);
    // The line breaks and quotes must be escaped in JSON, so the captions also exercise the slower
    // path of string reading and writing.
    t.text = "FIRST LINE " + std::to_string(i) + "\nsecond line\nthird \"line\"";
    t.start = i * 3.3;
    t.end = t.start + 2.5;
    t.anim = i % 2 ? "pop" : "none";
    p.texts.push_back(std::move(t));
  }
  brenx::studio::Music m;
  m.source = "library";
  m.file = "trk-42.m4a";
  m.name = "Night Drive — Kav";
  m.trackId = "trk-42";
  m.title = "Night Drive";
  m.artist = "Kav";
  m.licenseType = "CC-BY";
  m.licenseVersion = "4.0";
  m.attribution = "Night Drive by Kav";
  // The i % 7 makes the spacing uneven yet still rising: steps are 469, then 462 at each wrap
  // (2814 to 3276). The last beat, 2339533, stays below durationMs.
  for (int i = 0; i < 5000; ++i) m.beatGrid.push_back(i * 468 + i % 7);
  m.bpm = 128.2;
  m.dropMs = 64000;
  m.durationMs = 2340000;
  for (int i = 0; i < 48; ++i) m.cuts.push_back({i * 30000, i * 30000 + 14999});
  m.fadeIn = 1.0;
  m.fadeOut = 2.0;
  p.audio.music = m;
  for (int i = 0; i < 120; ++i)
    p.effects.push_back({"f_" + std::to_string(i), i % 2 ? "punch" : "glow", i * 0.75, i * 0.75 + 0.4,
                         0.6, 0.5, 0.5});
  p.beatSync = true;
  p.montageStyle = "tight";
  return p;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times `ours` and `theirs` in turn each iteration; the benchmark's time is ours.
template <class Ours, class Theirs>
void versus(benchmark::State& state, Ours ours, Theirs theirs) {
  // Summing first gives the ratio of total times, so one noisy short iteration weighs little: 30
  // ms against 20 ms in all gives 1.5.
  double ours_total = 0, theirs_total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ours();
    const auto t1 = Clock::now();
    theirs();
    const auto t2 = Clock::now();
    state.SetIterationTime(seconds(t1 - t0));
    ours_total += seconds(t1 - t0);
    theirs_total += seconds(t2 - t1);
  }
  state.counters["vs_nlohmann"] = ours_total / theirs_total;
}

void BM_ReadProjectFile(benchmark::State& state) {
  const std::string text = brenx::studio::project_to_pretty_json(largest_project());
  state.counters["bytes"] = static_cast<double>(text.size());
  versus(
      state,
      [&] {
        // The result is destroyed inside the lambda, so freeing it counts in the time; the same
        // holds for the other side.
        auto p = brenx::studio::project_from_text(text);
        if (!p) state.SkipWithError(p.error().message().c_str());
        benchmark::DoNotOptimize(p);
      },
      [&] {
        auto j = brenx::Json::parse(text);
        benchmark::DoNotOptimize(j);
      });
}

void BM_WriteProjectCompact(benchmark::State& state) {
  const Project p = largest_project();
  // Parsed once, outside the timed part, so the reference pays only for dumping a ready tree.
  const brenx::Json parsed = brenx::Json::parse(brenx::studio::project_to_json(p));
  versus(
      state, [&] { benchmark::DoNotOptimize(brenx::studio::project_to_json(p)); },
      [&] { benchmark::DoNotOptimize(parsed.dump()); });
}

void BM_WriteProjectPretty(benchmark::State& state) {
  const Project p = largest_project();
  const brenx::Json parsed = brenx::Json::parse(brenx::studio::project_to_json(p));
  versus(
      state, [&] { benchmark::DoNotOptimize(brenx::studio::project_to_pretty_json(p)); },
      [&] { benchmark::DoNotOptimize(parsed.dump(2)); });
}

}  // namespace

// UseManualTime makes the library report what versus passes to SetIterationTime; without it the
// reference's time would be counted too.
BENCHMARK(BM_ReadProjectFile)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteProjectCompact)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteProjectPretty)->UseManualTime()->Unit(benchmark::kMillisecond);
