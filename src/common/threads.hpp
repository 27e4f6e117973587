#pragma once
// Making a thread can fail: the user's or the machine's thread limit, a container's pids cap, no
// memory for its stack. std::thread then throws, and an exception that leaves a thread's body, or
// a destructor of a thread still joinable, ends the whole program. Every place that starts a
// thread does it through these, so such a failure is an error value that fails the one piece of
// work that asked for the thread while the program goes on.
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/error.hpp"

namespace brenx {

// "no thread could be started for {what} ({the system's reason})", also told to the sink set
// below, so that every such failure leaves a line in the log even where the work that asked
// for the thread answers only its caller.
std::string no_thread_text(std::string_view what, const std::system_error& e);

// Where those sentences go besides the error value: the program sets its log file. The sink runs
// on the thread that failed and must neither take locks of its callers nor start a thread.
using NoThreadSink = void (*)(std::string_view sentence);
void set_no_thread_sink(NoThreadSink sink);

// A new thread (std::thread or std::jthread) running `f`, or the sentence why none could be made.
template <class Thread = std::thread, class F, class... Args>
Result<Thread> make_thread(std::string_view what, F&& f, Args&&... args) {
  try {
    return Thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return fail(no_thread_text(what, e));
  }
}

// Runs `f` on a new thread that nobody joins; `f` must own what it touches.
template <class F>
Result<void> start_detached(std::string_view what, F&& f) {
  auto t = make_thread(what, std::forward<F>(f));
  if (!t) return std::unexpected(std::move(t.error()));
  t->detach();
  return {};
}

}  // namespace brenx
