/*
 * Keeps one process-wide set of window ids behind a mutex, so threads can register and query
 * concurrently; ids are never removed.
 */
#include "platform/capture_exclusion.hpp"

#include <mutex>
#include <set>

namespace brenx {

namespace {

struct Registry {
  std::mutex mu;
  std::set<std::uint64_t> ids;
};

Registry& registry() {
  // Built on first use, so even calls during static initialization find it ready.
  static Registry r;
  return r;
}

}  // namespace

void exclude_from_capture(std::uint64_t native_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.ids.insert(native_id);
}

bool is_excluded_from_capture(std::uint64_t native_id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.ids.contains(native_id);
}

std::vector<std::uint64_t> capture_excluded_windows() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Copied while locked, so later registrations don't appear in the caller's list.
  return {r.ids.begin(), r.ids.end()};
}

}  // namespace brenx
