#pragma once
// The environment of the real program (or a test shell) started in a private world: the home and
// XDG folders in `home`, the X server and session bus of `x`, no accessibility bus, and no call
// out of the machine (the update check meets a proxy port where nothing listens).
#include <string>

#include "kit/child.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"

namespace brenx::test {

inline EnvList private_program_env(const TempDir& home, const Xvfb& x) {
  EnvList e = x.env();
  for (auto [k, v] : EnvList{{"HOME", home.path().string()},
                             {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                             {"XDG_DATA_HOME", (home / "data").string()},
                             {"XDG_CONFIG_HOME", (home / "config").string()},
                             {"XDG_CACHE_HOME", (home / "cache").string()},
                             {"GDK_BACKEND", "x11"},
                             {"NO_AT_BRIDGE", "1"},
                             {"https_proxy", "http://127.0.0.1:9"},
                             {"HTTPS_PROXY", "http://127.0.0.1:9"}})
    e.emplace_back(k, v);
  return e;
}

}  // namespace brenx::test
