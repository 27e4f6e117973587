#pragma once
// Where Clip Studio keeps its files in the data folder, and the project store: one pretty JSON
// file per project, named by its id, always read and written through the project check. No
// project is cached: every list, get, export and preview reads the file anew.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

namespace fs = std::filesystem;

// The folders of studio/ in the data folder. They are only named here; whoever writes into one
// makes it.
fs::path projects_dir(const fs::path& data);
fs::path studio_work_dir(const fs::path& data);
fs::path studio_audio_dir(const fs::path& data);

// The project's file, or "That is not a Clip Studio project." for an id that is not "p_" and 1
// to 32 of 0-9, a-z: every id from outside goes through here, so no other file can be reached.
Result<fs::path> project_path(const fs::path& data, std::string_view id);

// The stored project, checked. Errors: project_path's; "That project is gone." when the file
// cannot be read or is itself a link (the folders on its way may be links: the player may keep
// "studio" or "studio/projects" on another drive); "That project file could not be read" (with
// the reader's reason behind it) when it is not a project; "That project file could not be read
// in time" when the reading (the file, or the clips' records it checks) made no progress for the
// read bound (a drive that stopped answering), or when an earlier read of the file is still stuck.
// The reading runs on a thread of its own, so the caller waits at most that bound. Nothing is
// written back.
Result<Project> load_project(const fs::path& data, std::string_view id);

// load_project without a bound of its own: for work that is bounded as a whole.
Result<Project> read_project(const fs::path& data, std::string_view id);

// Checks the project (a project without a valid id gets a new one), stamps its save time and
// writes it whole: a temporary file of this save's own, then moved over the project's file, so
// a reader, or another save of the same project, never meets a half-written file. Errors:
// "making the projects folder", "writing the project", "saving the project". Answers the project
// as written.
Result<Project> save_project(const fs::path& data, Project project);

// One entry of the project list.
struct ProjectSummary {
  std::string id;
  std::string name;
  std::int64_t updatedMs = 0;
  std::size_t clipCount = 0;
  double durationS = 0;  // to one decimal
  std::string aspect;
  std::string template_;
  std::optional<std::string> firstFile;  // the first item that is not missing, full path
  std::size_t missing = 0;
};

ProjectSummary summarize_project(const fs::path& data, const Project& project);
OJson summary_to_value(const ProjectSummary& summary);

// What the projects folder holds: every project that loads, newest save first (equal times in
// the folder's listing order); files that are not projects are skipped. The ids of project files
// that could not be read in time are named apart: they are neither shown nor taken for gone.
struct ProjectListing {
  std::vector<ProjectSummary> projects;
  std::vector<std::string> late;  // in the folder's listing order
};

// The projects folder read as one piece of bounded work (see load_project): a project file that
// never answers holds the list for one read bound and is then left out, the others are listed.
// Empty when there is no projects folder; the error "The projects folder could not be read in
// time" when listing the folder itself made no progress for the bound.
Result<ProjectListing> read_project_list(const fs::path& data);

// read_project_list's projects; empty when the folder could not be read in time.
std::vector<ProjectSummary> list_projects(const fs::path& data);

// Deletes the project's file; a file that is not there is no error. Errors: project_path's,
// "deleting the project".
Result<void> delete_project(const fs::path& data, std::string_view id);

}  // namespace brenx::studio
