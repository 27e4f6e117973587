#pragma once
// The aim reading of one match recording: probe it, refuse what cannot be read, decode the whole
// recording once at the analysis rate into the HUD series (checkpointing as it goes, stopping
// when a match starts, resuming from the checkpoint), then hand the series to the summary and
// the report to the window stages. See docs/aim-hud.md.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aim/hud_decode.hpp"
#include "aim/observe.hpp"
#include "aim/store/progress.hpp"
#include "aim/store/report.hpp"
#include "aim/summary.hpp"
#include "aim/weapon.hpp"
#include "common/error.hpp"

namespace brenx::aim {

// The error of a reading stopped because a match started (kind Cancelled).
inline constexpr std::string_view kCancelledText = "stopped: a match started";
Error aim_cancelled();

// The HUD stage's share of a reading's live progress; the window stages share the rest.
inline constexpr double kHudShare = 0.77;

struct HudReading {
  AimReport report;
  std::optional<Turn> turn;  // the view turns before the deaths, when they were read
};

// What the window stages after the summary get: the recording, the report to fill (its
// geometry and frame rate say how to decode), the summary's spans that the report file does not
// keep, the checkpoint (whose `sight` and `turn` lists they extend) and the progress writer.
// `hud_fraction` is the share of the recording the HUD stage read (for the progress of the later
// stages); `read_ms` gives the reading time so far, for the checkpoints the stages save.
struct WindowShare;
struct WindowStageInput {
  const std::string& ffmpeg;
  const RecordingFacts& recording;
  AimReport& report;
  const SummarySpans& spans;
  Progress& progress;
  AimProgressContext& ctx;
  double hud_fraction = 0;
  std::function<std::uint64_t()> read_ms;
  // What the sight stage read for the turn stage (window_stages.hpp).
  std::shared_ptr<WindowShare> share;
};

// The stages the reading calls after its own. The summary and the window stages live in their
// own files and are put here when the program starts (`install_...`); until then the summary is
// a minimal one (coverage and the readable verdict) and the window stages do nothing.
struct HudReadStages {
  // Builds the report (and the spans kept beside it in memory) from the HUD series.
  std::function<void(AimReport& out, const RecordingFacts& recording, const Geometry& g,
                     const HudSeries& s, SummarySpans& spans)>
      summarize_aim;
  // The enemy outline around each fight; an error stops the reading.
  std::function<Result<void>(WindowStageInput&)> sight_stage;
  // The view turns before each death, into the checkpoint's `turn` list; true when every window
  // was committed (a Turn is returned), false when a window failed (no Turn, no error).
  std::function<Result<bool>(WindowStageInput&)> turn_stage;
  // The reference tables the HUD is read with; none: the built-in ones.
  const HudTables* tables = nullptr;
};
HudReadStages& hud_read_stages();
void reset_hud_read_stages();

// The stand-in summary: a fresh report with the coverage counted and the readable verdict (and
// no spans).
void minimal_summary(AimReport& out, const RecordingFacts& recording, const Geometry& g,
                     const HudSeries& s, SummarySpans& spans);

// Set once CUDA decoding failed: later readings do not try it again.
std::atomic<bool>& cuda_failed();

// Reads the recording. `ffmpeg` is the program that probes it; `slot` is the caller's checkpoint
// (taken once the probe and the refusals passed, and handed back on every later return, whether
// the reading succeeded or failed); `ctx` receives the progress and the checkpoints. A recording
// too small or not 16:9 gives a report that is not readable. A match starting gives the error
// aim_cancelled() after a checkpoint was saved.
Result<HudReading> read_recording_hud(const std::string& ffmpeg, const RecordingFacts& recording,
                                      std::optional<Progress>& slot, AimProgressContext& ctx);

}  // namespace brenx::aim
