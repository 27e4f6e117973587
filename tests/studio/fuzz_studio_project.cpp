// Fuzz entry point of the Clip Studio project reader: each input (kit/fuzz_main.hpp), read as a
// project file; what reads is written (compact and pretty) and read again, and must come back
// equal. Built for afl++ as docs/fuzzing.md says; as a plain program it runs one input and aborts
// when the round trip differs.
#include <string>

#include "kit/fuzz_main.hpp"
#include "studio/project.hpp"

namespace {

void read_one(const std::string& input) {
  auto project = brenx::studio::project_from_text(input);
  // JSON text holds no infinities or NaNs (the parser refuses numbers out of range), so every
  // project that reads writes back in full.
  if (!project) return;
  for (const std::string& text : {brenx::studio::project_to_json(*project),
                                  brenx::studio::project_to_pretty_json(*project)}) {
    auto again = brenx::studio::project_from_text(text);
    brenx::test::fuzz_check(again && *again == *project, "the project reads back the same");
  }
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
