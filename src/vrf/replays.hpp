#pragma once
// The game's replay files on this PC: the Demos folder, the files newest first, the match id in a
// file name, and the builds this reader knows.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace brenx::vrf {

// VALORANT/Saved/Demos in the local application-data folder (local_app_data_dir: LOCALAPPDATA,
// else the XDG data folder) when that folder exists.
std::optional<std::filesystem::path> replays_dir();

// Files of the replay folder (not its sub-folders) with the extension "vrf" in any case, newest
// last-write time first; equal times keep the listing's order.
std::vector<std::filesystem::path> list_replays();

// The file stem as a match id in lower case, or none when the stem is not one.
std::optional<std::string> replay_match_id(const std::filesystem::path& path);

// The first path of the list whose stem is a match id, with that id; the rest of the list after
// it is left in `paths` for the next call. None when no path is left.
std::optional<std::pair<std::string, std::filesystem::path>> next_replay_by_match(
    std::span<const std::filesystem::path>& paths);

// The match ids of the replay files, newest first; files whose name is not a match id are
// skipped.
std::vector<std::string> replays_on_disk();

// The known builds joined by "," (no blanks), oldest first.
std::string known_replay_builds();

// The replay file of a match: its id's form is checked before it goes into the path, so no id
// can name a file outside the replay folder. Fails when the id is not a match id or there is no
// replay folder.
Result<std::filesystem::path> replay_path_for_match(std::string_view match_id);

}  // namespace brenx::vrf
