#pragma once
// Ids and names that every Clip Studio record and command shares: fresh ids of one kind letter,
// the id check, and the rule a music file name must pass before any folder is opened with it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenx::studio {

// A fresh id: the kind letter, "_" and 12 base-36 characters (0-9, a-z). The letters in use:
// p project, i item, t caption, f effect, j export or preview job, a imported audio, d partial
// download, x render folder.
std::string new_id(char letter);

// True when the text is the letter, "_" and 1 to 32 characters of 0-9 and a-z.
bool valid_project_id(std::string_view text, char letter);

// The length in bytes of the control character (U+0000 to U+001F, U+007F to U+009F) that starts
// at byte i of UTF-8 text, or 0 when none starts there.
std::size_t control_char_length(std::string_view text, std::size_t i);
bool has_control_char(std::string_view text);

// Whether a file extension (without its dot, any case) is one of the audio types Clip Studio
// takes: mp3, m4a, wav, ogg, aac.
bool is_studio_audio_type(std::string_view extension);

// The accepted music file name (trimmed, final path component, mp3/m4a/wav/ogg/aac in any case,
// no leading dot, at most 120 bytes, no control character), case kept; none otherwise.
std::optional<std::string> studio_audio_name(std::string_view text);

}  // namespace brenx::studio
