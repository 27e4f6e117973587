#include "aim/store/commands.hpp"

#include "aim/store/queue.hpp"
#include "app/wrappers.hpp"

namespace brenx::aim {

void register_aim_commands(Dispatcher& d, const App& app) {
  // The backfill reads the settings and stats every pending recording: off the UI thread.
  add_async(d, "film_set_analysis", {"on"}, [ui = app.ui](bool on) { film_set_analysis(*ui, on); });
}

}  // namespace brenx::aim
