#include "aim/store/hooks.hpp"

#include "aim/hud_read.hpp"
#include "aim/job.hpp"
#include "aim/store/queue.hpp"
#include "aim/replay_step.hpp"
#include "aim/summary.hpp"
#include "aim/window_stages.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"

namespace brenx::aim {

namespace {

AimHooks defaults() {
  AimHooks h;
  // Film does not exist yet: it never keeps a recording.
  h.film_keeps_recording = [](const std::filesystem::path&, std::string_view) { return false; };
  h.free_disk_bytes = [](const std::filesystem::path& folder) { return brenx::free_disk_bytes(folder); };
  return h;
}

}  // namespace

AimHooks& aim_hooks() {
  static AimHooks h = defaults();
  return h;
}

void reset_aim_hooks() { aim_hooks() = defaults(); }

void install_aim_services() {
  auto& core = core_services();
  core.reading_job_present = [] { return reading_job().has_value(); };
  core.enqueue_recording = [](const std::filesystem::path& data, const Pending& rec) {
    return enqueue_recording(data, rec);
  };
  core.release_aim_job = [](const std::filesystem::path& data, std::string_view rec) {
    return release_aim_job(data, rec);
  };
  // The aim job reads with the HUD reader, which hands its series to the summary.
  hud_read_stages().summarize_aim = [](AimReport& out, const RecordingFacts& rec,
                                       const Geometry& g, const HudSeries& s, SummarySpans& spans) {
    summarize_aim(out, rec, g, s, &spans);
  };
  // Then the window stages: the enemy outline around each fight, the view turns before each death.
  hud_read_stages().sight_stage = [](WindowStageInput& in) { return fight_sight_stage(in); };
  hud_read_stages().turn_stage = [](WindowStageInput& in) { return turn_stage(in); };
  aim_job_services().read_recording_hud = read_recording_hud;
  // A pass that finds the queue empty lines a read match up with the game's replay.
  aim_job_services().replay_step = [](const std::filesystem::path& data,
                                      const std::function<void(std::string_view)>& log) { replay_step(data, log); };
}

}  // namespace brenx::aim
