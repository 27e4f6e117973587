#pragma once
// The aim report of one match recording (aim/<stem>.json) and every record in it: what the HUD
// showed (the timeline), what was made of it (lives, totals, fights, sight measures) and how the
// recording ties to its match and replay. Written compactly in the declared key order and read
// back from objects or positional arrays; a report that is read and written again comes out
// byte for byte the same.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kAimVersion = 5;

// A weapon number: the `id` of an entry of the report's `weapons`; none when not recognised.
using WeaponNo = std::optional<std::uint64_t>;

// ---- Timeline events

struct Event {
  enum class Kind : std::uint8_t { Shot, Reload, Weapon, Damage, Heal, Death, Spawn, Clock };
  Kind kind = Kind::Spawn;
  std::int64_t t = 0;
  std::uint32_t n = 0;             // shot
  std::int64_t span_ms = 0;        // shot
  std::optional<std::uint16_t> mag;  // shot (always present), death
  WeaponNo weapon;                 // shot, reload, weapon
  std::optional<double> error_deg;   // shot
  std::uint16_t from = 0, to = 0;  // reload
  std::uint16_t amount = 0;        // damage, heal
  std::optional<std::uint16_t> hp;   // damage and heal (always present), death
  std::uint16_t clock_s = 0;       // clock
  bool operator==(const Event&) const = default;
};

std::string_view event_kind_name(Event::Kind k);

// ---- Lives, pulls, totals, shooting error, outline

struct Life {
  std::uint64_t index = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string ended;  // "death", "round_end", "recording_end"
  std::uint32_t bullets = 0;
  std::uint32_t health_lost = 0;
  std::optional<std::uint64_t> fight;
  bool operator==(const Life&) const = default;
};

struct Pull {
  std::int64_t t = 0;
  std::uint32_t n = 0;
  std::string kind;  // "tap", "burst", "spray"
  WeaponNo weapon;
  bool operator==(const Pull&) const = default;
};

struct PullCounts {
  std::uint32_t tap = 0, burst = 0, spray = 0;
  bool operator==(const PullCounts&) const = default;
};

struct HealthLoss {
  std::int64_t t = 0;
  std::uint16_t amount = 0;
  bool operator==(const HealthLoss&) const = default;
};

struct WeaponTotals {
  WeaponNo weapon;
  std::uint32_t bullets = 0;
  PullCounts pulls;
  bool operator==(const WeaponTotals&) const = default;
};

struct Totals {
  std::uint32_t bullets = 0;
  PullCounts pulls;
  std::uint32_t reloads = 0;
  std::uint32_t deaths = 0;
  std::vector<WeaponTotals> by_weapon;
  bool operator==(const Totals&) const = default;
};

inline constexpr std::string_view kNoShootingErrorNote =
    "No Shooting Error readout was found for this recording's bullets.";

struct ShootingError {
  bool read = false;
  std::string note = std::string(kNoShootingErrorNote);
  bool operator==(const ShootingError&) const = default;
};

struct OutlineVotes {
  std::uint32_t yellow = 0, purple = 0, red = 0;
  bool operator==(const OutlineVotes&) const = default;
};

struct Outline {
  std::optional<std::string> colour;
  OutlineVotes bullets_near;
  bool crosshair_ignored = false;
  bool operator==(const Outline&) const = default;
};

// ---- Sight, bullet aim, pre-aim, crosshair height

struct Offset {
  std::int32_t dx = 0, dy = 0, px = 0;
  std::optional<std::int32_t> hx, hy, hpx, ty;
  bool operator==(const Offset&) const = default;
};

struct TrackSample {
  std::int64_t t = 0;
  std::optional<std::int32_t> hx, hy, ty;
  std::int32_t bx = 0, by = 0, w = 0, h = 0;
  bool operator==(const TrackSample&) const = default;
};

struct PathPoint {
  std::int64_t t = 0;
  std::int32_t hx = 0, hy = 0;
  bool operator==(const PathPoint&) const = default;
};

struct Sight {
  std::int64_t enemy_seen_ms = 0;
  Offset offset_at_seen;
  std::optional<std::int32_t> head_dy_at_seen;
  std::optional<std::int64_t> on_target_ms;
  std::optional<std::int32_t> first_bullet_offset_px;
  bool shot_before_on_target = false;
  std::optional<std::int64_t> reaction_ms;
  std::string confidence;  // "high", "medium"
  std::vector<PathPoint> path;
  std::optional<std::uint16_t> hp_at_seen;
  std::vector<TrackSample> track;
  std::int64_t track_step_ms = 0;
  bool operator==(const Sight&) const = default;
};

struct BulletAim {
  std::int64_t t = 0;
  std::int32_t dx = 0, dy = 0, px = 0;
  bool inside = false;
  std::optional<std::int32_t> hx, hy, hpx, ty;
  bool operator==(const BulletAim&) const = default;
};

struct PreaimSample {
  std::int64_t t = 0;
  std::optional<double> dv;
  double dh = 0, d = 0;
  bool operator==(const PreaimSample&) const = default;
};

struct Preaim {
  std::int64_t anchor_ms = 0;
  std::string anchor;  // "seen", "first_bullet", "start"
  double pick_deg = 0;
  std::vector<PreaimSample> samples;
  std::string source = "replay";
  bool operator==(const Preaim&) const = default;
};

struct CrosshairHeight {
  std::int64_t moving_ms = 0, level_ms = 0, low_ms = 0, high_ms = 0;
  double band_deg = 1.5;
  double moving_mps = 2.75;
  std::string source = "replay";
  bool operator==(const CrosshairHeight&) const = default;
};

// ---- Fights

struct Window {
  std::int64_t from_ms = 0, to_ms = 0;
  bool operator==(const Window&) const = default;
};

struct ContactWeapon {
  std::optional<std::string> at_seen, at_death;
  bool operator==(const ContactWeapon&) const = default;
};

struct ReportNumbers {
  std::uint32_t dealt = 0, taken = 0;
  bool operator==(const ReportNumbers&) const = default;
};

struct RoundHits {
  std::uint32_t head = 0, body = 0, leg = 0;
  bool operator==(const RoundHits&) const = default;
};

struct Stop {
  std::optional<std::string> kind;
  std::int64_t ms = 0;
  bool operator==(const Stop&) const = default;
};

struct Movement {
  std::optional<bool> still_whole_fight;
  std::uint32_t moving_bullets = 0;
  std::uint32_t measured_bullets = 0;
  std::optional<Stop> stop;
  std::optional<std::string> source;                 // left out when none
  std::vector<std::optional<float>> bullet_speeds;   // left out when empty
  bool operator==(const Movement&) const = default;
};

struct Crouch {
  std::int64_t t = 0;
  std::optional<std::uint32_t> during_pull;
  std::optional<std::string> source;  // left out when none
  bool operator==(const Crouch&) const = default;
};

struct Fight {
  std::uint64_t life = 0;
  std::int64_t start_ms = 0;
  std::int64_t death_ms = 0;
  WeaponNo weapon;
  std::vector<std::int64_t> bullets;
  bool bullets_exact = true;
  std::vector<Pull> pulls;
  PullCounts pull_counts;
  std::vector<HealthLoss> damage;
  std::optional<std::int64_t> first_bullet_ms;
  std::optional<std::int64_t> first_damage_ms;
  std::optional<bool> shot_first;
  std::optional<std::int64_t> answer_ms;
  bool died_without_firing = true;
  std::vector<std::int64_t> reloads;
  std::optional<std::uint16_t> mag_at_death;
  bool died_empty = false;
  std::optional<std::uint16_t> hp_before_death;
  Window clip;
  std::optional<std::int64_t> round;
  std::optional<RoundHits> riot;
  std::optional<Sight> sight;
  std::vector<BulletAim> bullet_aim;
  std::optional<std::vector<Crouch>> crouch;
  std::optional<std::string> crouch_source;  // left out when none
  std::optional<Movement> movement;
  std::optional<ReportNumbers> report;
  std::optional<ContactWeapon> contact_weapon;
  std::optional<Preaim> preaim;  // left out when none
  bool operator==(const Fight&) const = default;
};

struct Won {
  std::uint64_t life = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  WeaponNo weapon;
  std::vector<std::int64_t> bullets;
  bool bullets_exact = true;
  std::vector<Pull> pulls;
  PullCounts pull_counts;
  std::vector<HealthLoss> damage;
  std::optional<std::int64_t> first_bullet_ms;
  std::vector<std::int64_t> reloads;
  Window clip;
  std::optional<Sight> sight;
  std::vector<BulletAim> bullet_aim;
  std::optional<std::vector<Crouch>> crouch;
  std::optional<std::string> crouch_source;
  std::optional<Movement> movement;
  std::optional<ContactWeapon> contact_weapon;
  std::optional<Preaim> preaim;
  bool operator==(const Won&) const = default;
};

// ---- Replay alignment

struct ReplayAlignment {
  std::string match_id;
  double offset_ms = 0;
  double drift_ms_per_min = 0;
  double correlation = 0;
  std::uint32_t windows_agreeing = 0;
  std::uint32_t windows = 0;
  std::optional<double> error_ms;
  bool operator==(const ReplayAlignment&) const = default;
};

// The replay time that belongs to recording time `t_ms`.
double replay_time_ms(const ReplayAlignment& a, double t_ms);
// The recording time that belongs to replay time `replay_ms`, rounded; saturating, NaN gives 0.
std::int64_t recording_time_ms(const ReplayAlignment& a, double replay_ms);

// ---- The report

struct Rect {
  std::uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Geometry {
  std::uint32_t width = 0, height = 0;
  double scale = 0;
  Rect ammo, health, weapon_primary, weapon_sidearm, shooting_error, combat_report, round_clock;
  std::optional<Rect> report_dealt, report_taken, spectate, melee;
  bool operator==(const Geometry&) const = default;
};

struct Recording {
  std::string file;
  std::int64_t duration_ms = 0;
  std::uint32_t fps = 60;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> first_frame_ms;
  bool operator==(const Recording&) const = default;
};

struct Coverage {
  std::uint64_t frames = 0, ammo_read = 0, health_read = 0, report_frames = 0, spectate_frames = 0;
  bool operator==(const Coverage&) const = default;
};

struct Weapon {
  std::uint64_t id = 0;
  std::optional<std::string> name;
  std::string slot;  // "primary", "sidearm"
  std::string mask;  // 720 hexadecimal digits
  bool operator==(const Weapon&) const = default;
};

struct AimReport {
  std::uint32_t version = kAimVersion;
  std::string kelvane;
  std::int64_t analysed_at_ms = 0;
  Recording recording;
  std::optional<Geometry> geometry;
  bool readable = true;
  std::optional<std::string> reason;
  Coverage coverage;
  std::vector<Weapon> weapons;
  std::vector<Event> events;
  std::vector<Life> lives;
  std::vector<Fight> fights;
  std::vector<Won> won;
  Totals totals;
  ShootingError shooting_error;
  std::optional<Outline> outline;
  std::optional<std::string> match_id;
  std::optional<std::int64_t> game_zero_ms;
  std::optional<bool> game_zero_estimated;  // left out when none; only ever true
  std::optional<ReplayAlignment> replay;    // left out when none
  std::optional<CrosshairHeight> crosshair_height;  // left out when none
  bool operator==(const AimReport&) const = default;
};

// The recording facts a fresh report starts from.
struct RecordingFacts {
  std::string path;
  std::int64_t duration_ms = 0;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::int64_t> first_frame_ms;
};

AimReport new_aim_report(const RecordingFacts& rec, std::uint32_t fps,
                         std::optional<Geometry> geometry, std::optional<std::string> reason);

// The HUD windows of a recording of this frame size; none for a size that is refused (narrower
// than 960, lower than 540, or off 16:9 by more than 0.012).
std::optional<Geometry> geometry_for(std::uint32_t width, std::uint32_t height);
// Why a frame size is refused, or none.
std::optional<std::string> size_refusal(std::uint32_t width, std::uint32_t height);
// The readable verdict after the frame size passed: the reason text or none.
std::optional<std::string> coverage_refusal(const Coverage& c, bool stopped_early);

// The weapon mask: 2,880 bits as 45 words; text of 720 hexadecimal digits.
using Mask = std::array<std::uint64_t, 45>;
std::string mask_to_hex(const Mask& m);
std::optional<Mask> mask_from_hex(std::string_view hex);

// The report's exact text, and its reader (none on any fault).
std::string serialize_aim_report(const AimReport& r);
Result<AimReport> parse_aim_report(std::string_view text);
std::optional<AimReport> read_aim_report(const fs::path& path);

// The lock of one recording's report, by stem. Every read-change-write of a report holds it from
// the read to the write, and so does every plain write, so that the sync pass's match link and
// the aim job's writes never overwrite each other.
std::unique_lock<std::mutex> lock_aim_report(std::string_view recording);

// Writes the report (taking the match link over when it has no match id) through
// "<stem>.json.tmp" and a rename, under the report's lock; the written path. A failed rename
// leaves the temporary file.
Result<fs::path> write_aim_report(const fs::path& data, std::string_view recording,
                                  const AimReport& report);
// The same for a caller that already holds the report's lock.
Result<fs::path> write_aim_report_locked(const fs::path& data, std::string_view recording,
                                         const AimReport& report);

// Reads the report, lets `change` change its own fields, and writes it when `change` says it
// changed something, all under the report's lock. None when there is no readable report or
// nothing changed; else the write's outcome.
std::optional<Result<fs::path>> modify_aim_report(
    const fs::path& data, std::string_view recording,
    const std::function<bool(AimReport&)>& change);

}  // namespace brenx::aim
