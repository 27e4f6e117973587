// brenx_xvfb_run WIDTHxHEIGHT -- PROGRAM ARGS...: runs a program under a private Xvfb and D-Bus
// session (for test runners other than GoogleTest, such as the browser tests) and returns its
// exit code.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/xvfb.hpp"

int main(int argc, char** argv) {
  int w = 0, h = 0;
  if (argc < 4 || std::sscanf(argv[1], "%dx%d", &w, &h) != 2 || std::string(argv[2]) != "--") {
    std::fprintf(stderr, "usage: brenx_xvfb_run WIDTHxHEIGHT -- PROGRAM ARGS...\n");
    return 2;
  }
  brenx::test::Xvfb x(w, h);
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : x.env()) ::setenv(k.c_str(), v.c_str(), 1);
    ::execvp(argv[3], argv + 3);
    std::perror(argv[3]);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
