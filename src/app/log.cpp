#include "app/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "app/paths.hpp"
#include "app/ui_state.hpp"

namespace brenx {

namespace {

std::string format_local(std::int64_t unix_ms, const char* format) {
  std::time_t secs = static_cast<std::time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return {};
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::filesystem::path log_path() { return data_dir() / "kelvane.log"; }

std::string local_time_text(std::int64_t unix_ms) { return format_local(unix_ms, "%H:%M:%S"); }
std::string local_date_text(std::int64_t unix_ms) { return format_local(unix_ms, "%Y-%m-%d"); }
std::string local_stamp_text(std::int64_t unix_ms) {
  return format_local(unix_ms, "%Y%m%d-%H%M%S");
}

std::filesystem::path previous_log_path() { return data_dir() / "kelvane.log.1"; }

namespace {

// Opens kelvane.log for appending; a full file is first moved to kelvane.log.1.
int open_log() {
  const auto path = log_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fd;
  // Logs of older builds were open to every local user.
  if (st.st_mode & 077) ::fchmod(fd, 0600);
  if (st.st_size < kLogRotateBytes) return fd;
  ::close(fd);
  {
    // Two threads finding the file full must not both move it: the second would move the fresh
    // file over the previous one.
    static std::mutex rotating;
    std::lock_guard lock(rotating);
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_size >= kLogRotateBytes)
      ::rename(path.c_str(), previous_log_path().c_str());
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

void append_log_file(std::string_view line) {
  (void)make_data_dir();
  int fd = open_log();
  if (fd < 0) return;
  std::string text = local_date_text(now_ms());
  text += "  ";
  text += line;
  text += '\n';
  // One write, so lines of threads logging at the same moment never interleave.
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

void UiState::log_line(std::string_view text) {
  std::string line = local_time_text(now_ms());
  line += "  ";
  line += text;
  append_log_file(line);
  std::lock_guard l(mu_);
  inner_.log.push_back(std::move(line));
  while (inner_.log.size() > kLogLines) inner_.log.pop_front();
}

}  // namespace brenx
