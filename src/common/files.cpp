#include "common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>
#include <algorithm>

#include <fmt/format.h>

#include "common/bounded_read.hpp"
#include "common/json_value.hpp"

namespace brenx {

std::string os_error_text(int err) { return std::strerror(err); }

namespace {

Result<std::string> read_opened(const fs::path& path, int flags,
                                std::size_t max_bytes = std::string::npos) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) return fail(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > max_bytes) {
      ::close(fd);
      return fail(fmt::format("the file is larger than {} bytes", max_bytes));
    }
    // One byte past the cap is enough to know a file is too large.
    std::size_t room = sizeof buf;
    if (max_bytes != std::string::npos) room = std::min(room, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Bytes came: bounded work that reads many files keeps going while they do.
    note_read_progress();
  }
  ::close(fd);
  return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_opened(path, 0); }

Result<std::string> read_file_up_to(const fs::path& path, std::size_t max_bytes) {
  return read_opened(path, 0, max_bytes);
}

Result<std::string> read_file_not_link(const fs::path& path) { return read_opened(path, O_NOFOLLOW); }

Result<fs::path> write_temp_file(const fs::path& target, std::string_view bytes,
                                 const fs::path& tmp_in, unsigned mode) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  // A name of this write's own, created exclusively: two writers sharing one temporary file
  // could rename each other's half-written bytes into place.
  fs::path tmp = unique_temp_name(tmp_in.empty() ? fs::path(target.string() + ".tmp") : tmp_in);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(os_error_text(errno));
  // The umask may have taken bits away; set them as asked.
  ::fchmod(fd, mode);
  auto give_up = [&](int e) -> Result<fs::path> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return give_up(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up(errno);
  return tmp;
}

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               const fs::path& tmp_in, unsigned mode) {
  auto tmp = write_temp_file(target, bytes, tmp_in, mode);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp->c_str());
    return fail(os_error_text(e));
  }
  return {};
}

Result<void> write_file_plain(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(os_error_text(errno));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.flush();
  if (!f) return fail(os_error_text(errno));
  return {};
}

fs::path unique_temp_name(const fs::path& base) {
  static std::atomic<unsigned long> count{0};
  return fs::path(base.string() + "-" + std::to_string(::getpid()) + "-" +
                  std::to_string(count.fetch_add(1) + 1));
}

namespace {

bool older_than(const fs::path& p, fs::file_time_type before) {
  std::error_code ec;
  const auto t = fs::last_write_time(p, ec);
  return !ec && t < before;
}

// The pid in an atomic write's temporary name, or 0 when the name holds none.
long temp_name_pid(std::string_view name) {
  const auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0) return 0;
  const auto first = name.rfind('-', last - 1);
  if (first == std::string_view::npos) return 0;
  long pid = 0;
  for (char c : name.substr(first + 1, last - first - 1)) pid = pid * 10 + (c - '0');
  return pid;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is unique_temp_name's "-{pid}-{count}" behind a base that ends in `mark`.
bool is_unique_name_after(std::string_view name, std::string_view mark) {
  const auto last = name.rfind('-');
  if (last == std::string_view::npos || last == 0 || !all_digits(name.substr(last + 1)))
    return false;
  const auto first = name.rfind('-', last - 1);
  if (first == std::string_view::npos || !all_digits(name.substr(first + 1, last - first - 1)))
    return false;
  const std::string_view base = name.substr(0, first);
  return base.size() > mark.size() && base.ends_with(mark);
}

}  // namespace

bool is_atomic_temp_name(std::string_view name) { return is_unique_name_after(name, ".tmp"); }

std::size_t sweep_atomic_temps(const fs::path& folder, fs::file_time_type before, bool deep) {
  const long own = static_cast<long>(::getpid());
  std::size_t removed = 0;
  auto consider = [&](const fs::directory_entry& e) {
    const std::string name = e.path().filename().string();
    if (!is_atomic_temp_name(name) || temp_name_pid(name) == own) return;
    std::error_code ec;
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) return;
    if (!older_than(e.path(), before)) return;
    if (fs::remove(e.path(), ec)) ++removed;
  };
  std::error_code ec;
  if (deep) {
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied,
                                             ec), end;
         !ec && it != end; it.increment(ec))
      consider(*it);
  } else {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      consider(*it);
  }
  return removed;
}

void remove_temp_siblings(const fs::path& target, std::optional<fs::file_time_type> before) {
  const std::string prefix = target.filename().string() + ".tmp";
  std::error_code ec;
  fs::directory_iterator it(target.parent_path().empty() ? fs::path(".") : target.parent_path(),
                            ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // The fixed name of older builds, and the names of each write.
    if ((name == prefix || name.starts_with(prefix + "-")) &&
        (!before || older_than(it->path(), *before)))
      fs::remove(it->path(), ec);
  }
}

namespace {
fs::path json_tmp_path(const fs::path& target) {
  fs::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}
}  // namespace

Result<void> write_json_atomic(const fs::path& target, const Json& value) {
  return write_file_atomic(target, dump_compact(value), json_tmp_path(target));
}
Result<void> write_json_atomic(const fs::path& target, const OJson& value) {
  return write_file_atomic(target, dump_compact(value), json_tmp_path(target));
}

std::optional<Json> read_json_file(const fs::path& path) { return JsonReader().read_file(path); }

bool same_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] == '\\' ? '/' : a[i];
    char y = b[i] == '\\' ? '/' : b[i];
    if (x != y) return false;
  }
  return true;
}

namespace {

// A path's components as compared by is_inside: the root stays (so an absolute path never
// matches a relative one); empty components (a trailing separator) and "." go.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p)
    if (!part.empty() && part != ".") out.push_back(part);
  return out;
}

// True when `inner` has every component of `outer` first and at least one more.
bool strictly_below(const std::vector<fs::path>& outer, const std::vector<fs::path>& inner) {
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace

bool is_named_inside(const fs::path& folder, const fs::path& candidate) {
  auto c = components(candidate);
  for (const auto& part : c)
    if (part == "..") return false;
  return strictly_below(components(folder.lexically_normal()), c);
}

bool is_inside(const fs::path& folder, const fs::path& candidate) {
  if (!is_named_inside(folder, candidate)) return false;
  // Links are followed where they exist, so a link inside the folder that leads out is refused.
  std::error_code ec;
  fs::path real_folder = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  fs::path real_candidate = fs::weakly_canonical(fs::absolute(candidate, ec), ec);
  if (ec) return false;
  return strictly_below(components(real_folder), components(real_candidate));
}

fs::path beside_copy_name(const fs::path& target) {
  return unique_temp_name(fs::path(target.string() + ".new"));
}

bool is_beside_copy_name(std::string_view name) { return is_unique_name_after(name, ".new"); }

bool is_abandoned_beside_copy(std::string_view name) {
  if (!is_beside_copy_name(name)) return false;
  const auto last = name.rfind('-');
  const auto first = name.rfind('-', last - 1);
  const std::string_view digits = name.substr(first + 1, last - first - 1);
  long pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // No process has a pid past the system's largest (2^22): such a name is none of ours.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0 || pid > (1L << 22))
    return false;
  if (pid == static_cast<long>(::getpid())) return false;
  // The process that wrote it still runs (a program still quitting) when it can be signalled,
  // or exists but is another user's.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

namespace {

// Gives `from` the name `to`; 0 or the errno of the failure (EEXIST: taken, without `replace`).
int take_name(const fs::path& from, const fs::path& to, bool replace) {
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the no-replace rename: a hard link fails on an existing name too.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != EOPNOTSUPP) return err;
  // Neither (a FAT drive): the name is looked at, then taken.
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::error_code copy_to_new_file(const fs::path& from, const fs::path& to, const CopyStep& step) {
  auto error = [](int e) { return std::error_code(e, std::generic_category()); };
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return error(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return error(e);
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         st.st_mode & 0777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return error(e);
  }
  auto give_up = [&](int e) {
    ::close(in);
    ::close(out);
    ::unlink(to.c_str());
    return error(e);
  };
  constexpr std::size_t kPiece = 128 * 1024;
  const auto buf = std::make_unique<char[]>(kPiece);
  const auto total = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return give_up(errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.get() + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return give_up(errno);
      off += w;
    }
    done += static_cast<std::uint64_t>(n);
    if (step) step(done, total);
  }
  // On disk before it takes its name: a whole file under the name even after a power cut.
  if (::fsync(out) != 0) return give_up(errno);
  ::close(in);
  if (::close(out) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return error(e);
  }
  return {};
}

Result<bool> move_file(const fs::path& from, const fs::path& to, bool replace,
                       const CopyStep& step) {
  int err = take_name(from, to, replace);
  if (err == 0) return true;
  if (err == EEXIST) return false;
  // Another file system, or one that refuses the rename: a copy.
  if (err != EXDEV && err != EPERM) return fail(os_error_text(err));
  const fs::path beside = beside_copy_name(to);
  if (const std::error_code copied = copy_to_new_file(from, beside, step))
    return fail(copied.message());
  err = take_name(beside, to, replace);
  if (err != 0) {
    ::unlink(beside.c_str());
    if (err == EEXIST) return false;
    return fail(os_error_text(err));
  }
  ::unlink(from.c_str());
  return true;
}

bool reached_as_built(const fs::path& data, const fs::path& folder) {
  struct stat st {};
  return is_named_inside(data, folder) && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool reached_without_links(const fs::path& data, const fs::path& folder) {
  if (!is_named_inside(data, folder)) return false;
  const auto below = components(folder);
  fs::path at = data;
  for (std::size_t i = components(data.lexically_normal()).size(); i < below.size(); ++i) {
    at /= below[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace brenx
