/*
 * Walks UTF-8 one scalar value at a time to count, cut, trim and collapse text. Lengths come from
 * the lead byte alone and continuation bytes are not checked, so the results hold only for valid
 * UTF-8. The trimmed and cut texts are views into the caller's text; the collapsed one is a new
 * string.
 */
#include "common/unicode.hpp"

#include <algorithm>
#include <cstdint>

namespace brenx {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length in bytes of the sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  // Whatever is left counts as a four-byte lead, so this must be called at the start of a
  // sequence, never inside one.
  return 4;
}

// `len` must match the lead byte and lie within the text. C2 A0 gives (2 << 6) | 0x20 = U+00A0.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  // Each scalar value has exactly one byte that is not a continuation, so counting those is
  // enough.
  for (unsigned char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  while (i < text.size() && n > 0) {
    i += sequence_length(static_cast<unsigned char>(text[i]));
    --n;
  }
  return text.substr(0, std::min(i, text.size()));
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[b]));
    // The length is tested first, so decoding stays inside the text.
    if (b + len > text.size() || !is_white_space(decode_at(text, b, len))) break;
    b += len;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Steps back to the lead byte: for a final C2 A0, from A0 to C2, then both are decoded
    // together.
    std::size_t start = e - 1;
    while (start > b && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    if (!is_white_space(decode_at(text, start, e - start))) break;
    e = start;
  }
  return text.substr(b, e - b);
}

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[i])),
                                     text.size() - i);
    if (is_white_space(decode_at(text, i, len))) {
      gap = true;
    } else {
      // The blank is written only when another word follows, so none appears at either end.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace brenx
