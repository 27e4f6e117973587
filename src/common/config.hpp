#pragma once
// What the program leaves to its builder (the service host, the update key, Riot's hosts, ports)
// in one place with defaults, so tests can point the program at fakes on loopback.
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

  // The minisign public key that update packages must be signed with; an empty key refuses
  // every package.
  std::string update_public_key;

  // Mixed into the sealing of the stored session (exactly 26 bytes); a session sealed with
  // another value cannot be opened.
  std::string session_entropy = "brenx-kelvane/session/2026";

  // The League of Legends live-client data port on loopback.
  std::uint16_t league_port = 2999;
};

// The process-wide configuration. Set it up before threads start; read it freely afterwards.
Config& config();

}  // namespace brenx
