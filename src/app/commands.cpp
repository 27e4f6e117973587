/*
 * Registers the core's IPC commands as small closures over the handles held in App: the UI state,
 * the shell and the jobs. The closures copy those handles and not the App reference, so they can
 * run long after registration. Settings are written to the saved State and to live flags in the UI
 * state; windows, links and files go through the shell. Commands that take a file path check it
 * against the Brenx folders before the shell sees it.
 */
#include "app/commands.hpp"

#include <string>

#include "app/film_link.hpp"
#include "app/paths.hpp"
#include "app/session.hpp"
#include "app/snapshot.hpp"
#include "app/state.hpp"
#include "app/wrappers.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace brenx {

namespace fs = std::filesystem;

fs::path clips_dir() { return data_dir() / "clips"; }
fs::path studio_dir() { return data_dir() / "studio"; }

bool inside_brenx_folders(const fs::path& path) {
  return is_inside(clips_dir(), path) || is_inside(studio_dir(), path);
}

namespace {

// Shared by studio_reveal and studio_open, so both refuse a path in the same words.
constexpr std::string_view kNotInBrenxFolder = "That file is not in a Brenx folder.";
constexpr std::string_view kFileGone = "That file is gone.";

void register_settings_commands(Dispatcher& d, const App& app) {
  auto ui = app.ui;
  auto shell = app.shell;

  // Each switch pairs a field of the saved State with the live flag that running code reads, where
  // there is one.
  add_switch_command(d, "set_auto_sync", ui,
                     {&State::autoSync, &ui->auto_sync, "Auto Sync on.",
                      "Auto Sync off. Sync now still works."});
  add_switch_command(d, "set_overlay", ui, {&State::overlay, &ui->overlay});
  add_switch_command(d, "set_hide_history_names", ui,
                     {&State::hideHistoryNames, &ui->hide_history_names});
  add_switch_command(
      d, "set_record_audio", ui,
      {&State::recordAudio, &ui->record_audio,
       "Game audio ON for the next recording. It includes what comes through your speakers — "
       "other players' voice chat too.",
       "Game audio OFF. The next recording is silent."});
  add_switch_command(d, "set_auto_replays", ui,
                     {&State::autoReplays, &ui->auto_replays,
                      "Replays send automatically once their match is on Brenx.",
                      "Automatic replay sending off. Send replay in Match History still works."});
  add_switch_command(d, "set_editor_tutorial_seen", ui, {&State::editorTutorialSeen}, "seen");
  add_switch_command(d, "set_popout_auto", ui, {&State::popoutAuto, &ui->popout_auto});

  add_sync(d, "editor_tutorial_seen", [] { return load_state().editorTutorialSeen == true; });

  // The setting and the log line follow the request; the switch shows what the shell reports.
  add_sync(d, "set_autostart", {"on"}, [ui, shell](bool on) -> Result<void> {
    // The shell's outcome is kept until the end, so a refusal still saves the request and updates
    // the switch before the page gets the error. If turning it on fails, State holds true while
    // the switch shows what autostart_enabled() returns.
    Result<void> asked = shell->set_autostart(on);
    update_state([&](State& s) { s.autostart = on; });
    ui->autostart.store(shell->autostart_enabled());
    ui->log_line(on ? "Starts with the session." : "No longer starts with the session.");
    return asked;
  });
}

void register_session_commands(Dispatcher& d, const App& app) {
  auto ui = app.ui;
  auto shell = app.shell;

  add_sync(d, "snapshot", [ui] { return snapshot(*ui); });

  add_sync(d, "opt_in", {"agreed"}, [ui](bool agreed) {
    // The question is taken down before the answer goes out, so whoever acts on the answer finds
    // it already cleared.
    ui->clear_ask();
    ui->opt_in_answer.publish(agreed);
  });

  // Raises a flag and returns; the reply does not mean that a sync has run.
  add_sync(d, "sync_now", [ui] { ui->sync_requested.store(true); });

  // The page may name any path of the site, never another host.
  add_sync(d, "open_brenx", {"path"}, [shell](const std::string& path) {
    std::string_view trimmed = trim_space(path);
    // A missing slash is added, so "history" and "/history" open the same page.
    std::string p = trimmed.starts_with('/') ? std::string(trimmed) : "/" + std::string(trimmed);
    // A path such as "//other/x" is dropped without an error: the page gets the normal reply and
    // nothing opens.
    if (p.starts_with("//")) return;
    (void)shell->open_url(site_url() + p);
  });

  // The reply goes out before the shell is asked to leave, so the page is not left waiting.
  d.add("sign_out", [ui, shell](Request req) {
    (void)shell->set_autostart(false);
    // Unset rather than false, so no choice stays on record after the sign-out.
    update_state([](State& s) { s.autostart.reset(); });
    (void)delete_session();
    ui->log_line("Signed out.");
    req.reply(OJson(nullptr));
    // Leaving may first wait for the steps registered with before_exit, which is why nothing the
    // page needs comes after this.
    shell->exit(0);
  });

  // No reply: the process starts again.
  d.add("restart_app", [shell](Request) { shell->restart(); });
}

void register_folder_commands(Dispatcher& d, const App& app) {
  auto shell = app.shell;
  auto jobs = app.jobs;

  // The file manager may take a moment to answer: these run as tasks, so the window never waits,
  // and reply the desktop's error when nothing could be shown.
  add_async(d, "open_data_dir", [shell] { return shell->open_path(data_dir().string()); });

  add_async(d, "studio_reveal", {"path"}, [shell](const std::string& path) -> Result<void> {
    // The folder test comes before the existence test, so a path outside gets the same answer
    // whether or not a file is there.
    if (!inside_brenx_folders(path)) return fail(std::string(kNotInBrenxFolder));
    if (!exists_at(path)) return fail(std::string(kFileGone));
    return shell->reveal(path);
  });

  add_async(d, "studio_open", {"path"}, [shell](const std::string& path) -> Result<void> {
    if (!inside_brenx_folders(path)) return fail(std::string(kNotInBrenxFolder));
    // Only the last extension counts, in any letter case: "a.MP4" passes, "a.mp4.sh" does not.
    if (ascii_lower(fs::path(path).extension().string()) != ".mp4")
      return fail("Only a video can be opened from here.");
    if (!exists_at(path)) return fail(std::string(kFileGone));
    return shell->open_path(path);
  });

  add_sync(d, "studio_export_cancel", {"jobId"},
           [jobs](const std::string& job_id) { return jobs->cancel(job_id); });
}

}  // namespace

// The groups share one dispatcher, where a later registration replaces an earlier one of the same
// name, so names must differ between groups.
void register_core_commands(Dispatcher& d, const App& app) {
  register_session_commands(d, app);
  register_settings_commands(d, app);
  register_folder_commands(d, app);
  register_film_link_commands(d, app);
}

}  // namespace brenx
