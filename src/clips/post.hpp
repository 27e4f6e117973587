#pragma once
// Posting a library clip on the maker's service: its kill marks settled, a thumbnail, the video
// and the thumbnail uploaded (streamed from disk) to the storage targets the service names, then
// the post itself; the sidecar marked as posted. Progress shows in UiState's `posting`.
#include <optional>
#include <string>
#include <string_view>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "common/error.hpp"
#include "common/json.hpp"

namespace brenx {

// {file, stage} into UiState's `posting`.
void set_posting_stage(UiState& ui, std::string_view file, std::string_view stage);

// The whole command: {dailyEntry, duplicate, ok, path}, or the failure's text (also logged).
Result<Json> post_clip(UiState& ui, Capture& cap, const std::string& file,
                       const std::string& caption, bool daily_challenge);

// Registers clips_post.
void register_post_commands(Dispatcher& d, const App& app);

}  // namespace brenx
