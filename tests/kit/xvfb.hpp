#pragma once
// A private X server (Xvfb on a display it picks itself) with a private D-Bus session bus, for
// tests of real windows. Both stop when the object goes.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenx::test {

// A private D-Bus session bus (dbus-daemon started with `args`), stopped when the object goes.
class SessionBus {
 public:
  explicit SessionBus(std::vector<std::string> args = {"--session"});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class Xvfb {
 public:
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  const std::string& bus() const { return bus_->address(); }           // the session bus address
  // DISPLAY and DBUS_SESSION_BUS_ADDRESS for child processes.
  std::vector<std::pair<std::string, std::string>> env() const;

 private:
  pid_t xvfb_ = -1;
  std::string display_;
  std::optional<SessionBus> bus_;
};

// Runs xdotool against the X server (pointer moves, clicks, keys as a user's, through the X test
// extension); true when it ran and exited 0. With no window manager the keyboard goes to the
// window under the pointer.
bool xdotool(const Xvfb& x, std::vector<std::string> args);

}  // namespace brenx::test
