#include "studio/commands.hpp"

#include "app/paths.hpp"
#include "app/wrappers.hpp"
#include "studio/music_cache.hpp"

namespace brenx::studio {

void register_studio_commands(Dispatcher& d, const App&) {
  // The tracks this PC holds, newest use first: the music panel marks them as ready to use.
  add_sync(d, "studio_music_cached", [] { return Json(music::cached_track_ids(data_dir())); });
  register_project_commands(d);
}

}  // namespace brenx::studio
