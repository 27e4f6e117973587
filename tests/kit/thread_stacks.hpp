#pragma once
// Where a process stands: the stack of each of its threads, read with gdb. For a test whose
// wait on another process got no answer, so that its failure says what that process waits on.
#include <sys/types.h>

#include <string>

namespace brenx::test {

// gdb's backtrace of every thread of `pid`, or a sentence saying why there is none.
std::string thread_stacks(pid_t pid);

// Prints `lead` (a sentence saying what got no answer) and where the threads of each web
// process of this process stand; once for each web process.
void report_stuck_web_processes(const std::string& lead);

}  // namespace brenx::test
