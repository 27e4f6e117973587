/*
 * Reads a project from JSON and writes it back. Text is parsed and handed to project_from_value,
 * which calls a reader for each nested record; the record readers bind the value to numbered slots
 * through a field table, fill a default record from them, and return the first error in place of a
 * record. Writing runs the other way through project_to_value, whose one tree serves both the
 * compact and the pretty text. The field tables, the slot numbers in the readers and the order of
 * the writers have to stay in step. Reading checks shape and types, while ranges and allowed
 * values are left to normalize_project.
 */
#include "studio/project.hpp"

#include <fmt/format.h>

#include "common/json_record.hpp"

namespace brenx::studio {

namespace {

// The fields of each record in declaration order: the order of the positional form and of the
// writers.
const std::array<Field, 19> kMusicFields{{
    {"source"}, {"file"}, {"name"}, {"volume"}, {"trackId"}, {"title"}, {"artist"},
    {"licenseType"}, {"licenseVersion"}, {"attribution"}, {"beatGrid"}, {"bpm"}, {"dropMs"},
    {"durationMs"}, {"startOffsetMs"}, {"cuts"}, {"fadeIn"}, {"fadeOut"}, {"missing"},
}};
// A field's position here is its slot number in item_from_value, and the array size has to grow
// with the list.
const std::array<Field, 5> kItemFields{{
    {"id"}, {"file", {}, true}, {"segments"}, {"transition"}, {"missing"},
}};
const std::array<Field, 9> kTextFields{{
    {"id"}, {"text", {}, true}, {"style"}, {"start"}, {"end"}, {"x"}, {"y"}, {"size"}, {"anim"},
}};
const std::array<Field, 3> kAudioMixFields{{{"gameVolume"}, {"music"}, {"duck"}}};
const std::array<Field, 2> kBrandingFields{{{"outro"}, {"watermark"}}};
// Adding a field in the middle shifts the slots after it in project_from_value and changes what
// positional arrays mean, so the end is the place that disturbs neither. The key "template" is
// read into template_, since the bare word is reserved in C++.
const std::array<Field, 17> kProjectFields{{
    {"version"}, {"id"}, {"name"}, {"createdMs"}, {"updatedMs"}, {"aspect"}, {"focusX"},
    {"template"}, {"transition"}, {"items"}, {"texts"}, {"audio"}, {"look"}, {"branding"},
    {"beatSync"}, {"montageStyle"}, {"effects"},
}};

// Reads a bound field over the member's default when the field is given.
#define STUDIO_READ(dest, slot, name) BRENX_READ(dest, slot, name, dest)

// Returns from the reader with the error of a failed read.
#define STUDIO_TRY(dest, expr)                                              \
  do {                                                                      \
    auto studio_r_ = (expr);                                                \
    if (!studio_r_) return std::unexpected(std::move(studio_r_.error()));   \
    (dest) = std::move(*studio_r_);                                         \
  } while (0)

// An item or caption without its first two members has no file or text: in the positional form
// that is a short array.
Result<void> require_two(const Json& v, std::string_view record) {
  // Only arrays are checked; an object goes on to bind_fields. An array of one element gives
  // "invalid length 1, expected struct Item with at least 2 elements".
  if (v.is_array() && v.size() < 2)
    return fail(fmt::format("invalid length {}, expected {} with at least 2 elements", v.size(),
                            record));
  return {};
}

// Takes exactly two integers, so [500, 1200] is a cut from 500 to 1200 ms. A reversed or negative
// pair is still read here; valid_music_cuts is what turns it down.
Result<MusicCut> cut_from_value(const Json& v) {
  if (!v.is_array()) return std::unexpected(detail::type_error("cuts", "a pair of integers", v));
  if (v.size() != 2)
    return fail(fmt::format("invalid length {}, expected a cut of 2 integers", v.size()));
  MusicCut cut{};
  // The macro returns from this function on a failed read, so the second number is looked at only
  // when the first was good.
  STUDIO_TRY(cut[0], read_value<std::int64_t>(v[0], "cuts"));
  STUDIO_TRY(cut[1], read_value<std::int64_t>(v[1], "cuts"));
  return cut;
}

}  // namespace

// The slot numbers follow kMusicFields. A field that is not given keeps the value the fresh Music
// started with, so the record's member defaults are also the defaults of the format.
Result<Music> music_from_value(const Json& v) {
  auto slots = bind_fields(v, kMusicFields, "struct Music");
  if (!slots) return std::unexpected(std::move(slots.error()));
  const Slots& s = *slots;
  Music m;
  STUDIO_READ(m.source, s[0], "source");
  STUDIO_READ(m.file, s[1], "file");
  STUDIO_READ(m.name, s[2], "name");
  STUDIO_READ(m.volume, s[3], "volume");
  STUDIO_READ(m.trackId, s[4], "trackId");
  STUDIO_READ(m.title, s[5], "title");
  STUDIO_READ(m.artist, s[6], "artist");
  STUDIO_READ(m.licenseType, s[7], "licenseType");
  STUDIO_READ(m.licenseVersion, s[8], "licenseVersion");
  STUDIO_READ(m.attribution, s[9], "attribution");
  STUDIO_READ(m.beatGrid, s[10], "beatGrid");
  STUDIO_READ(m.bpm, s[11], "bpm");
  STUDIO_READ(m.dropMs, s[12], "dropMs");
  STUDIO_READ(m.durationMs, s[13], "durationMs");
  STUDIO_READ(m.startOffsetMs, s[14], "startOffsetMs");
  // The cuts are a list of pairs, so each goes through cut_from_value, and a failure of the list
  // read is returned as the failure of the whole music record.
  STUDIO_TRY(m.cuts, read_record_list_field<MusicCut>(s[15], "cuts", cut_from_value));
  STUDIO_READ(m.fadeIn, s[16], "fadeIn");
  STUDIO_READ(m.fadeOut, s[17], "fadeOut");
  STUDIO_READ(m.missing, s[18], "missing");
  return m;
}

Result<Item> item_from_value(const Json& v) {
  // Runs before the binding so that a short array is reported by its length and the record's name.
  if (auto ok = require_two(v, "struct Item"); !ok) return std::unexpected(std::move(ok.error()));
  auto slots = bind_fields(v, kItemFields, "struct Item");
  if (!slots) return std::unexpected(std::move(slots.error()));
  const Slots& s = *slots;
  Item it;
  STUDIO_READ(it.id, s[0], "id");
  STUDIO_READ(it.file, s[1], "file");
  // A failed read of the pieces fails the item; none of it is returned half filled.
  STUDIO_TRY(it.segments, read_record_list_field<Segment>(s[2], "segments", read_segment));
  STUDIO_READ(it.transition, s[3], "transition");
  STUDIO_READ(it.missing, s[4], "missing");
  return it;
}

Result<Text> text_from_value(const Json& v) {
  // Same length check as for an item: the text is the second member, so a shorter array cannot
  // hold it.
  if (auto ok = require_two(v, "struct Text"); !ok) return std::unexpected(std::move(ok.error()));
  auto slots = bind_fields(v, kTextFields, "struct Text");
  if (!slots) return std::unexpected(std::move(slots.error()));
  const Slots& s = *slots;
  Text t;
  STUDIO_READ(t.id, s[0], "id");
  STUDIO_READ(t.text, s[1], "text");
  STUDIO_READ(t.style, s[2], "style");
  // The times are taken as they come, without comparing start and end; normalize_project later
  // drops a caption that does not end after it starts.
  STUDIO_READ(t.start, s[3], "start");
  STUDIO_READ(t.end, s[4], "end");
  STUDIO_READ(t.x, s[5], "x");
  STUDIO_READ(t.y, s[6], "y");
  STUDIO_READ(t.size, s[7], "size");
  STUDIO_READ(t.anim, s[8], "anim");
  return t;
}

Result<AudioMix> audio_mix_from_value(const Json& v) {
  auto slots = bind_fields(v, kAudioMixFields, "struct AudioMix");
  if (!slots) return std::unexpected(std::move(slots.error()));
  const Slots& s = *slots;
  AudioMix a;
  STUDIO_READ(a.gameVolume, s[0], "gameVolume");
  // An absent member and a null both mean no music. The null has to be caught here, because
  // write_audio_mix writes one for a project without music and that must read back as none.
  if (s[1] && !s[1]->is_null()) STUDIO_TRY(a.music, music_from_value(*s[1]));
  STUDIO_READ(a.duck, s[2], "duck");
  return a;
}

Result<Branding> branding_from_value(const Json& v) {
  auto slots = bind_fields(v, kBrandingFields, "struct Branding");
  if (!slots) return std::unexpected(std::move(slots.error()));
  // Starts from the defaults, so a setting that is not given keeps its default.
  Branding b;
  STUDIO_READ(b.outro, (*slots)[0], "outro");
  STUDIO_READ(b.watermark, (*slots)[1], "watermark");
  return b;
}

// Reads a bare list of items, so it can be used without a project around it; project_from_value
// uses it for its own member.
Result<std::vector<Item>> items_from_value(const Json& v) {
  return read_record_list<Item>(v, "items", item_from_value);
}

Result<std::vector<Text>> texts_from_value(const Json& v) {
  return read_record_list<Text>(v, "texts", text_from_value);
}

Result<Project> project_from_value(const Json& v) {
  auto slots = bind_fields(v, kProjectFields, "struct Project");
  if (!slots) return std::unexpected(std::move(slots.error()));
  const Slots& s = *slots;
  Project p;
  STUDIO_READ(p.version, s[0], "version");
  STUDIO_READ(p.id, s[1], "id");
  STUDIO_READ(p.name, s[2], "name");
  STUDIO_READ(p.createdMs, s[3], "createdMs");
  STUDIO_READ(p.updatedMs, s[4], "updatedMs");
  STUDIO_READ(p.aspect, s[5], "aspect");
  STUDIO_READ(p.focusX, s[6], "focusX");
  STUDIO_READ(p.template_, s[7], "template");
  STUDIO_READ(p.transition, s[8], "transition");
  // An absent list leaves the default in place. Unlike the music, a null is not skipped here but
  // handed to the list's reader; the same goes for the texts, audio, branding and effects below.
  if (s[9]) STUDIO_TRY(p.items, items_from_value(*s[9]));
  if (s[10]) STUDIO_TRY(p.texts, texts_from_value(*s[10]));
  if (s[11]) STUDIO_TRY(p.audio, audio_mix_from_value(*s[11]));
  STUDIO_READ(p.look, s[12], "look");
  if (s[13]) STUDIO_TRY(p.branding, branding_from_value(*s[13]));
  STUDIO_READ(p.beatSync, s[14], "beatSync");
  STUDIO_READ(p.montageStyle, s[15], "montageStyle");
  if (s[16]) STUDIO_TRY(p.effects, read_fxs(*s[16]));
  return p;
}

Result<Project> project_from_text(std::string_view text) {
  // A byte order mark at the start is not part of the JSON, so it is taken off before the strict
  // parse.
  auto json = parse_strict(strip_bom(text));
  if (!json) return std::unexpected(std::move(json.error()));
  return project_from_value(*json);
}

// Writes pairs in the form cut_from_value reads, such as [[0,15000],[30000,45000]]. Without cuts
// no member is added at all.
void cuts_to_value(OJson& music, const std::vector<MusicCut>& cuts) {
  if (cuts.empty()) return;
  OJson list = OJson::array();
  for (const auto& c : cuts) list.push_back(OJson::array({c[0], c[1]}));
  add_member(music, "cuts", std::move(list));
}

// Members are added in the order of kMusicFields. Some are written every time, others only when
// they hold something, so 19 is the most members the object can have.
OJson write_music(const Music& m) {
  OJson o = record_object(19);
  add_member(o, "source", m.source);
  add_member(o, "file", m.file);
  add_member(o, "name", m.name);
  add_member(o, "volume", m.volume);
  if (m.trackId) add_member(o, "trackId", *m.trackId);
  // Holds pointers, so the strings are not copied just to be tested for being empty.
  const std::pair<const char*, const std::string*> texts[] = {
      {"title", &m.title},
      {"artist", &m.artist},
      {"licenseType", &m.licenseType},
      {"licenseVersion", &m.licenseVersion},
      {"attribution", &m.attribution},
  };
  for (const auto& [key, value] : texts)
    if (!value->empty()) add_member(o, key, *value);
  if (!m.beatGrid.empty()) add_member(o, "beatGrid", m.beatGrid);
  if (m.bpm) add_member(o, "bpm", *m.bpm);
  if (m.dropMs) add_member(o, "dropMs", *m.dropMs);
  // A length of 0 means not known and is left out, while the start offset is written even when it
  // is 0.
  if (m.durationMs != 0) add_member(o, "durationMs", m.durationMs);
  add_member(o, "startOffsetMs", m.startOffsetMs);
  cuts_to_value(o, m.cuts);
  // Fades are written whether or not they are set, unlike bpm and dropMs, which are left out when
  // they have no value.
  add_member(o, "fadeIn", opt_json(m.fadeIn));
  add_member(o, "fadeOut", opt_json(m.fadeOut));
  add_member(o, "missing", m.missing);
  return o;
}

OJson write_item(const Item& it) {
  OJson o = record_object(5);
  add_member(o, "id", it.id);
  add_member(o, "file", it.file);
  add_member(o, "segments", write_segments(it.segments));
  // Written for every item, also when it has no transition of its own and follows the project's.
  add_member(o, "transition", opt_json(it.transition));
  add_member(o, "missing", it.missing);
  return o;
}

OJson write_text(const Text& t) {
  OJson o = record_object(9);
  add_member(o, "id", t.id);
  add_member(o, "text", t.text);
  add_member(o, "style", t.style);
  add_member(o, "start", t.start);
  add_member(o, "end", t.end);
  add_member(o, "x", t.x);
  add_member(o, "y", t.y);
  add_member(o, "size", t.size);
  // Left out for "none", so a caption without an animation has eight members instead of nine.
  if (t.anim != "none") add_member(o, "anim", t.anim);
  return o;
}

OJson write_audio_mix(const AudioMix& a) {
  OJson o = record_object(3);
  add_member(o, "gameVolume", a.gameVolume);
  // The member is present even without music, as an explicit null that audio_mix_from_value reads
  // back as none.
  add_member(o, "music", a.music ? write_music(*a.music) : OJson(nullptr));
  add_member(o, "duck", a.duck);
  return o;
}

OJson write_branding(const Branding& b) {
  OJson o = record_object(2);
  add_member(o, "outro", b.outro);
  add_member(o, "watermark", b.watermark);
  return o;
}

// Builds the tree for both text forms in the order of kProjectFields. Values are written as they
// stand, so a caller that wants them checked has to normalize the project first.
OJson project_to_value(const Project& p) {
  OJson o = record_object(17);
  add_member(o, "version", p.version);
  add_member(o, "id", p.id);
  add_member(o, "name", p.name);
  add_member(o, "createdMs", p.createdMs);
  add_member(o, "updatedMs", p.updatedMs);
  add_member(o, "aspect", p.aspect);
  add_member(o, "focusX", p.focusX);
  add_member(o, "template", p.template_);
  add_member(o, "transition", p.transition);
  OJson items = OJson::array();
  for (const auto& it : p.items) items.push_back(write_item(it));
  add_member(o, "items", std::move(items));
  OJson texts = OJson::array();
  for (const auto& t : p.texts) texts.push_back(write_text(t));
  add_member(o, "texts", std::move(texts));
  add_member(o, "audio", write_audio_mix(p.audio));
  add_member(o, "look", p.look);
  add_member(o, "branding", write_branding(p.branding));
  // Written only when set, which keeps "not set" apart from false: normalize_project may turn beat
  // sync on for the first but leaves the second alone.
  if (p.beatSync) add_member(o, "beatSync", *p.beatSync);
  if (p.montageStyle) add_member(o, "montageStyle", *p.montageStyle);
  // An empty list adds no member, while empty items and texts are still written as empty arrays.
  if (!p.effects.empty()) add_member(o, "effects", write_fxs(p.effects));
  return o;
}

// Shares its tree with the pretty form below, so a member added to project_to_value shows up in
// both.
std::string project_to_json(const Project& p) { return dump_compact(project_to_value(p)); }

std::string project_to_pretty_json(const Project& p) { return dump_pretty(project_to_value(p)); }

}  // namespace brenx::studio
