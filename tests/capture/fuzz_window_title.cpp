// Fuzz entry point for the reading of window titles, which any X client can set: one input from
// standard input goes through the UTF-8 check and the trim. docs/capture-linux.md says how to run it.
#include <iostream>
#include <iterator>
#include <string>

#include "capture/x11_display.hpp"

int main() {
  std::string in((std::istreambuf_iterator<char>(std::cin)), {});
  if (!brenx::valid_utf8(in)) return 0;
  const auto t = brenx::trim_unicode_space(in);
  // The trimmed title lies inside the input.
  return t.empty() || (t.data() >= in.data() && t.data() + t.size() <= in.data() + in.size()) ? 0 : 1;
}
