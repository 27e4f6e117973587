/*
 * Names the files kept about a recording and deletes a recording with its sound file. The
 * per-recording names are all built from recording_stem, so recordings that share a file name in
 * different folders, or differ only in the last extension, share these files too. Building a name
 * does not create the folders in it.
 */
#include "aim/store/files.hpp"

#include "common/json.hpp"

namespace brenx::aim {

// Only the last extension goes: "C:\clips\a.b.mp4" gives "a.b". A name whose only dot comes first,
// such as ".mp4", is kept whole, since cutting there would leave an empty stem.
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

std::optional<std::uint64_t> delete_recording_files(const fs::path& data, const fs::path& recording) {
  if (!is_own_recording(data, recording)) return std::nullopt;
  std::error_code ec;
  // The size has to be read before the removal. The shift rounds down, so a file of 5.5 MiB counts
  // as 5.
  auto size = fs::file_size(recording, ec);
  std::uint64_t mib = ec ? 0 : (size >> 20);
  fs::path wav = recording;
  wav.replace_extension("wav");
  fs::remove(wav, ec);
  if (!fs::remove(recording, ec)) return std::nullopt;
  return mib;
}

// "a.json" passes, while "a.match.json" and "a.progress.json" fail because of their inner dot.
bool is_plain_json_name(std::string_view name) {
  constexpr std::string_view kExt = ".json";
  if (name.size() < 5 || !name.ends_with(kExt)) return false;
  return name.substr(0, name.size() - kExt.size()).find('.') == std::string_view::npos;
}

}  // namespace brenx::aim
