// The program's entry: the desktop shell with the core's pieces plugged in. Each hook that is
// still empty here is filled by the subsystem that brings it.
#include "app/session.hpp"
#include "shell/setup.hpp"

int main(int argc, char** argv) {
  brenx::shell::AppHooks hooks;
  // TODO: with UiState, also set the user and device names and the "waiting" status, or log
  // "No usable session on this PC: " with read_session's reason and ask for a sign-in.
  hooks.restore_session = [] { return !brenx::load_session().access_token.empty(); };
  return brenx::shell::app_main(argc, argv, std::move(hooks));
}
