// A small extension that WebKit loads into each of the program's web processes: the watch over
// WebKit's own video sink.
//
// With the pages drawn in software, WebKit's video sink hands each frame to the page's thread and
// its streaming thread waits until that thread has drawn it. A pause, a seek or a rate change the
// page makes is a state change that the page's thread carries out: it first releases the sink
// ("repaint-cancelled"), then waits for the streaming thread to leave the frame it is rendering.
// When the release comes just before the streaming thread starts its wait (a thread kept off the
// processor between the two, as on a busy machine), nothing wakes the streaming thread again: it
// waits for the page's thread, which waits for it, and the page no longer runs any script.
//
// The watch sees each of the process's video sinks as its first frame arrives. A thread of its own
// asks the page's thread for a small answer a few times a second; when that thread has given none
// for a while and sleeps in a wait (not running, nor kept off the processor on a busy machine), the
// watch releases every video sink again, as the state change meant to. A page's thread that was
// waiting on something else loses at most a frame by it (drawn with the next one); one that waits
// on the sink goes on.
#include <glib-object.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How often the watch asks the page's thread for an answer, and how long without one it takes
// that thread to be waiting on a sink. A busy page's thread answers within this even on a loaded
// machine; a stuck one never does.
constexpr auto kLook = std::chrono::milliseconds(250);
constexpr auto kStuck = std::chrono::milliseconds(2000);

struct Sinks {
  std::mutex mu;
  // Each video sink seen, held weakly: the pipeline owns it.
  std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef*)>> held;
};

Sinks& sinks() {
  static Sinks* s = new Sinks;
  return *s;
}

void drop_ref(GWeakRef* ref) {
  g_weak_ref_clear(ref);
  delete ref;
}

// Runs on the streaming thread before each frame is handed over: the first frame of a sink makes
// it known to the watch.
gboolean on_frame(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
  if (count < 1 || !G_VALUE_HOLDS_OBJECT(&values[0])) return TRUE;
  GObject* sink = G_OBJECT(g_value_get_object(&values[0]));
  if (!sink) return TRUE;
  Sinks& s = sinks();
  std::lock_guard lock(s.mu);
  bool known = false;
  std::erase_if(s.held, [&](const auto& ref) {
    GObject* held = G_OBJECT(g_weak_ref_get(ref.get()));
    if (!held) return true;
    known = known || held == sink;
    g_object_unref(held);
    return false;
  });
  if (!known) {
    auto* ref = new GWeakRef;
    g_weak_ref_init(ref, sink);
    s.held.emplace_back(ref, drop_ref);
  }
  return TRUE;
}

// The video sinks alive now, each with a reference to let go.
std::vector<GObject*> live_sinks() {
  std::vector<GObject*> now;
  Sinks& s = sinks();
  std::lock_guard lock(s.mu);
  std::erase_if(s.held, [&](const auto& ref) {
    auto* held = G_OBJECT(g_weak_ref_get(ref.get()));
    if (held) now.push_back(held);
    return !held;
  });
  return now;
}

// Whether the page's thread (the process's first) sleeps in a futex wait, as it does on a lock or
// a condition; the kernel writes "running" for a thread that runs or waits for a processor.
bool page_thread_waits() {
  std::ifstream call("/proc/self/task/" + std::to_string(::getpid()) + "/syscall");
  long number = -1;
  return static_cast<bool>(call >> number) && number == SYS_futex;
}

std::atomic<Clock::rep> answered{0};
std::atomic<bool> asking{false};

gboolean answer(gpointer) {
  answered = Clock::now().time_since_epoch().count();
  asking = false;
  return G_SOURCE_REMOVE;
}

void watch() {
  GType type = 0;
  guint cancelled = 0;
  auto released = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(kLook);
    // WebKit registers its sink's type when it makes the first one.
    if (!type) {
      type = g_type_from_name("WebKitVideoSink");
      if (!type) continue;
      g_type_class_ref(type);
      const guint frame = g_signal_lookup("repaint-requested", type);
      cancelled = g_signal_lookup("repaint-cancelled", type);
      if (!frame || !cancelled) return;
      g_signal_add_emission_hook(frame, 0, on_frame, nullptr, nullptr);
    }
    const std::vector<GObject*> now_live = live_sinks();
    const auto now = Clock::now();
    // Nothing to watch while no video plays: the page's thread is left alone.
    if (now_live.empty()) {
      answered = now.time_since_epoch().count();
      continue;
    }
    if (!asking.exchange(true)) g_main_context_invoke_full(nullptr, G_PRIORITY_HIGH, answer, nullptr, nullptr);
    const Clock::time_point last{Clock::duration(answered.load())};
    const bool release = now - last >= kStuck && now - released >= kStuck && page_thread_waits();
    for (GObject* sink : now_live) {
      if (release) g_signal_emit(sink, cancelled, 0);
      g_object_unref(sink);
    }
    if (release) released = now;
  }
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  // Without its thread the page's videos go unwatched; the page itself must go on.
  try {
    std::thread(watch).detach();
  } catch (const std::system_error& e) {
    g_warning("The video watch of this page has no thread: %s", e.what());
  }
}
