#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <utility>

#include "common/process.hpp"
#include "common/text.hpp"

namespace brenx {
namespace {

std::shared_ptr<Child> start(std::string script, ChildOptions o = {}) {
  auto c = Child::start(Command{"sh", {"-c", std::move(script)}}, o);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  return c ? *c : nullptr;
}

TEST(Child, StdinInPiecesAndStdoutInLinesWhileItRuns) {
  ChildOptions o;
  o.pipe_stdin = o.pipe_stdout = true;
  auto c = start("while read l; do echo \"got $l\"; done", o);
  // Each answer is read before the next line is written: the child runs alongside.
  ASSERT_TRUE(c->write_all("one\n"));
  EXPECT_EQ(c->read_line(), "got one");
  ASSERT_TRUE(c->write_all("tw"));
  ASSERT_TRUE(c->write_all("o\r\n"));
  EXPECT_EQ(c->read_line(), "got two");  // the child answered "got two\r\n"
  c->close_stdin();
  EXPECT_EQ(c->read_line(), std::nullopt);
  EXPECT_EQ(c->wait().text(), "exit code: 0");
}

TEST(Child, StdoutInBinaryChunksAndALastLineWithoutFeed) {
  ChildOptions o;
  o.pipe_stdout = true;
  auto c = start("printf 'a\\000b\\nlast'", o);
  char buf[2];
  ASSERT_EQ(c->read_some(buf), 2u);
  EXPECT_EQ(std::string(buf, 2), std::string("a\0", 2));
  EXPECT_EQ(c->read_line(), "b");
  EXPECT_EQ(c->read_line(), "last");
  EXPECT_EQ(c->read_line(), std::nullopt);
  EXPECT_EQ(c->read_some(buf), 0u);
}

TEST(Child, StderrIsABoundedTailEndingWithTheNewestText) {
  ChildOptions o;
  o.stderr_max_bytes = 4000;
  o.stderr_keep_bytes = 2000;
  // 5000 bytes of error text, then a last word, read in pieces: the tail is cut to its last
  // 2000 bytes whenever it passes 4000, so it never holds more than 4000.
  auto c = start("head -c 5000 /dev/zero | tr '\\0' x >&2; printf END >&2", o);
  c->wait();
  c->join_stderr();
  std::string tail = c->stderr_tail()->text();
  EXPECT_LE(tail.size(), 4000u);
  EXPECT_LT(tail.size(), 5003u);  // cut at least once
  EXPECT_TRUE(tail.ends_with("xxxEND")) << tail.substr(tail.size() - 10);
}

TEST(Child, TailCutsAtACharacterBoundaryAndReplacesBadBytes) {
  TailText t(8, 3);
  t.append("abcdefg");
  t.append("\xC3\xA9\xC3\xA9");  // "éé": 11 bytes in all, the cut lands inside the first é
  EXPECT_EQ(t.text(), "\xC3\xA9");
  TailText one(4000, 2000);
  one.append(std::string(4999, 'a') + "b");  // 5000 bytes at once keep their last 2000
  EXPECT_EQ(one.text(), std::string(1999, 'a') + "b");
  TailText bad(100, 50);
  bad.append("a\xFF" "b\xC3");
  EXPECT_EQ(bad.text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Child, AStopFromAnotherThreadEndsTheWholeGroup) {
  ChildOptions o;
  o.pipe_stdin = true;
  auto c = start("sleep 30 & sleep 30", o);
  EXPECT_FALSE(c->try_wait());
  std::jthread stopper([c] { c->kill(); });
  stopper.join();
  auto st = c->wait_for(5000);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->text(), "signal: 9");
  // Writing to a child that is gone is an error, not the end of this program.
  std::vector<std::uint8_t> big(1 << 20, 1);
  EXPECT_FALSE(c->write_all(big));
  c->kill();  // after the reap: nothing happens
}

// The tests may run under any niceness (`nice -n 5 ctest ...`): a plain child keeps the niceness
// of the thread that starts it, a lowered one goes to 10 but never back up from a thread that is
// already lower.
TEST(Child, LowerPriorityIsPerChild) {
  constexpr int kLowered = 10;
  auto niceness_of = [](pid_t pid) {
    errno = 0;
    const int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    EXPECT_EQ(errno, 0);
    return n;
  };
  // Started by a thread with `own` niceness: the lowered child's and the plain child's.
  auto children_of = [&](int own) {
    std::pair<int, int> got{-100, -100};
    std::jthread starter([&] {
      if (own != niceness_of(0)) {
        ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, own), 0);
      }
      Command low{"sleep", {"5"}};
      low.lower_priority = true;
      auto a = Child::start(low);
      auto b = Child::start(Command{"sleep", {"5"}});
      ASSERT_TRUE(a && b);
      got = {niceness_of((*a)->pid()), niceness_of((*b)->pid())};
      // Dropping a child that still runs kills it.
    });
    starter.join();
    return got;
  };
  const int own = niceness_of(0);
  EXPECT_EQ(children_of(own), std::make_pair(std::max(own, kLowered), own));
  // A thread already lower than the lowered level (as the aim thread is) starts both at its own.
  const int lower = std::max(own, kLowered + 5);
  EXPECT_EQ(children_of(lower), std::make_pair(lower, lower));
}

// A child runs at the nice value of the thread that asked for it, however its start is carried
// out; a background thread's child (nice 19) runs in the batch class, and a thread in the idle
// class (which the program no longer uses) never hands that class on. A child asked at the
// program's priority runs at this test program's own (nice 0, the normal class) from any thread.
TEST(Child, KeepsTheNiceValueOfTheAskingThreadAndNeverTheIdleClass) {
  struct Case {
    int thread_nice;
    bool idle;
    bool lower;
    int want_nice;
    int want_policy;
    bool program = false;
  } cases[] = {{5, false, false, 5, SCHED_OTHER},
               {5, false, true, 10, SCHED_OTHER},
               {19, false, false, 19, SCHED_BATCH},
               {19, false, true, 19, SCHED_BATCH},
               {12, true, true, 12, SCHED_BATCH},
               {0, true, false, 0, SCHED_BATCH},
               {19, false, false, 0, SCHED_OTHER, true},
               {19, false, true, 10, SCHED_OTHER, true},
               {12, true, false, 0, SCHED_OTHER, true}};
  for (const auto& c : cases) {
    std::thread([&] {
      ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, c.thread_nice), 0);
      if (c.idle) {
        sched_param param{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &param), 0);
      }
      Command cmd{"sleep", {"5"}};
      cmd.lower_priority = c.lower;
      cmd.program_priority = c.program;
      auto child = Child::start(cmd);
      ASSERT_TRUE(child);
      const auto pid = static_cast<id_t>((*child)->pid());
      errno = 0;
      EXPECT_EQ(::getpriority(PRIO_PROCESS, pid), c.want_nice) << c.thread_nice << c.lower << c.program;
      EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(pid)), c.want_policy) << c.thread_nice << c.idle << c.program;
    }).join();
  }
}

// The program is killed: the child it started from a thread that had already ended dies with it
// within a second; the child it let go runs on.
TEST(Child, DiesWithTheProgramButNotWithTheThreadThatStartedIt) {
  // The killed program's children become this process's, so that their end can be seen.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ChildOptions o;
  o.pipe_stdout = true;
  auto program = Child::start(Command{BRENX_SPAWNING_CHILD, {}}, o);
  ASSERT_TRUE(program);
  auto line = (*program)->read_line();
  ASSERT_TRUE(line);
  int tied = 0, let_go = 0;
  ASSERT_EQ(std::sscanf(line->c_str(), "tied %d let-go %d", &tied, &let_go), 2) << *line;
  // The thread that started it has ended; the child runs on as long as the program does.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::kill(tied, 0), 0);

  (*program)->kill();
  EXPECT_EQ((*program)->wait().signal, SIGKILL);
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 500 && reaped == 0; ++i) {
    reaped = ::waitpid(tied, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(reaped, tied) << "the tied child still runs ten seconds after the program died";
  if (reaped == tied) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  EXPECT_EQ(::kill(let_go, 0), 0) << "the child let go ended with the program";
  for (int pid : {tied, let_go}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

TEST(Child, StartFailureGivesTheSystemReason) {
  auto c = Child::start(Command{"/nonexistent/brenx-prog", {}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "No such file or directory");
}

TEST(ExitStatusText, CodesAndSignals) {
  EXPECT_EQ((ExitStatus{1, 0}).text(), "exit code: 1");
  EXPECT_EQ((ExitStatus{-1073741819, 0}).text(), "exit code: 0xc0000005");
  EXPECT_EQ((ExitStatus{-1, 9}).text(), "signal: 9");
}

}  // namespace
}  // namespace brenx
