#include "studio/store.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <system_error>

#include "app/paths.hpp"
#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "studio/names.hpp"
#include "studio/normalize.hpp"

namespace brenx::studio {

fs::path projects_dir(const fs::path& data) { return data / "studio" / "projects"; }
fs::path studio_work_dir(const fs::path& data) { return data / "studio" / "work"; }
fs::path studio_audio_dir(const fs::path& data) { return data / "studio" / "audio"; }

Result<fs::path> project_path(const fs::path& data, std::string_view id) {
  if (!valid_project_id(id, 'p')) return fail("That is not a Clip Studio project.");
  return projects_dir(data) / (std::string(id) + ".json");
}

namespace {

// Names the file in the sentence of a read that did not finish in time.
constexpr std::string_view kProjectFile = "That project file";

// The stored project as its file holds it, not yet checked against the data folder.
Result<Project> read_project_file(const fs::path& data, std::string_view id) {
  auto path = project_path(data, id);
  if (!path) return fail(std::move(path.error()));
  // The path is the store's own, built from the data folder and a checked id, so it stays ours
  // when the player moved "studio" or its "projects" folder to another drive behind a link. A
  // project file that is itself a link is not one the store wrote, and is not followed.
  if (!is_named_inside(data, *path)) return fail("That project is gone.");
  auto bytes = read_file_not_link(*path);
  if (!bytes) return fail("That project is gone.");
  auto project = project_from_text(*bytes);
  if (!project) return fail(std::move(project.error()).context("That project file could not be read"));
  // The file's name is the project's identity, whatever id the file holds.
  project->id = std::string(id);
  return std::move(*project);
}

// The sidecars of the clips that the projects name, read together as one piece of bounded work,
// by key: each project's check then finds its clips' sidecars read, and the list pays for one
// thread, not one a project.
using SidecarsRead = std::map<std::string, Result<std::optional<ClipMeta>>, std::less<>>;
std::shared_ptr<const SidecarsRead> read_named_sidecars(const fs::path& data, const std::vector<Result<Project>>& projects) {
  std::vector<fs::path> clips;
  std::set<std::string> seen;
  for (const auto& project : projects) {
    if (!project) continue;
    // As many as the check could keep; it reads any further ones itself.
    for (std::size_t i = 0; i < project->items.size() && i < kMostItems; ++i)
      if (auto file = clip_file_name(project->items[i].file))
        if (seen.insert(*file).second) clips.push_back(data / "clips" / *file);
  }
  auto read = read_clip_metas_in_time(clips);
  auto out = std::make_shared<SidecarsRead>();
  for (std::size_t i = 0; i < clips.size(); ++i) out->emplace(read_key(clips[i]), std::move(read[i]));
  return out;
}

}  // namespace

Result<Project> load_project(const fs::path& data, std::string_view id) {
  auto path = project_path(data, id);
  if (!path) return fail(std::move(path.error()));
  // One item read on a thread of its own, keyed like the list's, so that a get after a list
  // that found the file stuck does not wait for it again.
  auto read = read_each_bounded<Project>(
      1, kProjectFile, [key = read_key(*path)](std::size_t) { return key; },
      [data, id = std::string(id)](std::size_t) { return read_project(data, id); });
  return std::move(read.front());
}

Result<Project> read_project(const fs::path& data, std::string_view id) {
  auto project = read_project_file(data, id);
  if (!project) return fail(std::move(project.error()));
  return normalize_project(data, std::move(*project));
}

Result<Project> save_project(const fs::path& data, Project project) {
  project = normalize_project(data, std::move(project));
  project.updatedMs = std::max(now_ms(), project.createdMs);
  auto path = project_path(data, project.id);
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  fs::create_directories(projects_dir(data), ec);
  if (ec) return fail(Error(ec.message()).context("making the projects folder"));
  // A temporary file of this save's own: the UI saves as the user edits while an explicit save
  // or a montage of the same project may be writing, and two saves sharing one temporary file
  // could move an interleaved file into place.
  auto tmp = write_temp_file(*path, project_to_pretty_json(project),
                             projects_dir(data) / (project.id + ".json.tmp"));
  if (!tmp) return fail(std::move(tmp.error()).context("writing the project"));
  fs::rename(*tmp, *path, ec);
  if (ec) {
    // Unlike one shared temporary name, a name of its own would never be overwritten again.
    Error e(ec.message());
    fs::remove(*tmp, ec);
    return fail(std::move(e).context("saving the project"));
  }
  return project;
}

ProjectSummary summarize_project(const fs::path& data, const Project& p) {
  ProjectSummary s;
  s.id = p.id;
  s.name = p.name;
  s.updatedMs = p.updatedMs;
  s.clipCount = p.items.size();
  s.durationS = std::round(project_duration(p) * 10) / 10;
  s.aspect = p.aspect;
  s.template_ = p.template_;
  for (const Item& item : p.items) {
    if (item.missing) {
      ++s.missing;
    } else if (!s.firstFile) {
      s.firstFile = (data / "clips" / item.file).string();
    }
  }
  return s;
}

OJson summary_to_value(const ProjectSummary& s) {
  OJson o = OJson::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["updatedMs"] = s.updatedMs;
  o["clipCount"] = s.clipCount;
  o["durationS"] = s.durationS;
  o["aspect"] = s.aspect;
  o["template"] = s.template_;
  o["firstFile"] = s.firstFile ? OJson(*s.firstFile) : OJson(nullptr);
  o["missing"] = s.missing;
  return o;
}

Result<ProjectListing> read_project_list(const fs::path& data) {
  const fs::path folder = projects_dir(data);
  // Listing the folder is a read too: the drive behind a linked "studio" may stop answering.
  auto stems = read_bounded<std::vector<std::string>>(
      "The projects folder", read_key(folder), [data, folder]() -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
          note_read_progress();
          const fs::path& path = it->path();
          if (path.extension() != ".json") continue;
          std::string stem = path.stem().string();
          // A stray file's name is not an id: it is no project, and never opened.
          if (is_valid_utf8(stem) && project_path(data, stem)) out.push_back(std::move(stem));
        }
        return out;
      });
  if (!stems) return fail(std::move(stems.error()));

  // Every file is read by one piece of work that ticks as it goes, not a thread each: the list
  // pays for a thread only when a file stops answering. Then the sidecars of their clips, and
  // then each project is checked (which reads the music it names) and summarised, each step one
  // piece of bounded work.
  auto ids = std::make_shared<const std::vector<std::string>>(std::move(*stems));
  auto files = std::make_shared<std::vector<Result<Project>>>(read_each_bounded<Project>(
      ids->size(), kProjectFile,
      [folder, ids](std::size_t i) { return read_key(folder / ((*ids)[i] + ".json")); },
      [data, ids](std::size_t i) { return read_project_file(data, (*ids)[i]); }));
  auto sidecars = read_named_sidecars(data, *files);
  const ReadSidecars known = [sidecars](std::vector<fs::path> clips) {
    std::vector<Result<std::optional<ClipMeta>>> out;
    std::vector<fs::path> unknown;
    for (const fs::path& clip : clips)
      if (!sidecars->contains(read_key(clip))) unknown.push_back(clip);
    auto more = read_clip_metas_in_time(unknown);
    std::size_t next = 0;
    for (const fs::path& clip : clips) {
      auto it = sidecars->find(read_key(clip));
      out.push_back(it != sidecars->end() ? it->second : std::move(more[next++]));
    }
    return out;
  };
  auto read = read_each_bounded<ProjectSummary>(
      files->size(), kProjectFile, [](std::size_t) { return std::string(); },
      [data, files, known](std::size_t i) -> Result<ProjectSummary> {
        auto& project = (*files)[i];
        if (!project) return fail(project.error());
        return summarize_project(data, normalize_project(data, std::move(*project), known));
      });
  ProjectListing out;
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (read[i])
      out.projects.push_back(std::move(*read[i]));
    else if (is_not_read_in_time(read[i].error()))
      out.late.push_back((*ids)[i]);
  }
  std::stable_sort(out.projects.begin(), out.projects.end(),
                   [](const ProjectSummary& a, const ProjectSummary& b) { return a.updatedMs > b.updatedMs; });
  return out;
}

std::vector<ProjectSummary> list_projects(const fs::path& data) {
  auto listing = read_project_list(data);
  if (!listing) return {};
  return std::move(listing->projects);
}

Result<void> delete_project(const fs::path& data, std::string_view id) {
  auto path = project_path(data, id);
  if (!path) return fail(std::move(path.error()));
  // A file that is not there (deleted twice) is no error.
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(Error(ec.message()).context("deleting the project"));
  return {};
}

}  // namespace brenx::studio
