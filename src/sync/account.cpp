/*
 * Asks the service for the account's status and copies the reply into UiState, where a failed
 * request leaves the earlier values standing.
 */
#include "sync/account.hpp"

#include "app/ui_state.hpp"
#include "brenx/account.hpp"
#include "brenx/client.hpp"
#include "common/version.hpp"
#include "common/json_path.hpp"

namespace brenx {

void fetch_account_status(UiState& ui) {
  auto reply = authorized_request({.path = "/api/kelvane/status",
                                   .body = Json{{"version", kAppVersion}, {"os", os_label()}},
                                   .method = Method::Post});
  if (!reply) {
    ui.log_line("Could not read this account's status from Brenx: " + reply.error().message());
    return;
  }
  const Json& r = *reply;
  if (auto stored = int_at(r, {"stored"})) ui.set_stored(*stored);
  ui.set_account(OJson(r));

  // A missing or null last match clears the one shown, but the tier and agent keep their values,
  // since the return comes before they are touched.
  const Json* last = json_at(r, {"lastMatch"});
  if (!last || last->is_null()) {
    ui.set_last_match(std::nullopt);
    return;
  }
  // A tier of 0 or an empty agent says nothing new: the earlier values stay.
  if (auto tier = int_at(*last, {"tier"}); tier && *tier > 0) ui.set_tier(*tier);
  if (auto agent = string_at(*last, {"agentId"}); agent && !agent->empty())
    ui.set_agent(std::move(*agent));
  ui.set_last_match(OJson(*last));
}

}  // namespace brenx
