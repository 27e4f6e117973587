// A sync pass normalises up to 25 downloaded matches, and the resync offers more: this measures
// one full 25-round match with ten players, as Riot's player-data service sends it.
#include <benchmark/benchmark.h>

#include "kit/match_details.hpp"
#include "sync/normalize.hpp"

static void BM_NormalizeMatch(benchmark::State& st) {
  const brenx::Json details = brenx::test::make_match_details({.rounds = 25, .seed = 1});
  for (auto _ : st) {
    auto match = brenx::normalize_match(details);
    benchmark::DoNotOptimize(match);
    benchmark::DoNotOptimize(brenx::is_complete_match(*match));
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_NormalizeMatch);

// What the upload then costs to write out, for scale.
static void BM_DumpNormalizedMatch(benchmark::State& st) {
  const auto match = brenx::normalize_match(brenx::test::make_match_details({.rounds = 25, .seed = 1}));
  for (auto _ : st) benchmark::DoNotOptimize(brenx::dump_compact(*match));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DumpNormalizedMatch);
