#pragma once
// The caption fonts of a render: the system's bold sans-serif face for plain captions, found
// through fontconfig, and the display face built into the program for "lyric" captions. Both go
// into the render's work folder under fixed names, so filters name them by name alone.
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace brenx {

// The work files every caption filter names.
inline constexpr const char* kSystemFontFile = "font.ttf";
inline constexpr const char* kDisplayFontFile = "display.ttf";

// The bold sans-serif face of this system for plain captions, or none.
std::optional<std::filesystem::path> fonts_dir();

// The system's semibold sans-serif face, or none when fontconfig's best match for it is not a
// semibold face (most systems have none, and callers then take the bold one).
std::optional<std::filesystem::path> semibold_font();

// The display face built into the program (for "lyric" captions).
std::string_view display_font_bytes();

// Puts the system face into `work` as kSystemFontFile: a link, or a copy where links cannot be
// made.
Result<void> place_system_font(const std::filesystem::path& work,
                               const std::filesystem::path& font);

}  // namespace brenx
