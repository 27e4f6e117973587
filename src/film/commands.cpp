#include "film/commands.hpp"

#include "app/paths.hpp"
#include "app/wrappers.hpp"
#include "film/store.hpp"

namespace brenx::film {

void register_film_commands(Dispatcher& d, const App& app) {
  // Removing a match's folder of clips may take a while: off the UI thread.
  add_async(d, "film_delete", {"key"}, [](const std::string& key) -> Result<void> {
    return delete_film(data_dir(), key, true);
  });
  add_switch_command(d, "film_set_keep_raw", app.ui,
                     {&State::aimKeepRaw, &film_keep_raw(),
                      "Film (testing): match recordings are kept after they are read. Each is 2 GB or more.",
                      "Film (testing): match recordings are removed again once they have been read."});
}

}  // namespace brenx::film
