/*
 * Writes the text of an ffmpeg perspective filter that acts as a moving camera. Each effect and
 * transition mark adds terms to four lists: Z for extra zoom, X and Y for the shift of the view's
 * centre in pixels, R for rotation in radians. Each term is multiplied by a time window, so it is
 * zero outside its span and overlapping moves simply add up. The sums go into a prefix that fills
 * registers 0 to 4, and the eight corner expressions each repeat that prefix before computing
 * their coordinate.
 */
#include "edit/camera.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "edit/effects.hpp"

namespace brenx {

namespace {

// The terms joined with "+", or `empty` when there are none.
std::string sum(const std::vector<std::string>& terms, std::string_view empty) {
  return terms.empty() ? std::string(empty) : join_texts(terms, "+");
}

bool off_centre(double dx, double dy) { return std::abs(dx) > 0.5 || std::abs(dy) > 0.5; }

}  // namespace

// Finds the source point shown at an output corner: the half-frame offset is rotated, divided by
// the zoom and added to the centre. At 1920x1080, zoom 2, no rotation and a centred view, corner
// (-1, -1) reads from (480, 270).
std::pair<std::string, std::string> perspective_corner_exprs(std::string_view prefix, double sx,
                                                             double sy) {
  std::string x = fmt::format("{}ld(2)+({}*W/2*cos(ld(4))-({})*H/2*sin(ld(4)))/ld(1)", prefix,
                              fmt_num(sx), fmt_num(sy));
  std::string y = fmt::format("{}ld(3)+({}*W/2*sin(ld(4))+({})*H/2*cos(ld(4)))/ld(1)", prefix,
                              fmt_num(sx), fmt_num(sy));
  return {x, y};
}

std::optional<std::string> marker_camera_filter(const CameraInput& in) {
  const double W = in.width;
  const double H = in.height;
  std::vector<std::string> Z, X, Y, R;

  for (const Fx& f : markers_of_kind(in.effects, "punch")) {
    std::string S = fmt_num(f.start), E = fmt_num(f.end), L = fmt_num(f.end - f.start);
    // A short punch spends at most a third of its length rising: 0.09 s gives 0.03 s.
    double attack = std::min(0.05, (f.end - f.start) / 3);
    // A linear rise times a quadratic fall that reaches zero at the end, so the punch hits fast
    // and eases out.
    std::string env = fmt::format("pow(1-(T-{})/{},2)*min(1,(T-{})/{})*between(T,{},{})", S, L, S,
                                  fmt_num(attack), S, E);
    Z.push_back(fmt::format("{}*{}", fmt_num(f.amount * 0.32 + 0.08), env));
    double dx = (f.x - 0.5) * W, dy = (f.y - 0.5) * H;
    if (off_centre(dx, dy)) {
      X.push_back(fmt::format("{}*{}", fmt_num(dx * 0.5), env));
      Y.push_back(fmt::format("{}*{}", fmt_num(dy * 0.5), env));
    }
  }
  for (const Fx& f : markers_of_kind(in.effects, "zoom")) {
    std::string S = fmt_num(f.start), E = fmt_num(f.end), L = fmt_num(f.end - f.start);
    double z = f.amount * 0.5 + 0.1;
    // Smoothstep, 3u^2 - 2u^3, from 0 to 1 over the marker; the window then drops the zoom at
    // once.
    std::string ramp =
        fmt::format("(3*pow((T-{})/{},2)-2*pow((T-{})/{},3))", S, L, S, L);
    auto term = [&](double c) {
      return fmt::format("{}*{}*between(T,{},{})", fmt_num(c), ramp, S, E);
    };
    Z.push_back(term(z));
    double dx = (f.x - 0.5) * W, dy = (f.y - 0.5) * H;
    if (off_centre(dx, dy)) {
      // At full zoom this shift leaves the chosen point where it was on screen: with z = 0.6 and
      // dx = 320 the centre moves 120, and (320 - 120) * 1.6 is 320 again.
      X.push_back(term(dx * z / (z + 1)));
      Y.push_back(term(dy * z / (z + 1)));
    }
  }
  for (const Fx& f : markers_of_kind(in.effects, "shake")) {
    double a = f.amount;
    std::string win = fmt::format("between(T,{},{})", fmt_num(f.start), fmt_num(f.end));
    double amp = (a * 0.016 + 0.004) * W;
    X.push_back(fmt::format("{}*(sin(T*41)+0.6*sin(T*97+1.3))*{}", fmt_num(amp), win));
    Y.push_back(fmt::format("{}*(sin(T*53+0.7)+0.5*sin(T*89))*{}", fmt_num(amp * 0.8), win));
    R.push_back(fmt::format("{}*sin(T*31+2.1)*{}", fmt_num(a * 0.012 + 0.004), win));
    // The zoom gives the shake room: at zoom 1 the clamp on the centre below allows only the
    // middle of the frame, and the shift would have no effect.
    Z.push_back(fmt::format("{}*{}", fmt_num(a * 0.05 + 0.03), win));
  }
  for (const Fx& f : markers_of_kind(in.effects, "glitch")) {
    std::string win = fmt::format("between(T,{},{})", fmt_num(f.start), fmt_num(f.end));
    // Thirty steps a second through -1, 0, 1, -0.5, 0.5 times the amplitude: a jump pattern that
    // repeats every five steps and is the same on each render.
    X.push_back(fmt::format("{}*(mod(floor(T*30)*7,5)-2)/2*{}",
                            fmt_num((f.amount * 0.03 + 0.01) * W), win));
    Z.push_back(fmt::format("0.04*{}", win));
  }

  struct Around {
    std::string A, B, C, N;
  };
  // A and C lie one ease before and after the mark B; N is the ease, the divisor that scales each
  // half to 0..1.
  auto around = [](const TransitionMark& m) {
    double e = effect_ease_seconds(m.kind);
    return Around{fmt_num(m.t - e), fmt_num(m.t), fmt_num(m.t + e), fmt_num(e)};
  };
  for (const auto& m : marks_of_kind(in.marks, "whip")) {
    auto [A, B, C, N] = around(m);
    // The shift grows to +0.45 W at the mark and resumes from -0.45 W after it, so the pan seems
    // to run on in one direction across the cut.
    X.push_back(fmt::format("{}*pow((T-{})/{},2)*between(T,{},{})", fmt_num(0.45 * W), A, N, A, B));
    X.push_back(
        fmt::format("{}*pow(1-(T-{})/{},2)*between(T,{},{})", fmt_num(-0.45 * W), B, N, B, C));
    Z.push_back(fmt::format("0.1*between(T,{},{})", A, C));
  }
  for (const auto& m : marks_of_kind(in.marks, "zoomblur")) {
    auto [A, B, C, N] = around(m);
    Z.push_back(fmt::format("0.8*pow((T-{})/{},2)*between(T,{},{})", A, N, A, B));
    Z.push_back(fmt::format("0.8*pow(1-(T-{})/{},2)*between(T,{},{})", B, N, B, C));
  }
  for (const auto& m : marks_of_kind(in.marks, "smoothzoom")) {
    auto [A, B, C, N] = around(m);
    auto smoothstep = [](const std::string& u) {
      // `u` is put in brackets because it may be a difference such as 1-(T-B)/N.
      return fmt::format("(({})*({})*(3-2*({})))", u, u, u);
    };
    std::string u1 = fmt::format("(T-{})/{}", A, N);
    std::string u2 = fmt::format("1-(T-{})/{}", B, N);
    Z.push_back(fmt::format("{}*{}*between(T,{},{})", fmt_num(0.35), smoothstep(u1), A, B));
    // gt rather than between leaves the instant B to the first half; a frame exactly on the mark
    // would otherwise get the zoom twice.
    Z.push_back(fmt::format("{}*{}*gt(T,{})*lte(T,{})", fmt_num(0.35), smoothstep(u2), B, C));
  }
  for (const auto& m : marks_of_kind(in.marks, "glitch")) {
    auto [A, B, C, N] = around(m);
    std::string w = fmt::format("between(T,{},{})", A, C);
    X.push_back(fmt::format("{}*(mod(floor(T*30)*7,5)-2)/2*{}", fmt_num(0.03 * W), w));
    Z.push_back(fmt::format("0.04*{}", w));
  }

  if (Z.empty() && X.empty() && Y.empty() && R.empty()) return std::nullopt;
  // Register 1 must be stored before 2 and 3, which divide by it. Zoom is held at 1 or more, and
  // the centre is kept where the unrotated view stays inside the frame: at W = 1920 and zoom 1.25
  // it may lie from 768 to 1152.
  std::string prefix = time_to_register(fmt::format(
      "st(0,on/{});st(1,max(1,1+{}));st(2,max(W/2/ld(1),min(W-W/2/ld(1),W/2+{})));"
      "st(3,max(H/2/ld(1),min(H-H/2/ld(1),H/2+{})));st(4,{});",
      fmt_num(in.fps), sum(Z, "0"), sum(X, "0"), sum(Y, "0"), sum(R, "0")));
  std::vector<std::string> exprs;
  // The order perspective expects for points 0 to 3: top left, top right, bottom left, bottom
  // right.
  static constexpr double kCorners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
  for (const auto& c : kCorners) {
    auto [x, y] = perspective_corner_exprs(prefix, c[0], c[1]);
    // The expressions hold commas, which ffmpeg would read as the end of the filter if they were
    // not quoted.
    exprs.push_back(quote_expr(x));
    exprs.push_back(quote_expr(y));
  }
  // eval=frame is needed for motion; by default the filter evaluates its corners once, at the
  // start.
  return fmt::format(
      "perspective=interpolation=linear:eval=frame:x0={}:y0={}:x1={}:y1={}:x2={}:y2={}:x3={}:"
      "y3={}",
      exprs[0], exprs[1], exprs[2], exprs[3], exprs[4], exprs[5], exprs[6], exprs[7]);
}

}  // namespace brenx
