// Fuzz entry point for the reading of window titles, which any X client can set: each input goes
// through the UTF-8 check and the trim (kit/fuzz_main.hpp). docs/capture-linux.md says how to run
// it.
#include <string>

#include "capture/x11_display.hpp"
#include "kit/fuzz_main.hpp"

namespace {

void read_one(const std::string& in) {
  if (!brenx::valid_utf8(in)) return;
  const auto t = brenx::trim_unicode_space(in);
  brenx::test::fuzz_check(
      t.empty() || (t.data() >= in.data() && t.data() + t.size() <= in.data() + in.size()),
      "the trimmed title lies inside the input");
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
