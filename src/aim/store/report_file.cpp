// The aim report file: its top level, the fresh report, the HUD geometry, the weapon masks, and
// the writer and reader with the per-recording lock.
#include <fmt/format.h>

#include <cmath>
#include <map>

#include "aim/store/files.hpp"
#include "aim/store/match_link.hpp"
#include "aim/store/report_io.hpp"
#include "app/paths.hpp"
#include "common/version.hpp"

namespace brenx::aim {

namespace {

void write(JsonOut& o, const Rect& r) {
  o.obj().kv("x", r.x).kv("y", r.y).kv("w", r.w).kv("h", r.h).end_obj();
}
// Writes an explicit null for an absent box, which `read_opt_rect` turns back into an empty
// optional.
void write(JsonOut& o, const std::optional<Rect>& r) {
  if (r) write(o, *r);
  else o.null();
}

// As in the other key tables here, a key's position is the slot number its reader passes to the
// macros, so table and reader must change together.
constexpr Key kRect[] = {{"x", true}, {"y", true}, {"w", true}, {"h", true}};

Result<Rect> read_rect(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kRect, "struct Rect", 4);
  Rect r;
  AIM_GET(r.x, d, s, 0, "x");
  AIM_GET(r.y, d, s, 1, "y");
  AIM_GET(r.w, d, s, 2, "w");
  AIM_GET(r.h, d, s, 3, "h");
  return r;
}

// Null is a valid answer here and gives an empty optional; only a box that is present but
// malformed is an error.
Result<std::optional<Rect>> read_opt_rect(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<Rect>{};
  auto r = read_rect(d, n);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<Rect>(*r);
}

void write(JsonOut& o, const Geometry& g) {
  o.obj().kv("width", g.width).kv("height", g.height).kv("scale", g.scale);
  // Pointers let one loop write the boxes in the order of `kGeometry`. The optional ones follow in
  // a second list because they may be null.
  const std::pair<std::string_view, const Rect*> rects[] = {
      {"ammo", &g.ammo},
      {"health", &g.health},
      {"weapon_primary", &g.weapon_primary},
      {"weapon_sidearm", &g.weapon_sidearm},
      {"shooting_error", &g.shooting_error},
      {"combat_report", &g.combat_report},
      {"round_clock", &g.round_clock}};
  for (const auto& [k, r] : rects) {
    o.key(k);
    write(o, *r);
  }
  const std::pair<std::string_view, const std::optional<Rect>*> opts[] = {
      {"report_dealt", &g.report_dealt},
      {"report_taken", &g.report_taken},
      {"spectate", &g.spectate},
      {"melee", &g.melee}};
  for (const auto& [k, r] : opts) {
    o.key(k);
    write(o, *r);
  }
  o.end_obj();
}

// Slots 0 to 2 are the numbers, 3 to 9 the boxes that must be there, and 10 to 13 the boxes that
// may be null. `read_geometry` relies on these three runs staying unbroken.
constexpr Key kGeometry[] = {
    {"width", true},          {"height", true},         {"scale", true},
    {"ammo", true},           {"health", true},         {"weapon_primary", true},
    {"weapon_sidearm", true}, {"shooting_error", true}, {"combat_report", true},
    {"round_clock", true},    {"report_dealt", false},  {"report_taken", false},
    {"spectate", false},      {"melee", false}};

// A null geometry is read as none, not as an error, matching what `serialize_aim_report` writes
// for a report without one.
Result<std::optional<Geometry>> read_geometry(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<Geometry>{};
  AIM_BIND(s, d, n, kGeometry, "struct Geometry", 10);
  Geometry g;
  AIM_GET(g.width, d, s, 0, "width");
  AIM_GET(g.height, d, s, 1, "height");
  AIM_GET(g.scale, d, s, 2, "scale");
  Rect* rects[] = {&g.ammo,           &g.health,        &g.weapon_primary, &g.weapon_sidearm,
                   &g.shooting_error, &g.combat_report, &g.round_clock};
  // The pointers stand in the order of `kGeometry`, so index i belongs to slot 3 + i:
  // `round_clock` is index 6 and slot 9. A box added to one list only would shift the ones after
  // it.
  for (std::size_t i = 0; i < 7; ++i) AIM_REC(*rects[i], d, s, 3 + i, read_rect);
  std::optional<Rect>* opts[] = {&g.report_dealt, &g.report_taken, &g.spectate, &g.melee};
  // Continues at slot 10, so `melee`, index 3, is read from slot 13.
  for (std::size_t i = 0; i < 4; ++i) AIM_REC(*opts[i], d, s, 10 + i, read_opt_rect);
  return std::optional<Geometry>(g);
}

void write(JsonOut& o, const Recording& r) {
  o.obj().kv("file", r.file).kv("duration_ms", r.duration_ms).kv("fps", r.fps)
      .kv("started_at_ms", r.started_at_ms).kv("first_frame_ms", r.first_frame_ms).end_obj();
}

// The two start times may be unknown; the file name, length and frame rate must be present.
constexpr Key kRecording[] = {{"file", true},
                              {"duration_ms", true},
                              {"fps", true},
                              {"started_at_ms", false},
                              {"first_frame_ms", false}};

Result<Recording> read_recording(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kRecording, "struct Recording", 3);
  Recording r;
  AIM_GET(r.file, d, s, 0, "file");
  AIM_GET(r.duration_ms, d, s, 1, "duration_ms");
  AIM_GET(r.fps, d, s, 2, "fps");
  AIM_GET(r.started_at_ms, d, s, 3, "started_at_ms");
  AIM_GET(r.first_frame_ms, d, s, 4, "first_frame_ms");
  return r;
}

void write(JsonOut& o, const Coverage& c) {
  o.obj().kv("frames", c.frames).kv("ammo_read", c.ammo_read).kv("health_read", c.health_read)
      .kv("report_frames", c.report_frames).kv("spectate_frames", c.spectate_frames).end_obj();
}

// `spectate_frames` is the one count that is not required on reading, though the writer puts it in
// every time.
constexpr Key kCoverage[] = {{"frames", true},
                             {"ammo_read", true},
                             {"health_read", true},
                             {"report_frames", true},
                             {"spectate_frames", false}};

Result<Coverage> read_coverage(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kCoverage, "struct Coverage", 4);
  Coverage c;
  AIM_GET(c.frames, d, s, 0, "frames");
  AIM_GET(c.ammo_read, d, s, 1, "ammo_read");
  AIM_GET(c.health_read, d, s, 2, "health_read");
  AIM_GET(c.report_frames, d, s, 3, "report_frames");
  AIM_GET(c.spectate_frames, d, s, 4, "spectate_frames");
  return c;
}

void write(JsonOut& o, const Weapon& w) {
  o.obj().kv("id", w.id).kv("name", w.name).kv("slot", w.slot).kv("mask", w.mask).end_obj();
}

// Only the name may be null: a weapon can be stored by its id, slot and mask without being named.
constexpr Key kWeapon[] = {{"id", true}, {"name", false}, {"slot", true}, {"mask", true}};

Result<Weapon> read_weapon(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kWeapon, "struct Weapon", 4);
  Weapon w;
  AIM_GET(w.id, d, s, 0, "id");
  AIM_GET(w.name, d, s, 1, "name");
  AIM_GET(w.slot, d, s, 2, "slot");
  AIM_GET(w.mask, d, s, 3, "mask");
  return w;
}

// Keys in the order `serialize_aim_report` writes them and with the slot numbers `read_report`
// uses. A new key is simplest to add at the end, as one in the middle renumbers all the slots
// after it.
constexpr Key kReport[] = {
    {"version", true},        {"kelvane", true},       {"analysed_at_ms", true},
    {"recording", true},      {"geometry", false},     {"readable", true},
    {"reason", false},        {"coverage", true},      {"weapons", true},
    {"events", true},         {"lives", true},         {"fights", true},
    {"won", false},           {"totals", true},        {"shooting_error", true},
    {"outline", false},       {"match_id", false},     {"game_zero_ms", false},
    {"game_zero_estimated", false}, {"replay", false}, {"crosshair_height", false}};

// The file name of a recording path: after the last separator of either kind; the whole text
// when there is nothing after it.
std::string file_name_of(std::string_view path) {
  // Both separators are searched whatever the platform, so `clips\a.mp4` and `clips/a.mp4` both
  // give `a.mp4`. A path ending in a separator, or in `.` or `..`, is returned whole.
  auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::string(path);
  return std::string(name);
}

// Halves away from zero, held to the unsigned 32-bit range.
std::uint32_t scaled(std::uint32_t v, double s) {
  double r = std::round(v * s);
  // Written as a negated comparison so that NaN also ends up as 0. Together with the upper limit
  // below it keeps the cast within range, where it is defined.
  if (!(r > 0)) return 0;
  if (r > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

Rect scaled_rect(Rect r, double s) {
  Rect o{scaled(r.x, s), scaled(r.y, s), scaled(r.w, s), scaled(r.h, s)};
  // Keeps a box from shrinking to nothing: a scaled side of 0, 1 or 2 becomes 2, and 3 or more is
  // left alone.
  if (o.w < 3) o.w = 2;
  if (o.h < 3) o.h = 2;
  return o;
}

}  // namespace

// Returns the message to show, or nothing when the size is accepted. The minimum size is tested
// first, so the height is known not to be zero when the aspect ratio is computed.
std::optional<std::string> size_refusal(std::uint32_t width, std::uint32_t height) {
  if (width < 960 || height < 540)
    return fmt::format("The recording is {}x{}: too small to read the HUD.", width, height);
  double aspect = static_cast<double>(width) / static_cast<double>(height);
  // The tolerance lets through sizes that are 16:9 only after rounding: 1366x768 is off by about
  // 0.0009 and passes, while 2560x1080 is off by about 0.59 and is refused.
  if (std::abs(aspect - 16.0 / 9.0) > 0.012)
    return fmt::format("The recording is {}x{}: only 16:9 is read so far.", width, height);
  return std::nullopt;
}

// The first reason that applies wins: stopping early, then health, then ammo. A count of 60 is
// enough for either counter and 59 is not.
std::optional<std::string> coverage_refusal(const Coverage& c, bool stopped_early) {
  if (stopped_early)
    return std::string(
        "No health counter was read in the first 5 minutes, so this is not a match with the "
        "default HUD where it is expected.");
  if (c.health_read < 60) return std::string("The health counter could not be read where the HUD should be.");
  if (c.ammo_read < 60) return std::string("The ammo counter could not be read where the HUD should be.");
  return std::nullopt;
}

// The boxes below are given in pixels of a 1920x1080 picture and scaled by the width alone. That
// holds for the height too only because `size_refusal` has already turned away other shapes.
std::optional<Geometry> geometry_for(std::uint32_t width, std::uint32_t height) {
  if (size_refusal(width, height)) return std::nullopt;
  double s = width / 1920.0;
  Geometry g;
  g.width = width;
  g.height = height;
  // Only the stored scale is rounded, to four decimals; the boxes use the full value. At 2560x1440
  // the stored scale is 1.3333, and the ammo box becomes x 1669, y 1336, w 104, h 67.
  g.scale = std::round(s * 10000.0) / 10000.0;
  g.ammo = scaled_rect({1252, 1002, 78, 50}, s);
  g.health = scaled_rect({576, 1002, 92, 50}, s);
  g.weapon_primary = scaled_rect({1696, 873, 144, 20}, s);
  g.weapon_sidearm = scaled_rect({1696, 788, 144, 20}, s);
  g.shooting_error = scaled_rect({520, 1, 180, 16}, s);
  g.combat_report = scaled_rect({1510, 380, 390, 320}, s);
  g.round_clock = scaled_rect({916, 30, 88, 34}, s);
  g.report_dealt = scaled_rect({1512, 250, 72, 600}, s);
  g.report_taken = scaled_rect({1826, 250, 74, 600}, s);
  g.spectate = scaled_rect({110, 853, 144, 20}, s);
  g.melee = scaled_rect({1696, 703, 144, 20}, s);
  return g;
}

std::string mask_to_hex(const Mask& m) {
  std::string out;
  out.reserve(720);
  // Padding each word to 16 digits gives the text its fixed length, 45 * 16 = 720, which
  // `mask_from_hex` requires.
  for (auto w : m) out += fmt::format("{:016x}", w);
  return out;
}

std::optional<Mask> mask_from_hex(std::string_view hex) {
  // The exact length makes every index below valid, the last being 44 * 16 + 15 = 719.
  if (hex.size() != 720) return std::nullopt;
  Mask m{};
  for (std::size_t i = 0; i < 45; ++i) {
    std::uint64_t w = 0;
    // Each word is read as a hexadecimal number, which may carry a leading plus sign.
    std::size_t k0 = hex[i * 16] == '+' ? 1 : 0;
    for (std::size_t k = k0; k < 16; ++k) {
      char c = hex[i * 16 + k];
      // Takes digits of either case, though `mask_to_hex` writes lower case only. Any other
      // character gives -1 and refuses the whole mask, so no partly read mask is returned.
      int v = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return std::nullopt;
      // Each digit moves the earlier ones up by 4 bits, so the first digit is the most
      // significant. Sixteen digits fill the 64 bits exactly and nothing is shifted out.
      w = (w << 4) | static_cast<std::uint64_t>(v);
    }
    m[i] = w;
  }
  return m;
}

// Fills in what is known before any analysis: the app version, the time, the recording's facts,
// the geometry and the verdict. Everything else keeps its default until the caller sets it.
AimReport new_aim_report(const RecordingFacts& rec, std::uint32_t fps,
                         std::optional<Geometry> geometry, std::optional<std::string> reason) {
  AimReport r;
  r.kelvane = std::string(kAppVersion);
  r.analysed_at_ms = now_ms();
  r.recording.file = file_name_of(rec.path);
  r.recording.duration_ms = rec.duration_ms;
  r.recording.fps = fps;
  r.recording.started_at_ms = rec.started_at_ms;
  // Zero and negative values are treated as unknown and left empty.
  if (rec.first_frame_ms && *rec.first_frame_ms > 0) r.recording.first_frame_ms = rec.first_frame_ms;
  r.geometry = std::move(geometry);
  // Readable means exactly that no reason was given, so the two fields cannot contradict each
  // other.
  r.readable = !reason;
  r.reason = std::move(reason);
  return r;
}

std::string serialize_aim_report(const AimReport& r) {
  // About 70 bytes per event and per track sample; one allocation for most reports.
  std::size_t guess = 4096 + r.events.size() * 80;
  // This only sizes the buffer and does not affect the content. With 1000 events and 2 fights of
  // 240 samples each it comes to 4096 + 80000 + 2 * 21248 = 126592 bytes.
  for (const auto& f : r.fights) guess += 2048 + (f.sight ? f.sight->track.size() * 80 : 0);
  JsonOut o(guess);
  o.obj().kv("version", r.version).kv("kelvane", r.kelvane).kv("analysed_at_ms", r.analysed_at_ms)
      .key("recording");
  write(o, r.recording);
  o.key("geometry");
  if (r.geometry) write(o, *r.geometry);
  else o.null();
  o.kv("readable", r.readable).kv("reason", r.reason).key("coverage");
  write(o, r.coverage);
  o.key("weapons");
  o.arr();
  for (const auto& w : r.weapons) write(o, w);
  o.end_arr();
  o.key("events");
  write(o, r.events);
  o.key("lives");
  write(o, r.lives);
  o.key("fights");
  write(o, r.fights);
  o.key("won");
  write(o, r.won);
  o.key("totals");
  write(o, r.totals);
  o.key("shooting_error");
  write(o, r.shooting_error);
  o.key("outline");
  write(o, r.outline);
  o.kv("match_id", r.match_id).kv("game_zero_ms", r.game_zero_ms);
  // From here on a missing value leaves its key out altogether, unlike `match_id` or `geometry`,
  // which are handed to the writer even when empty.
  if (r.game_zero_estimated) o.kv("game_zero_estimated", *r.game_zero_estimated);
  if (r.replay) {
    o.key("replay");
    write(o, *r.replay);
  }
  if (r.crosshair_height) {
    o.key("crosshair_height");
    write(o, *r.crosshair_height);
  }
  o.end_obj();
  return o.take();
}

namespace {

// Reads the fields by their position in `kReport`; the numbers here must follow that table. The
// lists go through `read_list`, which is given the reader for a single item.
Result<AimReport> read_report(const JDoc& d, const JNode& n) {
  AIM_BIND(s, d, n, kReport, "struct AimReport", 15);
  AimReport r;
  AIM_GET(r.version, d, s, 0, "version");
  AIM_GET(r.kelvane, d, s, 1, "kelvane");
  AIM_GET(r.analysed_at_ms, d, s, 2, "analysed_at_ms");
  AIM_REC(r.recording, d, s, 3, read_recording);
  AIM_REC(r.geometry, d, s, 4, read_geometry);
  AIM_GET(r.readable, d, s, 5, "readable");
  AIM_GET(r.reason, d, s, 6, "reason");
  AIM_REC(r.coverage, d, s, 7, read_coverage);
  AIM_REC(r.weapons, d, s, 8, read_list(read_weapon));
  AIM_REC(r.events, d, s, 9, read_list(read_event));
  AIM_REC(r.lives, d, s, 10, read_list(read_life));
  AIM_REC(r.fights, d, s, 11, read_list(read_fight));
  AIM_REC(r.won, d, s, 12, read_list(read_won));
  AIM_REC(r.totals, d, s, 13, read_totals);
  AIM_REC(r.shooting_error, d, s, 14, read_shooting_error);
  AIM_REC(r.outline, d, s, 15, read_outline);
  AIM_GET(r.match_id, d, s, 16, "match_id");
  AIM_GET(r.game_zero_ms, d, s, 17, "game_zero_ms");
  AIM_GET(r.game_zero_estimated, d, s, 18, "game_zero_estimated");
  AIM_REC(r.replay, d, s, 19, read_replay_alignment);
  AIM_REC(r.crosshair_height, d, s, 20, read_crosshair_height);
  return r;
}

}  // namespace

// Hands back the error from parsing or from a bad field, for callers that need to say what was
// wrong; `read_aim_report` drops it.
Result<AimReport> parse_aim_report(std::string_view text) {
  auto doc = JDoc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_report(*doc, doc->root());
}

// A missing file, broken JSON and a field that does not fit all give the same empty result, so a
// caller cannot tell an absent report from an unreadable one.
std::optional<AimReport> read_aim_report(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto doc = JDoc::parse_owned(std::move(*text));
  if (!doc) return std::nullopt;
  auto r = read_report(*doc, doc->root());
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Gives each recording its own mutex, created on first use and keyed by `recording_stem`, so names
// with the same stem share one. The lock is held until the returned object is destroyed. The mutex
// is not recursive: a thread that holds it must not ask for it again. It guards only within this
// process.
std::unique_lock<std::mutex> lock_aim_report(std::string_view recording) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::mutex* m;
  {
    // The registry is locked just for the lookup. Waiting for the recording's own mutex happens
    // after this block, so a slow write of one report does not hold up work on others.
    std::lock_guard g(registry_lock);
    auto& slot = locks[recording_stem(recording)];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer stays valid after the registry is unlocked because entries are never removed and
    // each mutex has its own allocation.
    m = slot.get();
  }
  return std::unique_lock<std::mutex>(*m);
}

// The caller must already hold the lock from `lock_aim_report` for this recording. Creates the
// folder if needed and returns the path written, or the error of the step that failed.
Result<fs::path> write_aim_report_locked(const fs::path& data, std::string_view recording,
                                         const AimReport& report) {
  fs::path path = aim_report_path(data, recording);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(ec.message());
  const AimReport* out = &report;
  AimReport copy;
  // A report without a match takes it over from the match note, if there is one, so that writing a
  // fresh analysis does not lose the link. A report that already has a `match_id` is written as it
  // stands. The caller's report is const, so the link goes into a copy, made only when needed.
  if (!report.match_id) {
    if (auto link = read_match_note(match_link_path(data, recording))) {
      copy = report;
      copy.match_id = link->match_id;
      copy.game_zero_ms = link->game_zero_ms;
      // False is stored as none, which makes the serializer leave the key out.
      copy.game_zero_estimated = link->estimated ? std::optional<bool>(true) : std::nullopt;
      out = &copy;
    }
  }
  // The temporary file lies in the same folder as the report, which was created above.
  // `replace_extension` adds the leading dot itself.
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  if (auto w = write_file_atomic(path, serialize_aim_report(*out), tmp); !w)
    return std::unexpected(std::move(w.error()));
  return path;
}

// For callers that do not hold the lock; one that does must call `write_aim_report_locked`, or it
// would wait for itself.
Result<fs::path> write_aim_report(const fs::path& data, std::string_view recording,
                                  const AimReport& report) {
  auto lock = lock_aim_report(recording);
  return write_aim_report_locked(data, recording, report);
}

// An empty result means nothing was written: there was no readable report, or `change` returned
// false. Otherwise the inner result tells whether the write succeeded.
std::optional<Result<fs::path>> modify_aim_report(const fs::path& data, std::string_view recording,
                                                  const std::function<bool(AimReport&)>& change) {
  // Held from the read to the end of the write, so no other holder of this lock can write in
  // between and have its change overwritten. `change` runs under it and must not call anything
  // that locks the same recording.
  auto lock = lock_aim_report(recording);
  auto report = read_aim_report(aim_report_path(data, recording));
  if (!report || !change(*report)) return std::nullopt;
  return write_aim_report_locked(data, recording, *report);
}

}  // namespace brenx::aim
