#pragma once
// The clip library as a user's looks after a few months: clips of a match with their full
// sidecars, written into a folder for the benchmarks that list or cap it.
#include <filesystem>
#include <fstream>
#include <string>

#include "clips/sidecar.hpp"

namespace brenx::bench {

// Clip number `i` (its file holds as many bytes as its sidecar says, about a kilobyte).
inline void write_sample_clip(const std::filesystem::path& folder, int i) {
  ClipMeta m;
  m.file = (folder / ("ace-r" + std::to_string(i) + "-0a1b2c3d.mp4")).string();
  m.kind = "ace";
  m.label = "Ace";
  m.round = i % 24;
  m.map = "Ascent";
  m.agent = "Jett";
  m.queue = "competitive";
  m.match_id = "0a1b2c3d-0000-4000-8000-000000000001";
  m.created_ms = 1'750'000'000'000 + i;
  m.duration_ms = 25'000;
  m.bytes = 1000 + static_cast<std::uint64_t>(i);
  m.kills = {5300, 9100, 12000};
  m.heads = {5300};
  m.marks = {{5300, true}, {9100, false}, {12000, false}};
  m.marks_checked = true;
  m.width = 1920;
  m.height = 1080;
  std::ofstream(m.file) << std::string(m.bytes, 'v');
  (void)write_clip_meta(m);
}

}  // namespace brenx::bench
