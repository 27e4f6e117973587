#pragma once
// Small text helpers shared by every subsystem.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenx {

// The text without white space (space, tab, line breaks, vertical tab, form feed) at both ends.
inline std::string_view trim_space(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// A whole decimal number within 32 bits, with at most one leading '+' and nothing around it.
std::optional<std::uint32_t> plain_u32(std::string_view s);
std::optional<std::uint64_t> plain_u64(std::string_view s);
// A decimal number (fractions allowed) filling the whole text, with at most one leading '+'.
std::optional<double> plain_f64(std::string_view s);

// ASCII letters lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII letters upper-cased; other bytes unchanged.
inline std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The text split at line feeds, the line feeds dropped; a text of n feeds gives n + 1 lines.
std::vector<std::string_view> split_lines(std::string_view text);

// Riot match ids: 36 characters, 8-4-4-4-12 hexadecimal digits (either case) joined by '-'. Ids
// that come from outside must pass this before they go into a request or file path.
inline bool is_match_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// The bytes as UTF-8, each invalid sequence (its longest valid-looking start, or one byte)
// replaced by U+FFFD, so text read from outside can always travel in a message.
std::string lossy_utf8(std::string_view in);

// UTF-16LE code units (two bytes each; an odd last byte is ignored) as UTF-8, each unpaired
// surrogate replaced by U+FFFD.
std::string lossy_utf16le(std::span<const std::uint8_t> in);

}  // namespace brenx
