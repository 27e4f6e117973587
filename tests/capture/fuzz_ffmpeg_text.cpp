// Fuzz entry point for the readers of ffmpeg's error output: the trial-encode reason, the pipe's
// reason line and the error tail. One input at a time (kit/fuzz_main.hpp); see
// docs/recording-pipeline.md.
#include <string>

#include "capture/encoders.hpp"
#include "capture/pipe.hpp"
#include "kit/fuzz_main.hpp"

namespace {

void read_one(const std::string& input) {
  (void)brenx::probe_failure_reason(input);
  brenx::TailText tail(4000, 2000);
  for (std::size_t at = 0; at < input.size(); at += 1024)
    tail.append(std::string_view(input).substr(at, 1024));
  brenx::test::fuzz_check(tail.text().size() <= 4000, "the tail keeps at most 4000 bytes");
  (void)brenx::classify_ffmpeg_error(tail);
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
