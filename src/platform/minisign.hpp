#pragma once
// Checks minisign signatures (Ed25519, plain or over a BLAKE2b-512 prehash, with the signed
// trusted comment) so that an update package is installed only when the maker signed it.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx {

struct MinisignKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> public_key{};
};

// Reads a public key from the text of a minisign public-key file (comment line and key line), or
// from the base64 of that text as the application configuration stores it.
Result<MinisignKey> parse_minisign_key(std::string_view text);

// Verifies `data` against the text of a .minisig file and returns its trusted comment (signed
// with the data, so it can be relied on). Errors say why in a short sentence.
Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                             std::string_view signature_file);

}  // namespace brenx
