#pragma once
// What the program leaves to its builder (the service host, the update key, Riot's hosts, ports)
// in one place with defaults, so tests can point the program at fakes on loopback.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brenx {

struct Config {
  // The maker's service: HTTPS, host only, no path, no trailing slash.
  std::string site_url = "https://brenx.gg";

  // An extra CA bundle trusted on top of the system's (tests add their own CA here). TLS is never
  // switched off for outside hosts.
  std::string ca_file;
  // Host names redirected to an address, as "host:port:address" (tests send realistic hosts to
  // 127.0.0.1).
  std::vector<std::string> resolve;

  // The minisign public key that update packages must be signed with, as the base64 text of a
  // minisign public-key file (its comment line, then the key line); an empty key refuses every
  // package. Only the public half of the key pair lives here.
  std::string update_public_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEU0QjNGMjdEMDQ4NTZGQwpSV1Q4VmtqUUp6OUxqalhHV1NocGthcHF2UEZqL2h3Qy83Z1hBVkJyRXpRWE1xZlhUdDhXOE5KQQo=";

  // Outside hosts that the pages may load images and media from (HTTPS origins; a leading
  // "*." admits any subdomain). The maker's web site is `site_url`.
  std::string image_host = "https://media.valorant-api.com";
  std::string media_host = "https://media.brenx.gg";
  std::string blob_host = "https://*.public.blob.vercel-storage.com";
  std::string object_store_host = "https://*.r2.cloudflarestorage.com";

  // The deepest nesting of arrays and objects that the JSON readers accept. Deeper values come
  // from damaged files or hostile callers, and printing or walking them would exhaust the stack.
  std::size_t json_max_depth = 256;

  // Mixed into the sealing of the stored session (exactly 26 bytes); a session sealed with
  // another value cannot be opened.
  std::string session_entropy = "brenx-kelvane/session/2026";

  // The time limit of an upload to a storage target below 200,000 bytes; larger files get more
  // (see upload_timeout_ms). Tests shorten it to see a time-out.
  std::int64_t upload_min_timeout_ms = 60'000;
  // An upload's limit for making its connection. Tests shorten it to see it run out.
  std::int64_t upload_connect_timeout_ms = 20'000;

  // How long a set of encoder trials in which no encoder worked because a trial did not finish
  // or ffmpeg could not start is kept before a caller tries again. Tests shorten it.
  std::int64_t encoder_check_retry_ms = 60'000;

  // Film's ffmpeg runs (fight clips, stills, previews) are killed once they have made no progress
  // (no progress report, no processor time) for this long; a slow run that moves goes on. Tests
  // shorten it to meet a recording that never finishes reading.
  std::int64_t film_run_floor_ms = 60'000;
  // Film's ffmpeg runs are killed once they have used this much processor time while their
  // progress report stood still: ffmpeg looping on a damaged recording without getting anywhere.
  // A run that works moves its report many times a second of its processor time (its longest
  // still stretch, the start with its seek and encoder set-up, costs a few seconds), and a run
  // starved of the processor uses little, so only a spinning one comes near. Tests lower it.
  std::int64_t film_spin_cpu_ms = 60'000;
  // The same bound for the other ffmpeg runs that read a clip or a recording (clip cuts, GIFs and
  // their poster frames, the editor's timeline strip, audio decodes), by the same reasoning; the
  // timeline strip, whose report moves only once the whole clip is decoded, gets more for a
  // longer clip. Tests lower it.
  std::int64_t ffmpeg_spin_cpu_ms = 60'000;
  // A thumbnail is one frame: its report moves only at its end, after a seek that decodes at most
  // a keyframe interval of the clip (a second of processor time or less), so its bound is far
  // below the others. Tests lower it.
  std::int64_t thumbnail_spin_cpu_ms = 10'000;

  // How long a read of a file or of media may go without progress (no bytes read, no frame
  // decoded) before it is given up as a drive that stopped answering (common/bounded_read.hpp).
  // A slow read that moves is never given up. Tests shorten it.
  std::int64_t read_stall_ms = 20'000;

  // The League of Legends live-client data port on loopback, and the limit of its one call.
  std::uint16_t league_port = 2999;
  std::int64_t league_timeout_ms = 3000;

  // The limit of one call to the Riot Client's loopback API, from connecting to the last byte.
  std::int64_t riot_local_timeout_ms = 10000;

  // Riot's remote services. "{shard}" and "{region}" are filled in from where the player's
  // account lives. Tests keep these names (the watcher sorts failures by host name) and send
  // them to fakes on loopback through `resolve`.
  std::string riot_player_data_host = "https://pd.{shard}.a.pvp.net";
  std::string riot_game_loop_host = "https://glz-{region}-1.{shard}.a.pvp.net";
  std::string riot_shared_content_host = "https://shared.{shard}.a.pvp.net";
  std::string riot_geo_affinity_host = "https://riot-geo.pas.si.riotgames.com";
  // A public lookup of the current Riot Client version, outside Riot.
  std::string riot_version_host = "https://valorant-api.com";

  // The game engine vendor's decompressor for replay data (a shared library that no distribution
  // ships). The environment variable BRENX_OODLE_LIBRARY, when set, names it instead. Empty here
  // means the file `oodle_library_name` in the program's own folder. Only absolute paths load.
  std::string oodle_library;
  std::string oodle_library_name = "liboo2corelinux64.so.9";

  // Whether the kill feed's headshot icon (assets/headshot_icon.pgm) was cut from real game
  // footage. The icon built in today was drawn from a description, so a real headshot icon may
  // score below the matcher's thresholds: until the icon is a real one, the feed only confirms
  // headshots and never takes one away. Set it with a real icon in place.
  bool headshot_icon_from_footage = false;

  // The most bytes that all partial bunches of one replay read may hold together; a damaged file
  // that asks for more fails its read instead of taking the memory.
  std::uint64_t replay_partial_cap_bytes = 256ull << 20;
};

// The process-wide configuration. Set it up before threads start; read it freely afterwards.
Config& config();

}  // namespace brenx
