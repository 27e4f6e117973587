#include "studio/leftovers.hpp"

#include <optional>
#include <set>
#include <string>

#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "edit/clip_save.hpp"
#include "studio/names.hpp"
#include "studio/store.hpp"

namespace brenx::studio {

namespace {

bool older(const fs::directory_entry& entry, fs::file_time_type started) {
  std::error_code ec;
  const auto changed = entry.symlink_status(ec).type() == fs::file_type::symlink
                           ? fs::file_time_type::min()
                           : entry.last_write_time(ec);
  return !ec && changed < started;
}

// What a render leaves in the work folder: its folder (named by its render id) and a preview
// ("preview-" and the id's characters, ".mp4").
bool work_name(const std::string& name) {
  if (valid_project_id(name, 'x')) return true;
  constexpr std::string_view kPreview = "preview-";
  if (!name.starts_with(kPreview) || !name.ends_with(".mp4")) return false;
  const std::string id = name.substr(kPreview.size(), name.size() - kPreview.size() - 4);
  return valid_project_id("x_" + id, 'x');
}

void remove_old_work(const fs::path& data, fs::file_time_type started,
                     const std::set<fs::path>& keep) {
  // The work folder is the program's own, as it built the path: it is swept also where the
  // player moved "studio" to another drive behind a link, though not when it is itself a link.
  const fs::path work = studio_work_dir(data);
  if (!reached_as_built(data, work)) return;
  std::error_code ec;
  for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!work_name(it->path().filename().string()) || keep.contains(it->path())) continue;
    // A link is removed itself; nothing it points to is followed.
    if (older(*it, started)) fs::remove_all(it->path(), e2);
  }
}

// The imported files that saved projects name; none when a project cannot be read, since its
// music might be one of them.
std::optional<std::set<std::string>> read_named_audio(const fs::path& data) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(projects_dir(data), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json") continue;
    const std::string stem = path.stem().string();
    // Not a project's file (a stray or temporary file): no saved project.
    if (!is_valid_utf8(stem) || !project_path(data, stem)) continue;
    auto project = read_project(data, stem);
    if (!project) return std::nullopt;
    const auto& music = project->audio.music;
    if (music) names.insert(music->file);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  return names;
}

// read_named_audio as one piece of bounded work: a project file that never answers holds the
// start's sweep for one read bound, and then counts as a project that cannot be read.
std::optional<std::set<std::string>> named_audio(const fs::path& data) {
  auto named = read_bounded<std::set<std::string>>(
      "The projects", [data]() -> Result<std::set<std::string>> {
        auto read = read_named_audio(data);
        if (!read) return fail("a project cannot be read");
        return std::move(*read);
      });
  if (!named) return std::nullopt;
  return std::move(*named);
}

void remove_orphan_audio(const fs::path& data, fs::file_time_type started) {
  if (!reached_without_links(data, studio_audio_dir(data))) return;
  const auto named = named_audio(data);
  if (!named) return;
  std::error_code ec;
  for (fs::directory_iterator it(studio_audio_dir(data), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_regular_file(e2) || !older(*it, started)) continue;
    if (!named->contains(it->path().filename().string())) fs::remove(it->path(), e2);
  }
}

}  // namespace

void sweep_studio_leftovers(const fs::path& data, fs::file_time_type started, const SweepLog& log) {
  // Finishing comes first: it takes its videos out of the render folders that go next, and
  // names those that hold the only whole copy of a clip not yet in place.
  const auto kept =
      finish_interrupted_saves_in(data, studio_work_dir(data), data / "clips", started, log);
  remove_old_work(data, started, kept);
  remove_orphan_audio(data, started);
}

}  // namespace brenx::studio
