#pragma once
// Clip Studio's export and preview jobs. Both render in the render queue beside the clip
// editor's renders (a few at once, the rest waiting in order), so quick commands and the watcher
// never wait behind them. An export answers its job id at once and reports only through the
// events "studio-export-progress", "studio-export-warning", "studio-export-done" and
// "studio-export-failed"; a preview answers the preview file's path, and a new preview of a
// project replaces its waiting or running one. Both are held in StudioJobs from their
// acceptance to their end, so studio_export_cancel reaches either, waiting or running, and both
// count as clip and video work for that whole time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/busy.hpp"
#include "app/ipc.hpp"
#include "app/records.hpp"
#include "capture/encoders.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "edit/render_job.hpp"
#include "edit/render_queue.hpp"
#include "studio/project.hpp"
#include "studio/render.hpp"

namespace brenx::studio {

namespace fs = std::filesystem;

inline constexpr const char* kNotAPreviewJob = "That is not a preview job.";
inline constexpr const char* kStartingTheExport = "starting the export";

// The whole render: the preparation's checks, the assets, a fresh render folder under
// studio/work, render_export, and the folder removed again however the render ended.
Result<RenderResult> prepare_export(const fs::path& data, const FfmpegChoice& ffmpeg,
                                    const Project& project, const ExportSettings& settings,
                                    const std::optional<std::string>& user_name,
                                    std::shared_ptr<RenderJob> job, ProgressFn progress,
                                    WarningFn warning);

// The settings of an export from the command's arguments: no preview window, `quality`
// "standard" and `resolution` 1080 when absent.
ExportSettings export_settings(std::optional<std::string> preset,
                               std::optional<std::uint32_t> resolution,
                               std::optional<std::string> quality,
                               std::optional<std::string> filename);

// The settings of a preview of the project: `from` (absent: 0) held within 0 .. the project's
// length less half a second, `seconds` (absent: 6) within 1 .. 180, 540 lines, the project's own
// aspect.
ExportSettings preview_settings(const Project& project, std::optional<double> from,
                                std::optional<double> seconds);

// The outro card's name: the session's user name, none when it is blank.
std::optional<std::string> outro_name(std::string_view user_name);

// "Clip Studio: saved "<label>" (<seconds, one decimal>s) to your clips."
std::string export_saved_line(std::string_view label, std::int64_t duration_ms);

// The events of a job; a percentage that is not finite goes out as null.
void emit_export_progress(ShellApi& shell, std::string_view job_id, double pct,
                          std::string_view stage);
void emit_export_warning(ShellApi& shell, std::string_view job_id, std::string_view warning);

// The record that a library track was used in an export: POST /api/kelvane/music/export
// {trackId, projectId}. A failure is only logged.
void post_music_export(UiState& ui, const std::string& track_id, const std::string& project_id);

// Everything an export's work is given; it owns all of it.
struct ExportJob {
  ExportSettings settings;
  Project project;  // as load_project gave it
  FfmpegChoice ffmpeg;
  fs::path data;
  std::string job_id;
  std::shared_ptr<RenderJob> job;
  std::optional<std::string> user_name;
  App app;
  ClipWorkGuard working;  // raised when the export is accepted, lowered after its last event
};

// The export's work in the render queue: the render, the job's entry removed before anything is
// reported, then the log line, the music-export record and exactly one done or failed event.
void run_export_job(ExportJob job);

// An export cancelled while it waited: its entry removed and its one failed event, as for a
// cancel during the render.
void drop_export_job(ExportJob job);

// What a preview's work is given.
struct PreviewJob {
  ExportSettings settings;
  Project project;
  FfmpegChoice ffmpeg;
  fs::path data;
  std::string job_id;
  std::shared_ptr<RenderJob> job;
  App app;
};

// The preview's render, its entry removed, then the file moved into `previews` after the folder
// was pruned to its three newest files: the new path, or the failure's sentence ("no preview",
// or the file system's when the move fails; the file then stays in the work folder).
Result<std::string> run_preview_job(PreviewJob job);

// Hands the work of the job `job_id` on to be run; throws when it cannot be taken.
using ExportStart = std::function<void(const std::string& job_id, RenderQueue::Work work)>;
// Into the render queue.
void queue_export(const std::string& job_id, RenderQueue::Work work);

// The arguments of studio_export.
struct ExportRequest {
  std::string id;
  std::optional<std::string> preset{};
  std::optional<std::uint32_t> resolution{};
  std::optional<std::string> quality{};
  std::optional<std::string> filename{};
};

// studio_export's body: the checks, a missing library track downloaded, the job registered,
// logged and queued; answers {jobId} without waiting for the render. Work that cannot be
// queued leaves no job behind and answers "starting the export".
Result<Json> studio_export(const App& app, const ExportRequest& request,
                           const ExportStart& start = queue_export);

// The arguments of studio_preview.
struct PreviewRequest {
  std::string id;
  std::string job_id;
  std::optional<double> from{};
  std::optional<double> seconds{};
};

// studio_preview's body: a job id that is not a "j" id is refused at once; the project and
// ffmpeg are checked on the task pool and the render queued, replacing the project's preview
// before it. `reply` gets the preview's path in `previews`, or the failure's sentence.
void studio_preview(const App& app, const PreviewRequest& request, ReplyFn reply);

// Registers studio_export (a task that answers at once) and studio_preview (answered by its
// render).
void register_export_commands(Dispatcher& d, const App& app);

}  // namespace brenx::studio
