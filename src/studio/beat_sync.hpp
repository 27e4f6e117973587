#pragma once
// Beat sync: every cut between two clips of a project moved onto the nearest beat of its music,
// by lengthening or shortening the piece before the cut, never cutting a kill short and never
// running past the clip. The plan works on a copy and reports what it did at every cut; the
// montage runs it before saving, the export before rendering, and the workspace previews it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clips/sidecar.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

// What the plan did at one cut.
struct SyncReport {
  std::size_t item = 0;  // the item after the cut: 1 for the cut between the first two
  double before = 0;     // the cut on the output timeline before the plan, seconds
  double after = 0;      // and after it
  std::optional<double> beat;  // the beat the cut now lies on, when synced
  bool synced = false;
  std::optional<std::string> reason;  // "missing", "no-beat" or "no-room", when not synced
};

// {item, before, after, beat, synced, reason}: `before` and `after` null when not finite, `beat`
// null when absent, `reason` only when there is one.
OJson sync_report_to_value(const SyncReport& report);
OJson sync_reports_to_value(std::span<const SyncReport> reports);

// Beats in ms of the track, played through the music's cuts one after another, as seconds of
// the video: a beat outside every cut gives nothing, one inside two cuts gives two times.
std::vector<double> beats_through_cuts(std::span<const MusicCut> cuts,
                                       std::span<const std::int64_t> beats_ms);

// The music's beats on the video timeline as the export plays them: through its cuts, else from
// its start offset on, an imported track looping until 600 s. Empty without music or beats.
std::vector<double> music_beat_times(const Project& project);

// The project with its cuts moved onto beats, and one report per cut. `clips` are the sidecars
// of the project's clips (found by file name); `lengths`, when long enough, gives each item's
// clip length in seconds (probed), else the sidecar's length is used. With beat sync off or no
// beats, the project comes back unchanged with no report.
std::pair<Project, std::vector<SyncReport>> beat_sync_plan(const Project& project,
                                                           std::span<const ClipMeta> clips,
                                                           std::span<const double> lengths = {});

// The workspace's preview of the plan: the project given (read and checked) or else the stored
// one, planned against the sidecars of its clips: {project, cuts, synced}. Writes nothing.
// Errors: "No project to preview.", "That project could not be read: " and the reader's reason,
// and the store's errors for an id that does not load.
Result<OJson> beat_sync_preview(const std::filesystem::path& data,
                                const std::optional<Json>& project,
                                const std::optional<std::string>& id);

}  // namespace brenx::studio
