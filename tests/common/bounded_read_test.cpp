#include "common/bounded_read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace brenx
