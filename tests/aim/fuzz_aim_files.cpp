// Fuzz entry point for the readers of the aim files: each input (kit/fuzz_main.hpp) is given to
// every reader. Built with afl-g++ (see docs/aim-files.md); the readers must refuse damaged input
// with an error, never crash or run without bound.
#include <string>

#include "aim/store/match_link.hpp"
#include "aim/store/progress.hpp"
#include "aim/store/queue.hpp"
#include "aim/reader_checkpoint.hpp"
#include "aim/store/report.hpp"
#include "kit/fuzz_main.hpp"

namespace {

void read_one(const std::string& input) {
  using namespace brenx::aim;
  auto report = parse_aim_report(input);
  if (report) (void)parse_aim_report(serialize_aim_report(*report));
  (void)parse_progress(input);
  (void)parse_aim_job(input);
  (void)parse_match_note(input);
  (void)parse_replay_note(input);
  (void)parse_turn(input);
  (void)hud_fps(input);
  // The HUD reader's state: read, and when it reads, restored (which expands its runs).
  if (auto state = read_reader_state(input)) {
    if (auto live = restore_reader_state(*state, hud_tables())) (void)build_reader_state(*live);
    (void)read_reader_state(write_reader_state(*state));
  }
  (void)parse_hud_tables(input);
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
