#include "common/bounded_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/busy_loops.hpp"
#include "kit/self_run.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

using namespace std::chrono_literals;

// Reads a whole file the plain way: a FIFO in its place blocks in open() until a writer comes,
// as a read from a drive that stopped answering blocks in the kernel.
Result<std::string> read_plain(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Lets a reader blocked on the FIFO go, so that its thread ends before the test's folder goes.
void release(const std::filesystem::path& fifo) {
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
}

TEST(BoundedRead, AFileThatNeverAnswersIsGivenUpWithASentenceAndAReadableOneIsRead) {
  test::TempDir dir;
  const auto fifo = dir / "stuck.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto plain = dir / "plain.json";
  std::ofstream(plain) << "{}";

  auto started = std::chrono::steady_clock::now();
  auto stuck = read_bounded<std::string>("The clip", [fifo] { return read_plain(fifo); }, 300);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "The clip could not be read in time");
  EXPECT_TRUE(is_not_read_in_time(Error(stuck.error()).context("opening the clip")));
  EXPECT_LT(waited, 5s);

  auto read = read_bounded<std::string>("The file", [plain] { return read_plain(plain); }, 300);
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_EQ(*read, "{}");
  release(fifo);
}

// Slow work that keeps moving is never given up, however long it takes; work that stops moving
// is, and learns that it was. A read inside a read keeps the outer one alive while it moves.
TEST(BoundedRead, OnlyALackOfProgressEndsTheWait) {
  auto slow = read_bounded<int>(
      "The recording",
      [] {
        for (int i = 0; i < 30; ++i) {
          std::this_thread::sleep_for(20ms);
          note_read_progress();
        }
        return Result<int>(7);
      },
      150);
  ASSERT_TRUE(slow) << slow.error().full();
  EXPECT_EQ(*slow, 7);

  auto nested = read_bounded<int>(
      "The project",
      [] {
        return read_bounded<int>(
            "The clip",
            [] {
              for (int i = 0; i < 30; ++i) {
                std::this_thread::sleep_for(20ms);
                note_read_progress();
              }
              return Result<int>(8);
            },
            150);
      },
      150);
  ASSERT_TRUE(nested) << nested.error().full();
  EXPECT_EQ(*nested, 8);

  auto saw_given_up = std::make_shared<std::atomic<bool>>(false);
  auto stalled = read_bounded<int>(
      "The file",
      [saw_given_up] {
        while (!read_given_up()) std::this_thread::sleep_for(5ms);
        saw_given_up->store(true);
        return Result<int>(1);
      },
      100);
  ASSERT_FALSE(stalled);
  for (int i = 0; i < 200 && !saw_given_up->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(saw_given_up->load());
}

// Computes, reading nothing and ticking nothing, until this thread has used `cpu` of processor.
void compute_for(std::chrono::nanoseconds cpu) {
  auto used = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = used();
  while (used() - start < cpu) {
  }
}

// This thread as background work runs: at the lowest priority, on the busy cores.
void as_background_on(const std::vector<int>& cores) {
  test::pin_to(cores);
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

// A reader that busier programs keep off the processor is slow, never stuck: its being ready to
// run, and the processor time it gets, count as progress, as the work of one that runs does. A
// reader blocked in the kernel (a FIFO in a file's place) still ends at its bound, busy machine or
// not. Beside two loops a core, a reader at the lowest priority gets under 1 % of one.
TEST(BoundedRead, AReaderKeptOffTheProcessorIsSlowAndABlockedOneStuck) {
  static constexpr std::int64_t kStall = 300;
  const std::vector<int> cores = test::own_cores(2);
  ASSERT_FALSE(cores.empty());

  auto alone = read_bounded<int>("The recording", [] {
    compute_for(4 * std::chrono::milliseconds(kStall));
    return Result<int>(1);
  }, kStall);
  EXPECT_TRUE(alone) << alone.error().full();

  test::TempDir dir;
  const test::StuckFile fifo(dir / "stuck.mp4");
  test::BusyLoops loops(cores, 2);
  auto starved = read_bounded<int>("The recording", [cores] {
    as_background_on(cores);
    compute_for(std::chrono::milliseconds(10));
    return Result<int>(2);
  }, kStall);
  EXPECT_TRUE(starved) << starved.error().full();
  auto each = read_each_bounded<int>(
      2, "The file", [](std::size_t i) { return "item-" + std::to_string(i); },
      [cores](std::size_t i) {
        as_background_on(cores);
        compute_for(std::chrono::milliseconds(5));
        return Result<int>(static_cast<int>(i));
      },
      kStall);
  ASSERT_EQ(each.size(), 2u);
  for (const auto& r : each) EXPECT_TRUE(r) << r.error().full();

  const auto blocked_at = std::chrono::steady_clock::now();
  auto blocked = test::answered_within(std::chrono::seconds(30), fifo, [&] {
    return read_bounded<std::string>("The clip", [file = fifo.path(), cores] {
      as_background_on(cores);
      return read_plain(file);
    }, kStall);
  });
  const auto blocked_took = std::chrono::steady_clock::now() - blocked_at;
  loops.stop();
  ASSERT_TRUE(blocked) << "the read of a FIFO waited past its bound";
  ASSERT_FALSE(*blocked);
  EXPECT_EQ(blocked->error().message(), "The clip could not be read in time");
  EXPECT_LT(blocked_took, 10s);
  fifo.release();
}

// Files read as one piece of work: one that never answers is left after the bound while the
// others are read. Asked for again while that read is still stuck, it is answered at once and
// not opened a second time; once the read came back, it is read anew.
TEST(BoundedRead, AListOfFilesGoesOnPastOneThatNeverAnswers) {
  test::TempDir dir;
  const std::vector<std::filesystem::path> files{dir / "a.json", dir / "b.json", dir / "c.json"};
  std::ofstream(files[0]) << "a";
  std::ofstream(files[2]) << "c";
  std::optional<test::StuckFile> stuck(std::in_place, files[1]);
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto read_all = [&] {
    return read_each_bounded<std::string>(
        files.size(), "The file", [files](std::size_t i) { return files[i].string(); },
        [files, opened](std::size_t i) {
          if (i == 1) opened->fetch_add(1);
          return read_plain(files[i]);
        },
        1000);
  };
  auto texts = [](const std::vector<Result<std::string>>& read) {
    std::vector<std::string> out;
    for (const auto& r : read) out.push_back(r ? *r : "error: " + r.error().message());
    return out;
  };

  const std::vector<std::string> with_one_stuck{"a", "error: The file could not be read in time", "c"};
  auto first = test::answered_within(std::chrono::seconds(30), *stuck, read_all);
  ASSERT_TRUE(first) << "the reading waited for the file";
  EXPECT_EQ(texts(*first), with_one_stuck);
  auto again = test::answered_within(std::chrono::seconds(30), *stuck, read_all);
  ASSERT_TRUE(again);
  EXPECT_EQ(texts(*again), with_one_stuck);
  EXPECT_EQ(opened->load(), 1);

  // The drive answers: the stuck read comes back, and the file (a plain one now) is read.
  stuck->release();
  for (int i = 0; i < 400 && detail::read_still_stuck(files[1].string()); ++i) std::this_thread::sleep_for(25ms);
  stuck.reset();
  std::ofstream(files[1]) << "b";
  EXPECT_EQ(texts(read_all()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(opened->load(), 2);
}

// Files read as one piece of work, a hundred of which never answer (a drive that stopped
// answering while its folder listing still comes back): together they cost the list about one
// bound, not one each nor one for every few dozen, the readable file is read, and a list asked
// for again while they stay stuck answers without opening any of them again. The ones that never
// answer come first, so that a list reading them a few dozen at a time pays for each batch
// before the readable one. A blocked reader stays blocked on a busy machine, so the measure holds
// beside busy loops too.
TEST(BoundedRead, ManyFilesThatNeverAnswerCostAListOneBound) {
  static constexpr std::int64_t kStall = 2000;
  static constexpr int kStuck = 100;
  const std::vector<int> cores = test::own_cores(2);
  ASSERT_FALSE(cores.empty());
  test::TempDir dir;
  std::vector<std::filesystem::path> files;
  std::vector<std::unique_ptr<test::StuckFile>> stuck;
  for (int i = 0; i < kStuck; ++i) {
    files.push_back(dir / ("s" + std::to_string(i) + ".json"));
    stuck.push_back(std::make_unique<test::StuckFile>(files.back()));
  }
  files.push_back(dir / "plain.json");
  std::ofstream(files.back()) << "p";
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto read_all = [&] {
    return read_each_bounded<std::string>(
        files.size(), "The file", [files](std::size_t i) { return files[i].string(); },
        [files, opened](std::size_t i) {
          if (i + 1 < files.size()) opened->fetch_add(1);
          return read_plain(files[i]);
        },
        kStall);
  };
  // Waits at most a minute (a guard against waiting for ever): how long the list took, and its
  // answers; the stuck readers are let go after that.
  auto timed = [&] {
    const auto started = std::chrono::steady_clock::now();
    auto list = std::async(std::launch::async, read_all);
    const bool came = list.wait_for(60s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - started;
    while (list.wait_for(50ms) != std::future_status::ready)
      for (const auto& s : stuck) s->release();
    std::vector<std::string> out;
    if (came)
      for (const auto& r : list.get()) out.push_back(r ? *r : "error: " + r.error().message());
    return std::pair(std::chrono::duration_cast<std::chrono::milliseconds>(took), out);
  };
  std::vector<std::string> wanted(kStuck, "error: The file could not be read in time");
  wanted.push_back("p");

  test::BusyLoops loops(cores, 2);
  const auto [first_took, first] = timed();
  EXPECT_EQ(first, wanted);
  EXPECT_LT(first_took.count(), 3 * kStall / 2) << "the files that never answer cost the list more than a bound";
  const auto [again_took, again] = timed();
  EXPECT_EQ(again, wanted);
  EXPECT_LT(again_took.count(), kStall) << "the list waited again";
  EXPECT_EQ(opened->load(), kStuck);
  loops.stop();
  for (const auto& s : stuck) s->release();
  for (const auto& f : files)
    for (int i = 0; i < 400 && detail::read_still_stuck(f.string()); ++i) std::this_thread::sleep_for(25ms);
}

// A list given up before it opened all its files (here, as part of bounded work that was given
// up) leaves the rest out as not read in time; a caller that tells of each file left out tells
// of every one once, also when the next list opens the ones it left and finds them stuck.
TEST(BoundedRead, AFileLeftOutUnopenedIsToldOfOnce) {
  test::TempDir dir;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<test::StuckFile>> stuck;
  for (int i = 0; i < 20; ++i) {
    stuck.push_back(std::make_unique<test::StuckFile>(dir / ("s" + std::to_string(i) + ".json")));
    keys.push_back(read_key(stuck.back()->path()));
  }
  auto told = std::make_shared<std::vector<int>>(keys.size(), 0);
  auto list = [keys](std::int64_t stall) {
    return read_each_bounded<std::string>(
        keys.size(), "The file", [keys](std::size_t i) { return keys[i]; },
        [keys](std::size_t i) { return read_plain(keys[i]); }, stall);
  };
  auto tell = [keys, told](const std::vector<Result<std::string>>& read) {
    for (std::size_t i = 0; i < read.size(); ++i)
      if (!read[i] && is_not_read_in_time(read[i].error()) && first_to_tell_stuck(keys[i])) ++(*told)[i];
  };
  // The outer work goes without progress for far less than the list's own bound, so that the
  // list is given up while most of its files are not opened yet.
  auto first_done = std::make_shared<std::promise<std::vector<Result<std::string>>>>();
  auto first_read = first_done->get_future();
  auto outer = read_bounded<int>("The folder", [list, tell, first_done] {
    auto read = list(5000);
    tell(read);
    first_done->set_value(std::move(read));
    return Result<int>(0);
  }, 300);
  EXPECT_FALSE(outer);
  ASSERT_EQ(first_read.wait_for(30s), std::future_status::ready) << "the list went on after its work was given up";
  for (const auto& r : first_read.get()) EXPECT_TRUE(!r && is_not_read_in_time(r.error()));
  std::size_t left_out = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) left_out += detail::read_still_stuck(keys[i]) ? 0 : 1;
  EXPECT_GT(left_out, 0u) << "the list opened every file before it was given up";

  auto second = test::answered_within(30s, *stuck.front(), [&] { return list(1000); });
  ASSERT_TRUE(second) << "the second list waited for ever";
  tell(*second);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_TRUE(detail::read_still_stuck(keys[i])) << keys[i];
    EXPECT_EQ((*told)[i], 1) << keys[i];
  }
  for (const auto& s : stuck) s->release();
  for (const auto& k : keys)
    for (int i = 0; i < 400 && detail::read_still_stuck(k); ++i) std::this_thread::sleep_for(25ms);
}

// A drive that answers every read after a pause far longer than the moment after which a list
// reads on beside a read, yet short of the bound: the list reads them all, never more than a few
// dozen at once, however long it waits on each. The reads answer together at the same instants
// (the drive serving its queue in rounds), so that the list keeps finding all of them quiet for
// that moment and adds runs, as far as it may.
TEST(BoundedRead, ReadsThatAnswerSlowlyAreReadAFewDozenAtATime) {
  static constexpr std::int64_t kStall = 8000;
  static constexpr std::size_t kItems = 100;
  static constexpr auto kRound = 400ms;
  struct Count {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<int> now{0};
    std::atomic<int> most{0};
  };
  auto count = std::make_shared<Count>();
  const auto read = read_each_bounded<int>(
      kItems, "The file", [](std::size_t i) { return "slow-" + std::to_string(i); },
      [count](std::size_t i) {
        const int at_once = count->now.fetch_add(1) + 1;
        for (int most = count->most.load(); at_once > most && !count->most.compare_exchange_weak(most, at_once);) {
        }
        const auto in_round = (std::chrono::steady_clock::now() - count->start) % kRound;
        std::this_thread::sleep_for(kRound - in_round);
        count->now.fetch_sub(1);
        return Result<int>(static_cast<int>(i));
      },
      kStall);
  ASSERT_EQ(read.size(), kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    ASSERT_TRUE(read[i]) << i << ": " << read[i].error().full();
    EXPECT_EQ(*read[i], static_cast<int>(i));
  }
  EXPECT_LE(count->most.load(), 32) << "a drive that answers slowly was read by that many threads at once";
  EXPECT_GT(count->most.load(), 1) << "the list never read on beside a slow read";
}

// Many reads of one file at once, of both kinds: a file that never answers is opened once, every
// read answers after one bound, and a later read answers at once without opening it.
TEST(BoundedRead, ReadsOfOneFileAtOnceOpenAFileThatNeverAnswersOnce) {
  test::TempDir dir;
  std::optional<test::StuckFile> stuck(std::in_place, dir / "stuck.json");
  const std::filesystem::path file = stuck->path();
  const std::string key = read_key(file);
  auto opened = std::make_shared<std::atomic<int>>(0);
  auto read_it = [file, opened] {
    opened->fetch_add(1);
    return read_plain(file);
  };
  auto read_once = [&](int i) -> Result<std::string> {
    if (i % 2) return read_bounded<std::string>("The file", key, read_it, 1000);
    return std::move(read_each_bounded<std::string>(
                         1, "The file", [key](std::size_t) { return key; },
                         [read_it](std::size_t) { return read_it(); }, 1000)
                         .front());
  };
  std::vector<std::future<Result<std::string>>> reads;
  for (int i = 0; i < 10; ++i) reads.push_back(std::async(std::launch::async, read_once, i));
  for (auto& r : reads) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready) << "a read waited for the file";
    const auto got = r.get();
    EXPECT_EQ(got ? *got : got.error().message(), "The file could not be read in time");
  }
  EXPECT_EQ(opened->load(), 1);
  auto again = test::answered_within(5s, *stuck, [&] { return read_once(1); });
  ASSERT_TRUE(again) << "a read waited again";
  EXPECT_FALSE(*again);
  EXPECT_EQ(opened->load(), 1);

  stuck->release();
  for (int i = 0; i < 400 && detail::read_still_stuck(key); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(detail::read_still_stuck(key));
}

// The threads of this process now.
int threads_now() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many lists at once over the same files, hundreds of which never answer (the clip list that a
// page asks again while the last one still waits on a drive that stopped answering): a stuck file
// holds the one thread whose read opened it, not one more for every list that waits for that read,
// and each list answers every stuck file as not read in time and reads the readable one.
TEST(BoundedRead, ListsAtOnceHoldAboutOneThreadPerFileThatNeverAnswers) {
  static constexpr int kStuck = 300;
  static constexpr int kLists = 10;
  test::TempDir dir;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<test::StuckFile>> stuck;
  for (int i = 0; i < kStuck; ++i) {
    stuck.push_back(std::make_unique<test::StuckFile>(dir / ("s" + std::to_string(i) + ".json")));
    keys.push_back(read_key(stuck.back()->path()));
  }
  keys.push_back(read_key(dir / "plain.json"));
  std::ofstream(keys.back()) << "p";
  auto list = [keys] {
    return read_each_bounded<std::string>(
        keys.size(), "The file", [keys](std::size_t i) { return keys[i]; },
        [keys](std::size_t i) { return read_plain(keys[i]); }, 2000);
  };

  const int before = threads_now();
  std::vector<std::future<std::vector<Result<std::string>>>> lists;
  for (int i = 0; i < kLists; ++i) lists.push_back(std::async(std::launch::async, list));
  // The most threads at once while the lists wait: a count, looked at until every list answered
  // (or a guard against waiting for ever gave up on them).
  int most = 0;
  const auto guard = std::chrono::steady_clock::now() + 120s;
  auto all_answered = [&] {
    return std::ranges::all_of(lists, [](auto& l) { return l.wait_for(0s) == std::future_status::ready; });
  };
  while (!all_answered() && std::chrono::steady_clock::now() < guard) {
    most = std::max(most, threads_now());
    std::this_thread::sleep_for(5ms);
  }
  const bool answered = all_answered();
  // The lists' own threads and a few runs under way beside the stuck reads.
  EXPECT_LE(most, before + kStuck + kLists + 40) << "the lists waiting for the same stuck files held a thread each";
  while (!all_answered())
    for (const auto& s : stuck) s->release();
  ASSERT_TRUE(answered) << "a list waited for ever";
  std::vector<std::string> wanted(kStuck, "error: The file could not be read in time");
  wanted.push_back("p");
  for (auto& l : lists) {
    std::vector<std::string> got;
    for (const auto& r : l.get()) got.push_back(r ? *r : "error: " + r.error().message());
    EXPECT_EQ(got, wanted);
  }
  // Each goes with its readers let go.
  stuck.clear();
  for (const auto& k : keys)
    for (int i = 0; i < 400 && detail::read_still_stuck(k); ++i) std::this_thread::sleep_for(25ms);
}

// A list whose file another read is opening reads it once that read answers (here a read held
// without progress until the test lets it go, while the list reads its other file), and its
// answer is the file's, not a stuck one.
TEST(BoundedRead, AListReadsAFileOnceTheReadOpeningItAnswers) {
  test::TempDir dir;
  const auto file = dir / "a.json";
  const auto other = dir / "b.json";
  std::ofstream(file) << "a";
  std::ofstream(other) << "b";
  const std::string key = read_key(file);
  auto go = std::make_shared<std::promise<void>>();
  auto opening = std::make_shared<std::promise<void>>();
  auto held = std::async(std::launch::async, [key, file, opening, gate = go->get_future().share()] {
    return read_bounded<std::string>("The file", key, [file, opening, gate] {
      opening->set_value();
      gate.wait();
      return read_plain(file);
    }, 60000);
  });
  opening->get_future().wait();
  auto other_read = std::make_shared<std::promise<void>>();
  auto list = std::async(std::launch::async, [key, other, other_read] {
    return read_each_bounded<std::string>(
        2, "The file", [key, other](std::size_t i) { return i == 0 ? key : read_key(other); },
        [key, other, other_read](std::size_t i) {
          if (i == 1) other_read->set_value();
          return read_plain(i == 0 ? std::filesystem::path(key) : other);
        },
        60000);
  });
  other_read->get_future().wait();
  go->set_value();
  const auto first = held.get();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(*first, "a");
  ASSERT_EQ(list.wait_for(30s), std::future_status::ready) << "the list waited past the read it waited for";
  std::vector<std::string> got;
  for (const auto& r : list.get()) got.push_back(r ? *r : "error: " + r.error().message());
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// A read that has made progress holds no other read of its file (the file answers), and a read
// nested in a read of the same file does not wait for itself.
TEST(BoundedRead, AReadThatMovesHoldsNoOtherReadOfItsFile) {
  const std::string key = read_key("/data/clips/a.mp4");
  auto moved = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto long_read = std::async(std::launch::async, [key, moved, ended] {
    return read_bounded<int>(
        "The clip", key,
        [moved, ended] {
          for (int i = 0; i < 150; ++i) {
            std::this_thread::sleep_for(20ms);
            note_read_progress();
            moved->store(true);
          }
          ended->store(true);
          return Result<int>(1);
        },
        1000);
  });
  while (!moved->load()) std::this_thread::sleep_for(5ms);
  auto beside = read_bounded<int>("The clip", key, [] { return Result<int>(2); }, 1000);
  ASSERT_TRUE(beside) << beside.error().full();
  EXPECT_FALSE(ended->load()) << "the read waited for the other one to end";
  const auto long_one = long_read.get();
  ASSERT_TRUE(long_one) << long_one.error().full();
  EXPECT_EQ(*long_one, 1);

  auto nested = read_bounded<int>(
      "The project", key,
      [key] { return read_bounded<int>("The project", key, [] { return Result<int>(3); }, 1000); }, 1000);
  ASSERT_TRUE(nested) << nested.error().full();
  EXPECT_EQ(*nested, 3);
}

// The file that the run started by AReadThatReturnsWhileTheProgramEnds reads: plain storage, as
// the exit handler below must not touch anything that the program's end takes down.
char g_exit_fifo[4096];

// Lets the read of the file go, and waits while the file still counts as stuck, its read coming
// back meanwhile (a drive that answers just as the program ends).
void release_at_exit() {
  test::release_stuck_file(g_exit_fifo);
  for (int i = 0; i < 400 && detail::read_still_stuck(read_key(g_exit_fifo)); ++i) std::this_thread::sleep_for(25ms);
}

// A read given up is left to its thread, which may come back at any time, also while the program
// ends and its statics are taken down: what the read touches then (the registry of reads under
// way) is still there. The handler is registered before the first read, so it runs after the
// statics that the read made are gone, as a read coming back late does. Only the sanitizer build
// sees a touch of what is gone.
TEST(BoundedRead, AReadThatReturnsWhileTheProgramEndsTouchesNothingGone) {
  if (const char* fifo = test::self_run_value()) {
    std::snprintf(g_exit_fifo, sizeof g_exit_fifo, "%s", fifo);
    ASSERT_EQ(std::atexit(release_at_exit), 0);
    const std::filesystem::path file = g_exit_fifo;
    auto read = read_bounded<std::string>("The file", read_key(file), [file] { return read_plain(file); }, 200);
    ASSERT_FALSE(read);
    ASSERT_TRUE(detail::read_still_stuck(read_key(file)));
    return;
  }
  test::TempDir dir;
  const test::StuckFile fifo(dir / "late.json");
  EXPECT_EQ(test::run_test_again("BoundedRead.AReadThatReturnsWhileTheProgramEndsTouchesNothingGone",
                                 fifo.path().string()),
            0);
}

}  // namespace
}  // namespace brenx
