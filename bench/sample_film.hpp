#pragma once
// Film entries as the aim job and the cut leave them, for the Film benchmarks: one per match,
// played a minute apart in May 2024, named as recordings are.
#include <fmt/format.h>

#include "film/store.hpp"

namespace brenx::bench {

// Match number `i`, cut.
inline film::Entry sample_film_entry(int i) {
  film::Entry e;
  e.key = fmt::format("Match-202405{:02}-{:02}{:02}00", 1 + i % 28, i / 28 % 24, i % 60);
  e.recording = "/raw/" + e.key + ".mp4";
  e.created_ms = 1'750'000'000'000 + i;
  e.played_ms = 1'714'000'000'000 + i * 60'000LL;
  e.cut = true;
  return e;
}

}  // namespace brenx::bench
