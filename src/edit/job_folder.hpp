#pragma once
// Work folders of renders, previews and GIFs: each job has a folder of its own ("job-*") inside
// "edit-scratch" or "gif-scratch" of the data folder, removed when the job ends. A program that
// is killed leaves its jobs' folders behind; the next start removes them.
#include <filesystem>
#include <set>
#include <utility>

#include "common/error.hpp"

namespace brenx {

// A folder of one job's own inside `parent` (created with its parents), removed with everything in
// it when the object goes: renders, previews and GIFs that run at once never share files.
class JobFolder {
 public:
  static Result<JobFolder> make(const std::filesystem::path& parent);
  JobFolder(JobFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  JobFolder& operator=(JobFolder&&) = delete;
  ~JobFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit JobFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Removes every job folder in `parent` (a folder below the data folder `data_dir`) that was last
// changed before `started`: those of jobs that a killed program left, but for those in `keep`. A
// job running now has a newer folder and keeps it. A `parent` reached through a link is left
// alone.
void sweep_job_folders(const std::filesystem::path& data_dir, const std::filesystem::path& parent,
                       std::filesystem::file_time_type started,
                       const std::set<std::filesystem::path>& keep = {});

}  // namespace brenx
