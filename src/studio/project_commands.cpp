#include <fmt/format.h>

#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "common/bounded_read.hpp"
#include "studio/beat_sync.hpp"
#include "studio/commands.hpp"
#include "studio/store.hpp"

namespace brenx::studio {

void register_project_commands(Dispatcher& d, const App& app) {
  // These read project files, and a file on a drive that stopped answering may never finish
  // reading: each runs on a thread of its own, never on the window's, nor on one of the pool.

  // The home screen's list, newest save first. A project file that could not be read in time is
  // left out like a damaged one, so the others still show; the log says which, once while it
  // stays stuck, since it is not gone and shows again once its drive answers.
  add_reading(d, "studio_projects_list", [ui = app.ui]() -> Reply {
    const fs::path data = data_dir();
    auto listing = read_project_list(data);
    if (!listing) {
      if (ui) ui->log_line("Clip Studio: no project is listed: " + listing.error().message());
      return fail(listing.error().message());
    }
    if (ui)
      for (const std::string& id : listing->late)
        if (first_to_tell_stuck(read_key(projects_dir(data) / (id + ".json"))))
          ui->log_line(fmt::format(
              "Clip Studio: the project file \"{}.json\" could not be read in time and is left out of the list.", id));
    OJson out = OJson::array();
    for (const ProjectSummary& s : listing->projects) out.push_back(summary_to_value(s));
    return out;
  });

  add_reading(d, "studio_project_get", {"id"}, [](std::string id) -> Reply {
    auto project = load_project(data_dir(), id);
    if (!project) return fail(project.error().message());
    return project_to_value(*project);
  });

  // The save reads every clip's sidecar and writes the file.
  add_reading(d, "studio_project_save", {"project"}, [](Json value) -> Reply {
    auto project = project_from_value(value);
    if (!project) return fail("That project could not be read: " + project.error().message());
    auto saved = save_project(data_dir(), std::move(*project));
    if (!saved) return fail(saved.error().message());
    return project_to_value(*saved);
  });

  add_reading(d, "studio_project_delete", {"id"}, [](std::string id) -> Result<void> {
    auto done = delete_project(data_dir(), id);
    if (!done) return fail(done.error().message());
    return {};
  });

  // Where the cuts would land, before anything renders; nothing is written. It reads the project
  // and its clips' sidecars.
  add_reading(d, "studio_beat_sync_preview", {"id", "project"},
            [](std::optional<std::string> id, std::optional<Json> project) -> Reply {
              auto out = beat_sync_preview(data_dir(), project, id);
              if (!out) return fail(out.error().message());
              return std::move(*out);
            });
}

}  // namespace brenx::studio
