/*
 * Turns JSON into the edit structures and turns speed keys, segments and effects back into JSON.
 * Each record reader binds the object's members to slots through a field table, then converts the
 * slots one by one; read_edit builds the whole edit out of the smaller readers. The functions
 * ending in _text parse a string first and then use the same readers, so both routes accept the
 * same values. The writers add members in the order of the tables and leave out some empty
 * optional ones.
 */
#include "edit/model.hpp"

#include <fmt/format.h>

#include <array>

#include "common/json_record.hpp"

namespace brenx {

namespace {

// The readers take slots by position, so the order here is part of the code: s[2] in read_segment
// is "speed" because it stands third. A new field goes at the end, or the indexes in the reader
// must move with it.
const std::array<Field, 6> kSegmentFields{{
    {"start", {}, true},
    {"end", {}, true},
    {"speed"},
    {"ramp"},
    {"smooth"},
    {"freeze"},
}};
const std::array<Field, 2> kSpeedKeyFields{{{"t", {}, true}, {"speed", {}, true}}};
const std::array<Field, 7> kFxFields{{
    {"id"},
    {"kind", {}, true},
    {"start", {}, true},
    {"end", {}, true},
    {"amount"},
    {"x"},
    {"y"},
}};
const std::array<Field, 8> kTextFields{{
    {"text", {}, true},
    {"start", {}, true},
    {"end", {}, true},
    {"x"},
    {"y"},
    {"size"},
    {"style"},
    {"anim"},
}};
// read_edit indexes its slots by this order, from s[0] for "segments" to s[7] for "effects".
const std::array<Field, 8> kEditFields{{
    {"segments", {}, true},
    {"texts"},
    {"aspect"},
    {"cropX"},
    {"transition"},
    {"look"},
    {"volume"},
    {"effects"},
}};

// JSON text through the strict parser (duplicate keys refused), then the value reader.
template <class Read>
auto from_text(std::string_view text, Read read) -> decltype(read(std::declval<const Json&>())) {
  // The parsed document lives only for this call, so a reader must return values of its own and no
  // references into it.
  auto json = parse_strict(text);
  if (!json) return std::unexpected(json.error());
  return read(*json);
}

}  // namespace

// The spans point at the constant tables above, which last as long as the program, so no copy is
// made and callers own nothing.
std::span<const Field> segment_fields() { return kSegmentFields; }
std::span<const Field> speed_key_fields() { return kSpeedKeyFields; }
std::span<const Field> fx_fields() { return kFxFields; }

// Null is a successful read of "no freeze", not an error. Otherwise the array holds the position
// first and the length second: [2.5, 1] gives at = 2.5 and length = 1. Any other size is refused
// before the elements are touched, which keeps v[0] and v[1] in range.
Result<std::optional<Freeze>> read_freeze(const Json& v) {
  if (v.is_null()) return std::optional<Freeze>{};
  if (!v.is_array() || v.size() != 2)
    return std::unexpected(
        detail::type_error("freeze", "null or an array of two numbers", v));
  Freeze f;
  BRENX_READ(f.at, &v[0], "freeze");
  BRENX_READ(f.length, &v[1], "freeze");
  return std::optional<Freeze>{f};
}

Result<SpeedKey> read_speed_key(const Json& v) {
  auto slots = bind_fields(v, kSpeedKeyFields, "struct SpeedKey");
  if (!slots) return std::unexpected(slots.error());
  SpeedKey k;
  BRENX_READ(k.t, (*slots)[0], "t");
  BRENX_READ(k.speed, (*slots)[1], "speed");
  return k;
}

// Nothing here compares start with end or limits the speed; this step settles shape and defaults,
// and a caller that needs an order or a range has to test for it.
Result<Segment> read_segment(const Json& v) {
  auto slots = bind_fields(v, kSegmentFields, "struct Segment");
  if (!slots) return std::unexpected(slots.error());
  const Slots& s = *slots;
  Segment g;
  BRENX_READ(g.start, s[0], "start");
  BRENX_READ(g.end, s[1], "end");
  // A segment without a speed plays at 1.0, and write_segment writes that value out explicitly.
  BRENX_READ(g.speed, s[2], "speed", 1.0);
  auto ramp = read_record_list_field<SpeedKey>(s[3], "ramp", read_speed_key);
  if (!ramp) return std::unexpected(ramp.error());
  g.ramp = std::move(*ramp);
  BRENX_READ(g.smooth, s[4], "smooth");
  // An empty slot means the member is absent, so it must be tested before it is dereferenced;
  // g.freeze then stays empty, the same outcome as an explicit null.
  if (s[5]) {
    auto freeze = read_freeze(*s[5]);
    if (!freeze) return std::unexpected(freeze.error());
    g.freeze = *freeze;
  }
  return g;
}

// A text with only its words and times, such as {"text": "hi", "start": 0, "end": 2}, gets x =
// 0.5, y = 0.12 and size = 0.07. These defaults live here and not in the field table.
Result<TextOverlay> read_text_overlay(const Json& v) {
  auto slots = bind_fields(v, kTextFields, "struct TextOverlay");
  if (!slots) return std::unexpected(slots.error());
  const Slots& s = *slots;
  TextOverlay t;
  BRENX_READ(t.text, s[0], "text");
  BRENX_READ(t.start, s[1], "start");
  BRENX_READ(t.end, s[2], "end");
  BRENX_READ(t.x, s[3], "x", 0.5);
  BRENX_READ(t.y, s[4], "y", 0.12);
  BRENX_READ(t.size, s[5], "size", 0.07);
  BRENX_READ(t.style, s[6], "style");
  BRENX_READ(t.anim, s[7], "anim");
  return t;
}

Result<Fx> read_fx(const Json& v) {
  auto slots = bind_fields(v, kFxFields, "struct Fx");
  if (!slots) return std::unexpected(slots.error());
  const Slots& s = *slots;
  Fx f;
  BRENX_READ(f.id, s[0], "id");
  BRENX_READ(f.kind, s[1], "kind");
  BRENX_READ(f.start, s[2], "start");
  BRENX_READ(f.end, s[3], "end");
  // The defaults are an amount of 0.6 and the point (0.5, 0.5). write_fx writes all three back, so
  // a default becomes explicit once an effect has been read and written.
  BRENX_READ(f.amount, s[4], "amount", 0.6);
  BRENX_READ(f.x, s[5], "x", 0.5);
  BRENX_READ(f.y, s[6], "y", 0.5);
  return f;
}

// The lists go through the record readers above, and the first list that fails ends the read with
// its error, so a caller never gets a partly filled Edit.
Result<Edit> read_edit(const Json& v) {
  auto slots = bind_fields(v, kEditFields, "struct Edit");
  if (!slots) return std::unexpected(slots.error());
  const Slots& s = *slots;
  Edit e;
  auto segments = read_record_list_field<Segment>(s[0], "segments", read_segment);
  if (!segments) return std::unexpected(segments.error());
  e.segments = std::move(*segments);
  auto texts = read_record_list_field<TextOverlay>(s[1], "texts", read_text_overlay);
  if (!texts) return std::unexpected(texts.error());
  e.texts = std::move(*texts);
  // Missing settings take neutral values: aspect "original", a "cut" transition, look "none" and
  // volume 1.0. look_filter knows no "none" and returns no filter for it.
  BRENX_READ(e.aspect, s[2], "aspect", std::string("original"));
  BRENX_READ(e.cropX, s[3], "cropX", 0.5);
  BRENX_READ(e.transition, s[4], "transition", std::string("cut"));
  BRENX_READ(e.look, s[5], "look", std::string("none"));
  BRENX_READ(e.volume, s[6], "volume", 1.0);
  auto effects = read_record_list_field<Fx>(s[7], "effects", read_fx);
  if (!effects) return std::unexpected(effects.error());
  e.effects = std::move(*effects);
  return e;
}

// These list readers take a value that is itself the list, while read_edit finds its lists in the
// slots of an object. The element readers are the same, so an element means the same in both
// places.
Result<std::vector<Segment>> read_segments(const Json& v) {
  return read_record_list<Segment>(v, "segments", read_segment);
}
Result<std::vector<SpeedKey>> read_speed_keys(const Json& v) {
  return read_record_list<SpeedKey>(v, "ramp", read_speed_key);
}
Result<std::vector<TextOverlay>> read_text_overlays(const Json& v) {
  return read_record_list<TextOverlay>(v, "texts", read_text_overlay);
}
Result<std::vector<Fx>> read_fxs(const Json& v) {
  return read_record_list<Fx>(v, "effects", read_fx);
}

// The lambda gives from_text a callable whose return type it can deduce, and that type becomes the
// result of the whole call, parse errors included.
Result<std::vector<Segment>> read_segments_text(std::string_view text) {
  return from_text(text, [](const Json& v) { return read_segments(v); });
}
Result<std::vector<SpeedKey>> read_speed_keys_text(std::string_view text) {
  return from_text(text, [](const Json& v) { return read_speed_keys(v); });
}
Result<std::vector<TextOverlay>> read_text_overlays_text(std::string_view text) {
  return from_text(text, [](const Json& v) { return read_text_overlays(v); });
}
Result<std::vector<Fx>> read_fxs_text(std::string_view text) {
  return from_text(text, [](const Json& v) { return read_fxs(v); });
}
Result<Segment> read_segment_text(std::string_view text) {
  return from_text(text, [](const Json& v) { return read_segment(v); });
}
Result<Fx> read_fx_text(std::string_view text) {
  return from_text(text, [](const Json& v) { return read_fx(v); });
}
// The text "null" succeeds with an empty optional, so callers must tell an error from "no freeze"
// by the Result and not by the optional.
Result<std::optional<Freeze>> read_freeze_text(std::string_view text) {
  return from_text(text, [](const Json& v) { return read_freeze(v); });
}

OJson write_speed_key(const SpeedKey& key) {
  OJson o = record_object(2);
  add_member(o, "t", key.t);
  add_member(o, "speed", key.speed);
  return o;
}

// Start, end and speed are written for every segment; ramp, smooth and freeze only when set. A
// plain segment therefore has three members, and 6 is the most that can be added.
OJson write_segment(const Segment& segment) {
  OJson o = record_object(6);
  add_member(o, "start", segment.start);
  add_member(o, "end", segment.end);
  add_member(o, "speed", segment.speed);
  if (!segment.ramp.empty()) {
    OJson ramp = OJson::array();
    // get_ref reaches the vector inside the JSON value to reserve room once. It throws unless the
    // value already is an array, so it has to follow OJson::array().
    ramp.get_ref<OJson::array_t&>().reserve(segment.ramp.size());
    for (const auto& k : segment.ramp) ramp.push_back(write_speed_key(k));
    add_member(o, "ramp", std::move(ramp));
  }
  if (!segment.smooth.empty()) add_member(o, "smooth", segment.smooth);
  // Written as [at, length], the order read_freeze expects, so a freeze reads back unchanged.
  if (segment.freeze)
    add_member(o, "freeze", OJson::array({segment.freeze->at, segment.freeze->length}));
  return o;
}

OJson write_fx(const Fx& fx) {
  OJson o = record_object(7);
  add_member(o, "id", fx.id);
  add_member(o, "kind", fx.kind);
  add_member(o, "start", fx.start);
  add_member(o, "end", fx.end);
  add_member(o, "amount", fx.amount);
  add_member(o, "x", fx.x);
  add_member(o, "y", fx.y);
  return o;
}

// Keeps the order of the segments; an empty list gives [] and not null, which read_segments can
// take back as a list.
OJson write_segments(const std::vector<Segment>& segments) {
  OJson out = OJson::array();
  out.get_ref<OJson::array_t&>().reserve(segments.size());
  for (const auto& s : segments) out.push_back(write_segment(s));
  return out;
}

// An empty list gives [] here too, and the effects keep their order.
OJson write_fxs(const std::vector<Fx>& effects) {
  OJson out = OJson::array();
  for (const auto& f : effects) out.push_back(write_fx(f));
  return out;
}

}  // namespace brenx
