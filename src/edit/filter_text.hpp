#pragma once
// What every filter builder of the clip editor shares: one number format, one quoting rule for
// expressions, the easing time of a motion at a cut, the scripts a render writes before ffmpeg
// starts, and the record of a motion transition at a cut.
#include <string>
#include <string_view>
#include <vector>

namespace brenx {

// x with four decimals, trailing zeros and a trailing point removed; "-0" and "" become "0".
std::string fmt_num(double x);

// x with exactly `decimals` decimals ("0.500"): the fixed texts of times, speeds and rates.
std::string fixed(double x, int decimals);

// The text with every "," written "\," and the whole in single quotes: an expression given as
// an option value.
std::string quote_expr(std::string_view expr);

// Seconds of easing on each side of a cut for a motion transition.
double effect_ease_seconds(std::string_view kind);

// A command list that a filter reads while the graph runs (sendcmd, asendcmd). Filters name it by
// `name` alone: ffmpeg runs in the work folder, where the render writes every script.
struct ScriptFile {
  std::string name;
  std::string text;
};

// Adds a script named "{prefix}-{n}.txt", n counting every script of the render, and gives back
// the name.
std::string push_script_file(std::vector<ScriptFile>& scripts, std::string_view prefix,
                             std::string text);

// One cut between two pieces that carries a motion transition, at `t` seconds of the edited clip.
struct TransitionMark {
  std::string kind;
  double t = 0;
};

// The parts joined with `sep`.
std::string join_texts(const std::vector<std::string>& parts, std::string_view sep);

// Every letter "T" (the time in an expression term) replaced by the register ld(0), where a
// per-frame program keeps the time.
std::string time_to_register(std::string_view text);

// A picture that stays the same for a while (a card, a caption before it moves) is drawn once and
// repeated, not drawn again for every frame. `still_source` is a source's filter with the
// duration of one frame at `fps`, `hold_still` the filter after its drawing that repeats that
// frame: as many frames, at the same times, as the same source lasting `seconds` would give.
std::string still_source(std::string_view source, double fps);
std::string hold_still(double seconds, double fps);

// A file of the render's work folder as a filter option value. Only names the render chose itself
// reach this (letters, digits, ".", "-", "_"), so no user path ever enters a filter string.
std::string work_file_ref(std::string_view name);

}  // namespace brenx
