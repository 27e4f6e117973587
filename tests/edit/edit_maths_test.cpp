// The renderer's timing and sizing sums written out for the web UI's own copies of them: the
// trimmer and the velocity-edit toolkit check themselves against this file under Node, so that what
// the window shows and what renders agree. After a deliberate change BRENX_UPDATE_GOLDEN=1
// rewrites it; review the diff before committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/json.hpp"
#include "edit/edit_kit.hpp"
#include "edit/looks.hpp"
#include "edit/normalize.hpp"
#include "edit/ramp.hpp"

namespace brenx {
namespace {

using Keys = std::vector<SpeedKey>;
using test::piece;

// The curve presets the editors offer, at the kill places the tests of the toolkit use.
Keys velocity(double c) {
  // Each key is a place in the piece from 0 to 1 and a speed. At c = 0.5 the speed is 3 up to
  // 0.36, drops to 0.35 by 0.46, holds until 0.56 and climbs to 2.5 at 0.66. At c = 0.85 the fifth
  // key lands at 1.01, past the end, so cleaning has an overshoot to deal with.
  return {{0, 3}, {c - 0.14, 3}, {c - 0.04, 0.35}, {c + 0.06, 0.35}, {c + 0.16, 2.5}, {1, 2.5}};
}
Keys hero(double c) {
  return {{0, 1}, {c - 0.2, 1}, {c - 0.1, 0.3}, {c + 0.1, 0.3}, {c + 0.2, 1}, {1, 1}};
}
Keys bullet(double c) {
  // The slow part starts at c itself and is not centred on it: for c = 0.7 the speed falls from 4
  // at 0.65 to 0.15 at 0.7, holds to 0.78 and is back at 4 by 0.83.
  return {{0, 4}, {c - 0.05, 4}, {c, 0.15}, {c + 0.08, 0.15}, {c + 0.13, 4}, {1, 4}};
}
const Keys kMontage = {{0, 0.6}, {0.25, 2.5}, {0.5, 0.6}, {0.75, 2.5}, {1, 0.6}};
const Keys kRampIn = {{0, 0.3}, {1, 3}};

// Starts from an explicit array so that an empty key list is written as [] and not as null.
Json keys_json(const Keys& keys) {
  Json out = Json::array();
  for (const auto& k : keys) out.push_back({{"t", k.t}, {"speed", k.speed}});
  return out;
}

// Ramp and freeze are written only when the piece has them, the freeze as the pair [at, length].
// The smooth setting is not part of the sums and is left out.
Json piece_json(const Segment& p) {
  Json out = {{"start", p.start}, {"end", p.end}, {"speed", p.speed}};
  if (!p.ramp.empty()) out["ramp"] = keys_json(p.ramp);
  if (p.freeze) out["freeze"] = Json::array({p.freeze->at, p.freeze->length});
  return out;
}

// One edit before cleaning: piece bounds are seconds in the source clip, and length is what
// normalize_segment gets as the limit.
struct EditCase {
  const char* name;
  std::vector<Segment> pieces;
  const char* transition;
  double length;  // the clip's source length
};

std::vector<EditCase> edit_cases() {
  // The hold sits at second 3 of the source, not of the piece, and lasts 0.4 s.
  Freeze hold{3, 0.4};
  return {
      {"one piece", {piece(0, 10)}, "cut", 10},
      {"one piece fades alone", {piece(1, 9)}, "fade", 10},
      {"two pieces cut", {piece(0, 2), piece(4, 4.6)}, "cut", 10},
      {"two pieces fade", {piece(0, 2), piece(4, 4.6)}, "fade", 10},
      {"three pieces fade", {piece(0.5, 3), piece(4, 6), piece(7, 9.5)}, "fade", 10},
      {"slow and fast", {piece(0, 3, 0.5), piece(5, 9, 2)}, "cut", 10},
      {"every speed", {piece(0, 1, 0.25), piece(1.5, 2.5, 0.5), piece(3, 4, 0.75), piece(4.5, 5.5, 1),
                       piece(6, 7, 1.5), piece(7.5, 9, 2)}, "fade", 10},
      {"quarter speed fade", {piece(0, 1, 0.25), piece(2, 8)}, "fade", 10},
      {"velocity", {piece(0, 8, 1, velocity(0.5))}, "cut", 10},
      {"velocity early kill", {piece(1, 7, 1, velocity(0.15))}, "cut", 10},
      {"hero and plain", {piece(0, 5, 1, hero(0.3)), piece(6, 9)}, "fade", 10},
      {"bullet late", {piece(2, 10, 1, bullet(0.7))}, "cut", 10},
      {"montage fade", {piece(0, 4, 1, kMontage), piece(5, 9, 1, kMontage)}, "fade", 10},
      {"ramp up whip", {piece(0, 6, 1, kRampIn), piece(7, 9, 0.5)}, "whip", 10},
      {"freeze", {piece(1, 6, 1, {}, "", hold)}, "cut", 10},
      {"freeze slow", {piece(1, 6, 0.5, {}, "", hold), piece(7, 9)}, "fade", 10},
      {"freeze ramped", {piece(0, 8, 1, velocity(0.5), "", Freeze{4, 0.5})}, "cut", 10},
      {"many short fade", {piece(0, 0.3), piece(1, 1.3), piece(2, 2.6), piece(3, 5)}, "fade", 10},
  };
}

// Keys as an editor might send them, and the seconds of source they are spread over.
struct RampCase {
  const char* name;
  Keys raw;
  double span;
};

std::vector<RampCase> ramp_cases() {
  // Beside the presets are keys that test the cleaning: out of order with speeds of 50 and -1, two
  // points 0.002 apart, a single point, and a list that reaches neither 0 nor 1.
  return {
      {"velocity 0.5", velocity(0.5), 4},
      {"velocity 0.15", velocity(0.15), 6},
      {"velocity 0.85", velocity(0.85), 3},
      {"hero 0.3", hero(0.3), 5},
      {"bullet 0.7", bullet(0.7), 8},
      {"montage", kMontage, 4},
      {"ramp up", kRampIn, 2},
      {"ramp down", {{0, 3}, {1, 0.3}}, 2},
      {"worked example", {{0, 4}, {0.4, 4}, {0.525, 0.3}, {0.65, 0.3}, {0.775, 4}, {1, 4}}, 4},
      {"step up", {{0, 2}, {0.5, 2}, {1, 4}}, 4},
      {"unsorted out of range", {{0.4, 50}, {0.2, -1}}, 3},
      {"close points", {{0, 1}, {0.002, 5}, {0.5, 0.5}, {1, 1}}, 2},
      {"flat", {{0, 2}, {1, 2}}, 2},
      {"one point", {{0.5, 2}}, 2},
      {"pinned inside", {{0.3, 0.5}, {0.6, 2}}, 5},
  };
}

struct SizeCase {
  const char* aspect;
  std::uint32_t w;
  std::uint32_t h;
};

Json build() {
  Json edits = Json::array();
  for (const auto& c : edit_cases()) {
    Edit e;
    // The sums run on the cleaned pieces, and those are what the file stores, so a reader of it
    // needs no cleaning of its own for the edits.
    for (const auto& p : c.pieces) e.segments.push_back(normalize_segment(p, c.length));
    e.transition = c.transition;
    Json pieces = Json::array();
    for (const auto& p : e.segments) pieces.push_back(piece_json(p));
    Json times = Json::array();
    // For a 10 s clip this gives 25 samples from -0.87 to 11.13, so times before and after the
    // clip are covered. The 0.13 keeps samples off the piece bounds listed above.
    for (int i = -2; i <= 2 * static_cast<int>(c.length) + 2; ++i) {
      double s = i * 0.5 + 0.13;
      auto o = map_time_through_edit(e, s);
      // A time with no place in the output is stored as null, which keeps one row per sample.
      times.push_back({{"t", s}, {"out", o ? Json(*o) : Json(nullptr)}});
    }
    edits.push_back({{"name", c.name}, {"transition", c.transition}, {"pieces", pieces},
                     {"outputLength", edit_output_length(e)}, {"times", times}});
  }

  Json ramps = Json::array();
  for (const auto& c : ramp_cases()) {
    Keys clean = normalize_speed_keys(c.raw);
    Json at = Json::array();
    for (int i = 0; i <= 10; ++i) {
      double u = c.span * i / 10.0;
      // An empty cleaned list counts as speed 1 here, because ramp_speed_at is called only when
      // there is a key; ramped_time_at takes the list either way.
      at.push_back({{"u", u}, {"out", ramped_time_at(clean, c.span, u)},
                    {"speed", clean.empty() ? 1.0 : ramp_speed_at(clean, c.span, u)}});
    }
    // Raw and cleaned keys are both stored, so a difference in cleaning can be told from one in
    // the timing.
    ramps.push_back({{"name", c.name}, {"raw", keys_json(c.raw)}, {"clean", keys_json(clean)},
                     {"span", c.span}, {"duration", ramped_duration(clean, c.span)}, {"at", at}});
  }

  Json sizes = Json::array();
  for (const SizeCase& s : std::vector<SizeCase>{{"original", 1280, 720}, {"original", 1920, 1080},
                                                  {"original", 2560, 1440}, {"original", 1440, 2560},
                                                  {"original", 3440, 1440}, {"original", 1080, 1080},
                                                  {"original", 1200, 1200}, {"original", 1081, 1921},
                                                  {"original", 720, 1280}, {"9:16", 1280, 720},
                                                  {"9:16", 2560, 1440}}) {
    auto [W, H] = output_size(s.aspect, s.w, s.h);
    // The inner {W, H} becomes a two-number array, while the outer pairs, each led by a string,
    // become an object.
    sizes.push_back({{"aspect", s.aspect}, {"width", s.w}, {"height", s.h}, {"out", {W, H}}});
  }

  std::vector<Fx> offered;
  // All share one window inside the 10 s clip, so only the kind decides what stays. "Punch" and
  // the empty kind show how near misses are treated.
  for (const char* kind : {"punch", "zoom", "shake", "rgb", "flash", "glitch", "blur", "stutter", "glow",
                           "sharpen", "vignette", "fadein", "fadeout", "zoomblur", "whip", "Punch",
                           "freeze", ""})
    offered.push_back(test::effect(kind, 1, 2));
  Json kept = Json::array();
  for (const auto& f : normalize_effects(offered, 10)) kept.push_back(f.kind);

  return {{"edits", edits}, {"ramps", ramps}, {"sizes", sizes}, {"effectKinds", kept}};
}

TEST(EditMathsGolden, MatchesTheCheckedInFile) {
  auto path = std::filesystem::path(BRENX_EDIT_GOLDEN) / "edit-maths.json";
  std::string text = build().dump(2) + "\n";
  if (std::getenv("BRENX_UPDATE_GOLDEN") != nullptr) {
    // Any value of the variable, even 0, triggers the rewrite. The temporary stream closes at the
    // end of this statement, so the read below sees the finished file.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path << " is missing; BRENX_UPDATE_GOLDEN=1 writes it";
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(text, stored.str());
}

}  // namespace
}  // namespace brenx
