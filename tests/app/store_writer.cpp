// Saves one kind of stored record over and over until it is killed, so that tests can stop a
// save at random moments. Usage: store_writer state|session|key KEY_FILE (BRENX_DATA names the
// data folder). Writes one byte to standard output once the saves begin.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/session.hpp"
#include "app/state.hpp"
#include "platform/protect.hpp"

int main(int argc, char** argv) {
  using namespace brenx;
  if (argc != 3) return 2;
  const std::string kind = argv[1];
  FileKeyStore store(argv[2]);
  set_user_key_store(&store);
  (void)!::write(1, "s", 1);
  for (long i = 0;; ++i) {
    const std::string n = std::to_string(i);
    if (kind == "state") {
      update_state([&](State& s) {
        s.synced.push_back("match-" + n);
        if (s.synced.size() > 200) s.synced.erase(s.synced.begin());
        s.lastSyncAt = i;
      });
    } else if (kind == "session") {
      (void)save_session({"access-" + n, "refresh-" + n, "ana", "desk", "https://brenx.gg"});
    } else if (kind == "key") {
      std::error_code ec;
      std::filesystem::remove(argv[2], ec);
      (void)store.create();
    } else {
      return 2;
    }
  }
}
