#pragma once
// A temporary folder on a memory file system where one is at hand (else the usual temporary
// folder), for the race tests: they are about locking, not the disk, and the flush of each of
// their thousands of writes would make them slow.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "kit/temp_dir.hpp"

namespace brenx::aim::samples {

inline brenx::test::TempDir memory_dir_or_temp() {
  if (!std::filesystem::is_directory("/dev/shm")) return brenx::test::TempDir();
  brenx::test::EnvGuard env({"TMPDIR"});
  ::setenv("TMPDIR", "/dev/shm", 1);
  return brenx::test::TempDir();
}

}  // namespace brenx::aim::samples
