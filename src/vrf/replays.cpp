/*
 * Finds replay files in the game's Demos folder and ties them to match ids through their file
 * names. The listing sorts files by write time, and the id helpers walk that list, passing over
 * names that are not ids. Building a path for a match goes the other way, from a checked id to a
 * file name.
 */
#include "vrf/replays.hpp"

#include <algorithm>

#include "app/paths.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "vrf/header.hpp"

namespace brenx::vrf {

namespace fs = std::filesystem;

std::optional<fs::path> replays_dir() {
  // The same folder the Riot Client's lockfile is looked for in, so the game's files are found
  // wherever the client's are.
  const fs::path base = local_app_data_dir();
  if (base.empty()) return std::nullopt;
  fs::path dir = base / "VALORANT" / "Saved" / "Demos";
  // The error_code form does not throw, so a missing folder and one that cannot be queried both
  // give none.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

std::vector<fs::path> list_replays() {
  auto dir = replays_dir();
  if (!dir) return {};
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  EntryListing listing(*dir);
  while (auto entry = listing.next()) {
    // The extension includes its dot, so ".VRF" has size 4 and matches once lowered.
    const std::string ext = entry->second.extension().string();
    if (ext.size() == 4 && ascii_lower(ext) == ".vrf") found.push_back(std::move(*entry));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

std::optional<std::string> replay_match_id(const fs::path& path) {
  const std::string stem = path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem) || !is_match_id(stem)) return std::nullopt;
  return ascii_lower(stem);
}

std::optional<std::pair<std::string, fs::path>> next_replay_by_match(
    std::span<const fs::path>& paths) {
  while (!paths.empty()) {
    // The span shrinks before the name is tested, so a rejected path is consumed as well and the
    // loop ends.
    const fs::path& p = paths.front();
    paths = paths.subspan(1);
    if (auto id = replay_match_id(p)) return std::make_pair(std::move(*id), p);
  }
  return std::nullopt;
}

std::vector<std::string> replays_on_disk() {
  std::vector<std::string> ids;
  const auto paths = list_replays();
  // The span only views `paths`, which must stay alive and unchanged until the loop is done.
  std::span<const fs::path> rest(paths);
  while (auto next = next_replay_by_match(rest)) ids.push_back(std::move(next->first));
  return ids;
}

std::string known_replay_builds() {
  std::string out;
  for (auto b : kKnownBranches) {
    if (!out.empty()) out += ',';
    out += b;
  }
  return out;
}

Result<fs::path> replay_path_for_match(std::string_view match_id) {
  if (!is_match_id(match_id)) return fail("that is not a match id, so it names no replay");
  auto dir = replays_dir();
  if (!dir) return fail("this PC has no VALORANT replays saved");
  // The file itself is not looked up: a match with no saved replay still gets a path.
  return *dir / (ascii_lower(match_id) + ".vrf");
}

}  // namespace brenx::vrf
