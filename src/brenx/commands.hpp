#pragma once
// The account commands of the web UI: sign_in, match_detail, follow_player and coach_summary.
#include <string_view>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/error.hpp"

namespace brenx {

class UiState;

// The body of `sign_in`. Signs in (sign_in_session) and tells the user: on success it clears
// the UI error, sets the user and device names, clears the question, sets the status to waiting
// with "Start the Riot Client and VALORANT whenever you like." and logs
// `Signed in as {user}. This PC is "{device}".`; on failure the sentence of sign_in_error_text
// becomes the UI error and the result's error. An empty identifier or password fails with
// "Enter your email or username and your password." and leaves UiState alone.
Result<void> sign_in(UiState& ui, std::string_view identifier, std::string_view password);

// Registers sign_in (its request moves into a task that reads `identifier` and `password`), and
// match_detail (`matchId`), follow_player (`username`) and coach_summary as tasks whose reply is
// the service's reply or the error's outermost message.
void register_account_commands(Dispatcher& d, const App& app);

}  // namespace brenx
