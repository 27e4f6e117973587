#pragma once
// What was made of a file (a parsed review, a report's view inputs, a focus card), kept while
// the file stays the same, so that the Film list, the focus card and the exchange, which run
// every few seconds, read and parse a file only when it changed.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace brenx::film {

namespace fs = std::filesystem;

// What tells one version of a file from another without reading it: device, inode, size and
// both times. An atomic write gives the file a new inode and a new change time, so a rewrite is
// seen even when its size and modification time (set by the writer's clock) stay the same.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileStamp& o) const;
  // The modification time in Unix ms, 0 before 1970.
  std::int64_t mtime_ms() const;
};

// The stamp of a regular file (links followed); none when there is none at the path.
std::optional<FileStamp> file_stamp(const fs::path& p);

// By path: the stamp a value was made at and the value. Made values are handed out as copies,
// so `T` should be cheap to copy (a shared pointer, a number). Safe from several threads; the
// making runs outside the lock, and two callers may both make a changed file's value.
template <class T>
class FileMemo {
 public:
  using Make = std::function<T(const fs::path& path, const FileStamp& stamp)>;

  // A bound keeps files forgotten by no listing (reviews of deleted matches) from piling up.
  explicit FileMemo(std::size_t max_kept = 4096) : max_kept_(max_kept) {}

  // What was made of the file while it is unchanged, else what `make` makes of it now (kept with
  // the file's stamp); none when the file cannot be looked up.
  std::optional<T> get(const fs::path& path, const Make& make) {
    auto stamp = file_stamp(path);
    if (!stamp) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      if (auto it = kept_.find(path.native()); it != kept_.end() && it->second.stamp == *stamp) {
        it->second.asked = true;
        return it->second.value;
      }
    }
    // The file may be replaced between the look and the read: the next look then sees another
    // stamp and makes the value again.
    T value = make(path, *stamp);
    std::lock_guard lock(mu_);
    if (kept_.size() >= max_kept_) kept_.clear();
    kept_.insert_or_assign(path.native(), Kept{*stamp, value, true});
    return value;
  }

  // Forgets every file not asked for since the last call: a listing's files no longer there.
  void keep_only_asked() {
    std::lock_guard lock(mu_);
    std::erase_if(kept_, [](const auto& kv) { return !kv.second.asked; });
    for (auto& [path, k] : kept_) k.asked = false;
  }

  // The file was written by this program: it is made again at the next look.
  void forget(const fs::path& path) {
    std::lock_guard lock(mu_);
    kept_.erase(path.native());
  }

 private:
  struct Kept {
    FileStamp stamp;
    T value;
    bool asked = false;
  };
  std::size_t max_kept_;
  std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;
};

}  // namespace brenx::film
