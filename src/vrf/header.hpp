#pragma once
// The replay's header chunk: format version, game build, levels and the frame layout flags, and
// the players named in its embedded JSON text. A file that fails any check here is refused whole.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "vrf/container.hpp"

namespace brenx::vrf {

// The game builds whose replays this reader knows, oldest first; a branch's index selects the
// actor payload transform.
inline constexpr std::array<std::string_view, 9> kKnownBranches = {
    "++Ares-Core+release-12.10", "++Ares-Core+release-12.11", "++Ares-Core+release-13.00",
    "++Ares-Core+release-13.01", "++Ares-Core+release-13.02", "++Ares-Core+release-13.04",
    "++Ares-Core+release-13.05", "++Ares-Core+release-13.06", "++Ares-Core+release-13.08",
};

inline constexpr std::uint32_t kFlagStreamingFixes = 2;
inline constexpr std::uint32_t kFlagGameSpecificFrameData = 8;

struct HeaderChunkInfo {
  std::uint32_t version = 0;
  std::uint32_t engine_network_version = 0;
  std::uint32_t flags = 0;
  std::string branch;
  std::uint8_t branch_index = 0;
};

// A replay from a build the reader does not know.
struct UnknownBranch {
  std::string branch;
  std::vector<std::string> known;
  std::string message() const;
};

struct Player {
  std::string subject;
  std::string character_id;
  bool operator==(const Player&) const = default;
};

// What the header chunk says, before the build lookup and the account check; `branch_index` is
// none for a build outside the table. The developer tool prints this.
struct HeaderChunkFacts {
  HeaderChunkInfo info;
  std::optional<std::uint8_t> branch_index;
  std::vector<Player> players;
};

Result<HeaderChunkFacts> parse_header_chunk(Bytes file, std::span<const ReplayChunk> chunks);

// The header chunk checked for a known build and for `account_id` among its players. An unknown
// build fails with UnknownBranch's message and fills `unknown` when given.
Result<HeaderChunkInfo> read_header_chunk(Bytes file, std::span<const ReplayChunk> chunks,
                                          std::string_view account_id,
                                          std::optional<UnknownBranch>* unknown = nullptr);

// The players in the game's JSON text: pairs of "subject" and the "characterId" after it, no
// subject twice, at most ten.
std::vector<Player> find_players(std::string_view text);

std::optional<std::uint8_t> known_branch_index(std::string_view branch);

}  // namespace brenx::vrf
