// Loaded before everything else (LD_PRELOAD), this stands for a machine whose thread limit is
// reached: while it refuses, the system's pthread_create answers EAGAIN, as it does at a pids
// cap, for every thread that std::thread or std::jthread would make (those whose start routine
// lies in libstdc++). The threads of the toolkits (GLib, WebKit, the media libraries) are left
// alone, so the program around the code under test stays up.
//
// It refuses while the file named by BRENX_REFUSE_THREADS_WHILE exists, for a program started by
// a test, and while brenx_refuse_threads(true) is in force, for a test that loads it into itself.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_refusing{false};
std::atomic<long> g_refused{0};

bool made_by_libstdcxx(void* (*start)(void*)) {
  Dl_info info{};
  return ::dladdr(reinterpret_cast<void*>(start), &info) != 0 && info.dli_fname &&
         std::strstr(info.dli_fname, "libstdc++") != nullptr;
}

bool refusing() {
  if (g_refusing.load()) return true;
  const char* file = std::getenv("BRENX_REFUSE_THREADS_WHILE");
  return file && *file && ::access(file, F_OK) == 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void brenx_refuse_threads(bool on) { g_refusing.store(on); }
__attribute__((visibility("default"))) long brenx_threads_refused() { return g_refused.load(); }

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  if (refusing() && made_by_libstdcxx(start)) {
    g_refused.fetch_add(1);
    return EAGAIN;
  }
  return real ? real(thread, attr, start, arg) : EAGAIN;
}

}  // extern "C"
