#pragma once
// Runs one test of this test program again in a fresh process, for work that must have a process
// of its own (a thread that never ends, a program killed on its way). A fork of the test would
// not do in the sanitizer build: its allocator has no fork handlers, so a fork while another
// thread (one of those started before main) held the allocator's lock left the copy waiting for
// that lock for ever. posix_spawn's child only execs.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenx::test {

inline constexpr const char* kSelfRunVariable = "BRENX_TEST_SELF_RUN";

// In a run that run_test_again started: the value it was given; otherwise null.
inline const char* self_run_value() { return std::getenv(kSelfRunVariable); }

// Runs only `test` ("Suite.Name") in a new run of this program, which self_run_value() hands
// `value`, and waits for it: its exit code, or nothing when it could not start or ended on a
// signal.
inline std::optional<int> run_test_again(const std::string& test, const std::string& value = "1") {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::string marker = std::string(kSelfRunVariable) + "=" + value;
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return std::nullopt;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace brenx::test
