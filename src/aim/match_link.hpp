#pragma once
// The match link of a recording (aim/<stem>.match.json): which match it shows and where the
// match's clock starts on this PC's clock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

struct MatchNote {
  std::string match_id;
  std::int64_t game_zero_ms = 0;
  bool estimated = false;
  bool operator==(const MatchNote&) const = default;
};

Result<MatchNote> parse_match_note(std::string_view text);
std::string serialize_match_note(const MatchNote& note);
// The link in that file, or none when it is missing or cannot be read.
std::optional<MatchNote> read_match_note(const fs::path& path);

}  // namespace brenx::aim
