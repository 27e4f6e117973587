#pragma once
// Small media made by ffmpeg's lavfi sources for the clip tests, made once and cached in the
// build folder (several test processes may make the same one at once: each writes its own
// temporary file and renames it into place).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenx::test {

// A 60 s, 160x90, 30 fps H.264 test pattern without sound.
std::filesystem::path recording_60s();
// 60 s of silence at 48 kHz with a 1 kHz beep from 31.5 s to 31.6 s.
std::filesystem::path beep_wav();
// 3 s of a plain black picture: so small that a cut of it counts as no clip.
std::filesystem::path black_3s();

// The first moment (ms) at which the media's first sound stream is louder than a quarter of full
// scale; none when it never is or cannot be decoded.
std::optional<std::int64_t> first_loud_ms(const std::filesystem::path& media);

// The ffmpeg program on PATH.
std::filesystem::path ffmpeg_program();

}  // namespace brenx::test
