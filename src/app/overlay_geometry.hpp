#pragma once
// The arithmetic of the overlay cards and the lobby pop-out, apart from any window: whether a
// place stays usable on some monitor, a card's default place, a drag step and the size a card's
// page asks for. Everything is in physical pixels unless a name says logical.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "app/shell_api.hpp"

namespace brenx {

// The three card windows, always walked in this order.
inline constexpr std::array<std::string_view, 3> kCardLabels = {"overlay-lobby", "overlay-agents",
                                                                "overlay-focus"};
bool is_card_label(std::string_view label);

// Whether a window whose top-left corner is at (x, y) stays usable on one of the monitors: at
// least 80 pixels of its left part and 40 of its top part lie on it, and its top edge is not
// above it. No monitors: no.
bool is_on_screen(std::span<const Monitor> monitors, std::int32_t x, std::int32_t y);

// A card's place on the primary monitor when none is saved: the agents card in the bottom-right
// corner, the focus card at the right edge near the top, any other card centred; the margin is
// the monitor's scale times 30, truncated.
WindowPoint default_card_place(std::string_view label, const Monitor& primary, WindowSize outer);

// Where a dragged card goes: its place when the drag began plus the pointer's whole travel in
// logical pixels times the scale, each rounded half away from zero and held to 32 bits.
WindowPoint drag_position(WindowPoint start, double dx, double dy, double scale);

// The physical size for a card page's content size in logical pixels (each side at most 1200
// logical pixels, rounded up); none when a side is not above zero or is not a number.
std::optional<WindowSize> fit_size(double width, double height, double scale);

}  // namespace brenx
