#pragma once
// Film's IPC commands: film_delete and film_set_keep_raw.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx::film {

void register_film_commands(Dispatcher& d, const App& app);

}  // namespace brenx::film
