#pragma once
// The kill-mark filler: a background thread that gives clips whose kill times were refined but
// whose kill feed was never read (the program closed first, ffmpeg was missing) their marks,
// newest first, only while nothing heavier runs, and tells the web UI about each clip it read.
#include <cstdint>
#include <map>
#include <string>

#include "app/records.hpp"

namespace brenx {

struct MarkfillCounts {
  std::uint32_t checked = 0;
  std::uint32_t with_marks = 0;
};

class MarkFiller {
 public:
  explicit MarkFiller(App app) : app_(std::move(app)) {}
  // One walk over the clips folder; logs the summary when it read a clip.
  MarkfillCounts pass();

  // A clip whose feed could not be decoded is tried again at most this often in one run of the
  // program, and logged once.
  static constexpr std::uint32_t kTriesPerRun = 3;

 private:
  App app_;
  std::map<std::string, std::uint32_t> failures_;
};

// Starts the "markfill" thread: 60 s after start-up, then a pass every 600 s, at the lowest
// priority, for the life of the program.
void start_markfill_thread(const App& app);

}  // namespace brenx
