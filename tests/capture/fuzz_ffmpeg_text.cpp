// Fuzz entry point for the readers of ffmpeg's error output: the trial-encode reason, the pipe's
// reason line and the error tail. One input on standard input; see docs/recording-pipeline.md.
#include <iostream>
#include <iterator>
#include <string>

#include "capture/encoders.hpp"
#include "capture/pipe.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  (void)brenx::probe_failure_reason(input);
  brenx::TailText tail(4000, 2000);
  for (std::size_t at = 0; at < input.size(); at += 1024)
    tail.append(std::string_view(input).substr(at, 1024));
  const std::string kept = tail.text();
  if (kept.size() > 4000) return 1;
  (void)brenx::classify_ffmpeg_error(tail);
  return 0;
}
