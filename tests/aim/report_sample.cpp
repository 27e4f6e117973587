/*
 * Builds aim reports from fixed literals and index arithmetic, so each call with the same
 * arguments fills in the same values. One helper lays out a fight relative to its start time, and
 * both report builders use it. The large report begins as a copy of the small one and replaces its
 * events and fights, keeping the rest. The small report is also compared with a stored JSON file,
 * so changing a value here, or in the helper, means changing that file too.
 */
#include "report_sample.hpp"

namespace brenx::aim::samples {

namespace {

// Every time in the fight is an offset from `start`, so fights can be placed anywhere on the
// recording's clock. Where a list has several records, some leave their optional values empty, so
// that both forms get written and read.
Fight sample_fight(std::uint64_t life, std::int64_t start, std::size_t track_samples) {
  Fight f;
  f.life = life;
  f.start_ms = start;
  f.death_ms = start + 2400;
  f.weapon = 0;
  f.bullets = {start + 100, start + 190, start + 280, start + 2000};
  f.bullets_exact = false;
  f.pulls = {Pull{start + 100, 3, "burst", 0}, Pull{start + 2000, 1, "tap", std::nullopt}};
  f.pull_counts = {1, 1, 0};
  f.damage = {HealthLoss{start + 150, 40}, HealthLoss{start + 2300, 60}};
  f.first_bullet_ms = start + 100;
  f.first_damage_ms = start + 150;
  f.shot_first = true;
  // The gap between the first damage at +150 and the second pull at +2000.
  f.answer_ms = 1850;
  f.died_without_firing = false;
  f.reloads = {start + 500};
  f.mag_at_death = 0;
  f.died_empty = true;
  f.hp_before_death = 60;
  // Clamped so that an early fight does not get a negative clip start: a start of 3000 gives 0 to
  // 7400, and 61000 gives 56000 to 65400.
  f.clip = Window{start > 5000 ? start - 5000 : 0, start + 4400};
  f.round = 7;
  f.riot = RoundHits{1, 2, 3};
  Sight s;
  s.enemy_seen_ms = start - 300;
  s.offset_at_seen = Offset{-12, 30, 32, -10, -25, 27, -40};
  s.head_dy_at_seen = -25;
  s.on_target_ms = start + 90;
  s.first_bullet_offset_px = 0;
  s.shot_before_on_target = false;
  // From the enemy being seen at -300 to the first bullet at +100.
  s.reaction_ms = 400;
  s.confidence = "high";
  s.path = {PathPoint{start - 300, -10, -25}, PathPoint{start - 250, -6, -20}};
  // Every seventh sample, beginning with the first, has no offset. Three samples are therefore
  // enough for both cases: k = 0 is empty, while k = 1 and k = 2 hold -9 and -8.
  for (std::size_t k = 0; k < track_samples; ++k)
    s.track.push_back(TrackSample{start - 300 + static_cast<std::int64_t>(k) * 33,
                                  k % 7 ? std::optional<std::int32_t>(-10 + static_cast<int>(k % 20)) : std::nullopt,
                                  k % 7 ? std::optional<std::int32_t>(-25) : std::nullopt, -40,
                                  static_cast<std::int32_t>(k % 50) - 25, 12, 31, 64});
  s.track_step_ms = track_samples ? 33 : 0;
  f.sight = s;
  f.bullet_aim = {BulletAim{start + 100, -3, 5, 6, true, -2, -20, 20, -35},
                  BulletAim{start + 190, 4, 8, 9, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  f.crouch = std::vector<Crouch>{Crouch{start + 120, 0, "replay"}, Crouch{start + 900, std::nullopt, std::nullopt}};
  f.crouch_source = "replay";
  Movement m;
  m.still_whole_fight = false;
  m.moving_bullets = 2;
  m.measured_bullets = 3;
  m.stop = Stop{std::nullopt, 180};
  m.source = "replay";
  // One speed is missing, which agrees with the three measured bullets out of four.
  m.bullet_speeds = {1.5f, 0.0f, std::nullopt, 0.1f};
  f.movement = m;
  f.report = ReportNumbers{140, 150};
  f.contact_weapon = ContactWeapon{"0", "knife"};
  Preaim p;
  p.anchor_ms = start - 300;
  p.anchor = "seen";
  p.pick_deg = 3.25;
  p.samples = {PreaimSample{start - 300, 1.5, -2.25, 12.3}, PreaimSample{start - 200, std::nullopt, 0.0, 11.0}};
  f.preaim = p;
  return f;
}

}  // namespace

// The analysis time and `kelvane` are set to constants after construction, because the serialized
// text has to stay the same from run to run.
AimReport full_report() {
  AimReport r = new_aim_report(RecordingFacts{"C:\\rec\\2024-05-01_20-11-03.mp4", 1800000, 1714590663000, 1714590663120},
                               60, geometry_for(2560, 1440), std::nullopt);
  r.kelvane = "0.19.9";
  r.analysed_at_ms = 1714592500000;
  r.coverage = Coverage{108000, 100000, 104000, 900, 300};
  Mask m{};
  // The first word sets its highest and lowest bits, and word 44 is the last of the 45. Together
  // they show a lost top bit, a swapped word order or missing zero padding in the hex text.
  m[0] = 0x8000000000000001ull;
  m[44] = 0xdeadbeef;
  r.weapons = {Weapon{0, "Vandal", "primary", mask_to_hex(m)}, Weapon{1, std::nullopt, "sidearm", mask_to_hex(Mask{})}};
  Event spawn;
  spawn.kind = Event::Kind::Spawn;
  spawn.t = 5;
  Event weapon;
  weapon.kind = Event::Kind::Weapon;
  weapon.t = 5;
  weapon.weapon = 0;
  Event shot;
  shot.kind = Event::Kind::Shot;
  shot.t = 61234;
  shot.n = 3;
  shot.span_ms = 180;
  shot.mag = 22;
  shot.weapon = 0;
  shot.error_deg = 0.85;
  // Span, weapon and error stay at their defaults here, in contrast to the full shot before it.
  Event bare_shot;
  bare_shot.kind = Event::Kind::Shot;
  bare_shot.t = 61500;
  bare_shot.n = 1;
  bare_shot.mag = 21;
  Event reload;
  reload.kind = Event::Kind::Reload;
  reload.t = 62000;
  reload.from = 21;
  reload.to = 25;
  Event damage;
  damage.kind = Event::Kind::Damage;
  damage.t = 63000;
  damage.amount = 40;
  damage.hp = 60;
  Event heal = damage;
  heal.kind = Event::Kind::Heal;
  heal.t = 63500;
  heal.amount = 10;
  heal.hp = 70;
  Event death;
  death.kind = Event::Kind::Death;
  death.t = 64000;
  death.hp = 70;
  Event clock;
  clock.kind = Event::Kind::Clock;
  clock.t = 64000;
  clock.clock_s = 94;
  r.events = {spawn, weapon, shot, bare_shot, reload, damage, heal, death, clock};
  r.lives = {Life{0, 5, 64000, "death", 4, 40, 0}, Life{1, 70000, 1800000, "recording_end", 0, 0, std::nullopt}};
  r.fights = {sample_fight(0, 61000, 3)};
  Won w;
  w.life = 1;
  w.start_ms = 80000;
  w.end_ms = 80500;
  w.bullets = {80500};
  w.pulls = {Pull{80500, 1, "tap", 1}};
  w.pull_counts = {1, 0, 0};
  w.first_bullet_ms = 80500;
  w.clip = Window{75000, 82500};
  w.contact_weapon = ContactWeapon{std::nullopt, std::nullopt};
  r.won = {w};
  // These are literals, not sums over the fights and wins, so editing those does not update the
  // totals.
  r.totals = Totals{5, {1, 1, 0}, 1, 1, {WeaponTotals{0, 3, {0, 1, 0}}, WeaponTotals{std::nullopt, 1, {1, 0, 0}}}};
  r.shooting_error = ShootingError{true, "Read for 1 of 5 bullets."};
  r.outline = Outline{"yellow", {10, 6, 0}, true};
  r.match_id = "0f8c5a2e-1111-4222-8333-944455556666";
  r.game_zero_ms = 1714590670000;
  r.game_zero_estimated = true;
  r.replay = ReplayAlignment{"0f8c5a2e-1111-4222-8333-944455556666", 1523.4, 0.0, 0.612, 5, 7, std::nullopt};
  r.crosshair_height = CrosshairHeight{60000, 40000, 15000, 5001, 1.5, 2.75, "replay"};
  return r;
}

// Only events and fights scale with the arguments. Lives, wins and totals stay those of the small
// report, so the counts do not describe the generated lists.
AimReport large_report(std::size_t fights, std::size_t events, std::size_t track_samples) {
  AimReport r = full_report();
  r.events.clear();
  for (std::size_t i = 0; i < events; ++i) {
    Event e;
    e.kind = Event::Kind::Shot;
    e.t = static_cast<std::int64_t>(i) * 90;
    e.n = 1 + static_cast<std::uint32_t>(i % 4);
    // i % 4 == 0 is also the case where n is 1, so single bullets have no span.
    e.span_ms = i % 4 ? 60 : 0;
    // Runs from 25 down to 1 and starts again, never reaching 0.
    e.mag = static_cast<std::uint16_t>(25 - i % 25);
    e.weapon = i % 3;
    // Every fifth shot has an error, from 0.25 up to 3.20 at i = 295, and back to 0.25 at i = 300.
    if (i % 5 == 0) e.error_deg = 0.25 + static_cast<double>(i % 300) / 100.0;
    r.events.push_back(e);
  }
  r.fights.clear();
  for (std::size_t i = 0; i < fights; ++i)
    r.fights.push_back(sample_fight(i, 10000 + static_cast<std::int64_t>(i) * 6000, track_samples));
  return r;
}

}  // namespace brenx::aim::samples
