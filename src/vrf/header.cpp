/*
 * Reads the header chunk in two independent ways: a cursor steps through its fields up to the
 * flags, and a text search over the same bytes finds the players. parse_header_chunk gathers both
 * and leaves an unknown branch to its caller, while read_header_chunk refuses one and also
 * requires the given account among the players. The fields carry no tags, so one wrong width
 * shifts all that follow; the branch prefix, the level count and the map path are tested to notice
 * such a shift.
 */
#include "vrf/header.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "vrf/try.hpp"

namespace brenx::vrf {

namespace {

constexpr std::uint32_t kMaxCustomVersions = 64;
constexpr std::uint32_t kMaxLevels = 8;

// A fixed-width read that only advances; errors end the whole header read.
struct Cursor {
  Bytes file;
  // Moves only after a successful read. Code that adds to it directly skips bytes unchecked, and a
  // skip too far shows up at the next read or at the limit test.
  std::uint64_t at;
  Result<std::uint32_t> u32() {
    auto v = read_u32_le(file, at);
    if (!v) return std::unexpected(std::move(v.error()));
    at = v->second;
    return v->first;
  }
  Result<void> u16() {
    auto v = read_u16_le(file, at);
    if (!v) return std::unexpected(std::move(v.error()));
    at = v->second;
    return {};
  }
  Result<std::string> string() {
    auto v = read_file_string(file, at);
    if (!v) return std::unexpected(std::move(v.error()));
    at = v->second;
    return std::move(v->first);
  }
};

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// The text inside the first pair of double quotes at or after `from`.
std::optional<std::string_view> quoted_after(std::string_view text, std::size_t from) {
  // Whatever stands before the opening quote, such as a colon and spaces, is passed over. Escapes
  // are not interpreted, so the next quote ends the text, and the result is a view into the
  // caller's buffer.
  auto open = text.find('"', from);
  if (open == std::string_view::npos) return std::nullopt;
  auto close = text.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

std::string UnknownBranch::message() const {
  std::string joined;
  for (const auto& k : known) {
    if (!joined.empty()) joined += ", ";
    joined += k;
  }
  return fmt::format("no payload transform is registered for replay branch '{}'; known branches: {}",
                     branch, joined);
}

std::optional<std::uint8_t> known_branch_index(std::string_view branch) {
  // The match is exact, including case, and needs 25 characters; the answer is the position in
  // kKnownBranches, so reordering that list changes the indexes.
  for (std::size_t i = 0; i < kKnownBranches.size(); ++i)
    if (branch.size() == 25 && branch == kKnownBranches[i]) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

Result<HeaderChunkFacts> parse_header_chunk(Bytes file, std::span<const ReplayChunk> chunks) {
  auto chunk = std::find_if(chunks.begin(), chunks.end(),
                            [](const ReplayChunk& c) { return c.kind == ChunkKind::Header; });
  if (chunk == chunks.end()) return fail("replay has no header chunk");
  HeaderChunkFacts facts;
  HeaderChunkInfo& info = facts.info;
  Cursor c{file, chunk->data_offset};
  VRF_TRY(magic, c.u32());
  VRF_TRY(version, c.u32());
  info.version = *version;
  VRF_TRY(custom, c.u32());
  if (*custom > kMaxCustomVersions)
    return fail(fmt::format("implausible custom version count {}", *custom));
  c.at += 20ull * *custom;
  // w5, w7 and w10 are read only for their width: their values go unused, but without the reads
  // the later fields would be taken from the wrong place.
  VRF_TRY(w5, c.u32());
  VRF_TRY(net, c.u32());
  info.engine_network_version = *net;
  VRF_TRY(w7, c.u32());
  // Headers from version 12 on have 16 more bytes here; for version 11 the three 16-bit parts
  // follow at once.
  if (info.version >= 12) c.at += 16;
  for (int i = 0; i < 3; ++i) {
    VRF_TRY(part, c.u16());
  }
  VRF_TRY(w10, c.u32());
  VRF_TRY(branch, c.string());
  info.branch = std::move(*branch);
  if (info.branch.size() < 2 || !info.branch.starts_with("++"))
    return fail("header desynced: branch reads " + debug_quote(info.branch));
  VRF_TRY(short_text, read_short_text(file, c.at));
  // When the optional text is absent the cursor stays, and the same bytes are read as the first of
  // the three words. A text of length 5 moves it by 9, its length field included.
  if (*short_text) c.at = (*short_text)->second;
  for (int i = 0; i < 3; ++i) {
    VRF_TRY(word, c.u32());
  }
  VRF_TRY(levels, c.u32());
  if (*levels == 0 || *levels > kMaxLevels)
    return fail(fmt::format("header desynced: {} levels", *levels));
  for (std::uint32_t i = 0; i < *levels; ++i) {
    // Four bytes stand between two names, and four more follow the last one. Two levels therefore
    // read as name, 4 bytes, name, 4 bytes, flags.
    if (i > 0) c.at += 4;
    VRF_TRY(name, c.string());
    if (i == 0 && name->find("/Game/Maps/") == std::string::npos)
      return fail("header desynced: level reads " + debug_quote(*name));
  }
  c.at += 4;
  VRF_TRY(flags, c.u32());
  info.flags = *flags;
  // The cursor's reads are bounded by the file alone, so fields that ran on into the next chunk
  // would still have been read; comparing with the chunk's own end catches that.
  const std::uint64_t limit = std::min<std::uint64_t>(chunk->data_offset + chunk->size, file.size());
  if (c.at > limit) return fail("header fields run past the chunk");
  facts.branch_index = known_branch_index(info.branch);
  if (facts.branch_index) info.branch_index = *facts.branch_index;

  // The players' JSON: the chunk's bytes from its data on, cut at the file's end.
  const std::uint64_t end = std::min<std::uint64_t>(chunk->data_offset + chunk->size, file.size());
  const auto* p = reinterpret_cast<const char*>(file.data());
  // The inner min keeps the length from wrapping below zero: a data offset past the end gives an
  // empty text and so no players.
  facts.players = find_players(lossy_utf8(
      std::string_view(p + chunk->data_offset, end - std::min(end, chunk->data_offset))));
  return facts;
}

Result<HeaderChunkInfo> read_header_chunk(Bytes file, std::span<const ReplayChunk> chunks,
                                          std::string_view account_id,
                                          std::optional<UnknownBranch>* unknown) {
  auto facts = parse_header_chunk(file, chunks);
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (!facts->branch_index) {
    UnknownBranch u{facts->info.branch, {kKnownBranches.begin(), kKnownBranches.end()}};
    // Built before the move below, which empties u into the caller's object. That object is filled
    // for this failure only, so a caller can tell an unknown branch from other errors.
    std::string message = u.message();
    if (unknown) *unknown = std::move(u);
    return fail(std::move(message));
  }
  const bool present = std::any_of(facts->players.begin(), facts->players.end(),
                                   [&](const Player& p) { return ascii_iequal(p.subject, account_id); });
  if (!present) return fail("that replay does not have this account in it");
  return std::move(facts->info);
}

std::vector<Player> find_players(std::string_view text) {
  constexpr std::string_view kSubject = "\"subject\"";
  constexpr std::string_view kCharacter = "\"characterId\"";
  std::vector<Player> players;
  std::size_t pos = 0;
  for (;;) {
    const auto key = text.find(kSubject, pos);
    if (key == std::string_view::npos) break;
    auto subject = quoted_after(text, key + kSubject.size());
    // Searched from the subject's key onward, so the pairing relies on the character's key coming
    // after the subject's.
    const auto ckey = text.find(kCharacter, key);
    std::optional<std::string_view> character;
    if (ckey != std::string_view::npos) character = quoted_after(text, ckey + kCharacter.size());
    // A repeated subject keeps the character it was first seen with. A pair without both values is
    // dropped, and the search goes on until ten players are found.
    if (subject && character &&
        std::none_of(players.begin(), players.end(),
                     [&](const Player& p) { return p.subject == *subject; })) {
      players.push_back({std::string(*subject), std::string(*character)});
      if (players.size() > 9) break;
    }
    // Resumes just behind the key rather than behind the value, so the scan moves forward even
    // when no quoted value followed.
    pos = key + kSubject.size();
  }
  return players;
}

}  // namespace brenx::vrf
