#pragma once
// What every fuzz entry point shares: fuzz_inputs hands it its inputs one at a time, and a failed
// check ends the run through fuzz_check, which aborts: afl counts an abort as a crash, while an
// exit status is to afl a run like any other.
//
// Built with the normal compiler the program reads one input from standard input, which is how a
// finding is replayed. Built with afl-g++ (docs/fuzzing.md) it runs in afl's persistent mode: one
// process takes up to 10,000 inputs from afl's shared memory, with neither a fork nor a start
// between them. So an entry point must leave nothing of one input behind for the next; one whose
// reader keeps process-wide state sets it back before each input.
//
// Include it in the one source file of a fuzz program: afl's set-up defines variables.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#ifdef __AFL_LOOP
#include <unistd.h>

__AFL_FUZZ_INIT();
// afl's macros declare its functions inside the function that uses them, which in a namespace's
// function would name them in that namespace: they are used here, at global scope.
inline const unsigned char* afl_input_buffer() { return __AFL_FUZZ_TESTCASE_BUF; }
inline bool afl_next_input() { return __AFL_LOOP(10000); }
inline std::size_t afl_input_length() { return __AFL_FUZZ_TESTCASE_LEN; }
#endif

namespace brenx::test {

inline void fuzz_check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed check: %s\n", what);
  std::abort();
}

// Calls `one` with each input in turn; returns main's exit status.
template <class One>
int fuzz_inputs(One&& one) {
#ifdef __AFL_LOOP
  const unsigned char* buf = afl_input_buffer();
  while (afl_next_input()) {
    const std::size_t len = afl_input_length();
    // A copy of its own size, so that a read past the input's end is out of bounds.
    one(std::string(reinterpret_cast<const char*>(buf), len));
  }
#else
  one(std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()));
#endif
  return 0;
}

}  // namespace brenx::test
