#include "aim/store/reader_state.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "aim/store/json_in.hpp"
#include "aim/store/json_out.hpp"

namespace brenx::aim {

namespace {

template <class V>
std::vector<Run<V>> runs_of(const std::vector<V>& values) {
  std::vector<Run<V>> out;
  for (const auto& v : values) {
    if (!out.empty() && out.back().value == v) ++out.back().count;
    else out.push_back({1, v});
  }
  return out;
}

template <class V, class C>
std::uint64_t total(const std::vector<Run<V, C>>& runs) {
  std::uint64_t n = 0;
  for (const auto& r : runs) n += r.count;
  return n;
}

// Expands runs, at most `limit` values (the caller checked the totals first).
template <class V, class C>
std::vector<V> expand(const std::vector<Run<V, C>>& runs, std::uint64_t limit) {
  std::vector<V> out;
  out.reserve(std::min(total(runs), limit));
  for (const auto& r : runs)
    for (C k = 0; k < r.count && out.size() < limit; ++k) out.push_back(r.value);
  return out;
}

void put_u16s(JsonOut& o, const std::vector<std::uint16_t>& v) { o.list(v); }

// ---- reading ----

// The children of an array of exactly `n` values.
Result<std::vector<const JNode*>> tuple(const JDoc& d, const JNode& n, std::size_t size, std::string_view what) {
  if (n.kind != JNode::Kind::Arr || n.size != size)
    return fail(fmt::format("invalid {}: expected an array of {} elements", what, size));
  std::vector<const JNode*> out;
  out.reserve(size);
  for (const auto& c : d.children(n)) out.push_back(&c);
  return out;
}

#define AIM_TRY(var, expr)                                             \
  auto var##_r = (expr);                                               \
  if (!var##_r) return std::unexpected(std::move(var##_r.error()));   \
  auto var = std::move(*var##_r)

Result<std::uint32_t> run_count(const JDoc& d, const JNode& n, std::string_view field) {
  AIM_TRY(c, get<std::uint32_t>(d, n, field));
  if (c == 0) return fail(fmt::format("invalid run length 0 in `{}`", field));
  return c;
}

Result<ObsRun> read_obs_run(const JDoc& d, const JNode& n) {
  AIM_TRY(e, tuple(d, n, 5, "run of `obs`"));
  AIM_TRY(count, run_count(d, *e[0], "obs"));
  AIM_TRY(ammo, get<std::optional<std::uint16_t>>(d, *e[1], "obs"));
  AIM_TRY(health, get<std::optional<std::uint16_t>>(d, *e[2], "obs"));
  AIM_TRY(report, get<bool>(d, *e[3], "obs"));
  AIM_TRY(spectate, get<bool>(d, *e[4], "obs"));
  return ObsRun{count, FrameObs{ammo, health, report, spectate}};
}

template <class V>
auto run_reader(std::string_view field) {
  return [field](const JDoc& d, const JNode& n) -> Result<Run<V>> {
    AIM_TRY(e, tuple(d, n, 2, fmt::format("run of `{}`", field)));
    AIM_TRY(count, run_count(d, *e[0], field));
    AIM_TRY(value, get<V>(d, *e[1], field));
    return Run<V>{count, value};
  };
}

Result<ReportLook> read_look(const JDoc& d, const JNode& n) {
  AIM_TRY(e, tuple(d, n, 3, "entry of `report_looks`"));
  AIM_TRY(frame, get<std::uint64_t>(d, *e[0], "report_looks"));
  AIM_TRY(dealt, get<std::vector<std::uint16_t>>(d, *e[1], "report_looks"));
  AIM_TRY(taken, get<std::vector<std::uint16_t>>(d, *e[2], "report_looks"));
  return ReportLook{std::move(dealt), frame, std::move(taken)};
}

Result<Mask> read_mask(const JDoc& d, const JNode& n, std::string_view field) {
  AIM_TRY(text, get<std::string>(d, n, field));
  auto m = mask_from_hex(text);
  if (!m) return fail(fmt::format("invalid weapon mask in `{}`", field));
  return *m;
}

Result<SeenWeapon> read_seen(const JDoc& d, const JNode& n) {
  AIM_TRY(e, tuple(d, n, 3, "entry of `seen`"));
  AIM_TRY(sidearm, get<bool>(d, *e[0], "seen"));
  AIM_TRY(mask, read_mask(d, *e[1], "seen"));
  AIM_TRY(name, get<std::optional<std::string>>(d, *e[2], "seen"));
  return SeenWeapon{mask, std::move(name), static_cast<std::uint8_t>(sidearm ? 1 : 0)};
}

Result<FreshSighting> read_fresh(const JDoc& d, const JNode& n) {
  AIM_TRY(e, tuple(d, n, 2, "entry of `fresh`"));
  AIM_TRY(at, get<std::uint64_t>(d, *e[0], "fresh"));
  AIM_TRY(mask, read_mask(d, *e[1], "fresh"));
  return FreshSighting{at, mask};
}

Result<WeaponChange> read_change(const JDoc& d, const JNode& n) {
  AIM_TRY(e, tuple(d, n, 2, "entry of `changes`"));
  AIM_TRY(at, get<std::uint64_t>(d, *e[0], "changes"));
  AIM_TRY(index, get<std::optional<std::uint64_t>>(d, *e[1], "changes"));
  return WeaponChange{at, index.has_value(), index.value_or(0)};
}

constexpr Key kTracker[] = {{"seen", true},   {"current", false},    {"rival", false}, {"fresh", true},
                            {"misses", true}, {"first_miss", true}, {"n", true},      {"changes", true}};

Result<TrackerState> read_tracker(const JDoc& d, const JNode& n) {
  auto s = bind_keys(d, n, kTracker, "struct TrackerState");
  if (!s) return std::unexpected(std::move(s.error()));
  TrackerState t;
  AIM_REC(t.seen, d, *s, 0, [](const JDoc& dd, const JNode& nn) { return get_list(dd, nn, "seen", read_seen); });
  AIM_GET(t.current, d, *s, 1, "current");
  if (const JNode* r = (*s)[2]; r && r->kind != JNode::Kind::Null) {
    AIM_TRY(e, tuple(d, *r, 3, "`rival`"));
    AIM_TRY(index, get<std::uint64_t>(d, *e[0], "rival"));
    AIM_TRY(count, get<std::uint64_t>(d, *e[1], "rival"));
    AIM_TRY(first, get<std::uint64_t>(d, *e[2], "rival"));
    t.rival = Rival{index, count, first};
  }
  {
    AIM_TRY(e, tuple(d, *(*s)[3], 2, "`fresh`"));
    for (std::size_t k = 0; k < 2; ++k) {
      AIM_TRY(list, get_list(d, *e[k], "fresh", read_fresh));
      t.fresh[k] = std::move(list);
    }
  }
  AIM_GET(t.misses, d, *s, 4, "misses");
  AIM_GET(t.first_miss, d, *s, 5, "first_miss");
  AIM_GET(t.n, d, *s, 6, "n");
  AIM_REC(t.changes, d, *s, 7, [](const JDoc& dd, const JNode& nn) { return get_list(dd, nn, "changes", read_change); });
  return t;
}

constexpr Key kReaderState[] = {{"fps", true},         {"frames", true}, {"obs", true},
                                {"error", true},       {"clock", true},  {"sample_gaps", true},
                                {"melee", true},       {"ammo_ink", false}, {"report_looks", true},
                                {"tracker", true}};

template <class V>
auto run_list(std::string_view field) {
  return [field](const JDoc& d, const JNode& n) { return get_list(d, n, field, run_reader<V>(field)); };
}

}  // namespace

ReaderState build_reader_state(const HudReader& r) {
  ReaderState s;
  s.fps = r.fps;
  s.frames = r.obs.size();
  s.obs = runs_of(r.obs);
  s.error = runs_of(r.error);
  s.clock = runs_of(r.clock);
  std::vector<std::uint64_t> gaps;
  gaps.reserve(r.sample_frames.size());
  std::uint64_t prev = 0;
  for (auto f : r.sample_frames) {
    gaps.push_back(f - prev);
    prev = f;
  }
  for (const auto& run : runs_of(gaps)) s.sample_gaps.push_back({run.count, run.value});
  std::vector<bool> flags;
  for (const auto& m : r.melee) flags.push_back(m.flag);
  for (const auto& run : runs_of(flags)) s.melee.push_back({run.count, run.value});
  flags.clear();
  for (const auto& m : r.ammo_ink) flags.push_back(m.flag);
  for (const auto& run : runs_of(flags)) s.ammo_ink.push_back({run.count, run.value});
  s.report_looks = r.report_looks;
  s.tracker = r.tracker;
  return s;
}

Result<HudReader> restore_reader_state(const ReaderState& s, const HudTables& tables) {
  const TrackerState& t = s.tracker;
  // A weapon table that changed between versions may no longer know a stored name.
  auto known = [&](const std::string& name) -> const std::string* {
    for (const auto& icon : tables.weapon_icons)
      if (icon.name == name) return &icon.name;
    return nullptr;
  };
  for (const auto& w : t.seen)
    if (w.name && !known(*w.name)) return fail(fmt::format("the HUD state names an unknown weapon \"{}\"", *w.name));
  // The weapon indices must point into the list of seen weapons, or the series would name a
  // weapon that does not exist.
  std::uint64_t seen = t.seen.size();
  bool bad_index = (t.current && *t.current >= seen) || (t.rival && t.rival->index >= seen) ||
                   std::any_of(t.changes.begin(), t.changes.end(),
                               [&](const WeaponChange& c) { return c.present && c.index >= seen; });
  if (bad_index) return fail("the HUD state names a weapon it has not seen");

  HudReader r = fresh_hud_reader(s.fps);
  std::uint64_t frames = s.frames;
  if (frames > kMaxReaderFrames) return fail("the HUD state holds too many frames");
  if (total(s.obs) != frames || total(s.error) != frames) return fail("the HUD state's series do not match its frame count");
  if (total(s.clock) != (frames + r.step - 1) / r.step) return fail("the HUD state's clock does not match its frame count");
  std::uint64_t samples = total(s.sample_gaps);
  if (samples > frames) return fail("the HUD state holds more samples than frames");
  std::uint64_t melee_pairs = std::min(samples, total(s.melee));
  if (melee_pairs != samples || samples != t.n) return fail("the HUD state's weapon samples do not match");

  r.obs = expand(s.obs, frames);
  r.error = expand(s.error, frames);
  r.clock = expand(s.clock, frames);
  std::uint64_t at = 0;
  for (auto gap : expand(s.sample_gaps, samples)) {
    at += gap;
    r.sample_frames.push_back(at);
  }
  auto melee = expand(s.melee, samples);
  auto ink = expand(s.ammo_ink, samples);
  ink.resize(samples, false);
  for (std::size_t k = 0; k < samples; ++k) {
    r.melee.push_back({r.sample_frames[k], melee[k]});
    r.ammo_ink.push_back({r.sample_frames[k], ink[k]});
  }
  r.report_looks = s.report_looks;
  r.tracker = t;
  for (auto& w : r.tracker.seen)
    if (w.name) w.name = *known(*w.name);
  return r;
}

std::string write_reader_state(const ReaderState& s) {
  JsonOut o(1024 + s.tracker.seen.size() * 740);
  o.obj().kv("fps", s.fps).kv("frames", s.frames).key("obs").arr();
  for (const auto& run : s.obs)
    o.arr().put(run.count).put(run.value.ammo).put(run.value.health).put(run.value.report).put(run.value.spectate).end_arr();
  o.end_arr();
  auto runs = [&](std::string_view k, const auto& list) {
    o.key(k).arr();
    for (const auto& run : list) o.arr().put(run.count).put(run.value).end_arr();
    o.end_arr();
  };
  runs("error", s.error);
  runs("clock", s.clock);
  runs("sample_gaps", s.sample_gaps);
  runs("melee", s.melee);
  runs("ammo_ink", s.ammo_ink);
  o.key("report_looks").arr();
  for (const auto& l : s.report_looks) {
    o.arr().put(l.frame);
    put_u16s(o, l.dealt);
    put_u16s(o, l.taken);
    o.end_arr();
  }
  o.end_arr();
  const TrackerState& t = s.tracker;
  o.key("tracker").obj().key("seen").arr();
  for (const auto& w : t.seen) o.arr().put(w.slot == 1).str(mask_to_hex(w.mask)).put(w.name).end_arr();
  o.end_arr().kv("current", t.current).key("rival");
  if (t.rival) o.arr().put(t.rival->index).put(t.rival->count).put(t.rival->first).end_arr();
  else o.null();
  o.key("fresh").arr();
  for (const auto& slot : t.fresh) {
    o.arr();
    for (const auto& f : slot) o.arr().put(f.n).str(mask_to_hex(f.mask)).end_arr();
    o.end_arr();
  }
  o.end_arr().kv("misses", t.misses).kv("first_miss", t.first_miss).kv("n", t.n).key("changes").arr();
  for (const auto& c : t.changes) {
    o.arr().put(c.n);
    if (c.present) o.put(c.index);
    else o.null();
    o.end_arr();
  }
  o.end_arr().end_obj().end_obj();
  return o.take();
}

Result<ReaderState> read_reader_state(std::string_view text) {
  auto doc = JDoc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const JDoc& d = *doc;
  auto s = bind_keys(d, d.root(), kReaderState, "struct ReaderState");
  if (!s) return std::unexpected(std::move(s.error()));
  ReaderState r;
  AIM_GET(r.fps, d, *s, 0, "fps");
  AIM_GET(r.frames, d, *s, 1, "frames");
  AIM_REC(r.obs, d, *s, 2, [](const JDoc& dd, const JNode& n) { return get_list(dd, n, "obs", read_obs_run); });
  AIM_REC(r.error, d, *s, 3, run_list<std::optional<std::uint16_t>>("error"));
  AIM_REC(r.clock, d, *s, 4, run_list<std::optional<std::uint16_t>>("clock"));
  AIM_REC(r.sample_gaps, d, *s, 5, run_list<std::uint64_t>("sample_gaps"));
  AIM_REC(r.melee, d, *s, 6, run_list<bool>("melee"));
  AIM_REC(r.ammo_ink, d, *s, 7, run_list<bool>("ammo_ink"));
  AIM_REC(r.report_looks, d, *s, 8, [](const JDoc& dd, const JNode& n) { return get_list(dd, n, "report_looks", read_look); });
  AIM_REC(r.tracker, d, *s, 9, read_tracker);
  return r;
}

void checkpoint_hud_reader(Progress& p, const HudReader& r) { p.hud = write_reader_state(build_reader_state(r)); }

HudReader resume_hud_reader(Progress& p, std::uint32_t fps, const HudTables& tables) {
  auto state = read_reader_state(p.hud);
  if (state && state->fps == fps) {
    if (auto r = restore_reader_state(*state, tables)) return std::move(*r);
  }
  Progress fresh;
  fresh.file_bytes = p.file_bytes;
  fresh.hud = empty_reader_state(fps);
  p = std::move(fresh);
  return fresh_hud_reader(fps);
}

}  // namespace brenx::aim
