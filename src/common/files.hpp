#pragma once
// File helpers shared by every subsystem: whole-file reads, writes that readers never see
// half-done, and the small JSON file helpers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

namespace fs = std::filesystem;

// Whether something is at the path; an error while asking counts as nothing there.
inline bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reads a whole file. The error names the OS reason ("No such file or directory").
Result<std::string> read_file(const fs::path& path);

// The same for a file of a kind that is small: one holding more than `max_bytes` is not read on
// and fails with "the file is larger than {max_bytes} bytes".
Result<std::string> read_file_up_to(const fs::path& path, std::size_t max_bytes);

// The same for a file that is not itself a symbolic link (the folders on its way may be links):
// a link in the place of a file that the program's own records name is not followed.
Result<std::string> read_file_not_link(const fs::path& path);

// Writes `bytes` to a temporary file, flushes it to disk and renames it over `target`, so a crash
// leaves either the old or the new file, never a torn one. The temporary file's name is `tmp`
// (default: the target with ".tmp" appended) followed by a part unique to this write
// ("session.json.tmp-4711-3"), so two writers never share one. Creates the parent folder first.
// `mode` is the new file's permission bits: the user's alone unless a caller asks otherwise, as
// the stores hold the user's session, matches and clips.
Result<void> write_file_atomic(const fs::path& target, std::string_view bytes,
                               const fs::path& tmp = {}, unsigned mode = 0600);

// Writes `bytes` to `path` in place, replacing what was there: for files of a render's own work
// folder, which no one reads until the render has written them all. Fails with the system's reason.
Result<void> write_file_plain(const fs::path& path, std::string_view bytes);

// The first half of write_file_atomic, for callers that report the write and the rename apart:
// the bytes in a fresh temporary file of this write's own (named as write_file_atomic names it),
// flushed and closed; answers its path. The caller renames it over the target, or removes it.
Result<fs::path> write_temp_file(const fs::path& target, std::string_view bytes,
                                 const fs::path& tmp = {}, unsigned mode = 0600);

// A name for a temporary file that no other write of this or another process uses: `base`
// followed by "-{pid}-{count}".
fs::path unique_temp_name(const fs::path& base);

// Removes the temporary files that writes of `target` left behind (after a crash): the siblings
// named as write_file_atomic names them with the default `tmp`. Missing ones are no error. With
// `before`, only those last changed before it (a write under way now keeps its file).
void remove_temp_siblings(const fs::path& target,
                          std::optional<fs::file_time_type> before = std::nullopt);

// Whether a file name is that of an atomic write's temporary file: a base ending in ".tmp"
// followed by unique_temp_name's "-{pid}-{count}" ("state.json.tmp-4711-3", "film.tmp-9-1").
bool is_atomic_temp_name(std::string_view name);

// Removes the temporary files of atomic writes in `folder` (and, when `deep`, in its sub-folders,
// links not followed) that were last changed before `before` and that this process did not make:
// what writers killed in the middle of a write left behind. Answers how many went.
std::size_t sweep_atomic_temps(const fs::path& folder, fs::file_time_type before, bool deep);

// Compact JSON written atomically; the temporary file is named after the target with its
// extension replaced by "tmp" (film.json -> film.tmp-...). Errors carry the OS text.
Result<void> write_json_atomic(const fs::path& target, const Json& value);
Result<void> write_json_atomic(const fs::path& target, const OJson& value);

// The file parsed as one JSON value of any kind, or none on any failure.
std::optional<Json> read_json_file(const fs::path& path);

// Two path texts name the same file when they are equal byte for byte once every backslash is
// taken as a slash. Nothing else is normalised.
bool same_path(std::string_view a, std::string_view b);

// Whether `candidate` lies inside `folder` (the one path check of the program): the candidate
// has no ".." component, the folder's components are its first components (whole components,
// so "clips2" is not inside "clips"; a trailing separator and "." components do not count), and
// the same holds once both are made absolute with links followed, so a link that leads out is
// refused. The folder itself is not inside itself; a relative candidate is never inside an
// absolute folder.
bool is_inside(const fs::path& folder, const fs::path& candidate);

// The same as is_inside on the path as written, links not looked at: for a path that the
// program built below a folder of its own, where a folder the user moved behind a link is still
// the program's.
bool is_named_inside(const fs::path& folder, const fs::path& candidate);

// The name under which a file moved across file systems is copied beside its target before it
// takes the target's name: "{target}.new-{pid}-{n}", of this copy alone.
fs::path beside_copy_name(const fs::path& target);

// Whether a file name is one that beside_copy_name gives ("a.mp4.new-4711-3").
bool is_beside_copy_name(std::string_view name);

// Whether a file name is a beside copy that nobody is writing any more: one that beside_copy_name
// gave in another process (not this one, whose moves may be under way), one that no longer runs.
bool is_abandoned_beside_copy(std::string_view name);

// Told after each piece of a copy how many bytes of how many are copied.
using CopyStep = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Copies the file `from` into `to`, a new file (created here, never through a link: an existing
// name fails), in pieces, and flushes it to disk; a copy that fails removes `to`. Answers the
// system's error, none when the copy is whole. `step` is told how the copy goes.
std::error_code copy_to_new_file(const fs::path& from, const fs::path& to,
                                 const CopyStep& step = {});

// Moves the file `from` to `to`: a rename where it can. Where the two lie on different file
// systems the file is copied beside `to` (beside_copy_name), flushed to disk, and then takes the
// name, so `to` never holds part of a file: a copy cut short leaves a name of the program's own,
// and `from` whole. With `replace` false the name is taken only when it is free: false answers
// that it was taken, and `from` stays. `from` is gone once the move worked. `step` is told how
// the copy goes (a test stops the program there).
Result<bool> move_file(const fs::path& from, const fs::path& to, bool replace,
                       const CopyStep& step = {});

// Whether `folder`, below the data folder `data`, is reached from it through real folders alone:
// `folder` and every folder between it and `data` are directories, none a symbolic link. The
// data folder itself is where the user put it and is not looked at. A sweep that removes what it
// finds lists only such a folder, so that it never removes files the user keeps behind a link.
bool reached_without_links(const fs::path& data, const fs::path& folder);

// Whether a sweep may list `folder`, a folder that the program built below the data folder
// `data` from names of its own ("studio/work"): named inside `data` as written (no ".."), and
// itself a real folder, not a link. The folders on its way may be links: the player may have
// moved a parent ("studio") to another drive, and what the program made there is still its own.
// A folder that is itself a link leads to files of the user's, and is left alone.
bool reached_as_built(const fs::path& data, const fs::path& folder);

// The OS error text of errno.
std::string os_error_text(int err);

}  // namespace brenx
