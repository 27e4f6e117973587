#include "platform/priority.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace brenx::platform {
namespace {

// The lowering reaches only the calling thread, and a child process started from it inherits it.
// It stays in the normal class, where a busy machine still gives it a share of the processor.
TEST(Priority, LowersOnlyTheCallingThreadAndItsChildren) {
  int before = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  int nice_in_thread = 0, policy_in_thread = -1, child_nice = -100;
  std::thread([&] {
    lower_thread_priority();
    auto tid = static_cast<id_t>(syscall(SYS_gettid));
    nice_in_thread = getpriority(PRIO_PROCESS, tid);
    policy_in_thread = sched_getscheduler(0);
    // A child started from the lowered thread: it reports its own nice value through its exit code.
    pid_t pid = fork();
    if (pid == 0) _exit(getpriority(PRIO_PROCESS, 0));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) child_nice = WEXITSTATUS(status);
  }).join();
  EXPECT_EQ(nice_in_thread, 19);
  EXPECT_EQ(policy_in_thread, SCHED_OTHER);
  EXPECT_EQ(child_nice, 19);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), before);
}

}  // namespace
}  // namespace brenx::platform
