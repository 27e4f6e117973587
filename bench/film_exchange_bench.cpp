// The Film exchange runs at the end of every cycle, 15 s apart, also during matches. With every
// match uploaded and its review current there is nothing to ask the service, and the exchange
// must cost about one listing of the entries, even with large reviews stored. Each iteration
// times one list_film_entries of 200 such entries (the reference) and then one exchange over
// them; `ratio` is the exchange over the listing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "common/files.hpp"
#include "film/entries.hpp"
#include "film/exchange.hpp"
#include "film/reviews.hpp"
#include "ratio.hpp"
#include "sample_film.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::film;

constexpr int kEntries = 200;
constexpr std::int64_t kNow = 1'765'000'000'000;

// A review of about 100 KB under the rules version 3.
brenx::Json big_review() {
  brenx::Json fights = brenx::Json::array();
  for (int life = 1; fights.dump().size() < 100'000; ++life) {
    brenx::Json notes = brenx::Json::array();
    for (int n = 0; n < 8; ++n)
      notes.push_back({{"tone", "watch"}, {"kind", "result"}, {"tMs", life * 1000 + n}, {"text", std::string(40, 'n')}});
    fights.push_back({{"life", life}, {"lead", "whiff"}, {"notes", notes}});
  }
  return {{"fights", fights}, {"rulesVersion", 3}};
}

void fill(const fs::path& data) {
  const brenx::Json review = big_review();
  for (int i = 0; i < kEntries; ++i) {
    Entry e = brenx::bench::sample_film_entry(i);
    (void)brenx::write_file_atomic(aim_report_path_for_key(data, e.key), R"({"fights":[]})");
    (void)write_review(data, e.key, review);
    e.uploaded = true;
    e.reviewed_ms = kNow;
    e.facts_ms = report_mtime_ms(data, e.key);
    (void)write_film_entry(data, e);
  }
}

void BM_FilmExchangeIdle(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  // The data folder holds no session: the one rules request of the first exchange fails at once,
  // without leaving the machine, and none is due after it.
  ::setenv("BRENX_DATA", dir.path.c_str(), 1);
  fill(dir.path);
  FilmJobIo io{[](std::string_view) {}, [] { return std::optional<FilmTool>(); }};
  film_exchange(io, dir.path, kNow);  // warm
  brenx::bench::time_against(
      state, "listing", [&] { benchmark::DoNotOptimize(list_film_entries(dir.path)); }, "exchange",
      [&] { film_exchange(io, dir.path, kNow); });
}
BENCHMARK(BM_FilmExchangeIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
