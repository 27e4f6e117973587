#include "platform/protect.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/files.hpp"

namespace brenx {

namespace {

constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// A version byte leads the blob so the format can change without misreading old blobs.
constexpr unsigned char kBlobVersion = 1;

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string fresh_key() {
  std::string k(kKeyBytes, '\0');
  randombytes_buf(k.data(), k.size());
  return k;
}

// Keeps several threads from creating two different keys at once.
std::mutex& key_create_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  sodium_ready();
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  sodium_ready();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return fail("invalid base64 at byte " +
                std::to_string(end ? end - text.data() : static_cast<long>(text.size())));
  out.resize(len);
  // Refuse non-canonical forms (stray bits in the last character): they would not round trip.
  if (base64_encode(out) != text) return fail("base64 text is not in canonical form");
  return out;
}

std::filesystem::path default_key_file() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    base = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    base = std::filesystem::path(h) / ".config";
  else
    base = ".config";
  return base / "Brenx Kelvane" / "user.key";
}

Result<std::string> FileKeyStore::key(bool create) {
  std::lock_guard lock(key_create_lock());
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail("key file " + file_.string() + ": " + os_error_text(e));
    }
    ::close(fd);
    if (st.st_uid != ::geteuid())
      return fail("key file " + file_.string() + " belongs to another user");
    if (st.st_mode & 077)
      return fail("key file " + file_.string() + " can be read by other users");
    auto bytes = read_file(file_);
    if (!bytes) return fail("key file " + file_.string() + ": " + bytes.error().message());
    if (bytes->size() != kKeyBytes) return fail("key file " + file_.string() + " is damaged");
    return *bytes;
  }
  if (errno != ENOENT) return fail("key file " + file_.string() + ": " + os_error_text(errno));
  if (!create) return fail("no key for this user");
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return fail("key folder " + file_.parent_path().string() + ": " + ec.message());
  ::chmod(file_.parent_path().c_str(), 0700);
  std::string k = fresh_key();
  // O_EXCL: never take over a file someone else placed there meanwhile.
  fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("key file " + file_.string() + ": " + os_error_text(errno));
  bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(file_.c_str());
    return fail("key file " + file_.string() + " could not be written");
  }
  return k;
}

namespace {
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "app.brenx.Kelvane.UserKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}
}  // namespace

bool SecretServiceKeyStore::available() {
  // Without a session bus libsecret would try to start one; there is no keyring then anyway.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  if (svc) g_object_unref(svc);
  return svc != nullptr;
}

Result<std::string> SecretServiceKeyStore::key(bool create) {
  std::lock_guard lock(key_create_lock());
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &err, "purpose", "session",
                                             nullptr);
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    return fail("Secret Service: " + msg);
  }
  if (found) {
    auto k = base64_decode(found);
    secret_password_free(found);
    if (!k || k->size() != kKeyBytes) return fail("the stored key is damaged");
    return *k;
  }
  if (!create) return fail("no key for this user");
  std::string k = fresh_key();
  std::string text = base64_encode(k);
  secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Brenx Kelvane",
                             text.c_str(), nullptr, &err, "purpose", "session", nullptr);
  sodium_memzero(text.data(), text.size());
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    return fail("Secret Service: " + msg);
  }
  return k;
}

namespace {
std::atomic<KeyStore*> g_store{nullptr};
}

KeyStore& user_key_store() {
  if (KeyStore* s = g_store.load()) return *s;
  static KeyStore* chosen = [] () -> KeyStore* {
    if (SecretServiceKeyStore::available()) return new SecretServiceKeyStore();
    return new FileKeyStore(default_key_file());
  }();
  return *chosen;
}

void set_user_key_store(KeyStore* store) { g_store.store(store); }

Result<std::string> protect_data(std::string_view plain, std::string_view entropy) {
  if (!sodium_ready()) return fail("the crypto library could not start");
  auto key = user_key_store().key(true);
  if (!key) return std::unexpected(key.error());
  std::string blob(1 + kNonceBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES,
                   '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  randombytes_buf(out + 1, kNonceBytes);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      out + 1 + kNonceBytes, &clen, reinterpret_cast<const unsigned char*>(plain.data()),
      plain.size(), reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(),
      nullptr, out + 1, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  blob.resize(1 + kNonceBytes + clen);
  return blob;
}

Result<std::string> unprotect_data(std::string_view blob, std::string_view entropy) {
  if (!sodium_ready()) return fail("the crypto library could not start");
  const std::size_t min = 1 + kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (blob.size() < min || static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return fail("the data is damaged or of an unknown kind");
  auto key = user_key_store().key(false);
  if (!key) return std::unexpected(key.error());
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plain(blob.size() - min, '\0');
  unsigned long long plen = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr, in + 1 + kNonceBytes,
      blob.size() - 1 - kNonceBytes, reinterpret_cast<const unsigned char*>(entropy.data()),
      entropy.size(), in + 1, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return fail("the data was sealed with another user's key or is damaged");
  plain.resize(plen);
  return plain;
}

}  // namespace brenx
