/*
 * Makes ids of a letter, an underscore and twelve base-36 digits, and checks ids and audio file
 * names byte by byte. Id making mixes a per-thread key, the clock and one shared atomic counter,
 * so threads need no lock. The audio name check cuts off folders first, then tests only the last
 * path part.
 */
#include "studio/names.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>

#include "common/json.hpp"
#include "common/text.hpp"

namespace brenx::studio {
namespace {

// Each step can be undone, so different inputs give different outputs; 0 stays 0.
std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Random per thread, so two threads asking at one nanosecond still part; the process-wide
// counter parts two ids of one thread within one clock tick.
struct ThreadKey {
  std::uint64_t k0, k1;
  ThreadKey() {
    std::random_device rd;
    k0 = (std::uint64_t{rd()} << 32) ^ rd();
    k1 = (std::uint64_t{rd()} << 32) ^ rd();
  }
};

std::atomic<std::uint64_t> g_counter{0};

}  // namespace

// The caller keeps i below s.size(); a C2 as last byte counts as no control character.
std::size_t control_char_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7f) return 1;
  // U+0080..U+009F are C2 80..C2 9F in UTF-8.
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return 2;
  return 0;
}

bool has_control_char(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (control_char_length(s, i)) return true;
  return false;
}

std::string new_id(char letter) {
  thread_local ThreadKey key;
  key.k0 += 1;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  // Relaxed order is enough: only the number's being different matters, no other data hangs on it.
  auto n = g_counter.fetch_add(1, std::memory_order_relaxed);
  std::uint64_t h = mix64(key.k0 ^ mix64(ns ^ key.k1) ^ mix64(n + 0x9e3779b97f4a7c15ULL));
  std::string out{letter, '_'};
  // 36^12 is about 4.7e18, below 2^64, so h can fill all twelve digits.
  for (int i = 0; i < 12; ++i) {
    int d = static_cast<int>(h % 36);
    h /= 36;
    out.push_back(static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
  }
  return out;
}

bool valid_project_id(std::string_view text, char letter) {
  // Leaves 1 to 32 characters after the prefix; new_id's ids have 12.
  if (text.size() < 3 || text.size() > 34 || text[0] != letter || text[1] != '_') return false;
  for (char c : text.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

bool is_studio_audio_type(std::string_view extension) {
  static constexpr std::array<std::string_view, 5> kTypes{"mp3", "m4a", "wav", "ogg", "aac"};
  std::string ext = ascii_lower(extension);
  for (auto t : kTypes)
    if (ext == t) return true;
  return false;
}

std::optional<std::string> studio_audio_name(std::string_view text) {
  std::string_view name = trim_space(text);
  // Either slash ends a folder, so "C:\a/Song.MP3" gives "Song.MP3", case kept; a trailing slash
  // leaves nothing and is refused.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (!is_studio_audio_type(name.substr(dot + 1)) || name.front() == '.' || name.size() > 120)
    return std::nullopt;
  if (has_control_char(name)) return std::nullopt;
  return std::string(name);
}

}  // namespace brenx::studio
