// The program's entry: the desktop shell with the core's pieces plugged in. Each hook that is
// still empty here is filled by the subsystem that brings it.
#include <malloc.h>

#include <memory>

#include "aim/job.hpp"
#include "aim/store/files.hpp"
#include "app/commands.hpp"
#include "app/overlay.hpp"
#include "app/paths.hpp"
#include "app/records.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/update.hpp"
#include "common/tasks.hpp"
#include "common/version.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/setup.hpp"
#include "capture/encoders.hpp"
#include "capture/hotkey_x11.hpp"
#include "capture/match_recorder.hpp"
#include "capture/recorder.hpp"
#include "capture/unfinished_recordings.hpp"
#include "capture/status.hpp"
#include "clips/markfill.hpp"
#include "film/focus.hpp"
#include "film/job.hpp"
#include "program.hpp"
#include "sync/watcher.hpp"

namespace {

// The setup step's sign-in: the stored session's names and the first status, or why there is
// none and a request to sign in.
bool restore_session(brenx::UiState& ui) {
  brenx::Session s = brenx::load_session();
  if (!s.access_token.empty()) {
    ui.set_user_name(s.user_name);
    ui.set_device_name(s.device_name);
    ui.set_status(brenx::UiStatus::Waiting, "Start the Riot Client and VALORANT whenever you like.");
    return true;
  }
  if (auto r = brenx::read_session(); !r) ui.log_line("No usable session on this PC: " + r.error().message());
  ui.ask_sign_in();
  return false;
}

// The five switches the settings keep; overlay and auto replays count as on while unset.
void load_switches(brenx::UiState& ui) {
  brenx::State s = brenx::load_state();
  ui.overlay.store(s.overlay.value_or(true));
  ui.popout_auto.store(s.popoutAuto.value_or(false));
  ui.auto_replays.store(s.autoReplays.value_or(true));
  ui.hide_history_names.store(s.hideHistoryNames.value_or(false));
  ui.record_audio.store(s.recordAudio.value_or(false));
}

// The update feed and key of the application configuration, the running version and the
// program file an update replaces.
brenx::UpdateSettings update_settings() {
  auto feed = brenx::shell::updater_config();
  return {feed.endpoint, feed.pubkey, std::string(brenx::kAppVersion),
          brenx::shell::program_path()};
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator's thresholds stay at their defaults. Left to adapt, they rise with the first
  // large block freed (a decoded picture, a match document) to 32 MiB for mapping a block on its
  // own and 64 MiB for trimming: from then on the arena of every thread that held such blocks
  // (the encoder's, the decoders') keeps its freed top for good, which no malloc_trim hands
  // back, about 100 MiB after a recorded match.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // What a killed run left behind is told from what this run makes by being older than this.
  const auto started = std::filesystem::file_time_type::clock::now();
  auto app = std::make_shared<brenx::App>(brenx::make_app(nullptr));
  auto recorder = brenx::install_program_services(app);
  brenx::UiState& ui = *app->ui;

  brenx::shell::AppHooks hooks;
  hooks.log = [&ui](const std::string& line) { ui.log_line(line); };
  hooks.register_commands = [app](brenx::Dispatcher& d, brenx::ShellApi& shell) {
    // The shell outlives every command; the record only borrows it.
    app->shell = std::shared_ptr<brenx::ShellApi>(&shell, [](brenx::ShellApi*) {});
    brenx::register_program_commands(d, *app);
  };
  hooks.restore_session = [&ui] { return restore_session(ui); };
  hooks.set_autostart_switch = [&ui](bool on) { ui.autostart.store(on); };
  hooks.load_switches = [&ui] { load_switches(ui); };
  hooks.request_sync = [&ui] { ui.sync_requested.store(true); };
  hooks.start_watcher = [app, recorder, started](brenx::ShellApi&) {
    // The loop holds one task of the pool for the life of the program.
    auto ctx = std::make_shared<brenx::WatcherContext>(app->ui, app->cap, recorder);
    // Media work that a killed run left: a new clip that was saved is put in place, the rest goes.
    // Its own thread: a clips folder on a drive that stopped answering must not keep the watcher
    // from detecting and recording matches.
    brenx::start_media_sweep(brenx::data_dir(), started,
                             [ui = app->ui](const std::string& line) { ui->log_line(line); });
    brenx::spawn_task([ctx, app] {
      // A match recording that a crash cut short is still cut after the next sync.
      brenx::adopt_unfinished_recordings(*app->ui);
      brenx::run_watcher(ctx);
    });
  };
  // In the setup step's order: the update task, the hot key, the overlay windows and their
  // controller, the aim job, the kill-mark filler, the Film job, then the focus card.
  hooks.background = {
      [app](brenx::ShellApi&) {
        if (brenx::shell::updater_config().active)
          brenx::start_update_task(*app, update_settings());
      },
      [app](brenx::ShellApi&) { brenx::start_hotkey_thread(app->ui, app->cap); },
      [app](brenx::ShellApi&) { brenx::start_overlay(*app); },
      // The aim job reads the queued match recordings on its own thread for the life of the program.
      [app](brenx::ShellApi&) {
        brenx::aim::start_aim_thread(
            {[ui = app->ui](std::string_view line) { ui->log_line(line); },
             [cap = app->cap]() -> std::optional<std::filesystem::path> { return brenx::find_ffmpeg(*cap); }});
      },
      [app](brenx::ShellApi&) { brenx::start_markfill_thread(*app); },
      [app](brenx::ShellApi& shell) { brenx::film::start_film_worker(*app, shell); },
      [app](brenx::ShellApi&) { brenx::film::start_focus_worker(*app); },
  };
  return brenx::shell::app_main(argc, argv, std::move(hooks));
}
