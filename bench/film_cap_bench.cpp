// The storage cap runs after every Film cycle that cut or made something, after each sync that
// cut clips and when the user changes the cap. With everything under the cap it deletes nothing
// and must cost little more than listing the clips (goal: at most 2.5 listings). Each iteration times one
// list_clips of 2,000 clips (the reference) and then one enforce_storage_cap over them and 100
// cut Film folders; `ratio` is the cap over the listing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "clips/library.hpp"
#include "film/cap.hpp"
#include "film/store.hpp"
#include "ratio.hpp"
#include "sample_clips.hpp"
#include "sample_film.hpp"
#include "temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace brenx::film;

void fill(const fs::path& data) {
  const fs::path clips = data / "clips";
  fs::create_directories(clips);
  for (int i = 0; i < 2000; ++i) brenx::bench::write_sample_clip(clips, i);
  for (int i = 0; i < 100; ++i) {
    Entry e = brenx::bench::sample_film_entry(i);
    (void)write_film_entry(data, e);
    for (const char* name : {"fight-1.mp4", "fight-1.jpg", "fight-1-seen.jpg", "fight-1-p.mp4"})
      std::ofstream(film_dir(data, e.key) / name) << "clip";
  }
}

void BM_StorageCapUnderTheCap(benchmark::State& state) {
  brenx::bench::TempFolder dir;
  ::setenv("BRENX_DATA", dir.path.c_str(), 1);
  fill(dir.path);
  constexpr std::uint64_t kCap = 5ull << 30;
  enforce_storage_cap(dir.path, kCap);  // warm
  brenx::bench::time_against(
      state, "listing",
      [&] {
        auto clips = brenx::list_clips(dir.path / "clips");
        benchmark::DoNotOptimize(clips);
        if (clips.size() != 2000) state.SkipWithError("clips went missing");
      },
      "cap", [&] { enforce_storage_cap(dir.path, kCap); });
}
BENCHMARK(BM_StorageCapUnderTheCap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
