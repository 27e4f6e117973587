#pragma once
// The queue retention, which lets surplus waiting recordings go unread to keep the queue short
// and the disk from filling, and Film's status file, which tells the user why a match was not
// read.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx::aim {

inline constexpr std::uint64_t kLowDiskBytes = 6442450944;  // 6 GiB
inline constexpr std::size_t kKeepWaiting = 3;
inline constexpr std::size_t kMaxSkipped = 6;

struct Seen {
  std::string file;
  std::int64_t started_at_ms = 0;
  std::int64_t stopped_at_ms = 0;
  std::int64_t queued_at_ms = 0;
  std::uint32_t attempts = 0;
  double progress = 0.0;
  std::uint64_t read_ms = 0;
  bool operator==(const Seen&) const = default;
};

struct Skipped {
  std::string key;
  std::int64_t started_at_ms = 0;
  std::int64_t duration_ms = 0;
  std::string reason;
  std::string detail;
  std::int64_t at_ms = 0;
  bool operator==(const Skipped&) const = default;
};

struct Watch {
  std::vector<Seen> jobs;
  std::vector<Skipped> skipped;
  bool operator==(const Watch&) const = default;
};

Result<Watch> parse_watch(const Json& value);
Result<Json> watch_to_value(const Watch& watch);

// The lock around every read-change-write of Film's status file.
std::mutex& status_lock();

// Lets the surplus of waiting recordings go; how many it let go.
std::size_t prune_aim_queue(const std::filesystem::path& data);

}  // namespace brenx::aim
