#include "aim/services.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

#include "aim/hud_read.hpp"
#include "aim/job.hpp"
#include "aim/replay_step.hpp"
#include "aim/store/hooks.hpp"
#include "aim/summary.hpp"
#include "aim/window_stages.hpp"

namespace brenx::aim {

void install_aim_services() {
  install_aim_store_services();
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
