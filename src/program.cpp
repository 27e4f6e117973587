#include "program.hpp"

#include <pthread.h>

#include <cctype>
#include <set>
#include <thread>

#include "aim/job.hpp"
#include "aim/services.hpp"
#include "aim/store/commands.hpp"
#include "aim/store/files.hpp"
#include "aim/store/match_link.hpp"
#include "aim/store/report.hpp"
#include "app/before_exit.hpp"
#include "app/log.hpp"
#include "app/paths.hpp"
#include "app/commands.hpp"
#include "app/overlay.hpp"
#include "app/ui_state.hpp"
#include "brenx/commands.hpp"
#include "common/threads.hpp"
#include "capture/commands.hpp"
#include "capture/match_recorder.hpp"
#include "capture/recorder.hpp"
#include "capture/status.hpp"
#include "clips/library_commands.hpp"
#include "clips/marks_commands.hpp"
#include "clips/post.hpp"
#include "clips/services.hpp"
#include "edit/commands.hpp"
#include "edit/leftovers.hpp"
#include "film/cap.hpp"
#include "film/commands.hpp"
#include "film/cut.hpp"
#include "film/enter.hpp"
#include "film/focus.hpp"
#include "film/list.hpp"
#include "film/store.hpp"
#include "film/view.hpp"
#include "platform/priority.hpp"
#include "studio/commands.hpp"
#include "studio/leftovers.hpp"
#include "studio/music_library.hpp"
#include "sync/full_round.hpp"
#include "sync/services.hpp"
#include "vrf/upload.hpp"

namespace brenx {
namespace {

// The sync pass's view of the aim store: the report facts it matches against its matches, and
// the match link it writes when it has tied a recording to its match.
class AimStoreLinks final : public AimLinks {
 public:
  std::optional<AimReportFacts> read_aim_report(const std::filesystem::path& file) override {
    auto r = aim::read_aim_report(file);
    if (!r) return std::nullopt;
    return AimReportFacts{r->recording.file, r->recording.started_at_ms, r->recording.duration_ms,
                          r->readable, r->match_id};
  }
  void save_match_link(const std::filesystem::path& data, std::string_view recording,
                       std::string_view match_id, std::int64_t game_zero_ms,
                       bool estimated) override {
    aim::save_match_link(data, recording, match_id, game_zero_ms, estimated);
  }
  bool has_match_link(const std::filesystem::path& data, std::string_view recording) override {
    std::error_code ec;
    return std::filesystem::exists(aim::match_link_path(data, recording), ec);
  }
};

}  // namespace

std::shared_ptr<CaptureMatchRecorder> install_program_services(const std::shared_ptr<App>& app) {
  // A thread the system would not give leaves its line in the program's log wherever it
  // happened; the work that asked for it answers the page itself.
  static std::weak_ptr<UiState> log_to;
  log_to = app->ui;
  set_no_thread_sink([](std::string_view sentence) {
    std::string text(sentence);
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    text += '.';
    if (auto ui = log_to.lock())
      ui->log_line(text);
    else
      append_log_file(local_time_text(now_ms()) + "  " + text);
  });
  // The session step runs the full sync round through this hook; install it before any turn.
  install_full_sync_round();
  // The aim store answers the busy check, the recorder's queueing and the release of raw
  // recordings from here on.
  aim::install_aim_services();
  sync_services().aim = std::make_shared<AimStoreLinks>();
  // From here on the aim store asks Film before it deletes a read recording.
  film::install_film_store();
  // The aim job enters each match it read in Film through Film's own entry step.
  aim::aim_job_services().enter_film = [](const std::filesystem::path& data, const aim::Job& job) {
    film::enter_film(data, job.file);
  };
  // The sync and the cap's command keep the clips and Film under the cap through Film's cap.
  film::install_storage_cap();
  // The recorder's state goes into the capture handle before any thread or command uses it.
  capture_state(*app->cap);
  install_capture_services(app->cap);
  // The clip library cuts, writes sidecars and keeps the raw recordings folder for the sync.
  install_clip_services();
  auto recorder = std::make_shared<CaptureMatchRecorder>(app->ui, app->cap);
  // Leaving the program (Quit, sign-out, restart, an update) stops a recording cleanly and keeps
  // it; the wait is bounded by the steps' own limit.
  before_exit().add([recorder] { recorder->stop_for_exit(); });
  // The sync round sends the replays the service asks for through the replay reader.
  vrf::install_replay_services([ui = app->ui](const std::string& line) { ui->log_line(line); });
  return recorder;
}

void register_program_commands(Dispatcher& d, const App& app) {
  register_core_commands(d, app);
  register_account_commands(d, app);
  register_overlay_commands(d, app);
  aim::register_aim_commands(d, app);
  register_capture_commands(d, app);
  register_clip_commands(d, app);
  vrf::register_replay_commands(d, app);
  register_clip_mark_commands(d, app);
  register_post_commands(d, app);
  register_edit_commands(d, app);
  register_recording_commands(d, app);
  film::register_film_commands(d, app);
  film::register_film_view_commands(d, app);
  film::register_film_list_commands(d, app);
  film::register_focus_commands(d, app);
  studio::register_studio_commands(d, app);
  studio::music::register_music_commands(d, app);
}

void sweep_media_leftovers(const std::filesystem::path& data, std::filesystem::file_time_type started,
                           std::function<void(const std::string&)> log) {
  // The clip editor's and Clip Studio's renders may both wait on one sidecar: it is told of once.
  std::set<std::string> told;
  const SweepLog once = [&](const std::string& line) {
    if (log && told.insert(line).second) log(line);
  };
  sweep_render_leftovers(data, started, once);
  studio::sweep_studio_leftovers(data, started, once);
  film::remove_interrupted_parts(data, started);
}

void start_media_sweep(const std::filesystem::path& data, std::filesystem::file_time_type started,
                       std::function<void(const std::string&)> log) {
  // Without a thread the leftovers wait for the next start; the sink has logged why.
  (void)start_detached("the sweep of media leftovers", [data, started, log = std::move(log)] {
    ::pthread_setname_np(::pthread_self(), "media-sweep");
    platform::lower_thread_priority();
    sweep_media_leftovers(data, started, log);
  });
}

}  // namespace brenx
