#pragma once
// The notification-area icon and its menu (StatusNotifierItem through libayatana-appindicator).
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace brenx::shell {

struct TrayItem {
  std::string id;
  std::string text;
};

class Tray {
 public:
  // Builds the icon (written as a PNG into `icon_folder`) with the title as its tooltip and a
  // menu of `items`; a click on an item calls `on_item` with its id on the UI thread. When no
  // notification-area host runs, `log` is told and the program goes on without a visible icon.
  static Result<std::unique_ptr<Tray>> create(const std::string& title,
                                              const std::vector<TrayItem>& items,
                                              std::function<void(const std::string&)> on_item,
                                              const std::filesystem::path& icon_folder,
                                              const std::function<void(const std::string&)>& log);
  ~Tray();

 private:
  Tray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when a notification-area host (a StatusNotifierWatcher) is on the session bus.
bool tray_host_running();

}  // namespace brenx::shell
