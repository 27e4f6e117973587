#pragma once
// The update task: it asks the maker's update feed whether a newer version exists and, only
// when nothing must be protected (no recording, no match, no Film reading, no clip or video
// being made), downloads the package, checks its minisign signature against the configured key,
// puts the new program in place of the running one and restarts. Every outcome is one line of
// the UI log. The feed's reply format is described in docs/update-feed.md.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/records.hpp"
#include "common/error.hpp"
#include "common/http.hpp"
#include "platform/minisign.hpp"

namespace brenx {

// What the updater is built from: the application configuration's feed and key, the running
// version and the program file that an update replaces.
struct UpdateSettings {
  std::string endpoint;    // https, with "{{current_version}}" where the running version goes
  std::string public_key;  // the base64 text of a minisign public-key file
  std::string current_version;
  std::filesystem::path program;
};

// The feed's address on the maker's service, with "{{current_version}}" where the running
// version goes.
std::string update_feed_endpoint();

// A semantic version (major.minor.patch, an optional pre-release after "-", build metadata after
// "+" ignored), ordered as semantic versioning orders them.
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::strong_ordering operator<=>(const Semver& other) const;
  bool operator==(const Semver& other) const { return (*this <=> other) == 0; }
};
std::optional<Semver> parse_semver(std::string_view text);

// A newer version that the feed offers.
struct Update {
  std::string version;
  std::string url;        // the package, https
  std::string signature;  // the text of the package's .minisig file
};

// The feed's answer for the running version: an update when it offers a version newer than it,
// none when it answers 204 or offers nothing newer; an error for any other status or a reply
// that is not the feed's format.
Result<std::optional<Update>> read_feed_reply(const http::Response& reply, const Semver& current);

// The program file inside a package (a gzip-compressed tar archive).
inline constexpr std::string_view kPackageProgram = "brenx-kelvane";
// The largest package the updater downloads.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

class Updater {
 public:
  // Fails when the key is not a minisign public key, the running version is not a semantic
  // version, or the program's file is not known.
  static Result<Updater> build(const UpdateSettings& settings);

  Result<std::optional<Update>> check() const;
  // The whole package in memory, returned only when its signature verifies against the key.
  Result<std::string> download(const Update& update) const;
  // Unpacks the program from a verified package beside the running one and renames it over it.
  Result<void> install(std::string_view package) const;

 private:
  UpdateSettings settings_;
  MinisignKey key_;
  Semver current_;
};

// What the task needs of the program around it.
struct UpdateTaskIo {
  std::function<void(std::string_view)> log;         // a line of the UI log
  std::function<std::optional<std::string>()> busy;  // why nothing may be installed now
  std::function<void()> restart;                     // restarts the program
};

// The task's waits, in milliseconds.
inline constexpr std::int64_t kFirstCheckMs = 8'000;
inline constexpr std::int64_t kQuietMs = 10'800'000;  // no newer version, or a failure
inline constexpr std::int64_t kDeferMs = 900'000;     // busy: look again in 15 minutes
inline constexpr std::int64_t kRestartMs = 1'200;
// Installed while something needed protecting: how often the restart looks again.
inline constexpr std::int64_t kRestartPollMs = 60'000;

// Whether a package's trusted comment names `version` as one of its words (blanks and tabs
// separate them): "brenx-kelvane 0.20.0" names 0.20.0.
bool names_version(std::string_view trusted_comment, std::string_view version);

// One round: build, check, download and install as far as it goes. Returns the wait before the
// next round, or none once the restart has been asked for (or `stop` was requested while the
// installed update waited for its restart).
std::optional<std::int64_t> update_round(const UpdateSettings& settings, const UpdateTaskIo& io,
                                         std::stop_token stop = {});

// The task: the first wait, then rounds until the restart (or until `stop` is requested).
void run_update_task(const UpdateSettings& settings, const UpdateTaskIo& io,
                     std::stop_token stop = {});

// The task's surroundings in the program: UiState's log, `busy_reason` over UiState and Capture,
// and the shell's restart (which runs the before-exit steps first).
UpdateTaskIo update_task_io(const App& app);
// Starts the task on a thread of its own, "brenx-update", for the life of the process.
void start_update_task(const App& app, UpdateSettings settings);

}  // namespace brenx
