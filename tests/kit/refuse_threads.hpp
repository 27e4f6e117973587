#pragma once
// The side of tests/kit/refuse_threads.cpp that a test sees: whether the stand-in for a reached
// thread limit is loaded into this process, and its switch.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brenx::test {

struct RefusedThreads {
  void (*refuse)(bool) = nullptr;
  long (*refused)() = nullptr;
  bool loaded() const { return refuse && refused; }
};

// Found when the test runs with the library preloaded (ctest sets LD_PRELOAD for the tests
// that need it).
inline RefusedThreads refused_threads() {
  RefusedThreads r;
  r.refuse = reinterpret_cast<void (*)(bool)>(::dlsym(RTLD_DEFAULT, "brenx_refuse_threads"));
  r.refused = reinterpret_cast<long (*)()>(::dlsym(RTLD_DEFAULT, "brenx_threads_refused"));
  return r;
}

// Makes sure `lib` is preloaded into this program: when it is not, the program starts itself
// again with it in LD_PRELOAD (before main, so nothing has run yet). False when that failed.
inline bool preload_into_this_program(const char* lib) {
  if (refused_threads().loaded()) return true;
  const char* had = std::getenv("LD_PRELOAD");
  if (had && std::string(had).find(lib) != std::string::npos) return false;  // no loop
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    args.push_back(all.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string preload = had && *had ? std::string(lib) + ":" + had : std::string(lib);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::execv("/proc/self/exe", argv.data());
  return false;
}

// Refuses threads while it lives.
class ThreadsRefused {
 public:
  explicit ThreadsRefused(RefusedThreads r) : r_(r) { r_.refuse(true); }
  ~ThreadsRefused() { r_.refuse(false); }
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;

 private:
  RefusedThreads r_;
};

}  // namespace brenx::test
