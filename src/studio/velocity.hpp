#pragma once
// The velocity edit: one shot per headshot, each speeding into its headshot, landing it on a beat,
// holding a short freeze and playing slow motion until a later beat, joined by smooth zooms, with
// a punch on every headshot and a glow, vignette and fade-out over the whole edit. A pure function
// of its inputs: all variation comes from a small generator seeded by the caller, so the same
// clips, beats and seed give the same project (only the fresh ids differ).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clips/sidecar.hpp"
#include "edit/model.hpp"
#include "studio/project.hpp"

namespace brenx::studio {

// xorshift64*: the state starts from the seed with its lowest bit cleared; a draw steps and then
// reads the output.
class VelocityRandom {
 public:
  explicit VelocityRandom(std::int64_t seed);
  void step();
  std::uint64_t output() const;  // of the current state
  double uniform() const;        // [0, 1) from the current state
  double draw();                 // step, then uniform()
  std::uint64_t state() const { return state_; }

 private:
  std::uint64_t state_;
};

// The speed ramp of one shot: keys over a piece of h source seconds that starts a seconds
// before the headshot.
struct VelocityRamp {
  std::vector<SpeedKey> keys;
  double a = 0;  // source seconds from the piece's start to the headshot
  double h = 0;  // the piece's source length
};

VelocityRamp velocity_ramp(double pre, double fast, double slow, double after);

// Output seconds from the piece's start to the headshot, and from the headshot to its end.
std::pair<double, double> shot_times(double pre, double fast, double slow, double after);

struct LeadIn {
  double pre = 0;
  double fast = 0;
};

// The lead-in (source seconds before the headshot, and the fast speed) that brings the headshot
// `target` output seconds after the piece's start, with at most `room` source seconds of lead;
// none when no lead-in fits.
std::optional<LeadIn> fit_lead_in(double target, double room, double fast, double slow, double after,
                                  bool continuation);

// An effect with a fresh id, centred.
Fx make_fx(std::string_view kind, double start, double end, double amount);

// Never fails: without a usable headshot the project has no items.
Project build_velocity_edit(const std::vector<ClipMeta>& candidates, std::string_view aspect,
                            std::int64_t seed, const std::vector<double>& beats,
                            const std::vector<double>& strong_beats);

}  // namespace brenx::studio
