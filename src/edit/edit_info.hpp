#pragma once
// What the clip editor needs when it opens a clip: the probe's facts, the clip's kill data made
// as complete as they can be, and the timeline strip.
#include <string>

#include "app/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

Result<Json> clips_edit_info(Capture& cap, const std::string& file);

}  // namespace brenx
