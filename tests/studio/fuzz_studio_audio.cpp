// Fuzz entry point of what the audio import reads from outside: each input (kit/fuzz_main.hpp),
// read as a picked file name (the names the import gives it) and as the page's base64 text. A
// stored name that the music name rule would refuse, or a display name over 80 characters or not
// valid text, aborts. Built for afl++ as docs/fuzzing.md says; as a plain program it runs one
// input.
#include <string>

#include "common/json.hpp"
#include "common/unicode.hpp"
#include "studio/audio.hpp"
#include "studio/names.hpp"
#include "kit/fuzz_main.hpp"

namespace {

using brenx::test::fuzz_check;

void read_one(const std::string& input) {
  using namespace brenx::studio;
  (void)decode_audio_payload(input);
  if (auto names = imported_audio_names(input)) {
    fuzz_check(brenx::is_valid_utf8(names->display) && brenx::scalar_count(names->display) <= 80,
               "the display name is valid text of at most 80 characters");
    const std::string stored = stored_audio_stem(names->display) + "-abc123." + names->ext;
    fuzz_check(studio_audio_name(stored) == stored, "the music name rule takes the stored name");
  }
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
