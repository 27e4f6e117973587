#pragma once
// Texts counted and trimmed by Unicode scalar values, not bytes (captions, window titles). Texts
// here are valid UTF-8: callers check or their source guarantees it.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenx {

// The number of Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// The first `n` scalar values of the text.
std::string_view first_scalars(std::string_view text, std::size_t n);

// The text without Unicode white space (the White_Space property) at both ends.
std::string_view trim_unicode_space(std::string_view text);

// The words of the text (runs of anything but Unicode white space) joined by single blanks.
std::string collapse_unicode_space(std::string_view text);

}  // namespace brenx
