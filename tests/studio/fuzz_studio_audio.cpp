// Fuzz entry point of what the audio import reads from outside: one input from standard input,
// read as a picked file name (the names the import gives it) and as the page's base64 text. A
// stored name that the music name rule would refuse, or a display name over 80 characters or not
// valid text, aborts. Built for afl++ in its classic mode (docs/fuzzing.md); as a plain program it
// runs one input.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "studio/audio.hpp"
#include "studio/names.hpp"

int main() {
  using namespace brenx::studio;
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  (void)decode_audio_payload(input);
  if (auto names = imported_audio_names(input)) {
    if (!brenx::is_valid_utf8(names->display) || brenx::scalar_count(names->display) > 80)
      std::abort();
    const std::string stored = stored_audio_stem(names->display) + "-abc123." + names->ext;
    if (studio_audio_name(stored) != stored) std::abort();
  }
  return 0;
}
