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

  // The League of Legends live-client data port on loopback.
  std::uint16_t league_port = 2999;
};

// The process-wide configuration. Set it up before threads start; read it freely afterwards.
Config& config();

}  // namespace brenx
