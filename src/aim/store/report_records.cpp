// The records inside an aim report other than the events and the top level: lives, pulls and
// totals, shooting error, outline, sight measures, fights and the replay alignment.
#include "aim/store/report_io.hpp"

#include <cmath>
#include <limits>

namespace brenx::aim {

// ---- Lives, pulls, totals

void write(JsonOut& o, const Life& l) {
  // Keys are written in the order of kLife. A field added here also needs an entry in that table
  // and a line in read_life, or it will not survive being written and read back.
  o.obj().kv("index", l.index).kv("start_ms", l.start_ms).kv("end_ms", l.end_ms)
      .kv("ended", l.ended).kv("bullets", l.bullets).kv("health_lost", l.health_lost)
      .kv("fight", l.fight).end_obj();
}

// A key's position in this table is the index read_life uses for it. Append new keys at the end,
// or renumber the reads that follow.
constexpr Key kLife[] = {{"index", true},   {"start_ms", true},    {"end_ms", true},
                         {"ended", true},   {"bullets", true},     {"health_lost", true},
                         {"fight", false}};

// AIM_BIND matches the node against kLife and introduces s, whose slots follow the table order.
// Each AIM_GET then fills one field from a slot, so its index and its name must both point to the
// same table entry: "bullets" is entry 4 and is read from slot 4. The other record readers work
// the same way.
Result<Life> read_life(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kLife, "struct Life", 7);
  Life l;
  AIM_GET(l.index, d, s, 0, "index");
  AIM_GET(l.start_ms, d, s, 1, "start_ms");
  AIM_GET(l.end_ms, d, s, 2, "end_ms");
  AIM_GET(l.ended, d, s, 3, "ended");
  AIM_GET(l.bullets, d, s, 4, "bullets");
  AIM_GET(l.health_lost, d, s, 5, "health_lost");
  AIM_GET(l.fight, d, s, 6, "fight");
  return l;
}

void write(JsonOut& o, const Pull& p) {
  o.obj().kv("t", p.t).kv("n", p.n).kv("kind", p.kind).kv("weapon", p.weapon).end_obj();
}

// The writer passes weapon on every time, yet the table flags it false, unlike the other three
// keys.
constexpr Key kPull[] = {{"t", true}, {"n", true}, {"kind", true}, {"weapon", false}};

Result<Pull> read_pull(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kPull, "struct Pull", 4);
  Pull p;
  AIM_GET(p.t, d, s, 0, "t");
  AIM_GET(p.n, d, s, 1, "n");
  AIM_GET(p.kind, d, s, 2, "kind");
  AIM_GET(p.weapon, d, s, 3, "weapon");
  return p;
}

void write(JsonOut& o, const PullCounts& p) {
  o.obj().kv("tap", p.tap).kv("burst", p.burst).kv("spray", p.spray).end_obj();
}

constexpr Key kPullCounts[] = {{"tap", true}, {"burst", true}, {"spray", true}};

// Shared by read_weapon_totals, read_totals, read_fight and read_won, so a change to these three
// keys changes the format of all four records.
Result<PullCounts> read_pull_counts(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kPullCounts, "struct PullCounts", 3);
  PullCounts p;
  AIM_GET(p.tap, d, s, 0, "tap");
  AIM_GET(p.burst, d, s, 1, "burst");
  AIM_GET(p.spray, d, s, 2, "spray");
  return p;
}

void write(JsonOut& o, const HealthLoss& h) {
  o.obj().kv("t", h.t).kv("amount", h.amount).end_obj();
}

constexpr Key kHealthLoss[] = {{"t", true}, {"amount", true}};

// Serves as the element reader for the "damage" list of both Fight and Won.
Result<HealthLoss> read_health_loss(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kHealthLoss, "struct HealthLoss", 2);
  HealthLoss h;
  AIM_GET(h.t, d, s, 0, "t");
  AIM_GET(h.amount, d, s, 1, "amount");
  return h;
}

void write(JsonOut& o, const WeaponTotals& w) {
  // The chain ends on key("pulls"), which leaves the object waiting for a value. The write on the
  // next line supplies it, so nothing else may be written to o between the two.
  o.obj().kv("weapon", w.weapon).kv("bullets", w.bullets).key("pulls");
  write(o, w.pulls);
  o.end_obj();
}

constexpr Key kWeaponTotals[] = {{"weapon", false}, {"bullets", true}, {"pulls", true}};

static Result<WeaponTotals> read_weapon_totals(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kWeaponTotals, "struct WeaponTotals", 3);
  WeaponTotals w;
  AIM_GET(w.weapon, d, s, 0, "weapon");
  AIM_GET(w.bullets, d, s, 1, "bullets");
  // AIM_REC is the form for nested values: it takes the reader to run on the slot, where AIM_GET
  // fills a plain field directly.
  AIM_REC(w.pulls, d, s, 2, read_pull_counts);
  return w;
}

void write(JsonOut& o, const Totals& t) {
  o.obj().kv("bullets", t.bullets).key("pulls");
  write(o, t.pulls);
  // The nested write closed only its own object, so the Totals object is still open and takes
  // further keys here.
  o.kv("reloads", t.reloads).kv("deaths", t.deaths).key("by_weapon");
  // Picks the vector template, which calls the WeaponTotals writer for each element and gives an
  // empty array when there are none.
  write(o, t.by_weapon);
  o.end_obj();
}

constexpr Key kTotals[] = {{"bullets", true}, {"pulls", true}, {"reloads", true},
                           {"deaths", true},  {"by_weapon", true}};

Result<Totals> read_totals(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kTotals, "struct Totals", 5);
  Totals t;
  AIM_GET(t.bullets, d, s, 0, "bullets");
  AIM_REC(t.pulls, d, s, 1, read_pull_counts);
  AIM_GET(t.reloads, d, s, 2, "reloads");
  AIM_GET(t.deaths, d, s, 3, "deaths");
  // read_weapon_totals reads one element, and read_list turns it into a reader for the whole
  // array.
  AIM_REC(t.by_weapon, d, s, 4, read_list(read_weapon_totals));
  return t;
}

void write(JsonOut& o, const ShootingError& x) {
  o.obj().kv("read", x.read).kv("note", x.note).end_obj();
}

constexpr Key kShootingError[] = {{"read", true}, {"note", true}};

Result<ShootingError> read_shooting_error(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kShootingError, "struct ShootingError", 2);
  ShootingError x;
  AIM_GET(x.read, d, s, 0, "read");
  AIM_GET(x.note, d, s, 1, "note");
  return x;
}

void write(JsonOut& o, const Outline& x) {
  // The votes have no writer of their own, so their object is opened and closed inline. The first
  // end_obj closes bullets_near and the second closes the outline; crosshair_ignored must come
  // between them to land in the outer object.
  o.obj().kv("colour", x.colour).key("bullets_near").obj().kv("yellow", x.bullets_near.yellow)
      .kv("purple", x.bullets_near.purple).kv("red", x.bullets_near.red).end_obj()
      .kv("crosshair_ignored", x.crosshair_ignored).end_obj();
}

constexpr Key kOutline[] = {{"colour", false}, {"bullets_near", true}, {"crosshair_ignored", true}};
// Must agree with the keys that the Outline writer spells out inline for bullets_near.
constexpr Key kVotes[] = {{"yellow", true}, {"purple", true}, {"red", true}};

static Result<OutlineVotes> read_votes(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kVotes, "struct OutlineVotes", 3);
  OutlineVotes v;
  AIM_GET(v.yellow, d, s, 0, "yellow");
  AIM_GET(v.purple, d, s, 1, "purple");
  AIM_GET(v.red, d, s, 2, "red");
  return v;
}

Result<std::optional<Outline>> read_outline(const JDoc& d, const JNode& n) {
  // Null is what the optional template writes for a missing outline, so it is read back as a
  // success with an empty optional, not as an error. The test comes before AIM_BIND because null
  // has no keys to match. The other readers that return an optional start with the same test.
  if (n.kind == JNode::Kind::Null) return std::optional<Outline>{};
  AIM_BIND(s, d, n, kOutline, "struct Outline", 3);
  Outline x;
  AIM_GET(x.colour, d, s, 0, "colour");
  AIM_REC(x.bullets_near, d, s, 1, read_votes);
  AIM_GET(x.crosshair_ignored, d, s, 2, "crosshair_ignored");
  // The optional is built explicitly from a moved x, since the return type wraps the struct twice,
  // once in the optional and once in the Result.
  return std::optional<Outline>(std::move(x));
}

// ---- Sight, bullet aim, pre-aim, crosshair height

void write(JsonOut& o, const Offset& x) {
  o.obj().kv("dx", x.dx).kv("dy", x.dy).kv("px", x.px).kv("hx", x.hx).kv("hy", x.hy)
      .kv("hpx", x.hpx).kv("ty", x.ty).end_obj();
}

// The first three keys are flagged true and the last four false. BulletAim has the same seven
// names but at other positions, so the indexes of the two readers can't be copied across.
constexpr Key kOffset[] = {{"dx", true},  {"dy", true},  {"px", true}, {"hx", false},
                           {"hy", false}, {"hpx", false}, {"ty", false}};

static Result<Offset> read_offset(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kOffset, "struct Offset", 3);
  Offset x;
  AIM_GET(x.dx, d, s, 0, "dx");
  AIM_GET(x.dy, d, s, 1, "dy");
  AIM_GET(x.px, d, s, 2, "px");
  AIM_GET(x.hx, d, s, 3, "hx");
  AIM_GET(x.hy, d, s, 4, "hy");
  AIM_GET(x.hpx, d, s, 5, "hpx");
  AIM_GET(x.ty, d, s, 6, "ty");
  return x;
}

void write(JsonOut& o, const TrackSample& x) {
  o.obj().kv("t", x.t).kv("hx", x.hx).kv("hy", x.hy).kv("ty", x.ty).kv("bx", x.bx)
      .kv("by", x.by).kv("w", x.w).kv("h", x.h).end_obj();
}

// hx, hy and ty are flagged false while t and the four keys after them are flagged true, so a
// sample may lack the first group and still carry bx, by, w and h.
constexpr Key kTrack[] = {{"t", true},  {"hx", false}, {"hy", false}, {"ty", false},
                          {"bx", true}, {"by", true},  {"w", true},   {"h", true}};

static Result<TrackSample> read_track_sample(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kTrack, "struct TrackSample", 8);
  TrackSample x;
  AIM_GET(x.t, d, s, 0, "t");
  AIM_GET(x.hx, d, s, 1, "hx");
  AIM_GET(x.hy, d, s, 2, "hy");
  AIM_GET(x.ty, d, s, 3, "ty");
  AIM_GET(x.bx, d, s, 4, "bx");
  AIM_GET(x.by, d, s, 5, "by");
  AIM_GET(x.w, d, s, 6, "w");
  AIM_GET(x.h, d, s, 7, "h");
  return x;
}

void write(JsonOut& o, const PathPoint& x) {
  o.obj().kv("t", x.t).kv("hx", x.hx).kv("hy", x.hy).end_obj();
}

// Here hx and hy are flagged true, although the same names are flagged false in kOffset, kTrack
// and kBulletAim.
constexpr Key kPath[] = {{"t", true}, {"hx", true}, {"hy", true}};

static Result<PathPoint> read_path_point(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kPath, "struct PathPoint", 3);
  PathPoint x;
  AIM_GET(x.t, d, s, 0, "t");
  AIM_GET(x.hx, d, s, 1, "hx");
  AIM_GET(x.hy, d, s, 2, "hy");
  return x;
}

void write(JsonOut& o, const Sight& x) {
  // Plain fields and nested records alternate, so the chain stops at each key whose value needs a
  // write call and resumes on o afterwards. The order is that of kSight.
  o.obj().kv("enemy_seen_ms", x.enemy_seen_ms).key("offset_at_seen");
  write(o, x.offset_at_seen);
  o.kv("head_dy_at_seen", x.head_dy_at_seen).kv("on_target_ms", x.on_target_ms)
      .kv("first_bullet_offset_px", x.first_bullet_offset_px)
      .kv("shot_before_on_target", x.shot_before_on_target).kv("reaction_ms", x.reaction_ms)
      .kv("confidence", x.confidence).key("path");
  // path and track are written every time, although kSight flags both false.
  write(o, x.path);
  o.kv("hp_at_seen", x.hp_at_seen).key("track");
  write(o, x.track);
  o.kv("track_step_ms", x.track_step_ms).end_obj();
}

// The keys flagged true are not grouped: they sit at positions 0, 1, 5 and 7. Go by the flag of
// each entry, not by its place, when deciding whether a key may be left out.
constexpr Key kSight[] = {{"enemy_seen_ms", true},
                          {"offset_at_seen", true},
                          {"head_dy_at_seen", false},
                          {"on_target_ms", false},
                          {"first_bullet_offset_px", false},
                          {"shot_before_on_target", true},
                          {"reaction_ms", false},
                          {"confidence", true},
                          {"path", false},
                          {"hp_at_seen", false},
                          {"track", false},
                          {"track_step_ms", false}};

// Used for the "sight" key of both Fight and Won. Null there means the fight has no sight record,
// and it reads back as an empty optional.
Result<std::optional<Sight>> read_sight(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<Sight>{};
  AIM_BIND(s, d, n, kSight, "struct Sight", 8);
  Sight x;
  AIM_GET(x.enemy_seen_ms, d, s, 0, "enemy_seen_ms");
  AIM_REC(x.offset_at_seen, d, s, 1, read_offset);
  AIM_GET(x.head_dy_at_seen, d, s, 2, "head_dy_at_seen");
  AIM_GET(x.on_target_ms, d, s, 3, "on_target_ms");
  AIM_GET(x.first_bullet_offset_px, d, s, 4, "first_bullet_offset_px");
  AIM_GET(x.shot_before_on_target, d, s, 5, "shot_before_on_target");
  AIM_GET(x.reaction_ms, d, s, 6, "reaction_ms");
  AIM_GET(x.confidence, d, s, 7, "confidence");
  // The path and the track are arrays of different element types, so each needs its own element
  // reader inside read_list. An index slip between slots 8 and 10 would hand one array to the
  // other's reader.
  AIM_REC(x.path, d, s, 8, read_list(read_path_point));
  AIM_GET(x.hp_at_seen, d, s, 9, "hp_at_seen");
  AIM_REC(x.track, d, s, 10, read_list(read_track_sample));
  AIM_GET(x.track_step_ms, d, s, 11, "track_step_ms");
  return std::optional<Sight>(std::move(x));
}

void write(JsonOut& o, const BulletAim& x) {
  o.obj().kv("t", x.t).kv("dx", x.dx).kv("dy", x.dy).kv("px", x.px).kv("inside", x.inside)
      .kv("hx", x.hx).kv("hy", x.hy).kv("hpx", x.hpx).kv("ty", x.ty).end_obj();
}

// t comes first and inside sits after px, which moves the shared names along: hx is entry 5 here
// but entry 3 in kOffset.
constexpr Key kBulletAim[] = {{"t", true},     {"dx", true},  {"dy", true},
                              {"px", true},    {"inside", true}, {"hx", false},
                              {"hy", false},   {"hpx", false}, {"ty", false}};

// Reads one element. read_fight and read_won wrap it in read_list for their "bullet_aim" arrays.
Result<BulletAim> read_bullet_aim(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kBulletAim, "struct BulletAim", 5);
  BulletAim x;
  AIM_GET(x.t, d, s, 0, "t");
  AIM_GET(x.dx, d, s, 1, "dx");
  AIM_GET(x.dy, d, s, 2, "dy");
  AIM_GET(x.px, d, s, 3, "px");
  AIM_GET(x.inside, d, s, 4, "inside");
  AIM_GET(x.hx, d, s, 5, "hx");
  AIM_GET(x.hy, d, s, 6, "hy");
  AIM_GET(x.hpx, d, s, 7, "hpx");
  AIM_GET(x.ty, d, s, 8, "ty");
  return x;
}

void write(JsonOut& o, const PreaimSample& x) {
  o.obj().kv("t", x.t).kv("dv", x.dv).kv("dh", x.dh).kv("d", x.d).end_obj();
}

// Only dv is flagged false; a sample has to carry dh and d as well as its time.
constexpr Key kPreaimSample[] = {{"t", true}, {"dv", false}, {"dh", true}, {"d", true}};

static Result<PreaimSample> read_preaim_sample(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kPreaimSample, "struct PreaimSample", 4);
  PreaimSample x;
  AIM_GET(x.t, d, s, 0, "t");
  AIM_GET(x.dv, d, s, 1, "dv");
  AIM_GET(x.dh, d, s, 2, "dh");
  AIM_GET(x.d, d, s, 3, "d");
  return x;
}

void write(JsonOut& o, const Preaim& x) {
  o.obj().kv("anchor_ms", x.anchor_ms).kv("anchor", x.anchor).kv("pick_deg", x.pick_deg)
      .key("samples");
  // The samples go out as an array in their stored order, with no sorting here or in the reader.
  write(o, x.samples);
  o.kv("source", x.source).end_obj();
}

constexpr Key kPreaim[] = {{"anchor_ms", true}, {"anchor", true}, {"pick_deg", true},
                           {"samples", true},   {"source", true}};

// Accepts null as "no pre-aim" even though the Fight and Won writers leave the key out instead of
// writing null, so both forms of absence have a place in the format.
Result<std::optional<Preaim>> read_preaim(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<Preaim>{};
  AIM_BIND(s, d, n, kPreaim, "struct Preaim", 5);
  Preaim x;
  AIM_GET(x.anchor_ms, d, s, 0, "anchor_ms");
  AIM_GET(x.anchor, d, s, 1, "anchor");
  AIM_GET(x.pick_deg, d, s, 2, "pick_deg");
  AIM_REC(x.samples, d, s, 3, read_list(read_preaim_sample));
  AIM_GET(x.source, d, s, 4, "source");
  return std::optional<Preaim>(std::move(x));
}

void write(JsonOut& o, const CrosshairHeight& x) {
  o.obj().kv("moving_ms", x.moving_ms).kv("level_ms", x.level_ms).kv("low_ms", x.low_ms)
      .kv("high_ms", x.high_ms).kv("band_deg", x.band_deg).kv("moving_mps", x.moving_mps)
      .kv("source", x.source).end_obj();
}

// All seven keys are flagged true, including band_deg and moving_mps, so the limits travel with
// the millisecond counts in one record.
constexpr Key kCrosshair[] = {{"moving_ms", true}, {"level_ms", true},   {"low_ms", true},
                              {"high_ms", true},   {"band_deg", true},   {"moving_mps", true},
                              {"source", true}};

// Absence is expressed for the record as a whole, by null, and not field by field.
Result<std::optional<CrosshairHeight>> read_crosshair_height(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<CrosshairHeight>{};
  AIM_BIND(s, d, n, kCrosshair, "struct CrosshairHeight", 7);
  CrosshairHeight x;
  AIM_GET(x.moving_ms, d, s, 0, "moving_ms");
  AIM_GET(x.level_ms, d, s, 1, "level_ms");
  AIM_GET(x.low_ms, d, s, 2, "low_ms");
  AIM_GET(x.high_ms, d, s, 3, "high_ms");
  AIM_GET(x.band_deg, d, s, 4, "band_deg");
  AIM_GET(x.moving_mps, d, s, 5, "moving_mps");
  AIM_GET(x.source, d, s, 6, "source");
  return std::optional<CrosshairHeight>(std::move(x));
}

// ---- Fights

void write(JsonOut& o, const Window& x) {
  o.obj().kv("from_ms", x.from_ms).kv("to_ms", x.to_ms).end_obj();
}

constexpr Key kWindow[] = {{"from_ms", true}, {"to_ms", true}};

// Returns a plain Window with no null branch. Its user, the "clip" key, is flagged true in both
// kFight and kWon, so each of those records has to bring a window.
static Result<Window> read_window(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kWindow, "struct Window", 2);
  Window x;
  AIM_GET(x.from_ms, d, s, 0, "from_ms");
  AIM_GET(x.to_ms, d, s, 1, "to_ms");
  return x;
}

void write(JsonOut& o, const ContactWeapon& x) {
  o.obj().kv("at_seen", x.at_seen).kv("at_death", x.at_death).end_obj();
}

// Both keys are flagged false, so the table alone asks for neither of them.
constexpr Key kContact[] = {{"at_seen", false}, {"at_death", false}};

// Keeps two cases apart: null gives an empty optional, while an object that reads without error
// gives a ContactWeapon, whatever its two fields hold.
static Result<std::optional<ContactWeapon>> read_contact(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<ContactWeapon>{};
  AIM_BIND(s, d, n, kContact, "struct ContactWeapon", 2);
  ContactWeapon x;
  AIM_GET(x.at_seen, d, s, 0, "at_seen");
  AIM_GET(x.at_death, d, s, 1, "at_death");
  return std::optional<ContactWeapon>(std::move(x));
}

void write(JsonOut& o, const ReportNumbers& x) {
  o.obj().kv("dealt", x.dealt).kv("taken", x.taken).end_obj();
}

constexpr Key kReportNumbers[] = {{"dealt", true}, {"taken", true}};

// Reads the "report" key, which Fight has and Won does not.
static Result<std::optional<ReportNumbers>> read_report_numbers(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<ReportNumbers>{};
  AIM_BIND(s, d, n, kReportNumbers, "struct ReportNumbers", 2);
  ReportNumbers x;
  AIM_GET(x.dealt, d, s, 0, "dealt");
  AIM_GET(x.taken, d, s, 1, "taken");
  return std::optional<ReportNumbers>(x);
}

void write(JsonOut& o, const RoundHits& x) {
  o.obj().kv("head", x.head).kv("body", x.body).kv("leg", x.leg).end_obj();
}

constexpr Key kRoundHits[] = {{"head", true}, {"body", true}, {"leg", true}};

// Fills the field stored under the key "riot", so the struct name and the key in the file differ.
// Null gives an empty optional.
static Result<std::optional<RoundHits>> read_round_hits(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<RoundHits>{};
  AIM_BIND(s, d, n, kRoundHits, "struct RoundHits", 3);
  RoundHits x;
  AIM_GET(x.head, d, s, 0, "head");
  AIM_GET(x.body, d, s, 1, "body");
  AIM_GET(x.leg, d, s, 2, "leg");
  return std::optional<RoundHits>(x);
}

void write(JsonOut& o, const Stop& x) { o.obj().kv("kind", x.kind).kv("ms", x.ms).end_obj(); }

constexpr Key kStop[] = {{"kind", false}, {"ms", true}};

// The nested optional of Movement. The writer emits null here when there is no stop, which this
// first test turns back into an empty optional.
static Result<std::optional<Stop>> read_stop(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<Stop>{};
  AIM_BIND(s, d, n, kStop, "struct Stop", 2);
  Stop x;
  AIM_GET(x.kind, d, s, 0, "kind");
  AIM_GET(x.ms, d, s, 1, "ms");
  return std::optional<Stop>(std::move(x));
}

void write(JsonOut& o, const Movement& x) {
  o.obj().kv("still_whole_fight", x.still_whole_fight).kv("moving_bullets", x.moving_bullets)
      .kv("measured_bullets", x.measured_bullets).key("stop");
  // stop is written even when empty, as null, unlike source and bullet_speeds below, whose keys
  // are left out.
  write(o, x.stop);
  // The key appears only when there is a value, so a record without a source has no "source" key
  // at all, and kMovement flags it false to match.
  if (x.source) o.kv("source", *x.source);
  // An empty list is dropped together with its key. In the file, a movement with no speeds
  // therefore looks the same as one that never had the field.
  if (!x.bullet_speeds.empty()) o.key("bullet_speeds").list(x.bullet_speeds);
  o.end_obj();
}

constexpr Key kMovement[] = {{"still_whole_fight", false}, {"moving_bullets", true},
                             {"measured_bullets", true},   {"stop", false},
                             {"source", false},            {"bullet_speeds", false}};

// Null gives an empty optional for the whole movement. Inside an object, stop may again be null,
// so the two levels of absence are read separately: by this function and by read_stop.
static Result<std::optional<Movement>> read_movement(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<Movement>{};
  AIM_BIND(s, d, n, kMovement, "struct Movement", 4);
  Movement x;
  AIM_GET(x.still_whole_fight, d, s, 0, "still_whole_fight");
  AIM_GET(x.moving_bullets, d, s, 1, "moving_bullets");
  AIM_GET(x.measured_bullets, d, s, 2, "measured_bullets");
  AIM_REC(x.stop, d, s, 3, read_stop);
  AIM_GET(x.source, d, s, 4, "source");
  AIM_GET(x.bullet_speeds, d, s, 5, "bullet_speeds");
  return std::optional<Movement>(std::move(x));
}

void write(JsonOut& o, const Crouch& x) {
  o.obj().kv("t", x.t).kv("during_pull", x.during_pull);
  // As in Movement, a missing source leaves the key out instead of writing null.
  if (x.source) o.kv("source", *x.source);
  o.end_obj();
}

constexpr Key kCrouch[] = {{"t", true}, {"during_pull", false}, {"source", false}};

static Result<Crouch> read_crouch(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kCrouch, "struct Crouch", 2);
  Crouch x;
  AIM_GET(x.t, d, s, 0, "t");
  AIM_GET(x.during_pull, d, s, 1, "during_pull");
  AIM_GET(x.source, d, s, 2, "source");
  return x;
}

// Three outcomes are kept apart: null gives an empty optional, an array gives a vector that may be
// empty, and an error in the list is passed on. It calls get_list itself because read_list has no
// null case, and so that the list is named "crouch".
static Result<std::optional<std::vector<Crouch>>> read_crouches(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<std::vector<Crouch>>{};
  auto l = get_list(d, n, "crouch", read_crouch);
  // The list's Result holds a different value type, so the error has to be moved into a new one
  // and can't simply be returned.
  if (!l) return std::unexpected(std::move(l.error()));
  return std::optional<std::vector<Crouch>>(std::move(*l));
}

namespace {

// Shared by the Fight and Won writers, and a template because the two are separate types with the
// same crouch, crouch_source and movement members. It must be called while the record's object is
// open and no key is waiting for a value. It writes the keys in table order, entries 23 to 25 of
// kFight and 14 to 16 of kWon.
template <class F>
void write_crouch_and_rest(JsonOut& o, const F& x) {
  o.key("crouch");
  // The null keeps "no crouch data" distinct from an empty array, as read_crouches expects.
  if (x.crouch) write(o, *x.crouch);
  else o.null();
  // Left out when empty, while the crouch and movement keys around it are written in every case.
  if (x.crouch_source) o.kv("crouch_source", *x.crouch_source);
  o.key("movement");
  write(o, x.movement);
}

}  // namespace

void write(JsonOut& o, const Fight& x) {
  // Keys follow the order of kFight. Lists of plain values go through list, while lists of records
  // go through the vector form of write, which is why the chain is broken at "pulls".
  o.obj().kv("life", x.life).kv("start_ms", x.start_ms).kv("death_ms", x.death_ms)
      .kv("weapon", x.weapon).key("bullets").list(x.bullets).kv("bullets_exact", x.bullets_exact)
      .key("pulls");
  write(o, x.pulls);
  o.key("pull_counts");
  write(o, x.pull_counts);
  o.key("damage");
  write(o, x.damage);
  o.kv("first_bullet_ms", x.first_bullet_ms).kv("first_damage_ms", x.first_damage_ms)
      .kv("shot_first", x.shot_first).kv("answer_ms", x.answer_ms)
      .kv("died_without_firing", x.died_without_firing).key("reloads").list(x.reloads)
      .kv("mag_at_death", x.mag_at_death).kv("died_empty", x.died_empty)
      .kv("hp_before_death", x.hp_before_death).key("clip");
  write(o, x.clip);
  o.kv("round", x.round).key("riot");
  write(o, x.riot);
  o.key("sight");
  write(o, x.sight);
  o.key("bullet_aim");
  write(o, x.bullet_aim);
  write_crouch_and_rest(o, x);
  o.key("report");
  write(o, x.report);
  o.key("contact_weapon");
  write(o, x.contact_weapon);
  // preaim is tested first and then dereferenced so that its key is omitted when empty. Passing
  // the optional itself to write would put a null in the file.
  if (x.preaim) {
    o.key("preaim");
    write(o, *x.preaim);
  }
  o.end_obj();
}

// Holds 29 entries, numbered 0 to 28, and read_fight depends on every position. A key inserted
// before "clip" would move clip from 18 to 19 and shift each later entry too, so new keys are
// simplest to add at the end.
constexpr Key kFight[] = {
    {"life", true},           {"start_ms", true},        {"death_ms", true},
    {"weapon", false},        {"bullets", true},         {"bullets_exact", true},
    {"pulls", true},          {"pull_counts", true},     {"damage", true},
    {"first_bullet_ms", false}, {"first_damage_ms", false}, {"shot_first", false},
    {"answer_ms", false},     {"died_without_firing", true}, {"reloads", true},
    {"mag_at_death", false},  {"died_empty", true},      {"hp_before_death", false},
    {"clip", true},           {"round", false},          {"riot", false},
    {"sight", false},         {"bullet_aim", false},     {"crouch", false},
    {"crouch_source", false}, {"movement", false},       {"report", false},
    {"contact_weapon", false}, {"preaim", false}};

// Fills the fight in table order, handing nested values to the readers above. An absent sight,
// movement, riot, report, contact_weapon or preaim is a null that its reader turns into an empty
// optional, while clip and pull_counts go to readers that have no null case.
Result<Fight> read_fight(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kFight, "struct Fight", 19);
  Fight x;
  AIM_GET(x.life, d, s, 0, "life");
  AIM_GET(x.start_ms, d, s, 1, "start_ms");
  AIM_GET(x.death_ms, d, s, 2, "death_ms");
  AIM_GET(x.weapon, d, s, 3, "weapon");
  AIM_GET(x.bullets, d, s, 4, "bullets");
  AIM_GET(x.bullets_exact, d, s, 5, "bullets_exact");
  AIM_REC(x.pulls, d, s, 6, read_list(read_pull));
  AIM_REC(x.pull_counts, d, s, 7, read_pull_counts);
  AIM_REC(x.damage, d, s, 8, read_list(read_health_loss));
  AIM_GET(x.first_bullet_ms, d, s, 9, "first_bullet_ms");
  AIM_GET(x.first_damage_ms, d, s, 10, "first_damage_ms");
  AIM_GET(x.shot_first, d, s, 11, "shot_first");
  AIM_GET(x.answer_ms, d, s, 12, "answer_ms");
  AIM_GET(x.died_without_firing, d, s, 13, "died_without_firing");
  AIM_GET(x.reloads, d, s, 14, "reloads");
  AIM_GET(x.mag_at_death, d, s, 15, "mag_at_death");
  AIM_GET(x.died_empty, d, s, 16, "died_empty");
  AIM_GET(x.hp_before_death, d, s, 17, "hp_before_death");
  AIM_REC(x.clip, d, s, 18, read_window);
  AIM_GET(x.round, d, s, 19, "round");
  // The "riot" key is read with the RoundHits reader.
  AIM_REC(x.riot, d, s, 20, read_round_hits);
  AIM_REC(x.sight, d, s, 21, read_sight);
  AIM_REC(x.bullet_aim, d, s, 22, read_list(read_bullet_aim));
  AIM_REC(x.crouch, d, s, 23, read_crouches);
  AIM_GET(x.crouch_source, d, s, 24, "crouch_source");
  AIM_REC(x.movement, d, s, 25, read_movement);
  AIM_REC(x.report, d, s, 26, read_report_numbers);
  AIM_REC(x.contact_weapon, d, s, 27, read_contact);
  AIM_REC(x.preaim, d, s, 28, read_preaim);
  return x;
}

void write(JsonOut& o, const Won& x) {
  // Starts like the Fight writer but closes with end_ms where that one has death_ms, and it has
  // none of the fields about the death, the round, riot or report.
  o.obj().kv("life", x.life).kv("start_ms", x.start_ms).kv("end_ms", x.end_ms)
      .kv("weapon", x.weapon).key("bullets").list(x.bullets).kv("bullets_exact", x.bullets_exact)
      .key("pulls");
  write(o, x.pulls);
  o.key("pull_counts");
  write(o, x.pull_counts);
  o.key("damage");
  write(o, x.damage);
  o.kv("first_bullet_ms", x.first_bullet_ms).key("reloads").list(x.reloads).key("clip");
  write(o, x.clip);
  o.key("sight");
  write(o, x.sight);
  o.key("bullet_aim");
  write(o, x.bullet_aim);
  // Writes crouch, crouch_source when set, and movement, leaving the object open for
  // contact_weapon.
  write_crouch_and_rest(o, x);
  o.key("contact_weapon");
  write(o, x.contact_weapon);
  if (x.preaim) {
    o.key("preaim");
    write(o, *x.preaim);
  }
  o.end_obj();
}

// Matches kFight in position only through entry 9, apart from end_ms in place of death_ms. After
// that the two drift apart: reloads is 10 here and 14 there, and clip is 11 here and 18 there.
constexpr Key kWon[] = {
    {"life", true},         {"start_ms", true},      {"end_ms", true},
    {"weapon", false},      {"bullets", true},       {"bullets_exact", true},
    {"pulls", true},        {"pull_counts", true},   {"damage", true},
    {"first_bullet_ms", false}, {"reloads", true},   {"clip", true},
    {"sight", false},       {"bullet_aim", false},   {"crouch", false},
    {"crouch_source", false}, {"movement", false},   {"contact_weapon", false},
    {"preaim", false}};

// Uses the same nested readers as read_fight, so a change to one of them affects both kinds of
// record. The indexes belong to kWon and must not be copied from read_fight.
Result<Won> read_won(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kWon, "struct Won", 12);
  Won x;
  AIM_GET(x.life, d, s, 0, "life");
  AIM_GET(x.start_ms, d, s, 1, "start_ms");
  AIM_GET(x.end_ms, d, s, 2, "end_ms");
  AIM_GET(x.weapon, d, s, 3, "weapon");
  AIM_GET(x.bullets, d, s, 4, "bullets");
  AIM_GET(x.bullets_exact, d, s, 5, "bullets_exact");
  AIM_REC(x.pulls, d, s, 6, read_list(read_pull));
  AIM_REC(x.pull_counts, d, s, 7, read_pull_counts);
  AIM_REC(x.damage, d, s, 8, read_list(read_health_loss));
  AIM_GET(x.first_bullet_ms, d, s, 9, "first_bullet_ms");
  AIM_GET(x.reloads, d, s, 10, "reloads");
  AIM_REC(x.clip, d, s, 11, read_window);
  AIM_REC(x.sight, d, s, 12, read_sight);
  AIM_REC(x.bullet_aim, d, s, 13, read_list(read_bullet_aim));
  AIM_REC(x.crouch, d, s, 14, read_crouches);
  AIM_GET(x.crouch_source, d, s, 15, "crouch_source");
  AIM_REC(x.movement, d, s, 16, read_movement);
  AIM_REC(x.contact_weapon, d, s, 17, read_contact);
  AIM_REC(x.preaim, d, s, 18, read_preaim);
  return x;
}

// ---- Replay alignment

void write(JsonOut& o, const ReplayAlignment& x) {
  o.obj().kv("match_id", x.match_id).kv("offset_ms", x.offset_ms)
      .kv("drift_ms_per_min", x.drift_ms_per_min).kv("correlation", x.correlation)
      .kv("windows_agreeing", x.windows_agreeing).kv("windows", x.windows)
      .kv("error_ms", x.error_ms).end_obj();
}

// drift_ms_per_min and error_ms are flagged false; the other five keys are flagged true.
constexpr Key kAlignment[] = {{"match_id", true},         {"offset_ms", true},
                              {"drift_ms_per_min", false}, {"correlation", true},
                              {"windows_agreeing", true}, {"windows", true},
                              {"error_ms", false}};

// Null means there is no alignment and reads as an empty optional, so a caller has to check for a
// value before using the two time conversions below.
Result<std::optional<ReplayAlignment>> read_replay_alignment(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<ReplayAlignment>{};
  AIM_BIND(s, d, n, kAlignment, "struct ReplayAlignment", 6);
  ReplayAlignment x;
  AIM_GET(x.match_id, d, s, 0, "match_id");
  AIM_GET(x.offset_ms, d, s, 1, "offset_ms");
  AIM_GET(x.drift_ms_per_min, d, s, 2, "drift_ms_per_min");
  AIM_GET(x.correlation, d, s, 3, "correlation");
  AIM_GET(x.windows_agreeing, d, s, 4, "windows_agreeing");
  AIM_GET(x.windows, d, s, 5, "windows");
  AIM_GET(x.error_ms, d, s, 6, "error_ms");
  return std::optional<ReplayAlignment>(std::move(x));
}

// Maps a recording time to replay time by subtracting the offset plus the drift built up by then;
// 60000 is the milliseconds in a minute. With offset 2000 and drift 6, t_ms 120000 has drifted 12
// ms and gives 120000 - 2012 = 117988. The result is not rounded.
double replay_time_ms(const ReplayAlignment& a, double t_ms) {
  return t_ms - (a.offset_ms + a.drift_ms_per_min * t_ms / 60000.0);
}

// The inverse of replay_time_ms, solved for t_ms and rounded to a whole millisecond. With offset
// 2000 and drift 6, 117988 gives 119988 / 0.9999 = 120000, the time that function started from.
std::int64_t recording_time_ms(const ReplayAlignment& a, double replay_ms) {
  // A drift of 60000 ms per minute makes the divisor zero, so the quotient can be infinite or NaN.
  // The checks below deal with both before the cast.
  const double r = std::round((replay_ms + a.offset_ms) / (1.0 - a.drift_ms_per_min / 60000.0));
  // NaN has to be caught first: it fails both range comparisons and would otherwise reach the
  // cast, which is undefined for it.
  if (std::isnan(r)) return 0;
  // 2^63 as a double: anything at or past it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // The lower bound is itself a valid int64 value, so including it in the comparison changes
  // nothing for that input; below it, the cast would be undefined.
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace brenx::aim
