// The program's entry: the desktop shell with the core's pieces plugged in. Each hook that is
// still empty here is filled by the subsystem that brings it.
#include "shell/setup.hpp"

int main(int argc, char** argv) {
  brenx::shell::AppHooks hooks;
  return brenx::shell::app_main(argc, argv, std::move(hooks));
}
