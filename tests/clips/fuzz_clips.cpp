// Fuzz entry point for the clip library's readers of outside text: a sidecar (which the user or
// another program may have edited). One input at a time (kit/fuzz_main.hpp); see docs/clips.md.
#include <string>

#include "clips/sidecar.hpp"
#include "kit/fuzz_main.hpp"

namespace {

void read_one(const std::string& input) {
  if (auto meta = brenx::parse_clip_meta(input)) {
    auto again = brenx::parse_clip_meta(brenx::clip_meta_pretty(*meta));
    brenx::test::fuzz_check(again && *again == *meta,
                            "what reads writes back and reads again as the same record");
  }
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
