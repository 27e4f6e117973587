#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
