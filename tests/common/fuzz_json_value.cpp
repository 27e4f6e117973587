// Fuzz entry point of the loose JSON reading that reports, reviews and the status file go
// through: each input (kit/fuzz_main.hpp) is read by the fast reading and by nlohmann's parser
// alone. Both must refuse it or both give the same value (compared as printed, so an integer
// that turned into a float counts); the program aborts otherwise, so afl counts it as a crash.
// nlohmann ends the text at a NUL byte: an input holding one must be refused by the fast reading.
#include <string>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "kit/fuzz_main.hpp"

namespace {

using brenx::test::fuzz_check;

void read_one(const std::string& input) {
  const auto fast = brenx::parse_json_value(input);
  if (input.find('\0') != std::string::npos) {
    fuzz_check(!fast, "a NUL byte was read");
    return;
  }
  const auto slow = brenx::parse_json_value_slowly(input);
  fuzz_check(fast.has_value() == slow.has_value(), "one reading refuses what the other reads");
  fuzz_check(!fast || brenx::dump_compact(*fast) == brenx::dump_compact(*slow),
             "the two readings differ");
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
