#pragma once
// The names of every file the aim analysis and Film keep about one match recording, and the
// small JSON file helpers they share. Nothing here touches the disk except the helpers and
// delete_recording_files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/paths.hpp"
#include "common/files.hpp"

namespace brenx::aim {

namespace fs = std::filesystem;

using brenx::read_json_file;
using brenx::same_path;
using brenx::write_json_atomic;

// The text that names all files of a recording: its file name without the last extension. The
// file name is what follows the last separator, '/' or '\' (recordings may carry Windows paths).
// "recording" when there is no file name (empty, a root, a trailing separator, "." or "..") or
// the name is not valid UTF-8.
std::string recording_stem(std::string_view recording);

// Each takes the data folder and a recording path (or a bare stem); only the stem is used.
fs::path aim_dir(const fs::path& data);
fs::path aim_report_path(const fs::path& data, std::string_view recording);   // aim/<stem>.json
fs::path match_link_path(const fs::path& data, std::string_view recording);   // aim/<stem>.match.json
fs::path replay_note_path(const fs::path& data, std::string_view recording);  // aim/<stem>.replay.json
fs::path turn_path(const fs::path& data, std::string_view recording);         // aim/<stem>.turn.json
fs::path aim_queue_dir(const fs::path& data);                                 // aim/queue
fs::path aim_job_path(const fs::path& data, std::string_view recording);      // aim/queue/<stem>.json
fs::path aim_progress_path(const fs::path& data, std::string_view recording); // aim/queue/<stem>.progress.json
fs::path film_status_path(const fs::path& data);                              // film/.status.json

// Deletes a match recording and its sound file (the same path with the extension "wav"); errors
// are ignored. The path comes from our own files, so a recording that is not our own
// (is_own_recording) is never touched. Gives the recording's size in whole MiB (0 when it could
// not be read) when the recording was removed; none when nothing was there to remove or it stayed.
std::optional<std::uint64_t> delete_recording_files(const fs::path& data, const fs::path& recording);

// Whether a file name in the aim or queue folder is a report or queue entry: at least five
// bytes, ending in ".json", with no dot before it.
bool is_plain_json_name(std::string_view name);

}  // namespace brenx::aim
