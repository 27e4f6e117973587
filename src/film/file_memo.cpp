/*
 * Stamps a file with a single stat call and compares stamps, which decides whether FileMemo::get
 * may reuse a kept value.
 */
#include "film/file_memo.hpp"

namespace brenx::film {

bool FileStamp::operator==(const FileStamp& o) const {
  // timespec is a C struct without ==, so seconds and nanoseconds are compared by hand.
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
}

std::int64_t FileStamp::mtime_ms() const {
  if (mtime.tv_sec < 0) return 0;
  // Drops the part below a millisecond: 12 s and 345,678,901 ns give 12,345.
  return static_cast<std::int64_t>(mtime.tv_sec) * 1000 + mtime.tv_nsec / 1'000'000;
}

std::optional<FileStamp> file_stamp(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

}  // namespace brenx::film
