#include "app/paths.hpp"

#include <sys/statvfs.h>

#include <cstdlib>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/json.hpp"

namespace brenx {

namespace {

// The XDG data folder, or empty when neither XDG_DATA_HOME nor HOME gives one.
fs::path xdg_data_home() {
  // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return {};
}

}  // namespace

fs::path data_dir() {
  if (const char* v = std::getenv("BRENX_DATA"); v && is_valid_utf8(v)) return fs::path(v);
  return default_data_dir();
}

fs::path default_data_dir() { return xdg_data_home() / "Brenx Kelvane"; }

fs::path local_app_data_dir() {
  if (const char* v = std::getenv("LOCALAPPDATA"); v && is_valid_utf8(v)) return fs::path(v);
  return xdg_data_home();
}

std::string site_url() { return config().site_url; }

std::int64_t now_ms() { return clock().now_ms(); }

std::int64_t now_unix_secs() {
  auto ms = clock().now_ms();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Command open_in_explorer() {
  Command c;
  c.program = "xdg-open";
  return c;
}

EntryListing::EntryListing(const fs::path& folder) {
  std::error_code ec;
  it_ = fs::directory_iterator(folder, ec);
  if (ec) ended_ = true;
}

std::optional<std::pair<fs::file_time_type, fs::path>> EntryListing::next() {
  while (!ended_) {
    if (it_ == fs::directory_iterator()) {
      ended_ = true;
      break;
    }
    const fs::directory_entry& e = *it_;
    std::error_code ec;
    auto t = e.last_write_time(ec);
    std::optional<std::pair<fs::file_time_type, fs::path>> item;
    if (!ec) item.emplace(t, e.path());
    it_.increment(ec);
    if (ec) ended_ = true;
    if (item) return item;
  }
  return std::nullopt;
}

}  // namespace brenx
