#pragma once
// The timed effects of an edit and the motion transitions at its cuts, as the filter chains that
// lead from the picture so far to the final labelled picture.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edit/filter_text.hpp"
#include "edit/model.hpp"

namespace brenx {

using Window = std::pair<double, double>;  // (start, end) in seconds

// Chains from [in] to [out]; empty when there are neither effects nor marks (the caller then
// finishes the picture itself).
std::vector<std::string> effect_filters(std::string_view in, std::string_view out,
                                        std::span<const Fx> effects,
                                        std::span<const TransitionMark> marks, double fps,
                                        std::uint32_t width, std::uint32_t height,
                                        std::vector<ScriptFile>& scripts);

// "between(t,a,b)" per window joined with "+"; "0" for none.
std::string enable_expr(std::span<const Window> windows);
// Stably sorted by start; a window that starts at most `gap` after the end kept so far joins it
// (the kept end becomes the later of the two). Effects pass 1e-6; the montage its own gaps.
std::vector<Window> merge_windows(std::vector<Window> windows, double gap);
// The frame times of the rate inside [a, b].
std::vector<double> grid_times(double fps, double a, double b);

std::vector<Fx> markers_of_kind(std::span<const Fx> effects, std::string_view kind);
std::vector<TransitionMark> marks_of_kind(std::span<const TransitionMark> marks,
                                          std::string_view kind);

}  // namespace brenx
