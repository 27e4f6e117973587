// Fuzz entry point of the clip-edit readers: one input from standard input, read as an edit value
// and as Clip Studio's piece and effect lists, each then cleaned; and read as ffmpeg's progress
// lines. Built for afl++ in its classic
// mode (docs/fuzz-edit.md); as a plain program it runs one input.
#include <iostream>
#include <iterator>
#include <string>

#include "edit/model.hpp"
#include "edit/normalize.hpp"
#include "edit/render_job.hpp"
#include "common/text.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (auto json = brenx::parse_strict(input)) {
    if (auto edit = brenx::read_edit(*json)) (void)brenx::normalize_edit(*edit, 30);
  }
  if (auto pieces = brenx::read_segments_text(input))
    for (auto& p : *pieces) (void)brenx::normalize_segment(p, 30);
  if (auto effects = brenx::read_fxs_text(input)) (void)brenx::normalize_effects(*effects, 30);
  for (auto line : brenx::split_lines(input)) (void)brenx::parse_progress_line(line);
  return 0;
}
