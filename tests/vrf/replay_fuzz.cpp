// The replay reader's fuzz entry point for afl++: each input (kit/fuzz_main.hpp) is read every way
// the program reads a replay. With --write-seeds FOLDER it writes the seed replays.
#include <fstream>
#include <string>
#include <string_view>

#include "kit/fuzz_main.hpp"
#include "vrf/replay_builder.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
    int n = 0;
    for (const auto& seed : brenx::vrf::test::seed_replays()) {
      std::ofstream out(std::string(argv[2]) + "/seed" + std::to_string(n++) + ".vrf",
                        std::ios::binary);
      out << seed;
    }
    return 0;
  }
  return brenx::test::fuzz_inputs([](const std::string& input) { brenx::vrf::test::read_untrusted(input); });
}
