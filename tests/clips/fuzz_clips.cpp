// Fuzz entry point for the clip library's readers of outside text: a sidecar (which the user or
// another program may have edited). One input on standard
// input; see docs/clips.md.
#include <iostream>
#include <iterator>
#include <string>

#include "clips/sidecar.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (auto meta = brenx::parse_clip_meta(input)) {
    // What reads must write back and read again as the same record.
    auto again = brenx::parse_clip_meta(brenx::clip_meta_pretty(*meta));
    if (!again || !(*again == *meta)) return 1;
  }
  return 0;
}
