#pragma once
// The running half of a Clip Studio render: the pieces smoothed with optical flow are first
// rendered apart as short "shots" on a few worker threads, then one ffmpeg run renders the whole
// export graph with progress and cancel, and the result is kept as a preview or joins the clip
// library under a free name with its sidecar, still image and music credit. The preparation
// hands it a normalised project, the probes of its clips and an empty render folder, and
// deletes that folder afterwards.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "clips/sidecar.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "edit/render_job.hpp"
#include "studio/beat_sync.hpp"
#include "studio/export_graph.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

namespace fs = std::filesystem;

// The window of a studio preview, in seconds of the project's output.
struct PreviewWindow {
  double from = 0;
  double seconds = 6;
  std::uint32_t height = 540;
};

// The settings of one render, made by the export and preview commands.
struct ExportSettings {
  std::optional<PreviewWindow> preview;  // always none for an export
  std::string preset;                    // empty when not given
  std::string quality = "standard";      // "high" selects the higher bit rates
  std::optional<std::string> filename;
  std::uint32_t resolution = 1080;  // 720 and 540 as given, anything else 1080
};

// The attribution a music-library track asks for.
struct MusicCredit {
  std::string credit;
  std::string licenseType;
  bool required = false;
  std::optional<std::string> trackId;  // the track whose use is recorded with the service
  std::string title;
  std::string artist;
};

// What a render gives back: the new clip's sidecar (or the preview's record), the graph's
// warnings in order, the credit of a library track, and the beat-sync report as passed in.
struct RenderResult {
  ClipMeta clip;
  std::vector<std::string> warnings;
  std::optional<MusicCredit> credit;
  std::vector<SyncReport> cuts;
};

// Progress: a percentage and its stage ("smoothing slow-mo", "rendering", "finishing", "done").
using ProgressFn = std::function<void(double pct, const std::string& stage)>;
using WarningFn = std::function<void(const std::string& warning)>;

// One way to make `link` stand for `target` in the render folder; the file system's refusal.
using LinkStep = std::function<std::error_code(const fs::path& target, const fs::path& link)>;

// Everything the preparation hands the render, in the order it has them.
struct RenderInputs {
  OutputFormat output;
  ExportSettings settings;
  Project project;                // prepared: normalised and beat-synced
  std::vector<ClipProbe> probes;  // one per item
  fs::path clips_dir;
  ProgressFn progress;
  fs::path ffmpeg;
  std::string encoder = "libx264";
  bool hardware = false;  // the encoder is a hardware one (NVENC's options)
  fs::path render_dir;    // studio/work/<render id>, empty, owned by this render
  std::shared_ptr<RenderJob> job;
  std::optional<std::string> user_name;     // the outro card's name; none for a preview
  std::optional<double> music_length;       // seconds of the library track's file
  WarningFn warning;
  fs::path data_dir;
  std::optional<fs::path> music_path;       // absolute
  std::string render_id;                    // "x_" and 12 base-36 characters
  std::vector<SyncReport> cuts;
  // Empty: sound_link_steps(); a test stands in for a file system without links.
  std::vector<LinkStep> link_steps;
};

// Renders the project. Errors end it with a sentence for the user as the outermost context;
// a cancel is exactly "Export cancelled.".
Result<RenderResult> render_export(const RenderInputs& in);

// The sidecar field shared by the source clips of every item: "map", "agent", "queue" or
// "match_id" (a non-empty one); none when a sidecar or its value is missing or they disagree.
std::optional<std::string> common_source_value(const std::vector<Item>& items,
                                               const fs::path& clips_dir, std::string_view field);

// The pieces of naming and credits, apart for their tests.

// The clip's base name: the file name asked for, else the project's name, without ".mp4", only
// ASCII letters, digits, spaces, "-" and "_", at most 60 characters; "Clip Studio" when empty.
std::string export_base_name(const std::optional<std::string>& filename,
                             std::string_view project_name);

// Moves the rendered file into the clips folder as "<base>.mp4", else "<base> (2).mp4" up to
// (999), the first name whose video and sidecar are both free. Never replaces a file: a name
// taken meanwhile by another render moves on to the next. "Too many videos with that name."
// Before the move the file takes its final name in its own folder and `describe` (when given)
// writes its sidecar, false when it could not: the library lists a video by its sidecar, so one
// moved in first and then killed would be saved but never shown. A kill between the two is
// finished by the next start (finish_interrupted_saves_in). Onto another drive the video is
// copied beside its name first (move_file), so a kill never leaves part of it under the name.
Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& clips_dir,
                                   std::string_view base,
                                   const std::function<bool(const fs::path&)>& describe = {});
// Runs between an export's sidecar and its move (nothing in the program): tests stop there.
void set_export_move_pause(std::function<void()> pause);
// Told how the copy of an export onto another drive goes (nothing in the program): tests stop
// the program half-way through it.
void set_export_copy_step(CopyStep step);

// Seconds a preview renders: the window, but at least 0.5 s when it starts near the end.
double preview_length(double duration, double from, double seconds);

MusicCredit music_credit(const Music& music);

// The ways the sound graph's files are made, tried in order: a symbolic link, a hard link, a
// copy (a data folder on a file system without links, such as exFAT).
std::vector<LinkStep> sound_link_steps();
// Puts `target` into `dir` as `name` by the first step that works, replacing a file left there;
// the last step's refusal when none does.
Result<void> place_sound_file(const fs::path& dir, const std::string& name, const fs::path& target,
                              std::span<const LinkStep> steps);

// Refuses a rendered file whose picture or container is more than a second shorter than
// `planned` (a clip whose data stops early still lets ffmpeg end with success), with a sentence
// that gives both lengths. A file that does not state its length passes.
Result<void> check_rendered_length(const fs::path& file, double planned);

// ffmpeg's arguments for the main run, over the given inputs (item order).
std::vector<std::string> export_args(const RenderInputs& in, const std::vector<fs::path>& inputs,
                                     const ExportGraph& graph, double length,
                                     const std::string& encoder, bool hardware);

}  // namespace brenx::studio
