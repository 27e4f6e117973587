#pragma once
// The program's only log. `UiState::log_line` (declared in ui_state.hpp, defined with the file
// work here) puts each line into the UI log and, with the date, into kelvane.log in the data
// folder. There are no levels.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenx {

// data_dir() / "kelvane.log", computed at each call.
std::filesystem::path log_path();

// The local time of `unix_ms` as "%H:%M:%S" or as "%Y-%m-%d".
std::string local_time_text(std::int64_t unix_ms);
std::string local_date_text(std::int64_t unix_ms);
// The local time of `unix_ms` as "%Y%m%d-%H%M%S", the stamp in recording and clip file names.
std::string local_stamp_text(std::int64_t unix_ms);

// Appends "{date}  {line}\n" to kelvane.log in one write, creating the data folder and the file
// (readable by the user only) when missing. The file is opened and closed for every line;
// failures are ignored. Once the file holds kLogRotateBytes it becomes kelvane.log.1 (replacing
// the one before) and a new file starts, so the log keeps the last few megabytes.
void append_log_file(std::string_view line);

inline constexpr std::int64_t kLogRotateBytes = 4 << 20;

// data_dir() / "kelvane.log.1": the previous log.
std::filesystem::path previous_log_path();

}  // namespace brenx
