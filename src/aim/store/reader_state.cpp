/*
 * Turns a ReaderState into one compact JSON object and builds the state again from such text.
 * Small records are written as bare arrays whose meaning lies only in position, so each writing
 * loop and its reading function must agree on the element order. Reading parses the text, binds
 * the keys of an object to the positions of a key table, then fills the fields by those positions.
 * Wrong array lengths, zero run counts and malformed masks come back as error values. No state is
 * kept between calls.
 */
#include "aim/store/reader_state.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "aim/store/json_in.hpp"
#include "aim/store/json_out.hpp"

namespace brenx::aim {

namespace {

void put_u16s(JsonOut& o, const std::vector<std::uint16_t>& v) { o.list(v); }

// ---- reading ----

// The children of an array of exactly `n` values.
Result<std::vector<const JNode*>> tuple(const JDoc& d, const JNode& n, std::size_t size, std::string_view what) {
  // The exact size is checked here because the callers index the result directly, up to e[4], with
  // no check of their own.
  if (n.kind != JNode::Kind::Arr || n.size != size)
    return fail(fmt::format("invalid {}: expected an array of {} elements", what, size));
  // Holds pointers to the document's own nodes, not copies, so the result is usable only while the
  // JDoc lives.
  std::vector<const JNode*> out;
  out.reserve(size);
  for (const auto& c : d.children(n)) out.push_back(&c);
  return out;
}

// Unwraps a Result into a new variable or returns its error from the enclosing function. It
// expands to several statements and declares two names, so it needs a braced scope and a `var` not
// yet used there.
#define AIM_TRY(var, expr)                                             \
  auto var##_r = (expr);                                               \
  if (!var##_r) return std::unexpected(std::move(var##_r.error()));   \
  auto var = std::move(*var##_r)

// A run stands for at least one element, so a count of 0 is refused. Counts are not added up or
// held to kMaxReaderFrames here; the runs stay unexpanded.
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
  // Captures the field name as a view, so the text behind it must outlive the returned reader; the
  // callers here pass string literals.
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
  // The file puts the frame first, while the struct declares it between the two lists; the
  // initialiser follows the struct.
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
  // The file's order is sidearm flag, mask, name. The flag becomes the slot number: true gives 1,
  // false gives 0.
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
  // Null as second element means no weapon: [120,null] gives present false and index 0, [120,2]
  // gives present true and index 2.
  return WeaponChange{at, index.has_value(), index.value_or(0)};
}

// The position of a key here is the index read_tracker uses, so moving an entry means changing
// those numbers too. The order also matches the one written.
constexpr Key kTracker[] = {{"seen", true},   {"current", false},    {"rival", false}, {"fresh", true},
                            {"misses", true}, {"first_miss", true}, {"n", true},      {"changes", true}};

Result<TrackerState> read_tracker(const JDoc& d, const JNode& n) {
  auto s = bind_keys(d, n, kTracker, "struct TrackerState");
  if (!s) return std::unexpected(std::move(s.error()));
  TrackerState t;
  AIM_REC(t.seen, d, *s, 0, [](const JDoc& dd, const JNode& nn) { return get_list(dd, nn, "seen", read_seen); });
  AIM_GET(t.current, d, *s, 1, "current");
  // A missing key and an explicit null both leave the rival empty; otherwise three numbers are
  // needed.
  if (const JNode* r = (*s)[2]; r && r->kind != JNode::Kind::Null) {
    AIM_TRY(e, tuple(d, *r, 3, "`rival`"));
    AIM_TRY(index, get<std::uint64_t>(d, *e[0], "rival"));
    AIM_TRY(count, get<std::uint64_t>(d, *e[1], "rival"));
    AIM_TRY(first, get<std::uint64_t>(d, *e[2], "rival"));
    t.rival = Rival{index, count, first};
  }
  {
    // Needs exactly two lists, one for each element of the `fresh` array, even when both are
    // empty.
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

// The positions here are the indices used in read_reader_state, under the same rule as kTracker.
constexpr Key kReaderState[] = {{"fps", true},         {"frames", true}, {"obs", true},
                                {"error", true},       {"clock", true},  {"sample_gaps", true},
                                {"melee", true},       {"ammo_ink", false}, {"report_looks", true},
                                {"tracker", true}};

template <class V>
auto run_list(std::string_view field) {
  return [field](const JDoc& d, const JNode& n) { return get_list(d, n, field, run_reader<V>(field)); };
}

}  // namespace

std::string write_reader_state(const ReaderState& s) {
  // Counts 740 characters for each seen weapon, of which the mask's hexadecimal text takes 720;
  // two weapons give 1024 + 1480 = 2504.
  JsonOut o(1024 + s.tracker.seen.size() * 740);
  o.obj().kv("fps", s.fps).kv("frames", s.frames).key("obs").arr();
  // Each run is one flat array of five: [120,25,100,false,false] stands for 120 equal frames with
  // ammo 25 and health 100.
  for (const auto& run : s.obs)
    o.arr().put(run.count).put(run.value.ammo).put(run.value.health).put(run.value.report).put(run.value.spectate).end_arr();
  o.end_arr();
  // Writes a series as [count,value] pairs, the form run_reader takes back.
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
  // Only slot 1 is written as true, so a slot number other than 0 or 1 would read back as 0.
  for (const auto& w : t.seen) o.arr().put(w.slot == 1).str(mask_to_hex(w.mask)).put(w.name).end_arr();
  o.end_arr().kv("current", t.current).key("rival");
  if (t.rival) o.arr().put(t.rival->index).put(t.rival->count).put(t.rival->first).end_arr();
  else o.null();
  o.key("fresh").arr();
  // The outer array gets two lists in any case, so an empty tracker writes [[],[]], which
  // read_tracker accepts.
  for (const auto& slot : t.fresh) {
    o.arr();
    for (const auto& f : slot) o.arr().put(f.n).str(mask_to_hex(f.mask)).end_arr();
    o.end_arr();
  }
  o.end_arr().kv("misses", t.misses).kv("first_miss", t.first_miss).kv("n", t.n).key("changes").arr();
  for (const auto& c : t.changes) {
    o.arr().put(c.n);
    // The index is written only when `present` is set; an index left in an absent change is lost
    // and reads back as 0.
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
  // The bound nodes refer into this document, so it has to stay alive until the last field is
  // filled.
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

}  // namespace brenx::aim
