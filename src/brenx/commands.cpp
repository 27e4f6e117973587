/*
 * Turns a sign-in attempt into UI state and binds the account calls to their command names. The
 * sign-in task reads its arguments, checks them, and writes the outcome to UiState before it
 * replies; the other commands pass the service's reply straight through.
 */
#include "brenx/commands.hpp"

#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "brenx/account.hpp"
#include "brenx/endpoints.hpp"

namespace brenx {

Result<void> sign_in(UiState& ui, std::string_view identifier, std::string_view password) {
  if (sign_in_fields_missing(identifier, password)) return fail(std::string(kSignInFieldsMissing));
  auto s = sign_in_session(identifier, password);
  if (!s) {
    // One sentence serves both readers: it is copied into the UI error first, then moved into the
    // result.
    std::string text = sign_in_error_text(s.error());
    ui.set_error(text);
    return fail(std::move(text));
  }
  ui.set_error(std::nullopt);
  ui.set_user_name(s->user_name);
  ui.set_device_name(s->device_name);
  ui.clear_ask();
  ui.set_status(UiStatus::Waiting, std::string(kSignedInDetail));
  ui.log_line(signed_in_line(*s));
  return {};
}

void register_account_commands(Dispatcher& d, const App& app) {
  // The task captures a copy of app.ui, not the App reference, because it runs after this function
  // has returned.
  add_request_task(d, "sign_in", [ui = app.ui](Request req) {
    auto identifier = read_arg<std::string>(req, "identifier");
    if (!identifier) return req.reply(fail(std::move(identifier.error())));
    auto password = read_arg<std::string>(req, "password");
    if (!password) return req.reply(fail(std::move(password.error())));
    auto done = sign_in(*ui, *identifier, *password);
    // Success replies null, since the names reach the UI through UiState.
    req.reply(done ? Reply(OJson(nullptr)) : fail(std::move(done.error())));
  });
  add_async(d, "match_detail", {"matchId"},
            [](const std::string& match_id) { return match_detail(match_id); });
  add_async(d, "follow_player", {"username"},
            [](const std::string& username) { return follow_player(username); });
  add_async(d, "coach_summary", [] { return coach_summary(); });
}

}  // namespace brenx
