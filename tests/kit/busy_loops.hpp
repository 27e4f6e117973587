#pragma once
// A busy machine for the tests of background work: processes that spin on a few cores at the
// test's own priority, standing for the game, an export or a browser beside the program. The
// cores are the test's own (the first ones it may run on), so that the loops compete with what
// the test runs there; they are stopped by pid when the object goes. Header only.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace brenx::test {

// The first `n` cores this thread may run on (fewer when it may run on fewer).
inline std::vector<int> own_cores(std::size_t n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int c = 0; c < CPU_SETSIZE && cores.size() < n; ++c)
    if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

inline cpu_set_t core_set(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return set;
}

// The cores as taskset takes them ("0,1").
inline std::string core_list(const std::vector<int>& cores) {
  std::string out;
  for (int c : cores) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Pins the calling thread to `cores`.
inline bool pin_to(const std::vector<int>& cores) {
  const cpu_set_t set = core_set(cores);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

class BusyLoops {
 public:
  // `per_core` loops on each of `cores`, all of them free to move between those cores.
  BusyLoops(const std::vector<int>& cores, std::size_t per_core) {
    const cpu_set_t set = core_set(cores);
    const pid_t parent = ::getpid();
    for (std::size_t i = 0; i < cores.size() * per_core; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        // System calls only: this is a fork of a threaded program.
        (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        (void)::sched_setaffinity(0, sizeof set, &set);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() { stop(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  std::size_t count() const { return pids_.size(); }

  void stop() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace brenx::test
