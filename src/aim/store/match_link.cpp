/*
 * Keeps two small JSON notes per recording and decides from them whether a replay attempt should
 * run. Both notes take the same path: JsonOut writes the struct key by key, and reading parses the
 * text, binds its keys to a table and fetches each field by its index there. replay_attempt_due
 * weighs the link, the stored note and an in-memory failure count; finish_replay_attempt then
 * writes a new note or raises that count. The counts live in one static map behind one mutex and
 * end with the program.
 */
#include "aim/store/match_link.hpp"

#include <map>
#include <mutex>

#include "aim/store/files.hpp"
#include "aim/store/json_in.hpp"
#include "aim/store/json_out.hpp"
#include "aim/store/report.hpp"
#include "app/paths.hpp"
#include "common/files.hpp"

namespace brenx::aim {

namespace {
// The position of a key is the index its parser passes to AIM_GET, so table and parser must change
// together.
constexpr Key kMatchNote[] = {{"match_id", true}, {"game_zero_ms", true}, {"estimated", false}};
constexpr Key kReplayNote[] = {{"match_id", true}, {"decoder_builds", true}, {"outcome", true},
                               {"detail", false},  {"at_ms", true},          {"aim_version", false}};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::mutex& failures_lock() {
  static std::mutex m;
  return m;
}
// std::less<> lets find take a string_view without building a std::string. Touch the map only with
// failures_lock held.
std::map<std::string, std::uint32_t, std::less<>>& failures() {
  static std::map<std::string, std::uint32_t, std::less<>> f;
  return f;
}

}  // namespace

Result<MatchNote> parse_match_note(std::string_view text) {
  auto doc = JDoc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto s = bind_keys(*doc, doc->root(), kMatchNote, "struct MatchNote");
  if (!s) return std::unexpected(std::move(s.error()));
  MatchNote m;
  AIM_GET(m.match_id, *doc, *s, 0, "match_id");
  AIM_GET(m.game_zero_ms, *doc, *s, 1, "game_zero_ms");
  AIM_GET(m.estimated, *doc, *s, 2, "estimated");
  return m;
}

std::string serialize_match_note(const MatchNote& m) {
  JsonOut o;
  o.obj().kv("match_id", m.match_id).kv("game_zero_ms", m.game_zero_ms)
      .kv("estimated", m.estimated).end_obj();
  return o.take();
}

std::optional<MatchNote> read_match_note(const fs::path& path) {
  return read_record_file(path, parse_match_note);
}

void save_match_link(const fs::path& data, std::string_view recording, std::string_view match_id,
                     std::int64_t game_zero_ms, bool estimated) {
  // Checked before the folder is created, so an unknown recording leaves neither a folder nor a
  // stray link file.
  if (!present(aim_report_path(data, recording)) && !present(aim_job_path(data, recording))) return;
  std::error_code ec;
  fs::create_directories(aim_dir(data), ec);
  (void)write_file_atomic(match_link_path(data, recording),
                          serialize_match_note(MatchNote{std::string(match_id), game_zero_ms, estimated}),
                          fs::path(match_link_path(data, recording).string() + ".tmp"));
  // Only the match fields change; every other field keeps the value the report holds now.
  (void)modify_aim_report(data, recording, [&](AimReport& r) {
    // If only `estimated` differs, this returns false and the report keeps its old flag, while the
    // link file written above already holds the new one.
    if (r.match_id == match_id && r.game_zero_ms == game_zero_ms) return false;
    r.match_id = std::string(match_id);
    r.game_zero_ms = game_zero_ms;
    // The report holds either true or no value here, not false.
    r.game_zero_estimated = estimated ? std::optional<bool>(true) : std::nullopt;
    return true;
  });
}

Result<ReplayNote> parse_replay_note(std::string_view text) {
  auto doc = JDoc::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto s = bind_keys(*doc, doc->root(), kReplayNote, "struct ReplayNote");
  if (!s) return std::unexpected(std::move(s.error()));
  ReplayNote n;
  AIM_GET(n.match_id, *doc, *s, 0, "match_id");
  AIM_GET(n.decoder_builds, *doc, *s, 1, "decoder_builds");
  AIM_GET(n.outcome, *doc, *s, 2, "outcome");
  AIM_GET(n.detail, *doc, *s, 3, "detail");
  AIM_GET(n.at_ms, *doc, *s, 4, "at_ms");
  AIM_GET(n.aim_version, *doc, *s, 5, "aim_version");
  return n;
}

std::string serialize_replay_note(const ReplayNote& n) {
  JsonOut o;
  o.obj().kv("match_id", n.match_id).kv("decoder_builds", n.decoder_builds)
      .kv("outcome", n.outcome).kv("detail", n.detail).kv("at_ms", n.at_ms)
      .kv("aim_version", n.aim_version).end_obj();
  return o.take();
}

std::optional<ReplayNote> read_replay_note(const fs::path& path) {
  return read_record_file(path, parse_replay_note);
}

void save_replay_note(std::string_view match_id, std::string_view decoder_builds,
                      const fs::path& data, std::string_view stem, std::string_view outcome,
                      std::optional<std::string> detail) {
  // Filled by position: the first three fields are all strings, so swapping two of them would
  // still compile.
  ReplayNote n{std::string(match_id), std::string(decoder_builds), std::string(outcome),
               std::move(detail), now_ms(), kAimVersion};
  fs::path path = replay_note_path(data, stem);
  (void)write_file_atomic(path, serialize_replay_note(n), fs::path(path.string() + ".tmp"));
}

std::uint32_t replay_save_failures(std::string_view stem) {
  std::lock_guard lock(failures_lock());
  // find adds nothing for an unknown stem, where operator[] would insert a zero.
  auto it = failures().find(stem);
  return it == failures().end() ? 0 : it->second;
}

void reset_replay_save_failures() {
  std::lock_guard lock(failures_lock());
  failures().clear();
}

bool replay_attempt_due(const MatchNote& link, const std::optional<ReplayNote>& note,
                        std::string_view decoder_builds_today, std::string_view stem) {
  // Asked before the note, because failed saves leave no note behind and the next test alone would
  // allow a try each time.
  if (replay_save_failures(stem) >= kMaxReplaySaveFailures) return false;
  if (!note) return true;
  // An "unreadable" note stays settled only while the two build texts are equal as a whole; other
  // outcomes ignore the builds. A note from a newer aim version also counts as settled.
  bool settled = note->match_id == link.match_id && note->aim_version >= kAimVersion &&
                 (note->outcome != "unreadable" || note->decoder_builds == decoder_builds_today);
  return !settled;
}

void finish_replay_attempt(std::string_view match_id, std::string_view decoder_builds,
                           const fs::path& data, std::string_view stem, std::string_view outcome,
                           std::optional<std::string> detail, bool report_saved) {
  if (outcome == "applied" && !report_saved) {
    std::lock_guard lock(failures_lock());
    // A new stem starts at 0, so its third failure makes the count 3 and replay_attempt_due then
    // refuses it.
    ++failures()[std::string(stem)];
    return;
  }
  save_replay_note(match_id, decoder_builds, data, stem, outcome, std::move(detail));
}

}  // namespace brenx::aim
