// Fuzz entry point of the reading of the service's answers: each input (kit/fuzz_main.hpp) is the
// body of an answer, read as send_request reads every answer of the service (and the upload reads
// a store's): a body that is not JSON is an empty object, one nested past the readers' limit is
// refused with its sentence. What reads must lie within the limit, print and read back the same,
// and give its refusal's reason as the service's error reader does; the program aborts
// otherwise, so afl counts it as a crash. Built with afl-g++ by hand (docs/fuzzing.md).
#include <string>

#include "brenx/client.hpp"
#include "common/json.hpp"
#include "common/json_value.hpp"
#include "kit/fuzz_main.hpp"

namespace {

using brenx::test::fuzz_check;

void read_one(const std::string& input) {
  using namespace brenx;
  const Result<Json> answer = reply_json(input);
  if (!answer) {
    fuzz_check(answer.error().full() == nested_too_deep_text(), "a refusal that is not the depth's");
    return;
  }
  fuzz_check(within_json_depth(*answer), "an answer nested past the limit was read");
  // Compared as printed: an integer beyond 64 bits reads as a float and prints as one (a number
  // beyond the double range, such as 1e999, never gets here: that answer is not JSON, so it is an
  // empty object).
  const std::string printed = dump_compact(*answer);
  const auto again = read_json_text(printed);
  fuzz_check(again && dump_compact(*again) == printed, "the answer does not read back as printed");
  // The reason of a refused call, as the service's error reader takes it from the answer.
  const auto reason = error_body_message(error_body_error(std::nullopt, *answer), *answer);
  fuzz_check(!reason || answer->is_object(), "a reason from an answer that is not an object");
  (void)text_before_markup(reason.value_or(input));
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
