#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "shell/bridge.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/setup.hpp"
#include "app/paths.hpp"
#include "app/records.hpp"
#include "common/files.hpp"
#include "shell/tray.hpp"

namespace brenx::shell {

namespace {

void say(const AppHooks& hooks, const std::string& line) {
  if (hooks.log)
    hooks.log(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}

std::string current_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int app_main(int argc, char** argv, AppHooks hooks, AppOptions options) {
  keep_new_files_private();
  // Temporary files older than this are leftovers of writers that were killed mid-write.
  const auto started = std::filesystem::file_time_type::clock::now();
  std::vector<std::string> args(argv, argv + argc);
  const bool hidden = brenx::start_hidden(argc, argv);

  // One copy per user: a second launch hands its arguments over and ends before any window.
  std::unique_ptr<SingleInstance> instance;
  auto folder = runtime_dir();
  if (!folder) {
    std::fprintf(stderr, "brenx: %s Running without the single-instance check.\n",
                 folder.error().message().c_str());
  } else if (auto acquired = SingleInstance::acquire(*folder); !acquired) {
    std::fprintf(stderr, "brenx: %s Running without the single-instance check.\n",
                 acquired.error().message().c_str());
  } else if ((*acquired)->role() == SingleInstance::Role::Secondary) {
    auto handed = (*acquired)->hand_over(Launch{args, current_folder()});
    if (!handed) {
      std::fprintf(stderr, "brenx: %s\n", handed.error().message().c_str());
      return 1;
    }
    return 0;
  } else {
    instance = std::move(*acquired);
  }
  // One copy per data folder too: copies with different runtime folders (another session, another
  // XDG_RUNTIME_DIR) would otherwise share the settings and the session.
  auto data_lock = DataFolderLock::acquire(data_dir(), instance ? folder->string() : "");
  if (!data_lock) {
    // A read-only data folder still lets the program run and show what it can.
    std::fprintf(stderr, "brenx: %s Running without the data folder lock.\n",
                 data_lock.error().message().c_str());
  } else if (!data_lock->held()) {
    // The running copy left the folder where it listens in the lock file.
    if (const auto& other = data_lock->holder_note(); !other.empty()) {
      auto there = SingleInstance::acquire(other);
      if (there && (*there)->role() == SingleInstance::Role::Secondary &&
          (*there)->hand_over(Launch{args, current_folder()}))
        return 0;
    }
    std::fprintf(stderr,
                 "brenx: Another Brenx Kelvane is already running with the data folder %s. "
                 "Close it before starting this one.\n",
                 data_dir().string().c_str());
    return 1;
  }

  if (data_lock) {
    tidy_data_folder(started);
    remove_temp_siblings(autostart_entry_path(), started);
    remove_temp_siblings(scheme_handler_path(), started);
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Brenx Kelvane failed to start: no display is available\n");
    return 1;
  }

  auto context = make_context_on_thread();
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message().c_str());
    return 101;
  }
  if (options.adjust_context) options.adjust_context(*context);

  Dispatcher dispatcher;
  GtkShell shell(std::move(*context), dispatcher);
  if (hooks.register_commands) hooks.register_commands(dispatcher, shell);

  // Links of the program's scheme start this program (or reach the running one).
  for (const auto& scheme : shell.context().config.deep_link_schemes)
    if (auto r = register_url_scheme(program_path(), scheme); !r) say(hooks, r.error().full());
  // An entry written before the program moved would start a file that is no longer there.
  if (auto r = refresh_autostart_entry(program_path()); !r) say(hooks, r.error().full());

  if (instance) {
    (void)instance->listen([&shell, &hooks](Launch launch) {
      shell.post([&shell, &hooks, launch = std::move(launch)] {
        on_second_instance(shell, hooks, launch);
      });
    });
  }
  shell.set_before_restart([&instance, &data_lock] {
    if (instance) instance->release();
    if (data_lock) data_lock->release();
  });
  shell.set_restart_args(restart_args(args));

  if (auto bridge = bridge_options_from_env(); !bridge) {
    say(hooks, "The loopback bridge is off: " + bridge.error().message());
  } else if (*bridge) {
    if (auto started = shell.start_bridge(std::move(**bridge)); !started) {
      // Whoever asked for the bridge (a test, a benchmark) reaches the program only through it:
      // the program stops, and its caller can start it again on another port.
      say(hooks, started.error().message());
      return 1;
    }
  }

  shell.create_window(shell.context().config.main_window);

  std::unique_ptr<Tray> tray;
  if (auto setup = setup_app(shell, hooks, hidden, args, tray); !setup) {
    std::fprintf(stderr, "Brenx Kelvane failed to start: %s\n", setup.error().full().c_str());
    return 1;
  }

  int code = shell.run();
  // Background threads may still be working: end the process here, as "Quit" promises, without
  // waiting for them or running destructors that would.
  if (instance) instance->release();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace brenx::shell
