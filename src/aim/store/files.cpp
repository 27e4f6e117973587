#include "aim/store/files.hpp"

#include <algorithm>

#include "common/json.hpp"

namespace brenx::aim {

std::string recording_stem(std::string_view recording) {
  auto cut = recording.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? recording : recording.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "recording";
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

fs::path aim_dir(const fs::path& data) { return data / "aim"; }

fs::path aim_report_path(const fs::path& data, std::string_view recording) {
  return aim_dir(data) / (recording_stem(recording) + ".json");
}
fs::path match_link_path(const fs::path& data, std::string_view recording) {
  return aim_dir(data) / (recording_stem(recording) + ".match.json");
}
fs::path replay_note_path(const fs::path& data, std::string_view recording) {
  return aim_dir(data) / (recording_stem(recording) + ".replay.json");
}
fs::path turn_path(const fs::path& data, std::string_view recording) {
  return aim_dir(data) / (recording_stem(recording) + ".turn.json");
}
fs::path aim_queue_dir(const fs::path& data) { return aim_dir(data) / "queue"; }
fs::path aim_job_path(const fs::path& data, std::string_view recording) {
  return aim_queue_dir(data) / (recording_stem(recording) + ".json");
}
fs::path aim_progress_path(const fs::path& data, std::string_view recording) {
  return aim_queue_dir(data) / (recording_stem(recording) + ".progress.json");
}
fs::path film_status_path(const fs::path& data) { return data / "film" / ".status.json"; }

namespace {

bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "brenx-20250101-120000.mp4" or "brenx-20250101-120000-042.mp4", as the recorder names them.
bool recorder_name(std::string_view name) {
  constexpr std::string_view kPrefix = "brenx-", kExt = ".mp4";
  if (!name.starts_with(kPrefix) || !name.ends_with(kExt)) return false;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kExt.size());
  if (name.size() == 19 && name[15] == '-' && digits(name.substr(16), 3)) name = name.substr(0, 15);
  return name.size() == 15 && name[8] == '-' && digits(name.substr(0, 8), 8) && digits(name.substr(9), 6);
}

}  // namespace

bool is_own_recording(const fs::path& data, const fs::path& recording) {
  return is_named_inside(data, recording) && recorder_name(recording.filename().string());
}

std::optional<std::uint64_t> delete_recording_files(const fs::path& data, const fs::path& recording) {
  if (!is_own_recording(data, recording)) return std::nullopt;
  std::error_code ec;
  auto size = fs::file_size(recording, ec);
  std::uint64_t mib = ec ? 0 : (size >> 20);
  fs::path wav = recording;
  wav.replace_extension("wav");
  fs::remove(wav, ec);
  if (!fs::remove(recording, ec)) return std::nullopt;
  return mib;
}

bool is_plain_json_name(std::string_view name) {
  constexpr std::string_view kExt = ".json";
  if (name.size() < 5 || !name.ends_with(kExt)) return false;
  return name.substr(0, name.size() - kExt.size()).find('.') == std::string_view::npos;
}

}  // namespace brenx::aim
