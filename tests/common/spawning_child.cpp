// A program that starts two children and then waits to be killed: one from a thread that ends
// at once (tied to this program), one let go. It prints "tied {pid} let-go {pid}".
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "common/process.hpp"

int main() {
  std::shared_ptr<brenx::Child> tied;
  std::thread([&] {
    auto c = brenx::Child::start(brenx::Command{"sleep", {"60"}});
    if (c) tied = *c;
  }).join();
  auto let_go = brenx::spawn_detached(brenx::Command{"sleep", {"60"}});
  if (!tied || !let_go) return 1;
  std::printf("tied %d let-go %d\n", static_cast<int>(tied->pid()), static_cast<int>(*let_go));
  std::fflush(stdout);
  for (;;) ::pause();
}
