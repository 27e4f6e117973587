/*
 * Holds the one capture platform in use behind a mutex and builds the Linux one on the first
 * request when none is installed.
 */
#include "capture/platform.hpp"

#include <mutex>

#include "capture/x11_platform.hpp"

namespace brenx {

namespace {

std::mutex g_mu;
std::shared_ptr<CapturePlatform> g_platform;

}  // namespace

CapturePlatform& capture_platform() {
  std::lock_guard l(g_mu);
  if (!g_platform) g_platform = make_linux_capture_platform();
  return *g_platform;
}

void set_capture_platform(std::shared_ptr<CapturePlatform> p) {
  std::lock_guard l(g_mu);
  g_platform = std::move(p);
}

}  // namespace brenx
