#pragma once
// The service's music library, from the program's side: the music panel's search, preview and
// add commands, and the download that brings a track's audio into the music cache. A download is
// hashed while it streams and the cache takes it only when the SHA-256 matches the one the
// service gave with the link; the link itself (signed) never appears in a message or an event.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "app/shell_api.hpp"
#include "common/error.hpp"
#include "common/json.hpp"
#include "studio/project.hpp"

namespace brenx::studio::music {

// The largest track the library serves; larger bodies are refused, announced or not.
inline constexpr std::uint64_t kMaxTrackBytes = 80ull * 1024 * 1024;

// The user's sentence for a failed service request of the music library: by the ApiError's
// status (401 sign in again, 404 per track or library-wide, 503 down, else the service's own
// message), or "Could not reach Brenx: " and the error's message when no answer came.
std::string music_http_error(const Error& e, bool per_track);

// "studio-music-progress" {trackId, pct}; a percentage that is not finite goes out as null.
void emit_music_progress(ShellApi& shell, std::string_view id, double pct);
void emit_music_done(ShellApi& shell, std::string_view id);

// Brings the track into the music cache, or accepts the cached copy when it verifies against the
// service's checksum (or, when the service cannot be reached, against its own record). `hint` is
// the library's track object when the caller has one; it is stored in the cache record.
Result<void> download_track(ShellApi& shell, const std::filesystem::path& data,
                            std::string_view id, const std::optional<Json>& hint);

// The command bodies: the service's search reply unchanged; {url, expiresAt} of a preview; the
// added track as a project's music choice.
Result<Json> studio_music_search(const Json& params);
Result<Json> studio_music_preview(std::string_view id);
Result<Music> studio_music_add(ShellApi& shell, const std::filesystem::path& data,
                               std::string_view id, const std::optional<Json>& track);

// The track ids that saved projects use: `audio.music.trackId` of every ".json" file of the
// projects folder, read as plain JSON; files that do not read are passed over.
std::set<std::string> tracks_in_projects(const std::filesystem::path& data);

// Registers studio_music_search, studio_music_preview and studio_music_add.
void register_music_commands(Dispatcher& d, const App& app);

}  // namespace brenx::studio::music
