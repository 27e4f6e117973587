// Fuzz entry point of the loose JSON reading that reports, reviews and the status file go
// through: one input from standard input, read by the fast reading and by nlohmann's parser
// alone. Both must refuse it or both give the same value (compared as printed, so an integer
// that turned into a float counts); the program aborts otherwise, so afl counts it as a crash.
// nlohmann ends the text at a NUL byte: an input holding one must be refused by the fast reading.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "common/json.hpp"
#include "common/json_value.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto fast = brenx::parse_json_value(input);
  if (input.find('\0') != std::string::npos) {
    if (fast) {
      std::fprintf(stderr, "a NUL byte was read\n");
      std::abort();
    }
    return 0;
  }
  const auto slow = brenx::parse_json_value_slowly(input);
  if (fast.has_value() != slow.has_value()) {
    std::fprintf(stderr, "fast %s, plain %s\n", fast ? "reads" : "refuses", slow ? "reads" : "refuses");
    std::abort();
  }
  if (fast && brenx::dump_compact(*fast) != brenx::dump_compact(*slow)) {
    std::fprintf(stderr, "the two readings differ\n");
    std::abort();
  }
  return 0;
}
