/*
 * Coordinates are widened to 64 bits before they are added or subtracted, and computed places are
 * clamped back to 32 bits. Products with a scale pass through a saturating conversion, so an
 * extreme value ends at a range limit instead of overflowing. The functions keep no state and work
 * from their arguments alone.
 */
#include "app/overlay_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brenx {

namespace {

constexpr double kMaxCardSide = 1200.0;

// A float held to a whole-number range, NaN as 0: how a saturating cast behaves.
template <class Int>
Int saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  // The limits are tested first because casting a double outside the target's range is undefined
  // behaviour.
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

bool is_card_label(std::string_view label) {
  return std::find(kCardLabels.begin(), kCardLabels.end(), label) != kCardLabels.end();
}

bool is_on_screen(std::span<const Monitor> monitors, std::int32_t x, std::int32_t y) {
  return std::any_of(monitors.begin(), monitors.end(), [&](const Monitor& m) {
    std::int64_t mx = m.x, my = m.y, mw = m.width, mh = m.height;
    // For a 1920x1080 monitor at (0, 0), x may run from -79 to 1839 and y from 0 to 1039.
    return mx - 80 < x && x < mx + mw - 80 && my <= y && y < my + mh - 40;
  });
}

WindowPoint default_card_place(std::string_view label, const Monitor& primary, WindowSize outer) {
  std::int64_t mx = primary.x, my = primary.y, mw = primary.width, mh = primary.height;
  std::int64_t ww = outer.width, wh = outer.height;
  // A scale of 1.25 gives 37.5, cut to 37; the focus card then sits 111 pixels down.
  std::int64_t m = saturate<std::int32_t>(primary.scale * 30.0);
  std::int64_t x = 0, y = 0;
  if (label == "overlay-agents") {
    x = mx + mw - ww - m;
    y = my + mh - wh - m;
  } else if (label == "overlay-focus") {
    x = mx + mw - ww - m;
    y = my + 3 * m;
  } else {
    // Integer division truncates toward zero, also for a card wider than the monitor.
    x = mx + (mw - ww) / 2;
    y = my + (mh - wh) / 2;
  }
  return {clamp32(x), clamp32(y)};
}

WindowPoint drag_position(WindowPoint start, double dx, double dy, double scale) {
  // A NaN product counts as 0, leaving that axis at its start.
  auto step = [](double d, double s) { return saturate<std::int32_t>(std::round(d * s)); };
  return {clamp32(std::int64_t{start.x} + step(dx, scale)),
          clamp32(std::int64_t{start.y} + step(dy, scale))};
}

std::optional<WindowSize> fit_size(double width, double height, double scale) {
  // Written as negated comparisons so that NaN is refused too.
  if (!(width > 0) || !(height > 0)) return std::nullopt;
  auto side = [scale](double v) {
    // The cap comes before scaling: at scale 1.5, 2000 becomes 1800, and 300.2 becomes 451.
    return saturate<std::uint32_t>(std::ceil(std::min(v, kMaxCardSide) * scale));
  };
  return WindowSize{side(width), side(height)};
}

}  // namespace brenx
