#include "common/media_libs.hpp"

extern "C" {
#include <libavcodec/version.h>
#include <libavfilter/version.h>
#include <libavformat/version.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
#include <libswscale/version.h>
}

#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.hpp"

namespace brenx {

namespace {

// The libraries of the headers this program was built with, each opened by the name its major
// version carries; those they need come with them. Opened in this order, closed in the reverse.
constexpr const char* kLibraries[] = {
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
    "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR),
    "libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR),
};

struct Loader {
  std::mutex mu;
  std::condition_variable work;    // tells the loader thread
  std::condition_variable loaded;  // tells those waiting for a load
  std::vector<void*> handles;  // empty while the libraries are not loaded
  int holds = 0;
  std::uint64_t restarts = 0;  // counts each end of the last hold and each new linger: it starts again
  std::chrono::milliseconds linger{15'000};
  std::vector<media_detail::Slot*> slots;
  std::set<std::string> brought;  // the files the libraries brought into the process
  std::deque<std::pair<const std::function<void()>*, bool*>> jobs;  // at_program_priority's work
  bool load_asked = false;            // someone waits for the libraries to be loaded
  int waiting = 0;                    // how many wait
  std::uint64_t attempts = 0;         // loads tried so far
  std::optional<Error> failure;       // why the last load failed
  bool exiting = false;
  bool serving = false;  // its thread runs
  pid_t owner = 0;
};

void serve(Loader& l);

// Starts the loader's thread when it is not running (the system made none so far); false while
// there is none. Called with `l.mu` held.
bool ensure_serving(Loader& l) {
  if (!l.serving) l.serving = start_detached("the media libraries", [&l] { serve(l); }).has_value();
  return l.serving;
}

// The loader of this process, never destroyed (a call may come while the program ends). Its
// thread loads and lets go of the libraries: a forked copy of the program makes its own.
Loader& loader() {
  static std::mutex mu;
  static Loader* current = nullptr;
  std::lock_guard lock(mu);
  if (!current || current->owner != ::getpid()) {
    auto* l = new Loader;
    l->owner = ::getpid();
    {
      std::lock_guard g(l->mu);
      (void)ensure_serving(*l);
    }
    if (!current) {
      // Libraries are never unloaded while the program ends: their own clean-up runs then.
      std::atexit([] {
        Loader& lo = loader();
        std::lock_guard g(lo.mu);
        lo.exiting = true;
        lo.work.notify_all();
      });
    }
    current = l;
  }
  return *current;
}

// Made before main runs, at the program's own priority. Loading and unloading hold the dynamic
// loader's locks for a long while (relocations, the libraries' own set-up and clean-up), and
// starting any thread waits for one of them: on a background thread that a busy machine keeps
// off the processor, they would stop the window's thread with it. The thread starts every load
// at normal priority, whoever asks for it.
[[maybe_unused]] const bool loader_made_early = (loader(), true);

// The files mapped into the process now.
std::set<std::string> mapped_files() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (auto at = line.find(" /"); at != std::string::npos) files.insert(line.substr(at + 1));
  return files;
}

// A few of the libraries the media libraries brought cannot be unloaded (libx265 and libopenmpt
// hold symbols the C++ runtime keeps to the end): the pages of their code that the work ran are
// given back, to be read again if the work comes back.
void page_out_left(const std::set<std::string>& brought) {
#ifdef MADV_PAGEOUT
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto at = line.find(" /");
    if (at == std::string::npos || !brought.contains(line.substr(at + 1))) continue;
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[1] == 'w') continue;
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
  }
#else
  (void)brought;
#endif
}

void unload_locked(Loader& l) {
  for (auto* s : l.slots) {
    s->fn.store(nullptr, std::memory_order_relaxed);
    s->listed = false;
  }
  l.slots.clear();
  for (auto it = l.handles.rbegin(); it != l.handles.rend(); ++it) ::dlclose(*it);
  l.handles.clear();
  page_out_left(l.brought);
  l.brought.clear();
  // The work's threads freed what they used in arenas of their own, which the allocator keeps.
  ::malloc_trim(0);
}

// The sanitizer build keeps the libraries (and all they brought) in the process after they are let
// go: the leak check runs at exit, and it can name a block that a library made only while that
// library is still mapped. Their functions are still looked up anew after each load.
#ifdef BRENX_MEDIA_LIBS_STAY_LOADED
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#endif

Result<void> load_locked(Loader& l) {
  const auto before = mapped_files();
  std::vector<void*> opened;
  for (const char* name : kLibraries) {
    void* h = ::dlopen(name, kOpenFlags);
    if (!h) {
      const char* why = ::dlerror();
      for (auto it = opened.rbegin(); it != opened.rend(); ++it) ::dlclose(*it);
      return fail(std::string("The media library ") + name + " could not be loaded" +
                  (why ? std::string(": ") + why : std::string()));
    }
    opened.push_back(h);
  }
  l.handles = std::move(opened);
  for (auto& f : mapped_files())
    if (!before.contains(f)) l.brought.insert(f);
  return {};
}

// The loader thread: loads the libraries when asked, and unloads them once no hold has lived
// for the linger.
void serve(Loader& l) {
  sigset_t all;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  ::pthread_setname_np(::pthread_self(), "media-loader");
  std::unique_lock lk(l.mu);
  for (;;) {
    if (!l.jobs.empty()) {
      auto [work, done] = l.jobs.front();
      l.jobs.pop_front();
      // Unlocked: the work calls the libraries, which look their functions up under the lock.
      lk.unlock();
      try {
        (*work)();
      } catch (...) {
      }
      lk.lock();
      *done = true;
      l.loaded.notify_all();
      continue;
    }
    if (l.load_asked) {
      l.load_asked = false;
      if (l.handles.empty()) {
        auto r = load_locked(l);
        l.failure = r ? std::nullopt : std::optional<Error>(r.error());
      }
      ++l.attempts;
      l.loaded.notify_all();
      continue;
    }
    if (!l.handles.empty() && l.holds == 0 && l.waiting == 0 && !l.exiting) {
      const auto seen = l.restarts;
      if (!l.work.wait_for(lk, l.linger, [&] {
            return l.exiting || l.holds > 0 || l.waiting > 0 || l.load_asked || !l.jobs.empty() ||
                   l.restarts != seen;
          }))
        unload_locked(l);
      continue;
    }
    l.work.wait(lk);
  }
}

// Has the loader thread load the libraries and waits for it (the lock held by `lk` is let go
// meanwhile).
Result<void> load_through_loader(Loader& l, std::unique_lock<std::mutex>& lk) {
  if (!ensure_serving(l)) return fail("The media libraries could not be loaded: no thread could be started for them");
  const auto attempt = l.attempts;
  ++l.waiting;
  l.load_asked = true;
  l.work.notify_all();
  l.loaded.wait(lk, [&] { return l.attempts != attempt; });
  --l.waiting;
  l.work.notify_all();
  if (!l.handles.empty()) return {};
  if (l.failure) return std::unexpected(*l.failure);
  return fail("The media libraries could not be loaded");
}

}  // namespace

Result<MediaLibs> MediaLibs::hold() {
  Loader& l = loader();
  std::unique_lock g(l.mu);
  if (l.handles.empty())
    if (auto r = load_through_loader(l, g); !r) return std::unexpected(std::move(r.error()));
  ++l.holds;
  MediaLibs h;
  h.held_ = true;
  return h;
}

MediaLibs MediaLibs::share() const {
  MediaLibs h;
  if (!held_) return h;
  Loader& l = loader();
  std::lock_guard g(l.mu);
  ++l.holds;
  h.held_ = true;
  return h;
}

MediaLibs& MediaLibs::operator=(MediaLibs&& o) noexcept {
  if (this != &o) {
    if (held_) release();
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

MediaLibs::~MediaLibs() {
  if (held_) release();
}

void MediaLibs::release() {
  held_ = false;
  Loader& l = loader();
  std::lock_guard g(l.mu);
  if (--l.holds == 0) {
    ++l.restarts;
    l.work.notify_all();
  }
}

void at_program_priority(const std::function<void()>& work) {
  Loader& l = loader();
  std::unique_lock lk(l.mu);
  if (!ensure_serving(l)) {
    // Better at this thread's priority than not at all.
    lk.unlock();
    work();
    return;
  }
  bool done = false;
  l.jobs.emplace_back(&work, &done);
  l.work.notify_all();
  l.loaded.wait(lk, [&] { return done; });
}

bool media_libs_loaded() {
  Loader& l = loader();
  std::lock_guard g(l.mu);
  return !l.handles.empty();
}

void set_media_libs_linger(std::chrono::milliseconds linger) {
  Loader& l = loader();
  std::lock_guard g(l.mu);
  l.linger = linger;
  ++l.restarts;
  l.work.notify_all();
}

namespace {

void* find_locked(const Loader& l, const char* name) {
  for (void* h : l.handles)
    if (void* p = ::dlsym(h, name)) return p;
  return nullptr;
}

}  // namespace

void* media_symbol(const char* name) {
  Loader& l = loader();
  std::lock_guard g(l.mu);
  return find_locked(l, name);
}

namespace media_detail {

void* resolve(Slot& slot) {
  Loader& l = loader();
  std::unique_lock lk(l.mu);
  if (l.handles.empty()) {
    // A call without a hold is a fault of its caller. Rather than fail in the user's hands it
    // loads the libraries for the rest of the run, and says so.
    std::fprintf(stderr, "brenx: %s was called while the media libraries were not held\n", slot.name);
    if (auto r = load_through_loader(l, lk); !r) {
      std::fprintf(stderr, "brenx: %s\n", r.error().message().c_str());
      std::abort();
    }
    ++l.holds;
  }
  void* fn = find_locked(l, slot.name);
  if (!fn) {
    // The libraries are older than the headers the program was built with.
    std::fprintf(stderr, "brenx: the media libraries have no %s\n", slot.name);
    std::abort();
  }
  if (!slot.listed) {
    slot.listed = true;
    l.slots.push_back(&slot);
  }
  slot.fn.store(fn, std::memory_order_release);
  return fn;
}

}  // namespace media_detail

}  // namespace brenx
