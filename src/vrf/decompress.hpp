#pragma once
// The decompressor of replay-data chunks. The game compresses them with its engine vendor's
// library, which no Linux distribution ships and this program cannot ship, so it is loaded at run
// time from a path the user gives; without it replays cannot be read at all.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx::vrf {

class Decompressor {
 public:
  virtual ~Decompressor() = default;
  // Decompresses `in` into `out`, which has the chunk's declared size and is zeroed; the count of
  // bytes written, or an error.
  virtual Result<std::size_t> decompress(std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out) const = 0;
};

// The environment variable that names the vendor library.
inline constexpr const char* kOodleLibraryVariable = "BRENX_OODLE_LIBRARY";

// Where the vendor library is looked for: the environment variable when set, else the config
// object's path, else the library's file name in the program's own folder.
std::filesystem::path oodle_library_path();

// Loads the vendor library from an absolute path. Refuses a relative path, a file or folder on
// the way that others can change, and a library without `OodleLZ_Decompress`, each with a
// sentence that says what to do.
Result<std::unique_ptr<Decompressor>> load_oodle(const std::filesystem::path& path);

// The program's decompressor, loaded once per run from oodle_library_path(); the error says why
// there is none. Thread-safe.
Result<std::shared_ptr<const Decompressor>> replay_decompressor();

// Whether replays can be read in this run at all; the error is the sentence for the one log line
// that says why not. Replay sending and the aim step's replay reading do not start without it.
Result<void> replay_reading_available();

// Forgets the loaded decompressor so the next call looks again (tests).
void reset_replay_decompressor();

// A replay none of whose data decompressed is not known to be damaged: a wrong or broken
// decompressor library fails every replay that way. Such a replay is never recorded as done; it
// is tried a few times in a run and then set aside until the next run, so that no round retries
// it for ever. The count lives in memory only.
inline constexpr int kUndecodableTriesPerRun = 3;
// Counts one more such failure of the match's replay and answers whether it may still be tried
// again in this run.
bool retry_undecodable_replay(std::string_view match_id);
// Whether the match's replay has failed that way often enough to be left for the rest of the run.
bool undecodable_replay_set_aside(std::string_view match_id);
void reset_undecodable_replays();  // tests

}  // namespace brenx::vrf
