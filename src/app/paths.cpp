#include "app/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/clock.hpp"
#include "common/config.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "platform/protect.hpp"

namespace brenx {

namespace {

// The XDG data folder, or empty when neither XDG_DATA_HOME nor HOME gives one.
fs::path xdg_data_home() {
  // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x);
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".local" / "share";
  return {};
}

// The data folder absolute and without "." or ".." components, links left as they are (a data
// folder the user put behind a link stays where the link leads). Every path the program builds
// starts with it, and the checks that a path is one of the program's own refuse ".." outright, so
// "<base>/x/../data" would otherwise make every such path look like one of somebody else's.
fs::path absolute_normal(const fs::path& dir) {
  std::error_code ec;
  fs::path whole = fs::absolute(dir, ec);
  fs::path normal = (ec ? dir : whole).lexically_normal();
  // "/base/data/" names the folder "/base/data"; the root stays the root.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

fs::path data_dir() {
  // An empty value names no folder: taken as given it would put the settings, the session and
  // the log in whatever folder the program was started from.
  if (const char* v = std::getenv("BRENX_DATA"); v && *v && is_valid_utf8(v))
    return absolute_normal(fs::path(v));
  return absolute_normal(default_data_dir());
}

Result<void> make_data_dir() {
  const fs::path dir = data_dir();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return {};
}

void keep_new_files_private() { ::umask(077); }

void tidy_data_folder(fs::file_time_type started) {
  const fs::path dir = data_dir();
  struct stat st {};
  // Only a real folder of this user's is changed: a link is not followed to somewhere else.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != 0700)
    ::chmod(dir.c_str(), 0700);
  (void)sweep_atomic_temps(dir, started, true);
  (void)sweep_atomic_temps(default_key_file().parent_path(), started, false);
}

namespace {

bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "brenx-20250101-120000.mp4" or "brenx-20250101-120000-042.mp4", as the recorder names them.
bool recorder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "brenx-", kExt = ".mp4";
  if (!name.starts_with(kPrefix) || !name.ends_with(kExt)) return false;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExt.size());
  if (name.size() == 19 && name[15] == '-' && digits(name.substr(16), 3)) name = name.substr(0, 15);
  return name.size() == 15 && name[8] == '-' && digits(name.substr(0, 8), 8) && digits(name.substr(9), 6);
}

}  // namespace

bool is_own_recording(const fs::path& data, const fs::path& recording) {
  return is_named_inside(data, recording) && recorder_name(recording.filename().string());
}

std::optional<std::uint64_t> free_disk_bytes_near(const fs::path& folder) {
  fs::path at = folder;
  for (;;) {
    std::error_code ec;
    if (fs::is_directory(at, ec)) return free_disk_bytes(at);
    if (!at.has_relative_path()) return std::nullopt;
    fs::path up = at.parent_path();
    // A relative path ends in the working folder.
    if (up.empty()) up = ".";
    if (up == at) return std::nullopt;
    at = std::move(up);
  }
}

Result<DataFolderLock> DataFolderLock::acquire(const fs::path& folder, std::string_view note) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("Cannot make the data folder " + folder.string() + ": " + os_error_text(errno));
  }
  const fs::path file = file_in(folder);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("Cannot open " + file.string() + ": " + os_error_text(errno));
  DataFolderLock lock;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return fail("Cannot lock " + file.string() + ": " + os_error_text(e));
    }
    char buf[4096];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    ::close(fd);
    if (n > 0) lock.holder_note_.assign(buf, static_cast<std::size_t>(n));
    return lock;
  }
  lock.fd_ = fd;
  // Tell a later copy where this one listens for launches.
  if (::ftruncate(fd, 0) == 0 && !note.empty())
    (void)!::pwrite(fd, note.data(), note.size(), 0);
  return lock;
}

DataFolderLock::DataFolderLock(DataFolderLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), holder_note_(std::move(other.holder_note_)) {}

DataFolderLock& DataFolderLock::operator=(DataFolderLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    holder_note_ = std::move(other.holder_note_);
  }
  return *this;
}

DataFolderLock::~DataFolderLock() { release(); }

void DataFolderLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
