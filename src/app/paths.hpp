#pragma once
// Where the program keeps its files, what time it is, and a few small system questions. Nothing
// here caches: each call asks again, so a change of BRENX_DATA takes effect at the next call.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/process.hpp"

namespace brenx {

namespace fs = std::filesystem;

// BRENX_DATA when set and valid UTF-8; else "Brenx Kelvane" in $XDG_DATA_HOME (or
// ~/.local/share); else "Brenx Kelvane" in the working folder. Always absolute and lexically
// normal ("." and ".." taken out, links not followed). Never creates anything.
fs::path data_dir();

// Creates the data folder when it is missing: its missing parents as usual, the folder itself
// open to this user only (0700), as it holds the session, the settings and the log.
Result<void> make_data_dir();

// From now on, files and folders that this process and the programs it starts (ffmpeg's clips,
// cuts and renders) create are the user's alone: the data folder holds the user's session,
// matches and recordings. Run first thing at start, before any thread or child.
void keep_new_files_private();

// Start-up care of the data folder, once this program holds its lock: the folder is brought to
// 0700 (earlier builds left it 0755), and the temporary files of atomic writes that writers
// killed before `started` left behind are removed from the data folder, all its sub-folders and
// the folder of the user's key file. Nothing here fails the start.
void tidy_data_folder(fs::file_time_type started);

// The free space of the folder's volume, read at the nearest folder that exists (the folder
// itself, else its closest existing parent: a clips folder not made yet lies on the data
// folder's volume); none when no such folder answers.
std::optional<std::uint64_t> free_disk_bytes_near(const fs::path& folder);

// Whether a recording path that our own files name is one the recorder made, judged on the path
// as written, links not followed (the user may have moved "clips" or its "raw" folder to another
// drive behind a link): inside the data folder, no "..", and a name of the recorder's pattern,
// "brenx-{YYYYMMDD}-{HHMMSS}.mp4" with "-{mmm}" before the extension when the name was taken.
// Only such a recording is ever deleted; one named elsewhere (a hand-made or altered entry, a
// video of the user's in a folder that "raw" links to) may be read, never deleted.
bool is_own_recording(const fs::path& data, const fs::path& recording);

// The exclusive lock of a data folder ("kelvane.lock" in it), held for the life of the program so
// that two running copies never share one folder (each would write back settings it read before
// the other changed them). The kernel gives the lock up when the process ends, however it ends.
class DataFolderLock {
 public:
  // Takes the lock, creating the folder (0700) and the lock file (0600). When another process
  // holds it, returns a lock that is not held, whose `holder_note` is the text that process left
  // in the file. The holder writes `note` into the file.
  static Result<DataFolderLock> acquire(const fs::path& folder, std::string_view note);
  DataFolderLock(DataFolderLock&& other) noexcept;
  DataFolderLock& operator=(DataFolderLock&& other) noexcept;
  ~DataFolderLock();

  // The lock file of `folder`.
  static fs::path file_in(const fs::path& folder) { return folder / "kelvane.lock"; }

  bool held() const { return fd_ >= 0; }
  const std::string& holder_note() const { return holder_note_; }
  // Gives the lock up (before a restart, so that the new process can take it).
  void release();

 private:
  DataFolderLock() = default;
  int fd_ = -1;
  std::string holder_note_;
};

// The data folder as it is without BRENX_DATA.
fs::path default_data_dir();

// The local application-data folder, where the Riot Client keeps its lockfile and the game its
// files: LOCALAPPDATA unchanged when set and valid UTF-8. Linux has no such known folder, so the
// fallback is the XDG data folder ($XDG_DATA_HOME, or ~/.local/share); with none of these it is
// empty and callers' relative paths are used as they stand.
fs::path local_app_data_dir();

// The service's base address: https and host only, no trailing slash.
std::string site_url();

std::int64_t now_ms();
std::int64_t now_unix_secs();

// Bytes free to this user on the folder's volume, or none when the system cannot tell.
std::optional<std::uint64_t> free_disk_bytes(const fs::path& folder);

// The desktop's opener, prepared but not started; callers add a folder or file (or "--select"
// and a path, to show a file in its folder) and start it with `spawn_detached`.
Command open_in_explorer();

// A folder listing that yields (last-write time, full path) for each readable entry, skipping
// entries it cannot read; once ended it stays ended.
class EntryListing {
 public:
  explicit EntryListing(const fs::path& folder);
  std::optional<std::pair<fs::file_time_type, fs::path>> next();

 private:
  fs::directory_iterator it_;
  bool ended_ = false;
};

}  // namespace brenx
