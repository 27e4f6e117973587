#pragma once
// Data protection for the current user, in place of the Windows facility that binds a blob to a
// user account: a per-user 256-bit key, kept in the desktop's Secret Service where one answers,
// else in a key file only the user can read, seals data with authenticated encryption. Another
// user's key (or a damaged blob, or other entropy) fails to open it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace brenx {

// Where the user's key lives.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key, or none when this store holds none.
  virtual Result<std::optional<std::string>> find() = 0;
  // Makes a new key and stores it. When another writer stored one meanwhile, returns that one.
  virtual Result<std::string> create() = 0;
  // The stored key; created first when none is stored and `create` is true, else the error
  // "no key for this user".
  Result<std::string> key(bool create);
};

// A key file (mode 0600) that must belong to the current user and be closed to everyone else.
// It is written whole under a temporary name and linked into place, so a crash never leaves a
// short key behind; an empty file (left by older builds) counts as no key.
class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path file) : file_(std::move(file)) {}
  Result<std::optional<std::string>> find() override;
  Result<std::string> create() override;

 private:
  std::filesystem::path file_;
};

// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret.
class SecretServiceKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>> find() override;
  Result<std::string> create() override;
  // Whether a Secret Service runs, or can be started, on this session's bus. Its calls fail
  // with ErrorKind::Unreachable when none answers after all.
  static bool available();
};

// The default key file: $XDG_CONFIG_HOME (or ~/.config) / "Brenx Kelvane" / "user.key".
std::filesystem::path default_key_file();

// The key store in use: the Secret Service when one answers, else the key file. When the
// Secret Service turns out not to answer (ErrorKind::Unreachable), the key file takes its place
// for the rest of the run.
KeyStore& user_key_store();
// Tests install their own store (and no second one); nullptr restores the default choice.
void set_user_key_store(KeyStore* store);
// Tests install a preferred store and the one tried when it cannot open a blob (may be null).
void set_user_key_stores(KeyStore* preferred, KeyStore* fallback);

// Seals `plain` under the user's key; `entropy` must match when opening. The key is looked up
// once per run (created when missing) and then kept in locked memory, so later calls make no
// keyring call.
Result<std::string> protect_data(std::string_view plain, std::string_view entropy);

// Opens a sealed blob with the preferred store's key and, when that store holds no key or its
// key does not open the blob, with the other store's key (the key file when the Secret Service is
// preferred): the store in use can change between runs. `by_fallback`, when given, tells whether
// the other store's key opened it, so the caller can seal the data again with the preferred one.
Result<std::string> unprotect_data(std::string_view blob, std::string_view entropy,
                                   bool* by_fallback = nullptr);

// Standard base64 (RFC 4648, "+/", "=" padding); decoding refuses anything not canonical.
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace brenx
