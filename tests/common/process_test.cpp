#include "common/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/bounded_read.hpp"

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

// A run bounded by lack of progress goes on past the bound while the child moves, by what it
// writes (here from a program it started, so that its own processor time stands still) or by
// the processor time it uses without writing; a child that waits on nothing that comes is
// killed at the bound and reported timed out.
TEST(RunProcess, AStallBoundEndsOnlyAChildThatMakesNoProgress) {
  struct Case {
    const char* what;
    const char* script;
    bool stalls;
  };
  const Case cases[] = {
      {"writes every 100 ms for 2.5 s",
       "sh -c 'i=0; while [ $i -lt 25 ]; do echo $i; sleep 0.1; i=$((i+1)); done'; exit $?", false},
      {"works for 2 to 3 s without writing",
       "read -r up _ < /proc/uptime; end=$(( ${up%%.*} + 3 )); "
       "while read -r up _ < /proc/uptime && [ ${up%%.*} -lt $end ]; do :; done",
       false},
      {"waits on nothing", "sleep 30", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.stall_timeout_ms = 1000;
    auto r = run_process(Command{"sh", {"-c", c.script}}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->timed_out, c.stalls);
    EXPECT_EQ(r->ok(), !c.stalls);
  }
}

// A run bounded by the processor time its child uses while its progress report stands still: a
// child that works for longer than the bound but moves its report goes on; one that works as
// long writing the same report over and over, or writing nothing, is killed and reported spun;
// one that waits uses no processor time and is not. (The children count their own processor
// time, so that a busy machine makes them slower, not different.)
TEST(RunProcess, ASpinBoundEndsOnlyAChildThatWorksWithoutMovingItsReport) {
  // Works until it has used 2 s of processor time, writing `report` to standard error between
  // short stretches of work.
  auto working = [](const std::string& report) {
    return "while read -r _ _ _ _ _ _ _ _ _ _ _ _ _ user system _ < /proc/$$/stat && "
           "[ $((user + system)) -lt 200 ]; do i=0; while [ $i -lt 2000 ]; do i=$((i+1)); done; " +
           report + "; done";
  };
  struct Case {
    const char* what;
    std::string script;
    bool judged;  // the report is judged, else any output counts as a move
    bool spins;
  };
  const Case cases[] = {
      {"works, moving its report", working("echo + >&2"), true, false},
      {"works, writing a report that stands still", working("echo = >&2"), true, true},
      {"works, writing nothing", working(":"), false, true},
      {"waits", "sleep 2", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunOptions o;
    o.spin_cpu_ms = 1000;
    if (c.judged)
      o.report_moved = [](std::string_view piece) { return piece.find('+') != std::string_view::npos; };
    auto r = run_process(Command{"sh", {"-c", c.script}}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->spun, c.spins);
    EXPECT_EQ(r->timed_out, c.spins);
    EXPECT_EQ(r->ok(), !c.spins);
  }
}

// Output read from a child is progress of the bounded work that waits on it: a slow child that
// keeps writing is not given up as a read that stopped answering.
TEST(RunProcess, OutputKeepsABoundedReadAlive) {
  auto read = read_bounded<std::string>(
      "The answer",
      []() -> Result<std::string> {
        auto r = run_process(
            Command{"sh", {"-c", "sh -c 'i=0; while [ $i -lt 25 ]; do echo $i; sleep 0.1; i=$((i+1)); done'; exit $?"}});
        if (!r) return std::unexpected(r.error());
        return r->out;
      },
      1000);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->ends_with("24\n"));
}

// A child of bounded work that was given up is stopped rather than left to run for nobody.
TEST(RunProcess, AChildOfWorkGivenUpIsStopped) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto read = read_bounded<bool>(
      "The clip",
      [ended]() -> Result<bool> {
        auto r = run_process(Command{"sleep", {"30"}});
        ended->store(true);
        return r && r->cancelled;
      },
      200);
  ASSERT_FALSE(read);
  for (int i = 0; i < 500 && !ended->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended->load()) << "the child still ran 10 s after its work was given up";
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
