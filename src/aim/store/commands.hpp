#pragma once
// The aim store's IPC command: film_set_analysis.
#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx::aim {

void register_aim_commands(Dispatcher& d, const App& app);

}  // namespace brenx::aim
