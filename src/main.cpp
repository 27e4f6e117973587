// The program's entry. Until the desktop shell exists it starts the core only: it makes sure the
// settings file can be read and reports where the data folder is.
#include <cstdio>

#include "app/paths.hpp"
#include "app/state.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  auto state = brenx::load_state();
  (void)state;
  std::printf("Brenx Kelvane: data folder %s\n", brenx::data_dir().string().c_str());
  return 0;
}
