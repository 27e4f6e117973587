#include "common/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace brenx {
namespace {

TEST(RunProcess, ArgumentsReachTheProgramUntouched) {
  Command c{"printf", {"%s|", "a b", "$HOME", ";rm -rf /"}};
  auto r = run_process(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(r->out, "a b|$HOME|;rm -rf /|");
}

TEST(RunProcess, ExitCodeStderrTailAndStdin) {
  Command c{"sh", {"-c", "cat; echo oops >&2; exit 3"}};
  RunOptions o;
  o.stdin_data = "fed";
  auto r = run_process(c, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "fed");
  EXPECT_EQ(r->err_tail, "oops\n");
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  // The child starts a grandchild that holds the pipe; both must go.
  Command c{"sh", {"-c", "sleep 30 & sleep 30"}};
  RunOptions o;
  o.timeout_ms = 300;
  auto r = run_process(c, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->ok());
}

TEST(RunProcess, CancelKillsTheChild) {
  std::atomic<bool> cancel{false};
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  RunOptions o;
  o.cancel = &cancel;
  auto r = run_process(Command{"sleep", {"30"}}, o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
}

TEST(RunProcess, MissingProgramIsAnError) {
  auto r = run_process(Command{"brenx-no-such-program", {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not start brenx-no-such-program: not found");
  EXPECT_FALSE(find_on_path("brenx-no-such-program"));
  EXPECT_TRUE(find_on_path("sh"));
}

}  // namespace
}  // namespace brenx
