/*
 * Stands in for the desktop shell in tests by keeping windows, monitors and the autostart flag in
 * memory and writing many of the requests it gets as text lines into `calls`. Window methods look
 * a label up in `windows_`, change or read that entry, and in many cases record a line; tests then
 * check the lines with count() or the state with window(). State is read and written under `mu_`,
 * and several methods call record() while already holding it, so the mutex has to be one that the
 * same thread can lock again. A window must be added before its geometry can be read or set.
 */
#include "kit/fake_shell.hpp"

#include <algorithm>

namespace brenx::test {

void FakeShell::record(std::string line) {
  std::lock_guard l(mu_);
  calls.push_back(std::move(line));
}

void FakeShell::emit(const std::string& event, const Json& payload) {
  // The dumped payload is part of the line, so a test that counts this event has to match the JSON
  // text exactly.
  record("emit " + event + " " + payload.dump());
}

void FakeShell::show_window(const std::string& label) {
  std::lock_guard l(mu_);
  // Recorded before the lookup, so a request for an unknown label still leaves a line, unlike
  // show_window_inactive().
  record("show " + label);
  if (auto it = windows_.find(label); it != windows_.end())
    it->second.visible = it->second.focused = true;
}

void FakeShell::hide_window(const std::string& label) {
  std::lock_guard l(mu_);
  record("hide " + label);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.visible = false;
}

Result<void> FakeShell::set_autostart(bool on) {
  // Recorded before the error check, so a refused attempt shows up in `calls` while `autostart`
  // keeps its old value.
  record(on ? "autostart on" : "autostart off");
  std::lock_guard l(mu_);
  if (autostart_error) return fail(*autostart_error);
  autostart = on;
  return {};
}

bool FakeShell::autostart_enabled() {
  std::lock_guard l(mu_);
  return autostart;
}

Result<void> FakeShell::open_url(const std::string& url) {
  record("open " + url);
  return {};
}

Result<void> FakeShell::open_path(const std::string& path) {
  record("open " + path);
  return {};
}

Result<void> FakeShell::reveal(const std::string& path) {
  record("reveal " + path);
  return {};
}

void FakeShell::exit(int code) { record("exit " + std::to_string(code)); }

void FakeShell::restart() { record("restart"); }

Result<void> FakeShell::add_window(const WindowConfig& config) {
  std::lock_guard l(mu_);
  // Both refusals return before anything is stored or recorded, so an "add" line means that the
  // window was really made.
  if (refuse_window == config.label) return fail("the window " + config.label + " could not be made");
  if (windows_.contains(config.label)) return fail("A window labelled " + config.label + " already exists.");
  Window w;
  w.config = config;
  // Negative sizes are raised to 0 before the cast, since -1 would otherwise wrap to 4294967295.
  w.size = {static_cast<std::uint32_t>(std::max(config.width, 0)),
            static_cast<std::uint32_t>(std::max(config.height, 0))};
  windows_[config.label] = w;
  record("add " + config.label);
  return {};
}

bool FakeShell::has_window(const std::string& label) {
  std::lock_guard l(mu_);
  return windows_.contains(label);
}

void FakeShell::show_window_inactive(const std::string& label) {
  std::lock_guard l(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    // `focused` is left as it was, which is what tells this apart from show_window().
    it->second.visible = true;
    record("show-inactive " + label);
  }
}

void FakeShell::unminimize_window(const std::string& label) {
  std::lock_guard l(mu_);
  if (windows_.contains(label)) record("unminimize " + label);
}

std::optional<WindowPoint> FakeShell::outer_position(const std::string& label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  // An unknown label and a window whose geometry is scripted as unreadable give the same empty
  // answer, here and in the size and scale getters.
  if (it == windows_.end() || !it->second.geometry_readable) return std::nullopt;
  return it->second.at;
}

std::optional<WindowSize> FakeShell::outer_size(const std::string& label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.geometry_readable) return std::nullopt;
  const Window& w = it->second;
  // The stored size is the inner one, and the frame is added only here: 800x600 with a frame of
  // 16x39 reads as 816x639.
  return WindowSize{w.size.width + w.frame.width, w.size.height + w.frame.height};
}

std::optional<WindowSize> FakeShell::inner_size(const std::string& label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.geometry_readable) return std::nullopt;
  return it->second.size;
}

std::optional<double> FakeShell::scale_factor(const std::string& label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end() || !it->second.geometry_readable) return std::nullopt;
  return it->second.scale;
}

Result<void> FakeShell::set_outer_position(const std::string& label, WindowPoint at) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window " + label);
  // Moves and resizes made through the shell do not call the watcher; only user_moves() does.
  it->second.at = at;
  record("move " + label + " " + std::to_string(at.x) + " " + std::to_string(at.y));
  return {};
}

Result<void> FakeShell::set_inner_size(const std::string& label, WindowSize size) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window " + label);
  it->second.size = size;
  record("size " + label + " " + std::to_string(size.width) + " " +
                          std::to_string(size.height));
  return {};
}

void FakeShell::set_topmost(const std::string& label) {
  std::lock_guard l(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.topmost = true;
    record("topmost " + label);
  }
}

void FakeShell::set_click_through(const std::string& label, bool on) {
  std::lock_guard l(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.click_through = on;
}

Result<void> FakeShell::exclude_from_capture(const std::string& label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail("no window " + label);
  it->second.excluded = true;
  return {};
}

void FakeShell::watch_geometry(const std::string& label, std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.watcher = std::move(fn);
}

std::optional<std::vector<Monitor>> FakeShell::monitors() {
  std::lock_guard l(mu_);
  // No value means the monitors could not be read, which differs from an empty list.
  if (!monitors_readable) return std::nullopt;
  return monitor_list;
}

std::optional<Monitor> FakeShell::primary_monitor() {
  std::lock_guard l(mu_);
  // `primary` is an index into `monitor_list`, so with two monitors an index of 2 gives none.
  if (!primary || *primary >= monitor_list.size()) return std::nullopt;
  return monitor_list[*primary];
}

void FakeShell::user_moves(const std::string& label, WindowPoint at, std::optional<WindowSize> size) {
  std::function<void()> watcher;
  {
    std::lock_guard l(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    it->second.at = at;
    // Without a size the window keeps its present one, as in a plain drag.
    if (size) it->second.size = *size;
    watcher = it->second.watcher;
  }
  // Outside the lock: the watcher reads the geometry back through the shell.
  if (watcher) watcher();
}

FakeShell::Window FakeShell::window(const std::string& label) {
  std::lock_guard l(mu_);
  auto it = windows_.find(label);
  // Returns a copy, so later changes don't reach it; an unknown label gives a default Window, and
  // has_window() tells the two apart.
  return it == windows_.end() ? Window{} : it->second;
}

void FakeShell::set_window_scale(const std::string& label, double scale) {
  std::lock_guard l(mu_);
  if (auto it = windows_.find(label); it != windows_.end()) it->second.scale = scale;
}

int FakeShell::count(const std::string& line) {
  std::lock_guard l(mu_);
  // Whole lines are compared, so "show main" does not count "show-inactive main".
  return static_cast<int>(std::count(calls.begin(), calls.end(), line));
}

}  // namespace brenx::test
