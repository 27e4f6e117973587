/*
 * Paints synthetic HUD windows pixel by pixel and reads the scenario text that says what each
 * frame shows. Scenario::parse settles each frame into a FramePlan, paint_stack draws a plan's
 * windows and copies them into their bands, and Scenario::run feeds the stacks to a HudReader.
 * plan_series skips the painting and turns the plans straight into a HudSeries. Digits come from
 * the readers' own templates, and glyph_for tries them out through the readers' blob finder before
 * they are used. paint_hud_windows puts a stack back where a full video frame holds it.
 */
#include "aim/hud_paint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "aim/hud_decode.hpp"

namespace brenx::aim::test {

void Canvas::rect(std::uint32_t x, std::uint32_t y, std::uint32_t rw, std::uint32_t rh, std::uint8_t level) {
  for (std::uint32_t yy = y; yy < std::min(y + rh, h); ++yy)
    for (std::uint32_t xx = x; xx < std::min(x + rw, w); ++xx) at(xx, yy) = level;
}

// Asks for each pixel of the box, and of a one-pixel border round it, whether a set grid cell lies
// under it. The border is where the rim of an outer stroke falls, and signed coordinates let it
// start at -1.
void paint_grid(Canvas& c, const GlyphGrid& g, std::uint32_t x, std::uint32_t y, std::uint32_t bw,
                std::uint32_t bh, std::uint8_t level, std::uint8_t rim) {
  auto on = [&](std::int64_t px, std::int64_t py) {
    if (px < 0 || py < 0 || px >= bw || py >= bh) return false;
    // Nearest neighbour; a box smaller than the grid takes every cell under the pixel, so that
    // strokes stay connected.
    auto y = static_cast<std::uint32_t>(py), x = static_cast<std::uint32_t>(px);
    // With bh = 9, pixel row 0 takes grid rows 0 to 2 and pixel row 1 takes 2 to 4; with bh = 32,
    // pixel row 5 takes just row 100 / 32 = 3.
    std::uint32_t r0 = y * 20 / bh, r1 = bh >= 20 ? r0 : ((y + 1) * 20 - 1) / bh;
    std::uint32_t c0 = x * 12 / bw, c1 = bw >= 12 ? c0 : ((x + 1) * 12 - 1) / bw;
    for (std::uint32_t row = r0; row <= r1; ++row)
      for (std::uint32_t col = c0; col <= c1; ++col)
        if ((g[row] >> (11 - col)) & 1u) return true;
    return false;
  };
  for (std::int64_t py = -1; py <= static_cast<std::int64_t>(bh); ++py)
    for (std::int64_t px = -1; px <= static_cast<std::int64_t>(bw); ++px) {
      std::int64_t cx = x + px, cy = y + py;
      if (cx < 0 || cy < 0 || cx >= c.w || cy >= c.h) continue;
      auto& p = c.at(static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(cy));
      if (on(px, py)) {
        p = level;
      } else if (rim) {
        bool near = false;
        for (int dy = -1; dy <= 1 && !near; ++dy)
          for (int dx = -1; dx <= 1 && !near; ++dx) near = on(px + dx, py + dy);
        if (near) p = std::max(p, rim);
      }
    }
}

// Tries the digit's templates in order on a scratch canvas and gives the first that passes. The
// result refers into `templates`, which must outlive it.
const GlyphGrid& glyph_for(std::span<const GlyphTemplate> templates, int digit, std::uint32_t bw, std::uint32_t bh) {
  for (const auto& t : templates) {
    if (t.digit != digit) continue;
    Canvas c(bw + 4, bh + 4);
    paint_grid(c, t.rows, 2, 2, bw, bh);
    Blobs b = find_glyph_blobs(c.px, c.w, c.h, 128);
    if (b.blobs.size() != 1) continue;
    const GlyphBlob& g = b.blobs[0];
    // Large enough to read: it must read back as its own digit.
    GlyphMatch m = match_glyph(glyph_bits(g, b.labels, c.w), templates);
    // Boxes under 19 rows, such as the 6 x 9 readout digits, need only form one blob.
    if (bh >= 19 && (m.digit != digit || m.distance > 24)) continue;
    return t.rows;
  }
  throw std::runtime_error(fmt::format("no template paints the digit {} at {}x{}", digit, bw, bh));
}

std::uint32_t paint_digits(Canvas& c, std::string_view text, std::span<const GlyphTemplate> templates,
                           std::uint32_t x, std::uint32_t y, std::uint32_t bw, std::uint32_t bh, std::uint32_t gap,
                           std::uint8_t level, std::uint8_t rim) {
  for (char ch : text) {
    paint_grid(c, glyph_for(templates, ch - '0', bw, bh), x, y, bw, bh, level, rim);
    x += bw + gap;
  }
  return x - gap;
}

// Needs at least one digit, as digits - 1 is unsigned. Three digits give 3 * 16 + 2 * 3 = 54.
std::uint32_t counter_width(std::size_t digits) {
  return static_cast<std::uint32_t>(digits * kCounterW + (digits - 1) * kCounterGap);
}

// For 25 the width is 35, so the digits start at columns 35 and 54 and end before 70. At most
// three digits fit: four would need 73 columns. No value gives a black window.
Canvas ammo_window(std::optional<std::uint16_t> value) {
  Canvas c(band::ammo);
  if (value) {
    std::string t = std::to_string(*value);
    paint_digits(c, t, counter_glyphs(), 70 - counter_width(t.size()), kCounterY, kCounterW, kCounterH, kCounterGap);
  }
  return c;
}

Canvas health_window(std::optional<std::uint16_t> value) {
  Canvas c(band::health);
  if (value) {
    std::string t = std::to_string(*value);
    paint_digits(c, t, counter_glyphs(), (74 - counter_width(t.size())) / 2, kCounterY, kCounterW, kCounterH, kCounterGap);
  }
  return c;
}

// For "1:40" the 1 starts at column 20, the colon at 35, the 4 at 40 and the 0 at 55.
Canvas clock_window(std::string_view text) {
  Canvas c(band::round_clock);
  std::uint32_t x = 20;
  for (char ch : text) {
    if (ch == ':') {
      c.rect(x, 10, 3, 3, 255);
      c.rect(x, 20, 3, 3, 255);
      x += 5;
    } else {
      paint_grid(c, glyph_for(clock_glyphs(), ch - '0', 12, 24), x, 5, 12, 24);
      x += 15;
    }
  }
  return c;
}

Canvas column_window(WindowBand b, const std::vector<std::uint16_t>& numbers) {
  Canvas c(b);
  std::uint32_t y = 40;
  for (auto n : numbers) {
    paint_digits(c, std::to_string(n), counter_glyphs(), 10, y, 16, 26, 3);
    y += 40;
  }
  return c;
}

Canvas report_window(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& bands) {
  Canvas c(band::combat_report.w, band::combat_report.h, 40);
  for (auto [from, to] : bands) c.rect(0, from, 16, to - from, 200);
  return c;
}

namespace {
// Shared by readout_window and test_tables, so that the samples are cut from digits of the size
// and row the readout is painted with.
constexpr std::uint32_t kReadoutX = 100, kReadoutY = 5, kReadoutW = 6, kReadoutH = 9;
}

// Two decimals with leading zeros: 7 paints 0.07 and 125 paints 1.25, while 1234 keeps its last
// three digits and paints 2.34.
Canvas readout_window(std::uint16_t hundredths) {
  Canvas c(band::shooting_error);
  std::string t = fmt::format("{:03}", hundredths % 1000);
  auto digit = [&](char ch, std::uint32_t x) {
    paint_grid(c, glyph_for(counter_glyphs(), ch - '0', kReadoutW, kReadoutH), x, kReadoutY, kReadoutW, kReadoutH);
  };
  digit(t[0], kReadoutX);
  c.rect(kReadoutX + 8, 12, 2, 2, 255);  // the point
  digit(t[1], kReadoutX + 12);
  digit(t[2], kReadoutX + 20);
  // The raised degree mark: a ring of 4 x 4.
  c.rect(kReadoutX + 29, 2, 4, 4, 255);
  c.at(kReadoutX + 30, 3) = 0;
  c.at(kReadoutX + 31, 4) = 0;
  return c;
}

Canvas mask_window(const Mask& m) {
  Canvas c(kMaskW, kMaskH);
  for (std::uint32_t y = 0; y < kMaskH; ++y)
    for (std::uint32_t x = 0; x < kMaskW; ++x)
      if (mask_bit(m, x, y)) c.at(x, y) = 255;
  return c;
}

namespace {

void hollow_box(Mask& m, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h) {
  for (std::uint32_t x = x0; x < x0 + w; ++x) {
    set_mask_bit(m, x, y0);
    set_mask_bit(m, x, y0 + h - 1);
  }
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    set_mask_bit(m, x0, y);
    set_mask_bit(m, x0 + w - 1, y);
  }
}

}  // namespace

// Depends on k alone, so the icons that Scenario::parse paints and those that test_tables names
// are the same masks. Boxes are laid right to left, the first ending at column 140; with at most
// five boxes of 6 to 16 columns and gaps of 3 to 5, none reaches left of column 41.
Mask test_icon(int k) {
  // A small generator so that each icon has its own widths, heights and inner bars.
  std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(k + 1);
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    // The high bits are used because the low bits of such a generator repeat after a few steps.
    return (seed >> 16) % n;
  };
  Mask m{};
  std::uint32_t h = 8 + 2 * static_cast<std::uint32_t>(k % 3);
  std::uint32_t y0 = 3 + static_cast<std::uint32_t>(k % 4);
  std::uint32_t x1 = 141;
  std::uint32_t boxes = 3 + next(3);
  for (std::uint32_t b = 0; b < boxes && x1 > 30; ++b) {
    std::uint32_t w = 6 + next(11);
    std::uint32_t bh = b == 0 ? h : h - 2 * next(2);
    std::uint32_t by = y0 + (h - bh) / 2;
    hollow_box(m, x1 - w, by, w, bh);
    // An inner bar at its own place makes the icons tell apart.
    std::uint32_t bar = x1 - w + 2 + next(w - 4);
    // The bar keeps clear of the outline by at least one dark pixel on every side, so it stays a
    // stroke of its own.
    for (std::uint32_t y = by + 2; y + 2 < by + bh; ++y) set_mask_bit(m, bar, y);
    x1 -= w + 3 + next(3);
  }
  return m;
}

// paint_stack draws this mask for spectate frames and test_tables stores it in the tables, so the
// two agree.
Mask test_spectate_mask() {
  Mask m{};
  hollow_box(m, 4, 3, 40, 14);
  hollow_box(m, 14, 7, 20, 6);
  for (std::uint32_t y = 8; y < 12; ++y) set_mask_bit(m, 24, y);
  return m;
}

// Starts from a copy of the built-in tables, so the melee mask stays the one that paint_stack
// draws. The first named_icons icon entries get a new mask and keep the rest of their data.
HudTables test_tables(int named_icons) {
  HudTables t = hud_tables();
  t.spectate_mask = test_spectate_mask();
  for (int k = 0; k < named_icons && k < static_cast<int>(t.weapon_icons.size()); ++k)
    t.weapon_icons[static_cast<std::size_t>(k)].mask = test_icon(k);
  // Readout samples cut from painted digits, one per digit.
  t.readout.clear();
  // The column, 20 here against 100 in the readout, does not matter, since the cut is taken
  // relative to the blob.
  for (int d = 0; d <= 9; ++d) {
    Canvas c(band::shooting_error);
    paint_grid(c, glyph_for(counter_glyphs(), d, kReadoutW, kReadoutH), 20, kReadoutY, kReadoutW, kReadoutH);
    // Cut as the reader cuts: one pixel of margin above and left of the digit's blob.
    const GlyphBlob g = find_glyph_blobs(c.px, c.w, c.h, 140).blobs.at(0);
    ReadoutSample s{};
    for (std::uint32_t r = 0; r < 11; ++r)
      for (std::uint32_t col = 0; col < 8; ++col) s[r * 8 + col] = c.at(g.x0 - 1 + col, g.y0 - 1 + r);
    normalize_template(s);
    t.readout.push_back({static_cast<std::uint8_t>(d), s});
  }
  return t;
}

// Rows are found at multiples of b.w, so the canvas must be exactly as wide as the band and at
// least as high. resize zeroes a stack that was empty and keeps the other windows of a full one.
void put_window(std::vector<std::uint8_t>& stack, WindowBand b, const Canvas& c) {
  stack.resize(kStackBytes);
  for (std::uint32_t r = 0; r < b.h; ++r)
    std::copy_n(c.px.begin() + static_cast<std::ptrdiff_t>(std::size_t{r} * b.w), b.w,
                stack.begin() + static_cast<std::ptrdiff_t>(std::size_t{b.row + r} * kStackWidth));
}

// Windows without a value stay black, except the combat report's, which is written either way with
// level 40 as its background. An unknown icon name gives a black slot.
std::vector<std::uint8_t> paint_stack(const FramePlan& f, const std::map<std::string, Mask>& icons) {
  std::vector<std::uint8_t> stack(kStackBytes, 0);
  put_window(stack, band::ammo, ammo_window(f.ammo));
  put_window(stack, band::health, health_window(f.health));
  auto icon = [&](const std::optional<std::string>& name) {
    auto it = name ? icons.find(*name) : icons.end();
    return mask_window(it == icons.end() ? Mask{} : it->second);
  };
  put_window(stack, band::weapon_primary, icon(f.primary));
  put_window(stack, band::weapon_sidearm, icon(f.sidearm));
  if (f.error) put_window(stack, band::shooting_error, readout_window(*f.error));
  put_window(stack, band::combat_report,
             report_window(f.report ? std::vector<std::pair<std::uint32_t, std::uint32_t>>{{30, 37}}
                                    : std::vector<std::pair<std::uint32_t, std::uint32_t>>{}));
  if (f.clock) put_window(stack, band::round_clock, clock_window(fmt::format("{}:{:02}", *f.clock / 60, *f.clock % 60)));
  // The numbers count only while the report is shown; after "no report" they may still be in the
  // plan.
  if (f.report) {
    put_window(stack, band::report_dealt, column_window(band::report_dealt, f.dealt));
    put_window(stack, band::report_taken, column_window(band::report_taken, f.taken));
  }
  if (f.spectate) put_window(stack, band::spectate, mask_window(test_spectate_mask()));
  if (f.melee) put_window(stack, band::melee, mask_window(hud_tables().melee_mask.value_or(Mask{})));
  return stack;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Gives at least one piece: an empty string yields one empty view, and "a,,b" keeps its empty
// middle. The views point into the text behind `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = s.find(sep);
    out.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  for (auto w : split(s, ' '))
    if (!w.empty()) out.push_back(w);
  return out;
}

// The whole text must be digits: an empty string, a sign, trailing letters or a value past 64 bits
// all give nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Applies one property to a frame; `first` is where its statement starts (a "down" clock counts
// from there).
Result<void> apply(FramePlan& f, std::string_view prop, std::uint64_t frame, std::uint64_t first, std::uint32_t fps) {
  auto w = words(prop);
  if (w.empty()) return {};
  auto bad = [&] { return fail(fmt::format("scenario: cannot read \"{}\"", prop)); };
  auto value = [&](std::optional<std::uint16_t>& dest) -> Result<void> {
    if (w.size() != 2) return bad();
    if (w[1] == "none") {
      dest.reset();
      return {};
    }
    auto n = number(w[1]);
    if (!n || *n > 65535) return bad();
    dest = static_cast<std::uint16_t>(*n);
    return {};
  };
  if (w[0] == "ammo") return value(f.ammo);
  if (w[0] == "health") return value(f.health);
  if (w[0] == "error") return value(f.error);
  if (w[0] == "primary" || w[0] == "sidearm") {
    if (w.size() != 2) return bad();
    auto& slot = w[0] == "primary" ? f.primary : f.sidearm;
    slot = w[1] == "none" ? std::nullopt : std::optional<std::string>(w[1]);
    return {};
  }
  // Order counts: "blank, ammo 5" leaves the ammo, "ammo 5, blank" leaves nothing.
  if (w[0] == "blank" && w.size() == 1) {
    f = FramePlan{};
    return {};
  }
  if (w[0] == "no" && w.size() == 2) {
    if (w[1] == "report") f.report = false;
    else if (w[1] == "spectate") f.spectate = false;
    else if (w[1] == "melee") f.melee = false;
    else return bad();
    return {};
  }
  if (w[0] == "spectate" && w.size() == 1) return (f.spectate = true, Result<void>{});
  if (w[0] == "melee" && w.size() == 1) return (f.melee = true, Result<void>{});
  if (w[0] == "report") {
    f.report = true;
    f.dealt.clear();
    f.taken.clear();
    // Null until "dealt" or "taken" is met, so "report 120" is refused. "report dealt 120 35 taken
    // 40" gives dealt {120, 35} and taken {40}.
    std::vector<std::uint16_t>* into = nullptr;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] == "dealt") into = &f.dealt;
      else if (w[i] == "taken") into = &f.taken;
      else if (auto n = number(w[i]); n && into && *n <= 999) into->push_back(static_cast<std::uint16_t>(*n));
      else return bad();
    }
    return {};
  }
  if (w[0] == "clock") {
    if (w.size() == 2 && w[1] == "none") {
      f.clock.reset();
      return {};
    }
    if (w.size() < 2 || w.size() > 3 || (w.size() == 3 && w[2] != "down")) return bad();
    auto parts = split(w[1], ':');
    if (parts.size() != 2) return bad();
    auto m = number(parts[0]), s = number(parts[1]);
    if (!m || !s || *m > 9 || *s > 59) return bad();
    std::int64_t secs = static_cast<std::int64_t>(*m * 60 + *s);
    // At 60 fps, "clock 1:40 down" from frame 0 gives 100 - 150 / 60 = 98 at frame 150, which is
    // 1:38; once run down it stays at 0:00.
    if (w.size() == 3) secs -= static_cast<std::int64_t>((frame - first) / fps);
    f.clock = static_cast<std::uint16_t>(std::max<std::int64_t>(secs, 0));
    return {};
  }
  return bad();
}

}  // namespace

// Reads the whole text into statements first and settles the frames afterwards, so fps and length
// may stand on any line. A text without a length gives no frames.
Result<Scenario> Scenario::parse(std::string_view text) {
  Scenario s;
  for (int k = 0; k < 8; ++k) s.icons_[std::string(1, static_cast<char>('A' + k))] = test_icon(k);
  struct Statement {
    bool sticky;
    std::uint64_t from, to;  // to exclusive
    std::string_view props;
  };
  std::vector<Statement> statements;
  std::uint64_t length = 0;
  for (auto line : split(text, '\n')) {
    if (auto hash = line.find('#'); hash != std::string_view::npos) line = trim(line.substr(0, hash));
    if (line.empty()) continue;
    // The first colon ends the head; a clock's own colon comes later and stays in the properties.
    auto colon = line.find(':');
    auto head = words(line.substr(0, colon));
    auto bad = [&] { return fail(fmt::format("scenario: cannot read \"{}\"", line)); };
    if (colon == std::string_view::npos || head.empty()) {
      if (head.size() == 2 && head[0] == "fps" && number(head[1])) s.fps_ = static_cast<std::uint32_t>(*number(head[1]));
      else if (head.size() == 2 && head[0] == "length" && number(head[1])) length = *number(head[1]);
      else return bad();
      continue;
    }
    std::string_view props = line.substr(colon + 1);
    if (head.size() == 2 && head[0] == "from" && number(head[1])) {
      statements.push_back({true, *number(head[1]), ~0ull, props});
    } else if (head.size() == 2 && head[0] == "frame" && number(head[1])) {
      statements.push_back({false, *number(head[1]), *number(head[1]) + 1, props});
    } else if (head.size() == 2 && head[0] == "frames") {
      auto r = split(head[1], '-');
      if (r.size() != 2 || !number(r[0]) || !number(r[1]) || *number(r[1]) < *number(r[0])) return bad();
      // The text's range includes its last frame, so 900-1000 is stored as 900 to 1001.
      statements.push_back({false, *number(r[0]), *number(r[1]) + 1, props});
    } else {
      return bad();
    }
  }
  s.frames_.resize(length);
  for (std::uint64_t f = 0; f < length; ++f) {
    // Each frame starts from an empty plan, so a one-off statement leaves nothing behind on the
    // next frame.
    FramePlan plan;
    // "from" statements in order of their frame (a later line wins on the same frame).
    std::vector<const Statement*> from;
    for (const auto& st : statements)
      if (st.sticky && st.from <= f) from.push_back(&st);
    std::stable_sort(from.begin(), from.end(), [](auto* a, auto* b) { return a->from < b->from; });
    for (const auto* st : from)
      for (auto p : split(st->props, ','))
        if (auto r = apply(plan, p, f, st->from, s.fps_); !r) return std::unexpected(r.error());
    // One-off statements come after the sticky ones and so win over them; among themselves the
    // later line wins.
    for (const auto& st : statements)
      if (!st.sticky && st.from <= f && f < st.to)
        for (auto p : split(st.props, ','))
          if (auto r = apply(plan, p, f, st.from, s.fps_); !r) return std::unexpected(r.error());
    s.frames_[f] = std::move(plan);
  }
  return s;
}

// The reference holds until a call for a frame with another plan repaints the buffer. Const calls
// change that buffer, so one Scenario must not be painted from several threads at once. f must be
// below length().
const std::vector<std::uint8_t>& Scenario::stack(std::uint64_t f) const {
  if (!painted_spec_ || !(*painted_spec_ == frames_[f])) {
    painted_ = paint_stack(frames_[f], icons_);
    painted_spec_ = frames_[f];
  }
  return painted_;
}

void Scenario::run(HudReader& r, std::uint64_t from, std::uint64_t to, const HudTables& tables) const {
  for (std::uint64_t f = from; f < std::min<std::uint64_t>(to, frames_.size()); ++f) observe_frame(r, stack(f), tables);
}

Scenario parse_scenario(std::string_view text) {
  auto s = Scenario::parse(text);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(*s);
}

HudSeries plan_series(const Scenario& s) {
  HudSeries out;
  out.fps = s.fps();
  // 60 fps gives a step of 6; under 10 fps the floor of 1 keeps the modulo below defined.
  out.step = std::max<std::uint64_t>(s.fps() / 10, 1);
  std::map<std::string, std::uint64_t> index;
  for (std::uint64_t f = 0; f < s.length(); ++f) {
    const FramePlan& p = s.plan(f);
    out.obs.push_back({p.ammo, p.health, p.report, p.spectate});
    const std::optional<std::string>& icon = p.primary ? p.primary : p.sidearm;
    std::optional<std::uint64_t> held;
    if (icon) {
      // The index is the weapon's place in out.seen; later frames reuse it, and the slot stays the
      // one of the first appearance.
      auto [it, fresh] = index.try_emplace(*icon, out.seen.size());
      if (fresh) {
        SeenWeapon w;
        w.mask = s.icons().at(*icon);
        std::size_t letter = static_cast<std::size_t>((*icon)[0] - 'A');
        if (letter < kWeaponNames.size()) w.name = std::string(kWeaponNames[letter]);
        w.slot = p.primary ? 0 : 1;
        out.seen.push_back(w);
      }
      held = it->second;
    }
    out.weapon.push_back(held);
    out.error.push_back(p.error);
    // obs, weapon and error hold one entry a frame; what follows is sampled at frames 0, step, 2 *
    // step and so on.
    if (f % out.step != 0) continue;
    out.clock.push_back(p.clock);
    if (p.report) out.report_looks.push_back({p.dealt, f, p.taken});
    if (!p.report && !p.spectate) {
      out.melee.push_back({f, p.melee});
      out.ammo_ink.push_back({f, p.ammo.has_value()});
    }
  }
  return out;
}

// Overwrites just the window areas and leaves the other pixels as they were; `frame` must already
// hold a whole 1920 x 1080 yuv420p picture.
void paint_hud_windows(std::vector<std::uint8_t>& frame, const std::vector<std::uint8_t>& stack) {
  constexpr std::uint32_t W = 1920, H = 1080;
  // V follows Y (W * H bytes) and U (a quarter of that), so it starts at 5 / 4 of W * H, byte
  // 2592000.
  std::uint8_t* v = frame.data() + std::size_t{W} * H * 5 / 4;
  const Geometry g = *geometry_for(W, H);
  for (std::size_t k = 0; k < kHudWindows; ++k) {
    const HudBand& hb = kHudBands[k];
    const Rect c = hud_crop(g, k);
    if (!hb.chroma) {
      for (std::uint32_t y = 0; y < hb.band.h; ++y)
        std::memcpy(frame.data() + std::size_t{c.y + y} * W + c.x, stack.data() + std::size_t{hb.band.row + y} * kStackWidth,
                    hb.band.w);
      continue;
    }
    // The chroma window is read area-scaled from the V plane: each band pixel covers a block.
    const std::uint32_t cw = c.w / 2, ch = c.h / 2;
    for (std::uint32_t y = 0; y < ch; ++y)
      for (std::uint32_t x = 0; x < cw; ++x)
        v[std::size_t{c.y / 2 + y} * (W / 2) + c.x / 2 + x] =
            stack[std::size_t{hb.band.row + y * hb.band.h / ch} * kStackWidth + x * hb.band.w / cw];
  }
}

}  // namespace brenx::aim::test
