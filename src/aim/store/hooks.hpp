#pragma once
// What the aim store asks of the world around it: Film, which may still need a raw recording,
// and the free space of a volume. Film installs its own answer when it starts; until then a
// recording is never kept for Film. Tests install fakes and put the defaults back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace brenx::aim {

struct AimHooks {
  // Whether Film still needs the raw recording; when it does, Film takes over the permission to
  // delete it.
  std::function<bool(const std::filesystem::path& data, std::string_view recording)>
      film_keeps_recording;
  // Bytes free to this user on the folder's volume, or none.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>
      free_disk_bytes;
};

AimHooks& aim_hooks();
void reset_aim_hooks();

// Puts the aim store's services where the core looks for them: the reading slot for the busy
// check, enqueue for the recorder and release for the recorder's and the clips' removal of raw
// recordings. (The sync pass's report reader and match link are installed by the program's
// entry, which sees both libraries.)
void install_aim_store_services();

}  // namespace brenx::aim
