#pragma once
// The game's own sound through PulseAudio (or PipeWire's Pulse server): the monitor of every
// playback stream of the game's process tree, mixed into the recording's WAV file.
#include <cstdint>
#include <filesystem>
#include <functional>

#include "capture/platform.hpp"

namespace brenx {

// The body of the "brenx-audio" thread (see CapturePlatform::capture_game_audio).
void capture_game_audio_pulse(std::function<void(AudioAnswer)> answer,
                              const std::filesystem::path& wav, std::uint32_t pid, GameAudio audio);

}  // namespace brenx
