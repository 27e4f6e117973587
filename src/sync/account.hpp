#pragma once
// What the service holds for the signed-in account (matches stored, the last match with its rank
// tier and agent), put into UiState for the account panel.
namespace brenx {

class UiState;

// POST /api/kelvane/status with the program's version and the OS label. On success the account
// fields of UiState follow the reply; a failure is logged and changes nothing. Never fails to
// its caller. Blocks: call it from a worker thread.
void fetch_account_status(UiState& ui);

}  // namespace brenx
