/*
 * Words a failed thread start and passes the sentence to one process-wide sink.
 */
#include "common/threads.hpp"

#include <fmt/format.h>

#include <atomic>

namespace brenx {
namespace {
std::atomic<NoThreadSink> sink{nullptr};
}

void set_no_thread_sink(NoThreadSink s) { sink.store(s); }

std::string no_thread_text(std::string_view what, const std::system_error& e) {
  std::string text = fmt::format("no thread could be started for {} ({})", what, e.code().message());
  // Loaded once, so the pointer tested is the one called.
  if (auto s = sink.load()) s(text);
  return text;
}

}  // namespace brenx
