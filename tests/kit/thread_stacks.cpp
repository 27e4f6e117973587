#include "kit/thread_stacks.hpp"

#include <cstdio>
#include <mutex>
#include <set>

#include "common/process.hpp"
#include "kit/child_processes.hpp"

namespace brenx::test {

std::string thread_stacks(pid_t pid) {
  if (!find_on_path("gdb")) return "(gdb is not installed: no thread stacks)";
  Command cmd;
  cmd.program = "gdb";
  // No start-up files and no symbol downloads: only what the machine has.
  cmd.args = {"-nx", "-batch", "-iex", "set debuginfod enabled off", "-p", std::to_string(pid),
              "-ex", "thread apply all bt"};
  RunOptions opts;
  // Attaching to a large process on a loaded machine reads many symbol tables; gdb that
  // stops making progress is given up.
  opts.stall_timeout_ms = 60000;
  auto r = run_process(cmd, opts);
  if (!r) return "(gdb could not be started: " + r.error().full() + ")";
  if (r->out.empty()) return "(gdb gave no stacks: " + r->err_tail + ")";
  return r->out;
}

void report_stuck_web_processes(const std::string& lead) {
  static std::mutex mu;
  static std::set<int> reported;
  std::lock_guard lock(mu);
  for (int pid : child_processes("WebKitWebProces")) {
    if (!reported.insert(pid).second) continue;
    std::fprintf(stderr, "%s. Threads of the web process %d:\n%s\n", lead.c_str(), pid,
                 thread_stacks(pid).c_str());
    std::fflush(stderr);
  }
}

}  // namespace brenx::test
