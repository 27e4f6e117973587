/*
 * Saves how far the reading of a recording has come so that it can continue later, and stores the
 * measured turn windows. During a reading save_aim_progress is the way in: live updates change
 * only the shared fraction and the reading slot, while a checkpoint call writes the Progress to
 * its file and then updates the queue entry. On the way back read_aim_progress parses the file,
 * and accept_aim_progress keeps the result or starts afresh. Sight data is written as bare nested
 * arrays, so the write and read functions must agree on every position. Parse errors come back as
 * a Result; write errors are dropped.
 */
#include "aim/store/progress.hpp"

#include <atomic>

#include "aim/store/files.hpp"
#include "aim/store/json_in.hpp"
#include "aim/store/json_out.hpp"
#include "aim/store/queue.hpp"
#include "aim/store/report.hpp"
#include "common/bounded_read.hpp"
#include "common/files.hpp"

namespace brenx::aim {

namespace {

// Seven positions without keys: pixels, left, right, top, bottom, point, height. A box of 40
// pixels with left 10, right 19, top 5, bottom 8 and neither point nor height becomes
// [40,10,19,5,8,null,null]. read_box depends on this order and count.
void write_box(JsonOut& o, const SightBox& b) {
  o.arr().put(b.pixels).put(b.left).put(b.right).put(b.top).put(b.bottom);
  // The point takes its slot even when there is none; leaving it out would give six elements,
  // which read_box refuses.
  if (b.point) o.arr().put((*b.point)[0]).put((*b.point)[1]).end_arr();
  else o.null();
  o.put(b.height).end_arr();
}

// The nesting is colour, frame, box. The outer list has three elements even when nothing was seen,
// so an empty entry is [[],[],[]].
void write_entry(JsonOut& o, const SightEntry& e) {
  o.arr();
  for (const auto& colour : e.colours) {
    o.arr();
    for (const auto& frame : colour) {
      o.arr();
      for (const auto& b : frame) write_box(o, b);
      o.end_arr();
    }
    o.end_arr();
  }
  o.end_arr();
}

// Gives one entry as a complete JSON value without a separator, so that serialize_progress can
// cache it and join the texts with commas.
std::string entry_text(const SightEntry& e) {
  JsonOut o(256);
  write_entry(o, e);
  return o.take();
}

void write_window(JsonOut& o, const TurnWindow& w) {
  o.obj().kv("from_ms", w.from_ms).key("dx").list(w.dx).end_obj();
}

Result<SightBox> read_box(const JDoc& d, const JNode& n) {
  // The size must be checked first: the loop below fills a fixed array of seven and has no bound
  // of its own.
  if (n.kind != JNode::Kind::Arr || n.size != 7) return fail("invalid sight box");
  std::array<const JNode*, 7> e{};
  std::size_t i = 0;
  for (const auto& c : d.children(n)) e[i++] = &c;
  SightBox b;
  auto px = get<std::uint32_t>(d, *e[0], "pixels");
  auto l = get<std::int32_t>(d, *e[1], "left");
  auto r = get<std::int32_t>(d, *e[2], "right");
  auto t = get<std::int32_t>(d, *e[3], "top");
  auto bo = get<std::int32_t>(d, *e[4], "bottom");
  // Two layers: the Result tells whether the value could be read, the optional inside it whether
  // the box has a height.
  auto h = get<std::optional<std::int32_t>>(d, *e[6], "height");
  if (!px || !l || !r || !t || !bo || !h) return fail("invalid sight box");
  b.pixels = *px;
  b.left = *l;
  b.right = *r;
  b.top = *t;
  b.bottom = *bo;
  b.height = *h;
  if (e[5]->kind != JNode::Kind::Null) {
    auto p = get<std::vector<std::int32_t>>(d, *e[5], "point");
    // A point of any length other than 2 fails the box; it is neither cut nor padded.
    if (!p || p->size() != 2) return fail("invalid sight box point");
    b.point = std::array<std::int32_t, 2>{(*p)[0], (*p)[1]};
  }
  return b;
}

// read_entry, read_frame and read_box nest in the same way as the loops of write_entry.
Result<std::vector<SightBox>> read_frame(const JDoc& d, const JNode& n) {
  return get_list(d, n, "sight", read_box);
}

Result<SightEntry> read_entry(const JDoc& d, const JNode& n) {
  // Exactly three lists, because the loop indexes the fixed array e.colours without a further
  // check.
  if (n.kind != JNode::Kind::Arr || n.size != 3) return fail("invalid sight entry");
  SightEntry e;
  std::size_t i = 0;
  for (const auto& c : d.children(n)) {
    auto frames = get_list(d, c, "sight", read_frame);
    if (!frames) return std::unexpected(std::move(frames.error()));
    e.colours[i++] = std::move(*frames);
  }
  return e;
}

constexpr Key kWindow[] = {{"from_ms", true}, {"dx", true}};

Result<TurnWindow> read_window(const JDoc& d, const JNode& n) {
  auto s = bind_keys(d, n, kWindow, "struct TurnWindow");
  if (!s) return std::unexpected(std::move(s.error()));
  TurnWindow w;
  AIM_GET(w.from_ms, d, *s, 0, "from_ms");
  AIM_GET(w.dx, d, *s, 1, "dx");
  return w;
}

// A null slot is a success that holds an empty optional, which keeps it apart from a window that
// fails to parse.
Result<std::optional<TurnWindow>> read_turn_slot(const JDoc& d, const JNode& n) {
  if (n.kind == JNode::Kind::Null) return std::optional<TurnWindow>{};
  auto w = read_window(d, n);
  if (!w) return std::unexpected(std::move(w.error()));
  return std::optional<TurnWindow>(std::move(*w));
}

// parse_progress addresses these by position: hud is 4, sight 7, turn 9. A key put in the middle
// shifts the numbers after it.
constexpr Key kProgress[] = {{"format", true},   {"aim_version", true}, {"file_bytes", true},
                             {"read_ms", true},  {"hud", true},         {"hud_done", true},
                             {"gave_up", false}, {"sight", false},      {"sight_done", false},
                             {"turn", false}};

constexpr Key kTurn[] = {{"fps", true}, {"windows", true}};

// An unreadable size becomes 0, so a checkpoint that recorded a real size no longer matches once
// its recording is gone.
std::uint64_t file_size_or_zero(std::string_view path) {
  std::error_code ec;
  auto n = fs::file_size(fs::path(path), ec);
  return ec ? 0 : n;
}

}  // namespace

// Text that is not a JSON object, or whose fps is missing or not a 32-bit unsigned number, gives
// none. None equals no rate, so accept_aim_progress then drops the checkpoint.
std::optional<std::uint32_t> hud_fps(std::string_view hud) {
  auto d = JDoc::parse(hud);
  if (!d || d->root().kind != JNode::Kind::Obj) return std::nullopt;
  for (const auto& c : d->children(d->root()))
    if (d->key(c) == "fps") {
      auto f = get<std::uint32_t>(*d, c, "fps");
      return f ? std::optional<std::uint32_t>(*f) : std::nullopt;
    }
  return std::nullopt;
}

// Built by hand in the HUD reader's own format, so it must change whenever that format does.
std::string empty_reader_state(std::uint32_t fps) {
  JsonOut o;
  o.obj().kv("fps", fps).kv("frames", 0);
  for (auto k : {"obs", "error", "clock", "sample_gaps", "melee", "ammo_ink", "report_looks"})
    o.key(k).arr().end_arr();
  // `fresh` holds two empty lists, [[],[]], unlike `seen` and `changes`, which are plain empty
  // lists.
  o.key("tracker").obj().key("seen").arr().end_arr().key("current").null().key("rival").null()
      .key("fresh").arr().arr().end_arr().arr().end_arr().end_arr().kv("misses", 0)
      .kv("first_miss", 0).kv("n", 0).key("changes").arr().end_arr().end_obj();
  o.end_obj();
  return o.take();
}

std::string serialize_progress(const Progress& p, CheckpointCache* cache) {
  // Without a cache from the caller this empty one is used, and every sight entry is serialised
  // anew.
  CheckpointCache local;
  CheckpointCache& c = cache ? *cache : local;
  // The sight list only grows during a reading; when it was emptied (the pass started over),
  // the cached texts no longer belong to it.
  if (c.sight.size() > p.sight.size()) c.sight.clear();
  // With 40 texts cached and 42 entries, only indices 40 and 41 are serialised. A cached entry is
  // not looked at again, so it must not be altered in place after its first checkpoint.
  for (std::size_t i = c.sight.size(); i < p.sight.size(); ++i) c.sight.push_back(entry_text(p.sight[i]));
  // Only a size hint to avoid regrowing the buffer; the extra 1 per entry is for its comma.
  std::size_t guess = 256 + p.hud.size();
  for (const auto& s : c.sight) guess += s.size() + 1;
  JsonOut o(guess);
  o.obj().kv("format", p.format).kv("aim_version", p.aim_version).kv("file_bytes", p.file_bytes)
      .kv("read_ms", p.read_ms).key("hud");
  // The HUD state is one JSON object written by its own writer: stored as given.
  std::string out = o.take();
  // The object is still open after its "hud" key, and JsonOut has no call for raw text, so the
  // rest is appended by hand, commas and closing brace included. An empty state becomes {}, since
  // parse_progress insists on an object.
  out += p.hud.empty() ? std::string_view("{}") : std::string_view(p.hud);
  out += ",\"hud_done\":";
  out += p.hud_done ? "true" : "false";
  out += ",\"gave_up\":";
  out += p.gave_up ? "true" : "false";
  out += ",\"sight\":[";
  for (std::size_t i = 0; i < c.sight.size(); ++i) {
    if (i) out += ',';
    out += c.sight[i];
  }
  out += "],\"sight_done\":";
  out += p.sight_done ? "true" : "false";
  JsonOut t(64 + p.turn.size() * 64);
  t.arr();
  for (const auto& w : p.turn) {
    // An empty slot is written as null and not skipped, so later windows keep their positions.
    if (w) write_window(t, *w);
    else t.null();
  }
  t.end_arr();
  out += ",\"turn\":";
  out += t.text();
  out += '}';
  return out;
}

Result<Progress> parse_progress(std::string_view text) {
  auto doc = JDoc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const JDoc& d = *doc;
  auto s = bind_keys(d, d.root(), kProgress, "struct Progress");
  if (!s) return std::unexpected(std::move(s.error()));
  Progress p;
  AIM_GET(p.format, d, *s, 0, "format");
  AIM_GET(p.aim_version, d, *s, 1, "aim_version");
  AIM_GET(p.file_bytes, d, *s, 2, "file_bytes");
  AIM_GET(p.read_ms, d, *s, 3, "read_ms");
  const JNode* hud = (*s)[4];
  // The state is kept as text and not decoded into fields. Only its kind is checked, and anything
  // but an object refuses the whole checkpoint.
  if (!hud || hud->kind != JNode::Kind::Obj) return fail("invalid value for field `hud`, expected an object");
  p.hud = std::string(d.str(*hud));
  AIM_GET(p.hud_done, d, *s, 5, "hud_done");
  AIM_GET(p.gave_up, d, *s, 6, "gave_up");
  AIM_REC(p.sight, d, *s, 7, [](const JDoc& dd, const JNode& n) { return get_list(dd, n, "sight", read_entry); });
  AIM_GET(p.sight_done, d, *s, 8, "sight_done");
  AIM_REC(p.turn, d, *s, 9, [](const JDoc& dd, const JNode& n) { return get_list(dd, n, "turn", read_turn_slot); });
  return p;
}

AimProgressContext make_progress_context(fs::path data, Job job) {
  // The fraction is a shared object of its own, so a holder of the pointer can go on reading it
  // after the context is gone.
  auto cell = std::make_shared<std::atomic<double>>(job.progress);
  return AimProgressContext{std::move(cell), std::move(data), std::move(job), {}};
}

void save_aim_progress(AimProgressContext& ctx, int mode, double fraction, const Progress& p) {
  // A reading given up as stuck that wakes at last writes nothing: the job has settled its entry
  // and moved on, and the reading slot may name another recording by now.
  if (read_given_up()) return;
  if (mode != kCheckpointMode) {
    // Nothing goes to disk here, so the queue entry learns of this fraction only at the next
    // checkpoint.
    ctx.cell->store(fraction);
    update_reading(p.read_ms, fraction);
    return;
  }
  write_aim_progress(ctx.data, ctx.job.file, p, &ctx.cache);
  // `fraction` is not used in this mode. After a live update of 0.5, a checkpoint called with 0.7
  // still puts 0.5 in the entry.
  update_aim_job_progress(ctx.data, ctx.job.file, ctx.cell->load(), p.read_ms);
}

void write_aim_progress(const fs::path& data, std::string_view recording, const Progress& p,
                        CheckpointCache* cache) {
  std::error_code ec;
  fs::create_directories(aim_queue_dir(data), ec);
  fs::path path = aim_progress_path(data, recording);
  fs::path tmp = path;
  tmp.replace_extension("tmp");  // <stem>.progress.tmp
  std::string text;
  {
    // A long reading's checkpoint takes a while to write out at the lowest priority on a busy
    // machine; that is slow, not stuck.
    ComputingScope computing;
    text = serialize_progress(p, cache);
  }
  (void)write_file_atomic(path, text, tmp);
}

std::optional<Progress> read_aim_progress(const fs::path& data, std::string_view recording) {
  return read_record_file(aim_progress_path(data, recording), parse_progress);
}

Progress accept_aim_progress(std::optional<Progress> stored, std::string_view recording,
                             std::uint32_t fps) {
  std::uint64_t bytes = file_size_or_zero(recording);
  // `stored` is tested first because the other conditions dereference it.
  if (stored && stored->format == kProgressFormat && stored->aim_version == kAimVersion &&
      stored->file_bytes == bytes && hud_fps(stored->hud) == fps)
    return std::move(*stored);
  Progress fresh;
  // The size and the HUD state must be set here, or a checkpoint made from this fresh state would
  // not match at the next start.
  fresh.file_bytes = bytes;
  fresh.hud = empty_reader_state(fps);
  return fresh;
}

std::string serialize_turn(const Turn& t) {
  JsonOut o;
  o.obj().kv("fps", t.fps).key("windows").arr();
  // A Turn holds plain windows, so unlike a checkpoint's turn list this one has no null slots.
  for (const auto& w : t.windows) write_window(o, w);
  o.end_arr().end_obj();
  return o.take();
}

Result<Turn> parse_turn(std::string_view text) {
  auto doc = JDoc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto s = bind_keys(*doc, doc->root(), kTurn, "struct Turn");
  if (!s) return std::unexpected(std::move(s.error()));
  Turn t;
  AIM_GET(t.fps, *doc, *s, 0, "fps");
  AIM_REC(t.windows, *doc, *s, 1, [](const JDoc& dd, const JNode& n) { return get_list(dd, n, "windows", read_window); });
  return t;
}

void write_turn_file(const fs::path& data, std::string_view recording, const Turn& t) {
  std::error_code ec;
  fs::create_directories(aim_dir(data), ec);
  fs::path path = turn_path(data, recording);
  (void)write_file_atomic(path, serialize_turn(t), fs::path(path.string() + ".tmp"));
}

std::optional<Turn> read_turn_file(const fs::path& data, std::string_view recording) {
  return read_record_file(turn_path(data, recording), parse_turn);
}

// Rates of 30 and 60 pass, 144 does not. Zero needs its own test because 0 % 10 is also 0.
bool turn_usable(const Turn& t) { return t.fps > 0 && t.fps % 10 == 0 && !t.windows.empty(); }

}  // namespace brenx::aim
