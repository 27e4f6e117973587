/*
 * Cuts text into lines, reads numbers that fill their whole text, and turns bytes of unknown
 * quality into valid UTF-8. The number readers share one template; both decoders walk their input
 * once and put the same replacement text where a sequence is broken. Nothing is kept between
 * calls. The lines returned are views into the caller's text, so that text must outlive them.
 */
#include "common/text.hpp"

#include <charconv>

namespace brenx {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  // The bound is <=, so a text ending in a feed still gives its last, empty line: "a\n" yields "a"
  // and "", and an empty text yields one empty line.
  for (std::size_t start = 0; start <= text.size();) {
    auto nl = text.find('\n', start);
    if (nl == text.npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

namespace {

template <class T>
std::optional<T> plain_number(std::string_view s) {
  // from_chars refuses a '+', so one is dropped here; a second one still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12px"; a value too large for T arrives as an
  // error in ec.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::uint32_t> plain_u32(std::string_view s) { return plain_number<std::uint32_t>(s); }
std::optional<std::uint64_t> plain_u64(std::string_view s) { return plain_number<std::uint64_t>(s); }

std::optional<double> plain_f64(std::string_view s) { return plain_number<double>(s); }

namespace {

// `cp` must not be a surrogate; the caller filters those. U+20AC takes the three-byte branch and
// gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const std::size_t n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      // Runs of ASCII are the common case; copy them whole.
      std::size_t j = i + 1;
      while (j < n && byte(j) < 0x80) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    // C0 and C1 could only start overlong forms, so they keep length 0 and are replaced singly.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // The narrowed second byte shuts out overlong forms after E0 and F0, and values above
      // U+10FFFF after F4.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take continuation bytes while they are valid; a sequence cut short is one replacement.
    std::size_t k = 1;
    while (k < len && i + k < n) {
      unsigned char b = byte(i + k);
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++k;
    }
    if (k == len) {
      out.append(in.substr(i, len));
    } else {
      out += kReplacement;
    }
    // The byte that broke the sequence is not consumed: E2 82 41 gives one replacement, then 'A'.
    // k is at least 1, so the loop always advances.
    i += k;
  }
  return out;
}

std::string lossy_utf16le(std::span<const std::uint8_t> in) {
  std::string out;
  const std::size_t units = in.size() / 2;
  out.reserve(units);
  auto unit = [&](std::size_t k) {
    return static_cast<std::uint32_t>(in[2 * k] | (in[2 * k + 1] << 8));
  };
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      std::uint32_t v = unit(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    // Only this unit is replaced; the one after an unpaired high surrogate is read again by
    // itself.
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += kReplacement;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace brenx
