#pragma once
// The aim job's step after it saved a readable report: the match's Film entry, so that Film cuts
// its fights.
#include <filesystem>
#include <string>

namespace brenx::film {

namespace fs = std::filesystem;

// Creates or rewrites the entry of the recording (under the store lock) from the report just
// saved: a rewrite keeps when it was created, its release and what the service exchange noted,
// drops the seen frames, previews and won-fight clips of the previous report (the lost-fight
// clips stay), and has the seen frames and previews made again. An entry with no lost fight and
// no won fight worth a clip is cut already.
void enter_film(const fs::path& data, const std::string& recording);

}  // namespace brenx::film
