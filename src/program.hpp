#pragma once
// What the program's entry and the tests that run the real pages in process share: the services
// the subsystems lend each other before anything runs, and the list of IPC commands.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/ipc.hpp"
#include "app/records.hpp"

namespace brenx {

class CaptureMatchRecorder;

// Installs every service one subsystem calls in another (the sync round, the aim store, the
// recorder, the clip library, the replay reader) and answers the match recorder that the watcher
// drives. Call once, before any command or thread runs.
std::shared_ptr<CaptureMatchRecorder> install_program_services(const std::shared_ptr<App>& app);

// Registers every IPC command of the program on `d`. `app.shell` must be set.
void register_program_commands(Dispatcher& d, const App& app);

// What media work of a killed run left in the data folder, put right: the clip editor's and
// Clip Studio's saves that were made are finished, their work folders and Film's partial cuts
// removed, and imported audio that no saved project names. Only what is older than `started`
// (this run's start) is touched, so this run's own work may go on meanwhile. What a file that
// does not answer in time keeps from being put right waits for a later start; `log` is told of
// it, once each.
void sweep_media_leftovers(const std::filesystem::path& data, std::filesystem::file_time_type started,
                           std::function<void(const std::string&)> log = {});
// The same on a thread of its own at background priority: the clips may lie on a drive that
// stopped answering, and the sweep then holds nothing other work needs (the watcher above all).
void start_media_sweep(const std::filesystem::path& data, std::filesystem::file_time_type started,
                       std::function<void(const std::string&)> log);

}  // namespace brenx
