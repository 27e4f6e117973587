// Fuzz entry point of the Clip Studio project reader: one input from standard input, read as a
// project file; what reads is written (compact and pretty) and read again, and must come back
// equal. Built for afl++ in its classic mode (docs/fuzzing.md); as a plain program it runs one
// input and exits non-zero when the round trip differs.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "studio/project.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto project = brenx::studio::project_from_text(input);
  // JSON text holds no infinities or NaNs (the parser refuses numbers out of range), so every
  // project that reads writes back in full.
  if (!project) return 0;
  for (const std::string& text : {brenx::studio::project_to_json(*project),
                                  brenx::studio::project_to_pretty_json(*project)}) {
    auto again = brenx::studio::project_from_text(text);
    if (!again || !(*again == *project)) std::abort();
  }
  return 0;
}
