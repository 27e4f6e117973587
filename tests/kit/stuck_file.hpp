#pragma once
// A file that never finishes reading, for the tests of bounded reads: a FIFO in a file's place
// blocks a reader in open(2) until a writer comes, as a read from a drive that stopped answering
// blocks in the kernel. Header only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "common/bounded_read.hpp"
#include "common/config.hpp"

namespace brenx::test {

// A reader that a stuck file let go as its test ended runs on for a moment: the test program
// waits for such threads before it ends, since one still running as the program's statics go
// could meet them gone (a library's error categories among them). The wait lasts while they
// keep ending; a thread still held once none has ended for a while is one no test let go, and
// is left as the program leaves it.
class ReadThreadsEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    using namespace std::chrono;
    int left = detail::read_threads_running();
    auto ended_at = steady_clock::now();
    while (left > 0 && steady_clock::now() - ended_at < seconds(2)) {
      std::this_thread::sleep_for(milliseconds(10));
      if (const int now = detail::read_threads_running(); now != left) {
        left = now;
        ended_at = steady_clock::now();
      }
    }
  }
};
inline ::testing::Environment* const kReadThreadsEnd = ::testing::AddGlobalTestEnvironment(new ReadThreadsEnd);

inline void make_stuck_file(const std::filesystem::path& file) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file;
}

// Lets every reader blocked on the FIFO go (each reads an empty file), so that the threads left
// on it end before the test's folder goes. A few times, for a reader that was on its way.
inline void release_stuck_file(const std::filesystem::path& file) {
  for (int i = 0; i < 5; ++i) {
    int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// How long bounded reads may go without progress, for the life of the object.
class ReadStall {
 public:
  explicit ReadStall(std::chrono::milliseconds stall) : old_(config().read_stall_ms) {
    config().read_stall_ms = stall.count();
  }
  ~ReadStall() { config().read_stall_ms = old_; }
  ReadStall(const ReadStall&) = delete;
  ReadStall& operator=(const ReadStall&) = delete;

 private:
  std::int64_t old_;
};

// A stuck file for the life of the object. When it goes, it goes with every reader it holds let
// go: the write end stays open until the name is gone, so that a reader who comes meanwhile is
// let go too, and none can come after.
class StuckFile {
 public:
  explicit StuckFile(std::filesystem::path file) : file_(std::move(file)) { make_stuck_file(file_); }
  ~StuckFile() {
    const int fd = ::open(file_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
    if (fd >= 0) ::close(fd);
  }
  StuckFile(const StuckFile&) = delete;
  StuckFile& operator=(const StuckFile&) = delete;

  const std::filesystem::path& path() const { return file_; }
  // Lets the readers blocked on it now go; later ones block again.
  void release() const { release_stuck_file(file_); }

 private:
  std::filesystem::path file_;
};

// Runs `call` on a thread of its own and waits at most `limit` (a guard against waiting for ever,
// not a measure of speed) for its outcome. A call still waiting then is let go by releasing
// `stuck`, so that the test can end, and counts as not answered.
template <class F>
auto answered_within(std::chrono::milliseconds limit, const StuckFile& stuck, F call)
    -> std::optional<decltype(call())> {
  auto outcome = std::async(std::launch::async, std::move(call));
  if (outcome.wait_for(limit) == std::future_status::ready) return outcome.get();
  while (outcome.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) stuck.release();
  return std::nullopt;
}

}  // namespace brenx::test
