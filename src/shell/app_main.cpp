#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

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

// Ends the process with `code` as _Exit does, leaving its memory to be let go on this thread. With
// _Exit the last thread to end tears the process's memory down, and on a busy machine that is a
// background thread at nice 19 that waits a second or more for each of its turns: the process
// stayed for seconds. A process that takes on another program instead first waits for each other
// thread to end, which costs each one turn, and then lets the old memory go on the thread that
// asked, at its priority; the shell it becomes ends at once with the code.
[[noreturn]] void end_process(int code) {
  const std::string text = std::to_string(code);
  const char* argv[] = {"sh", "-c", "exit \"$1\"", "sh", text.c_str(), nullptr};
  const char* envp[] = {nullptr};
  ::execve("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  std::_Exit(code);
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
    if (handed) return 0;
    // A running copy that takes no launch may be quitting: this launch becomes the running
    // program once that copy has let its lock go.
    std::unique_ptr<SingleInstance> next;
    (void)wait_for_lock(SingleInstance::lock_path(*folder), [&] {
      auto again = SingleInstance::acquire(*folder);
      if (again && (*again)->role() == SingleInstance::Role::Primary) next = std::move(*again);
      return next != nullptr;
    });
    if (!next) {
      std::fprintf(stderr, "brenx: %s\n", handed.error().message().c_str());
      return 1;
    }
    instance = std::move(next);
  } else {
    instance = std::move(*acquired);
  }
  // One copy per data folder too: copies with different runtime folders (another session, another
  // XDG_RUNTIME_DIR) would otherwise share the settings and the session.
  const std::string note = instance ? folder->string() : "";
  auto data_lock = DataFolderLock::acquire(data_dir(), note);
  if (data_lock && !data_lock->held()) {
    // The running copy left the folder where it listens in the lock file. One that no longer
    // holds its single-instance lock there is quitting: it lets this lock go too once its
    // before-exit steps are done, and this copy then takes the folder.
    bool quitting = false;
    if (const auto& other = data_lock->holder_note(); instance && other == folder->string()) {
      quitting = true;
    } else if (!other.empty()) {
      // A copy that takes no launch there is on its way out as well.
      auto there = SingleInstance::acquire(other);
      if (there && (*there)->role() == SingleInstance::Role::Secondary &&
          (*there)->hand_over(Launch{args, current_folder()}))
        return 0;
      quitting = there.has_value();
    }
    if (quitting)
      (void)wait_for_lock(DataFolderLock::file_in(data_dir()), [&] {
        data_lock = DataFolderLock::acquire(data_dir(), note);
        return !data_lock || data_lock->held();
      });
  }
  if (!data_lock) {
    // A read-only data folder still lets the program run and show what it can.
    std::fprintf(stderr, "brenx: %s Running without the data folder lock.\n",
                 data_lock.error().message().c_str());
  } else if (!data_lock->held()) {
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
    auto listening = instance->listen([&shell, &hooks](Launch launch) {
      shell.post([&shell, &hooks, launch = std::move(launch)] {
        on_second_instance(shell, hooks, launch);
      });
    });
    if (!listening) say(hooks, listening.error().full());
  }
  shell.set_before_restart([&instance, &data_lock] {
    if (instance) instance->release();
    if (data_lock) data_lock->release();
  });
  // Leaving lets the single-instance lock go first: a launch meanwhile waits for this copy's
  // end and becomes the running program, instead of handing itself to one on its way out.
  shell.set_on_leave([&instance] {
    if (instance) instance->release();
  });
  shell.quit_on_signals();
  shell.set_restart_args(restart_args(args));
  shell.set_log([&hooks](const std::string& line) { say(hooks, line); });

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
  // waiting for them or running destructors that would. The locks go first: the system lets them
  // go only once every thread has ended, and a background thread on a busy machine may wait a
  // while for its turn to.
  if (instance) instance->release();
  if (data_lock) data_lock->release();
  std::fflush(nullptr);
  end_process(code);
}

}  // namespace brenx::shell
