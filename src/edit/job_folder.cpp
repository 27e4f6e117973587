/*
 * Gives each job a directory of its own, deletes it when the owning object is destroyed, and
 * clears directories that earlier runs left. JobFolder::make and sweep_job_folders are tied by the
 * shared name prefix, which marks what the sweep may delete.
 */
#include "edit/job_folder.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "common/files.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJobPrefix = "job-";

}  // namespace

Result<JobFolder> JobFolder::make(const fs::path& parent) {
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  fs::create_directories(parent, ec);
  const auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Time, process id and counter together keep names apart across threads and processes; a taken
    // name gets a new counter value on the next try.
    fs::path p = parent / fmt::format("{}{}-{}-{}", kJobPrefix, stamp, ::getpid(),
                                      counter.fetch_add(1));
    // create_directory reports whether it made the folder: an existing one is never shared.
    if (fs::create_directory(p, ec)) return JobFolder(std::move(p));
    if (ec) return fail(Error(ec.message()).context("making a work folder"));
  }
  return fail("making a work folder: every name was taken");
}

JobFolder::~JobFolder() {
  // A moved-from object has an empty path and owns nothing.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void sweep_job_folders(const fs::path& data_dir, const fs::path& parent,
                       fs::file_time_type started, const std::set<fs::path>& keep) {
  if (!reached_without_links(data_dir, parent)) return;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->path().filename().string().starts_with(kJobPrefix) || keep.contains(it->path()))
      continue;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    const auto changed = it->last_write_time(e2);
    // A failed time lookup yields the minimum time, which would pass as old, so e2 keeps such a
    // folder.
    if (e2 || changed >= started) continue;
    fs::remove_all(it->path(), e2);
  }
}

}  // namespace brenx
