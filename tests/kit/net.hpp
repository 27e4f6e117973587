#pragma once
// Loopback helpers for tests that start a program which must listen on a given port.

namespace brenx::test {

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0 and released).
int free_port();

}  // namespace brenx::test
