#include "platform/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "platform/protect.hpp"

namespace brenx {

namespace {

// Takes the first line off `rest` and answers it without its line break (and a CR before it).
std::string_view take_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The first `count` lines of `text` (fewer when it has fewer); what follows them is never looked
// at, however long it is.
std::vector<std::string_view> first_lines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (!text.empty() && out.size() < count) out.push_back(take_line(text));
  return out;
}

// A signature file holds its untrusted comment, the signature, the trusted comment and the
// global signature.
constexpr std::size_t kSignatureLines = 4;

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view text) {
  std::string file(text);
  if (file.find('\n') == std::string::npos) {
    // The configuration form: the base64 of the whole key file.
    auto decoded = base64_decode(file);
    if (decoded && decoded->find('\n') != std::string::npos) file = *decoded;
  }
  std::string_view key_line;
  for (std::string_view rest = file; !rest.empty() && key_line.empty();)
    if (auto l = take_line(rest); l.rfind("untrusted comment:", 0) != 0) key_line = l;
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
  auto lines = first_lines(signature_file, kSignatureLines);
  if (lines.size() < kSignatureLines || lines[0].rfind("untrusted comment:", 0) != 0)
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
