#include "film/reviews.hpp"

#include <sys/stat.h>

#include <mutex>
#include <string>
#include <unordered_map>

#include "common/files.hpp"
#include "common/json_path.hpp"
#include "film/store.hpp"

namespace brenx::film {

namespace {

// What tells one version of a file from another without reading it. An atomic write gives the
// file a new inode and a new change time, so a rewrite is seen even when the size and the
// modification time (set by the writer's clock) stay the same.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  bool operator==(const FileId& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct Known {
  FileId id;
  std::optional<std::int64_t> version;
};

// Reviews of deleted matches stay behind until the cache is cleared; a bound keeps that small.
constexpr std::size_t kMaxKnown = 4096;

std::mutex g_known_mutex;
std::unordered_map<std::string, Known> g_known;

}  // namespace

bool is_review(const Json& value) {
  if (!value.is_object()) return false;
  auto fights = value.find("fights");
  return fights != value.end() && fights->is_array();
}

Result<Json> review_from_reply(const Result<Json>& reply) {
  if (!reply) return std::unexpected(reply.error());
  if (!is_review(*reply)) return fail("the answer is not a review");
  return *reply;
}

std::atomic<std::int64_t>& newest_rules_version() {
  static std::atomic<std::int64_t> newest{0};
  return newest;
}

void raise_rules_version(const Json& value) {
  if (!value.is_object()) return;
  auto v = int_at(value, {"rulesVersion"});
  if (!v) return;
  auto& newest = newest_rules_version();
  std::int64_t was = newest.load();
  while (was < *v && !newest.compare_exchange_weak(was, *v)) {
  }
}

std::optional<std::int64_t> review_rules_version(const Json& value) {
  if (!is_review(value)) return std::nullopt;
  auto offline = value.find("offline");
  if (offline != value.end() && *offline == true) return std::nullopt;
  return int_at(value, {"rulesVersion"}).value_or(0);
}

std::optional<std::int64_t> stored_review_version(const fs::path& data, std::string_view key) {
  fs::path path = review_path(data, key);
  auto id = file_id(path);
  if (!id) return std::nullopt;
  {
    std::lock_guard lock(g_known_mutex);
    if (auto it = g_known.find(path.native()); it != g_known.end() && it->second.id == *id) return it->second.version;
  }
  // The file may be replaced between the look and the read: then the next look sees another id
  // and reads it again.
  auto review = read_json_file(path);
  std::optional<std::int64_t> version = review ? review_rules_version(*review) : std::nullopt;
  std::lock_guard lock(g_known_mutex);
  if (g_known.size() >= kMaxKnown) g_known.clear();
  g_known[path.native()] = Known{*id, version};
  return version;
}

Result<void> write_review(const fs::path& data, std::string_view key, const Json& review) {
  fs::path path = review_path(data, key);
  auto written = write_json_atomic(path, review);
  std::lock_guard lock(g_known_mutex);
  g_known.erase(path.native());
  return written;
}

}  // namespace brenx::film
