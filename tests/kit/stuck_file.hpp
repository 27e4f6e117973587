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
#include <thread>

#include "common/config.hpp"

namespace brenx::test {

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

}  // namespace brenx::test
