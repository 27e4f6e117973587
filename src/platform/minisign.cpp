#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/protect.hpp"

namespace brenx {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  std::string file(text);
  if (file.find('\n') == std::string::npos) {
    // The configuration form: the base64 of the whole key file.
    auto decoded = base64_decode(file);
    if (decoded && decoded->find('\n') != std::string::npos) file = *decoded;
  }
  auto lines = lines_of(file);
  std::string_view key_line;
  for (auto l : lines)
    if (!l.empty() && l.rfind("untrusted comment:", 0) != 0) {
      key_line = l;
      break;
    }
  auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return fail("the update key is not a minisign public key");
  MinisignKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.public_key.data(), raw->data() + 10, 32);
  return k;
}

Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data,
                             std::string_view signature_file) {
  if (sodium_init() < 0) return fail("the crypto library could not start");
  auto lines = lines_of(signature_file);
  if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0)
    return fail("the signature file is malformed");
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return fail("the signature file is malformed");
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines[2].rfind(kTrusted, 0) != 0) return fail("the signature file has no trusted comment");
  std::string_view trusted = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the signature file is malformed");

  const auto* s = reinterpret_cast<const unsigned char*>(sig->data());
  bool prehashed;
  if (s[0] == 'E' && s[1] == 'd')
    prehashed = false;
  else if (s[0] == 'E' && s[1] == 'D')
    prehashed = true;
  else
    return fail("the signature uses an unknown algorithm");
  if (std::memcmp(s + 2, key.key_id.data(), 8) != 0)
    return fail("the package was signed with another key");

  const unsigned char* ed_sig = s + 10;
  int rc;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(ed_sig, hash, sizeof hash, key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(ed_sig, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.public_key.data());
  }
  if (rc != 0) return fail("the signature does not match the package");

  // The trusted comment is signed together with the signature, so it cannot be swapped.
  std::string signed_comment(reinterpret_cast<const char*>(ed_sig), 64);
  signed_comment += trusted;
  rc = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                   reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                   signed_comment.size(), key.public_key.data());
  if (rc != 0) return fail("the signature's trusted comment was altered");
  return std::string(trusted);
}

}  // namespace brenx
