#pragma once
// Data protection for the current user, in place of the Windows facility that binds a blob to a
// user account: a per-user 256-bit key, kept in the desktop's Secret Service where one answers,
// else in a key file only the user can read, seals data with authenticated encryption. Another
// user's key (or a damaged blob, or other entropy) fails to open it.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx {

// Where the user's key lives.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The user's key, created and stored on first use when `create` is true.
  virtual Result<std::string> key(bool create) = 0;
};

// A key file (mode 0600) that must belong to the current user and be closed to everyone else.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}
  Result<std::string> key(bool create) override;

 private:
  std::filesystem::path file_;
};

// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret.
class SecretServiceKeyStore final : public KeyStore {
 public:
  Result<std::string> key(bool create) override;
  // Whether a Secret Service answers on this session's bus.
  static bool available();
};

// The default key file: $XDG_CONFIG_HOME (or ~/.config) / "Brenx Kelvane" / "user.key".
std::filesystem::path default_key_file();

// The key store in use: the Secret Service when one answers, else the key file.
KeyStore& user_key_store();
// Tests install their own store; nullptr restores the default choice.
void set_user_key_store(KeyStore* store);

// Seals `plain` under the user's key; `entropy` must match when opening.
Result<std::string> protect_data(std::string_view plain, std::string_view entropy);
Result<std::string> unprotect_data(std::string_view blob, std::string_view entropy);

// Standard base64 (RFC 4648, "+/", "=" padding); decoding refuses anything not canonical.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace brenx
