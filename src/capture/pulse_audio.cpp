#include "capture/pulse_audio.hpp"

namespace brenx {

void capture_game_audio_pulse(std::function<void(AudioAnswer)> answer, const std::filesystem::path&,
                              std::uint32_t, GameAudio audio) {
  answer(AudioAnswer{false, 0, "game sound capture is not part of this build"});
  audio.done->store(true);
}

}  // namespace brenx
