/*
 * Turns the program's settings and its list of pending recordings into state.json and back.
 * Reading goes from text through a strict parse and the field tables to a State with its nested
 * records; writing builds JSON in a set key order and hands it to an atomic file write. Loading,
 * saving and the load-change-save of update_state share one recursive lock, so each change starts
 * from what the file holds then. When the file on disk does not parse, a save first puts its bytes
 * in a second file beside it, and gives up if that fails.
 */
#include "app/state.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "app/paths.hpp"
#include "common/files.hpp"

namespace brenx {

namespace {

const std::vector<Field>& score_mark_fields() {
  static const std::vector<Field> f = {{"at_ms", {}, true}, {"rounds", {}, true}};
  return f;
}

// The position of an entry is the slot number read_pending uses. Inserting one in the middle
// shifts all later slots, so the indexes there must change with it.
const std::vector<Field>& pending_fields() {
  static const std::vector<Field> f = {
      {"file", {}, true},   {"started_at_ms", {}, true}, {"stopped_at_ms", {}, true},
      {"marks"},            {"manual"},                  {"first_frame_ms"},
      {"audio_file"},       {"audio_started_at_ms"},
  };
  return f;
}

// Positions here are the slot numbers in read_state: lastSyncAt is 0, pendingClips 12,
// abilityCastsOffered 30. Append new entries at the end and read them with the next index. Where
// an entry has a second spelling, to_json still writes the first.
const std::vector<Field>& state_fields() {
  static const std::vector<Field> f = {
      {"lastSyncAt"},
      {"synced"},
      {"optedInPuuid", {"opted_in_puuid"}},
      {"boundPuuid", {"bound_puuid"}},
      {"lastAgent", {"last_agent"}},
      {"lastTier", {"last_tier"}},
      {"lastStored", {"last_stored"}},
      {"autoSync"},
      {"autostart"},
      {"autoClip"},
      {"clipCapBytes"},
      {"clipSensitivity"},
      {"pendingClips"},
      {"aimAnalysis"},
      {"aimKeepRaw"},
      {"recordAudio"},
      {"overlay"},
      {"overlayPos"},
      {"popoutGeom"},
      {"popoutAuto"},
      {"focusOverlay"},
      {"hideHistoryNames"},
      {"editorTutorialSeen"},
      {"replayAsked"},
      {"autoReplays"},
      {"replaysSent"},
      {"trackClockFixed"},
      {"omenLandingsSent"},
      {"decoderBuilds"},
      {"patch1306Offered"},
      {"abilityCastsOffered"},
  };
  return f;
}

// Accepts an array of exactly N integers and stops at the first element that does not read. With N
// = 4, [10, 20, 300] is refused for its length instead of being filled up with a zero.
template <std::size_t N>
Result<std::array<std::int32_t, N>> read_int_array(const Json& v, std::string_view field) {
  if (!v.is_array() || v.size() != N)
    return fail(fmt::format("invalid value for field `{}`, expected an array of {} integers",
                            field, N));
  std::array<std::int32_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto x = read_value<std::int32_t>(v[i], field);
    if (!x) return std::unexpected(x.error());
    out[i] = *x;
  }
  return out;
}

}  // namespace

Result<ScoreMark> read_score_mark(const Json& v) {
  auto slots = bind_fields(v, score_mark_fields(), "struct ScoreMark");
  if (!slots) return std::unexpected(slots.error());
  ScoreMark m;
  BRENX_READ(m.at_ms, (*slots)[0], "at_ms");
  BRENX_READ(m.rounds, (*slots)[1], "rounds");
  return m;
}

// Fails as a whole on the first bad value, marks included. read_state passes that error up in
// turn, so one damaged mark makes the complete state unreadable.
Result<Pending> read_pending(const Json& v) {
  auto slots = bind_fields(v, pending_fields(), "struct Pending");
  if (!slots) return std::unexpected(slots.error());
  const Slots& s = *slots;
  Pending p;
  BRENX_READ(p.file, s[0], "file");
  BRENX_READ(p.started_at_ms, s[1], "started_at_ms");
  BRENX_READ(p.stopped_at_ms, s[2], "stopped_at_ms");
  // Without `marks` the list stays empty; when the key is there it must hold an array, so a null
  // is an error.
  if (s[3]) {
    if (!s[3]->is_array()) return std::unexpected(detail::type_error("marks", "an array", *s[3]));
    for (const auto& e : *s[3]) {
      auto m = read_score_mark(e);
      if (!m) return std::unexpected(m.error());
      p.marks.push_back(*m);
    }
  }
  BRENX_READ(p.manual, s[4], "manual");
  BRENX_READ(p.first_frame_ms, s[5], "first_frame_ms");
  BRENX_READ(p.audio_file, s[6], "audio_file");
  BRENX_READ(p.audio_started_at_ms, s[7], "audio_started_at_ms");
  // These three keys are looked up by name and are not in pending_fields, so they have no slot
  // number. Each may be missing, which leaves the member as Pending made it; a value of the wrong
  // type still fails the record.
  if (v.is_object()) {
    if (auto it = v.find("cut_attempts"); it != v.end()) {
      auto n = read_value<std::uint32_t>(*it, "cut_attempts");
      if (!n) return std::unexpected(n.error());
      p.cut_attempts = *n;
    }
    if (auto it = v.find("match_started_at_ms"); it != v.end()) {
      auto at = read_value<std::int64_t>(*it, "match_started_at_ms");
      if (!at) return std::unexpected(at.error());
      p.match_started_at_ms = *at;
    }
    if (auto it = v.find("adopted"); it != v.end()) {
      auto a = read_value<bool>(*it, "adopted");
      if (!a) return std::unexpected(a.error());
      p.adopted = *a;
    }
  }
  return p;
}

// Fills the State slot by slot and returns the first error, so callers get a complete record or
// none, never a half-read one. Fields that are not plain values are unpacked by hand below.
Result<State> read_state(const Json& v) {
  auto slots = bind_fields(v, state_fields(), "struct State");
  if (!slots) return std::unexpected(slots.error());
  const Slots& s = *slots;
  State st;
  BRENX_READ(st.lastSyncAt, s[0], "lastSyncAt");
  BRENX_READ(st.synced, s[1], "synced");
  BRENX_READ(st.optedInPuuid, s[2], "optedInPuuid");
  BRENX_READ(st.boundPuuid, s[3], "boundPuuid");
  BRENX_READ(st.lastAgent, s[4], "lastAgent");
  BRENX_READ(st.lastTier, s[5], "lastTier");
  BRENX_READ(st.lastStored, s[6], "lastStored");
  BRENX_READ(st.autoSync, s[7], "autoSync");
  BRENX_READ(st.autostart, s[8], "autostart");
  BRENX_READ(st.autoClip, s[9], "autoClip");
  BRENX_READ(st.clipCapBytes, s[10], "clipCapBytes");
  BRENX_READ(st.clipSensitivity, s[11], "clipSensitivity");
  if (s[12]) {
    if (!s[12]->is_array())
      return std::unexpected(detail::type_error("pendingClips", "an array", *s[12]));
    // Keeps the file's order, which to_json writes back unchanged.
    for (const auto& e : *s[12]) {
      auto p = read_pending(e);
      if (!p) return std::unexpected(p.error());
      st.pendingClips.push_back(std::move(*p));
    }
  }
  BRENX_READ(st.aimAnalysis, s[13], "aimAnalysis");
  BRENX_READ(st.aimKeepRaw, s[14], "aimKeepRaw");
  BRENX_READ(st.recordAudio, s[15], "recordAudio");
  BRENX_READ(st.overlay, s[16], "overlay");
  // An object from window label to a pair of integers. One entry of the wrong length or type
  // rejects the whole state, not just that window.
  if (s[17]) {
    if (!s[17]->is_object())
      return std::unexpected(detail::type_error("overlayPos", "an object", *s[17]));
    for (auto it = s[17]->begin(); it != s[17]->end(); ++it) {
      auto xy = read_int_array<2>(it.value(), "overlayPos");
      if (!xy) return std::unexpected(xy.error());
      st.overlayPos[it.key()] = *xy;
    }
  }
  // A null counts as "not set" here, unlike pendingClips and overlayPos, where a null is a type
  // error.
  if (s[18] && !s[18]->is_null()) {
    auto g = read_int_array<4>(*s[18], "popoutGeom");
    if (!g) return std::unexpected(g.error());
    st.popoutGeom = *g;
  }
  BRENX_READ(st.popoutAuto, s[19], "popoutAuto");
  BRENX_READ(st.focusOverlay, s[20], "focusOverlay");
  BRENX_READ(st.hideHistoryNames, s[21], "hideHistoryNames");
  BRENX_READ(st.editorTutorialSeen, s[22], "editorTutorialSeen");
  BRENX_READ(st.replayAsked, s[23], "replayAsked");
  BRENX_READ(st.autoReplays, s[24], "autoReplays");
  BRENX_READ(st.replaysSent, s[25], "replaysSent");
  BRENX_READ(st.trackClockFixed, s[26], "trackClockFixed");
  BRENX_READ(st.omenLandingsSent, s[27], "omenLandingsSent");
  BRENX_READ(st.decoderBuilds, s[28], "decoderBuilds");
  BRENX_READ(st.patch1306Offered, s[29], "patch1306Offered");
  BRENX_READ(st.abilityCastsOffered, s[30], "abilityCastsOffered");
  return st;
}

OJson to_json(const ScoreMark& m) {
  OJson o = OJson::object();
  o["at_ms"] = m.at_ms;
  o["rounds"] = m.rounds;
  return o;
}

// The counterpart of read_pending: a key added to one must be added to the other, or the value is
// lost at the next save.
OJson to_json(const Pending& p) {
  OJson o = OJson::object();
  o["file"] = p.file;
  o["started_at_ms"] = p.started_at_ms;
  o["stopped_at_ms"] = p.stopped_at_ms;
  OJson marks = OJson::array();
  for (const auto& m : p.marks) marks.push_back(to_json(m));
  o["marks"] = std::move(marks);
  o["manual"] = OJson(p.manual);
  o["first_frame_ms"] = p.first_frame_ms;
  o["audio_file"] = opt_json(p.audio_file);
  o["audio_started_at_ms"] = opt_json(p.audio_started_at_ms);
  // The last three keys are written only when they carry something: a count of 2 appears as 2, a
  // count of 0 leaves no key. read_pending accepts their absence for that reason.
  if (p.cut_attempts > 0) o["cut_attempts"] = p.cut_attempts;
  if (p.match_started_at_ms) o["match_started_at_ms"] = *p.match_started_at_ms;
  if (p.adopted) o["adopted"] = true;
  return o;
}

// Writes the complete record each time, so a member left out here vanishes from the file at the
// next save. The names must match state_fields, or read_state will not find the value again.
OJson to_json(const State& s) {
  OJson o = OJson::object();
  o["lastSyncAt"] = opt_json(s.lastSyncAt);
  o["synced"] = OJson(s.synced);
  o["optedInPuuid"] = opt_json(s.optedInPuuid);
  o["boundPuuid"] = opt_json(s.boundPuuid);
  o["lastAgent"] = opt_json(s.lastAgent);
  o["lastTier"] = opt_json(s.lastTier);
  o["lastStored"] = opt_json(s.lastStored);
  o["autoSync"] = opt_json(s.autoSync);
  o["autostart"] = opt_json(s.autostart);
  o["autoClip"] = opt_json(s.autoClip);
  o["clipCapBytes"] = opt_json(s.clipCapBytes);
  o["clipSensitivity"] = opt_json(s.clipSensitivity);
  OJson pending = OJson::array();
  for (const auto& p : s.pendingClips) pending.push_back(to_json(p));
  o["pendingClips"] = std::move(pending);
  o["aimAnalysis"] = opt_json(s.aimAnalysis);
  o["aimKeepRaw"] = opt_json(s.aimKeepRaw);
  o["recordAudio"] = opt_json(s.recordAudio);
  o["overlay"] = opt_json(s.overlay);
  OJson pos = OJson::object();
  for (const auto& [label, xy] : s.overlayPos) pos[label] = OJson(xy);
  o["overlayPos"] = std::move(pos);
  o["popoutGeom"] = opt_json(s.popoutGeom);
  o["popoutAuto"] = opt_json(s.popoutAuto);
  o["focusOverlay"] = opt_json(s.focusOverlay);
  o["hideHistoryNames"] = opt_json(s.hideHistoryNames);
  o["editorTutorialSeen"] = opt_json(s.editorTutorialSeen);
  o["replayAsked"] = OJson(s.replayAsked);
  o["autoReplays"] = opt_json(s.autoReplays);
  o["replaysSent"] = OJson(s.replaysSent);
  o["trackClockFixed"] = s.trackClockFixed;
  o["omenLandingsSent"] = s.omenLandingsSent;
  o["decoderBuilds"] = s.decoderBuilds;
  o["patch1306Offered"] = s.patch1306Offered;
  o["abilityCastsOffered"] = s.abilityCastsOffered;
  return o;
}

std::string serialize_state(const State& s) { return dump_pretty(to_json(s)); }

fs::path state_path() { return data_dir() / "state.json"; }

// Recursive because update_state holds it while calling load_state and save_state, which lock it
// themselves; a plain mutex would deadlock there. Code that does its own load and save as one step
// can hold it in the same way.
std::recursive_mutex& state_lock() {
  static std::recursive_mutex m;
  return m;
}

namespace {

// replace_extension adds the dot itself, so state.json becomes state.unreadable.json in the same
// folder.
fs::path unreadable_path() {
  fs::path p = state_path();
  p.replace_extension("unreadable.json");
  return p;
}

// How the bytes of state.json read: a record, or the reason they do not.
Result<State> parse_state_text(std::string_view text) {
  // A leading byte order mark is dropped before parsing, so a file saved by an editor that adds
  // one still reads.
  auto json = parse_strict(strip_bom(text));
  if (!json) return std::unexpected(json.error());
  return read_state(*json);
}

// There is one name for the copy, so a later unreadable file takes the place of an earlier one.
Result<void> copy_aside(std::string_view bytes) {
  return write_file_atomic(unreadable_path(), bytes, {}, 0600);
}

}  // namespace

// Gives a State in every case and tells the caller of trouble only through not_read.set, which is
// raised when the file seems to exist but its bytes could not be fetched. save_state looks at that
// flag later.
State load_state() {
  std::lock_guard lock(state_lock());
  auto text = read_file(state_path());
  if (!text) {
    State unset;
    std::error_code ec;
    // Missing is the one failure that means "no settings yet".
    unset.not_read.set = fs::symlink_status(state_path(), ec).type() != fs::file_type::not_found;
    return unset;
  }
  // Nothing is copied at this point; save_state puts such bytes aside before it replaces the file.
  if (!is_valid_utf8(*text)) return State{};
  auto st = parse_state_text(*text);
  if (st) return std::move(*st);
  (void)copy_aside(*text);
  std::fprintf(stderr,
               "brenx: state.json could not be read (%s). A copy is at %s and this session "
               "starts from defaults.\n",
               st.error().full().c_str(), unreadable_path().string().c_str());
  return State{};
}

// Checks what is on disk before replacing it, and refuses with an error when the old contents
// would be lost. A first save finds no file and goes straight to the write.
Result<void> save_state(const State& s) {
  std::lock_guard lock(state_lock());
  fs::path path = state_path();
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // Never replace a file we could not read without keeping its bytes.
    auto old = read_file(path);
    if (!old) return fail("state.json exists but cannot be read: " + old.error().full());
    // The same two tests as in load_state, so "readable" means that a load would now return these
    // settings.
    bool readable = is_valid_utf8(*old) && parse_state_text(*old).has_value();
    // Defaults that stand in for settings which could not be read a moment ago must not wipe
    // them now that they read again.
    if (readable && s.not_read.set)
      return fail("state.json could not be read before this change; it is kept as it is");
    // An unreadable file is copied before the write, and a failed copy stops the save. When
    // load_state has already put the same bytes aside, the comparison finds them equal and no
    // second copy is made.
    if (!readable) {
      auto kept = read_file(unreadable_path());
      if (!kept || *kept != *old) {
        if (auto c = copy_aside(*old); !c)
          return fail("keeping the unreadable state.json aside: " + c.error().full());
      }
    }
  }
  if (auto made = make_data_dir(); !made) return made;
  return write_file_atomic(path, serialize_state(s), {}, 0600);
}

// The lock is held from load to save, so two threads changing different settings cannot undo each
// other's work. `change` runs inside it and should be short. It should edit the State it is given:
// an update_state called from within would be overwritten when the outer one saves.
State update_state(const std::function<void(State&)>& change) {
  std::lock_guard lock(state_lock());
  State s = load_state();
  change(s);
  (void)save_state(s);
  return s;
}

// Drops entries from the front, where the oldest are if callers append: 503 entries lose the first
// 3 and keep the last 500. It edits the State in memory only, so the caller has to save it.
void trim_replays_sent(State& s) {
  constexpr std::size_t kKeep = 500;
  // Without this size check, stepping 500 back from the end of a shorter list would go past its
  // beginning.
  if (s.replaysSent.size() > kKeep)
    s.replaysSent.erase(s.replaysSent.begin(),
                        s.replaysSent.end() - static_cast<std::ptrdiff_t>(kKeep));
}

}  // namespace brenx
