/*
 * Converts a recording's match link to and from JSON: read_match_note loads the file and passes
 * its text to parse_match_note, and serialize_match_note writes the same three keys.
 */
#include "aim/match_link.hpp"

#include "aim/json_in.hpp"
#include "aim/json_out.hpp"
#include "common/files.hpp"

namespace brenx::aim {

namespace {
// The order counts: parse_match_note fetches each value by its position here, 0 to 2, so moving a
// key means changing its index there.
constexpr Key kMatchNote[] = {{"match_id", true}, {"game_zero_ms", true}, {"estimated", false}};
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
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto m = parse_match_note(*text);
  if (!m) return std::nullopt;
  return std::move(*m);
}

}  // namespace brenx::aim
