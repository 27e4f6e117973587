#pragma once
// Small text helpers shared by every subsystem.
#include <cstdint>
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

// ASCII letters lower-cased; other bytes unchanged.
inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The text split at line feeds, the line feeds dropped; a text of n feeds gives n + 1 lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brenx
