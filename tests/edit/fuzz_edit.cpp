// Fuzz entry point of the clip-edit readers: each input (kit/fuzz_main.hpp) is read as an edit
// value and as Clip Studio's piece and effect lists, each then cleaned; and read as ffmpeg's
// progress lines. Built for afl++ as docs/fuzz-edit.md says; as a plain program it runs one input.
#include <string>

#include "edit/model.hpp"
#include "edit/normalize.hpp"
#include "edit/render_job.hpp"
#include "common/text.hpp"
#include "kit/fuzz_main.hpp"

namespace {

void read_one(const std::string& input) {
  if (auto json = brenx::parse_strict(input)) {
    if (auto edit = brenx::read_edit(*json)) (void)brenx::normalize_edit(*edit, 30);
  }
  if (auto pieces = brenx::read_segments_text(input))
    for (auto& p : *pieces) (void)brenx::normalize_segment(p, 30);
  if (auto effects = brenx::read_fxs_text(input)) (void)brenx::normalize_effects(*effects, 30);
  for (auto line : brenx::split_lines(input)) (void)brenx::parse_progress_line(line);
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
