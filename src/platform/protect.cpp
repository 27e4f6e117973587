#include "platform/protect.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <vector>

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
  sodium_ready();
  std::string k(kKeyBytes, '\0');
  randombytes_buf(k.data(), k.size());
  return k;
}

}  // namespace

Result<std::string> KeyStore::key(bool create) {
  auto found = find();
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  if (!create) return fail("no key for this user");
  return this->create();
}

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

Result<std::optional<std::string>> FileKeyStore::find() {
  const std::string name = "key file " + file_.string();
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(name + ": " + os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(name + ": " + os_error_text(e));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(name + " belongs to another user");
  }
  if (st.st_mode & 077) {
    ::close(fd);
    return fail(name + " can be read by other users");
  }
  std::string k(kKeyBytes + 1, '\0');
  std::size_t got = 0;
  while (got < k.size()) {
    ssize_t n = ::read(fd, k.data() + got, k.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      sodium_memzero(k.data(), k.size());
      return fail(name + ": " + os_error_text(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Older builds could crash between creating the file and writing it: nothing was ever sealed
  // with an empty key file, so it counts as none.
  if (got == 0) return std::optional<std::string>{};
  if (got != kKeyBytes) {
    sodium_memzero(k.data(), k.size());
    return fail(name + " is damaged");
  }
  k.resize(kKeyBytes);
  return std::optional<std::string>(std::move(k));
}

Result<std::string> FileKeyStore::create() {
  const std::string name = "key file " + file_.string();
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) return fail("key folder " + file_.parent_path().string() + ": " + ec.message());
  ::chmod(file_.parent_path().c_str(), 0700);

  // The whole key goes to a file of its own first and is linked into place only once it is on
  // the disk, so the key file is either absent or complete whenever the program is stopped.
  std::string k = fresh_key();
  const std::filesystem::path tmp = unique_temp_name(file_.string() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(name + ": " + os_error_text(errno));
  bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    sodium_memzero(k.data(), k.size());
    return fail(name + " could not be written");
  }
  // link() never replaces a file: a key that another process placed meanwhile wins.
  if (::link(tmp.c_str(), file_.c_str()) != 0) {
    int e = errno;
    if (e != EEXIST) {
      ::unlink(tmp.c_str());
      return fail(name + ": " + os_error_text(e));
    }
    auto there = find();
    if (!there || *there) {
      ::unlink(tmp.c_str());
      sodium_memzero(k.data(), k.size());
      if (!there) return std::unexpected(there.error());
      return std::move(**there);
    }
    // An empty file left by an older build: replace it.
    if (::rename(tmp.c_str(), file_.c_str()) != 0) {
      e = errno;
      ::unlink(tmp.c_str());
      return fail(name + ": " + os_error_text(e));
    }
  } else {
    ::unlink(tmp.c_str());
  }
  // The new name must reach the disk too, or a crash could still lose the key.
  if (int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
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

namespace {

// Whether a libsecret error means no Secret Service is there to answer: none runs on the bus
// (the name has no owner and none can be started), or starting one failed.
bool service_missing(const GError* err) {
  if (err->domain != G_DBUS_ERROR) return false;
  switch (err->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      return true;
    default:
      return false;
  }
}

Error secret_service_error(GError* err) {
  Error e = service_missing(err)
                ? Error(ErrorKind::Unreachable, 0, std::string("Secret Service: ") + err->message)
                : Error(std::string("Secret Service: ") + err->message);
  g_error_free(err);
  return e;
}

// Asks the bus whether `name` has an owner (`method` NameHasOwner) or can be started
// (ListActivatableNames).
bool bus_knows(GDBusConnection* bus, const char* method, const char* name) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      std::strcmp(method, "NameHasOwner") == 0 ? g_variant_new("(s)", name) : nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  bool known = false;
  if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    known = owned;
  } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(as)"))) {
    const gchar** names = nullptr;
    g_variant_get(reply, "(^a&s)", &names);
    for (const gchar** n = names; n && *n && !known; ++n) known = std::strcmp(*n, name) == 0;
    g_free(names);
  }
  g_variant_unref(reply);
  return known;
}

}  // namespace

bool SecretServiceKeyStore::available() {
  // Without a session bus libsecret would try to start one; there is no keyring then anyway.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  // libsecret makes its proxy without asking whether anything answers behind it: a session bus
  // with no Secret Service on it would fail only the first store or lookup.
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) {
    g_error_free(err);
    return false;
  }
  const char* name = "org.freedesktop.secrets";
  bool there = bus_knows(conn, "NameHasOwner", name) ||
               bus_knows(conn, "ListActivatableNames", name);
  g_object_unref(conn);
  return there;
}

Result<std::optional<std::string>> SecretServiceKeyStore::find() {
  GError* err = nullptr;
  gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &err, "purpose", "session",
                                             nullptr);
  if (err) return std::unexpected(secret_service_error(err));
  if (!found) return std::optional<std::string>{};
  auto k = base64_decode(found);
  secret_password_free(found);
  if (!k || k->size() != kKeyBytes) return fail("the stored key is damaged");
  return std::optional<std::string>(std::move(*k));
}

Result<std::string> SecretServiceKeyStore::create() {
  GError* err = nullptr;
  std::string k = fresh_key();
  std::string text = base64_encode(k);
  secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Brenx Kelvane",
                             text.c_str(), nullptr, &err, "purpose", "session", nullptr);
  sodium_memzero(text.data(), text.size());
  if (err) {
    sodium_memzero(k.data(), k.size());
    return std::unexpected(secret_service_error(err));
  }
  return k;
}

namespace {

// The stores in use and the keys read from them, kept for the rest of the run in memory that is
// locked against swapping and guarded by pages the program cannot stray into.
struct KeyCache {
  // Held only to look a key up in a store or create it, never by a caller that finds the key
  // already kept: a keyring that waits for its unlock prompt stalls no other caller then.
  std::mutex lookup;
  // Guards the pointers below; held only to copy or use the kept bytes.
  std::shared_mutex kept;
  KeyStore* stores[2] = {nullptr, nullptr};  // preferred, fallback
  bool chosen = false;
  unsigned char* keys[2] = {nullptr, nullptr};
  // The default stores made so far, kept for the life of the process: a store set aside (the
  // Secret Service that did not answer, defaults replaced by a caller's) may still be in use by
  // whoever asked for it.
  std::vector<std::unique_ptr<KeyStore>> made;
};

// Never destroyed, so no thread still running at exit meets a store that is gone.
KeyCache& cache() {
  static KeyCache* c = new KeyCache();
  return *c;
}

KeyStore* keep(KeyCache& c, std::unique_ptr<KeyStore> store) {
  c.made.push_back(std::move(store));
  return c.made.back().get();
}

enum Which { kPreferred = 0, kFallback = 1 };

// Chooses the default stores once; the caller holds `lookup`.
void choose_stores(KeyCache& c) {
  if (c.chosen) return;
  c.chosen = true;
  if (SecretServiceKeyStore::available()) {
    c.stores[kPreferred] = keep(c, std::make_unique<SecretServiceKeyStore>());
    // A run without the desktop's session bus keeps its key in the file.
    c.stores[kFallback] = keep(c, std::make_unique<FileKeyStore>(default_key_file()));
  } else {
    c.stores[kPreferred] = keep(c, std::make_unique<FileKeyStore>(default_key_file()));
  }
}

void forget_keys(KeyCache& c) {
  for (auto*& k : c.keys) {
    if (k) sodium_free(k);
    k = nullptr;
  }
}

// Runs `use` over the kept key of one store, looking it up (and creating it when `create`) on
// first use. None when the store holds no key and `create` is false.
template <class F>
Result<std::optional<std::invoke_result_t<F, const unsigned char*>>> with_key(Which which,
                                                                               bool create,
                                                                               F&& use) {
  using R = std::invoke_result_t<F, const unsigned char*>;
  KeyCache& c = cache();
  {
    std::shared_lock read(c.kept);
    if (c.keys[which]) return std::optional<R>(use(c.keys[which]));
  }
  std::lock_guard once(c.lookup);
  choose_stores(c);
  {
    std::shared_lock read(c.kept);
    if (c.keys[which]) return std::optional<R>(use(c.keys[which]));
  }
  std::string k;
  for (;;) {
    KeyStore* store = c.stores[which];
    if (!store) return std::optional<R>{};
    auto found = store->find();
    Result<std::string> made;
    if (found && !*found && create) made = store->create();
    const Error* err = !found ? &found.error() : !made ? &made.error() : nullptr;
    if (err && err->kind() == ErrorKind::Unreachable && which == kPreferred &&
        c.stores[kFallback]) {
      // No Secret Service answers after all: the key file serves for the rest of the run.
      std::unique_lock write(c.kept);
      c.stores[kPreferred] = c.stores[kFallback];
      c.stores[kFallback] = nullptr;
      std::swap(c.keys[kPreferred], c.keys[kFallback]);
      if (c.keys[kPreferred]) return std::optional<R>(use(c.keys[kPreferred]));
      continue;
    }
    if (err) return std::unexpected(*err);
    if (!*found && !create) return std::optional<R>{};
    k = *found ? std::move(**found) : std::move(*made);
    break;
  }
  auto* locked = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
  if (!locked) {
    sodium_memzero(k.data(), k.size());
    return fail("no memory for the user's key");
  }
  std::memcpy(locked, k.data(), kKeyBytes);
  sodium_memzero(k.data(), k.size());
  std::unique_lock write(c.kept);
  c.keys[which] = locked;
  return std::optional<R>(use(locked));
}

}  // namespace

KeyStore& user_key_store() {
  KeyCache& c = cache();
  std::lock_guard once(c.lookup);
  choose_stores(c);
  return *c.stores[kPreferred];
}

void set_user_key_stores(KeyStore* preferred, KeyStore* fallback) {
  KeyCache& c = cache();
  std::lock_guard once(c.lookup);
  std::unique_lock write(c.kept);
  forget_keys(c);
  // The default stores chosen earlier stay allocated: a caller may still hold a reference.
  c.stores[kPreferred] = preferred;
  c.stores[kFallback] = fallback;
  c.chosen = preferred != nullptr;
}

void set_user_key_store(KeyStore* store) { set_user_key_stores(store, nullptr); }

Result<std::string> protect_data(std::string_view plain, std::string_view entropy) {
  if (!sodium_ready()) return fail("the crypto library could not start");
  std::string blob(1 + kNonceBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES,
                   '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  out[0] = kBlobVersion;
  randombytes_buf(out + 1, kNonceBytes);
  auto sealed = with_key(kPreferred, true, [&](const unsigned char* key) {
    unsigned long long clen = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out + 1 + kNonceBytes, &clen, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(entropy.data()), entropy.size(),
        nullptr, out + 1, key);
    return clen;
  });
  if (!sealed) return std::unexpected(sealed.error());
  if (!*sealed) return fail("no key for this user");
  blob.resize(1 + kNonceBytes + **sealed);
  return blob;
}

Result<std::string> unprotect_data(std::string_view blob, std::string_view entropy,
                                   bool* by_fallback) {
  if (by_fallback) *by_fallback = false;
  if (!sodium_ready()) return fail("the crypto library could not start");
  const std::size_t min = 1 + kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (blob.size() < min || static_cast<unsigned char>(blob[0]) != kBlobVersion)
    return fail("the data is damaged or of an unknown kind");
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  std::string plain(blob.size() - min, '\0');
  auto open_with = [&](const unsigned char* key) {
    unsigned long long plen = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr, in + 1 + kNonceBytes,
        blob.size() - 1 - kNonceBytes, reinterpret_cast<const unsigned char*>(entropy.data()),
        entropy.size(), in + 1, key);
    return rc == 0;
  };
  auto first = with_key(kPreferred, false, open_with);
  if (first && *first && **first) return plain;
  // The blob may have been sealed in a run that used the other store.
  auto second = with_key(kFallback, false, open_with);
  if (second && *second && **second) {
    if (by_fallback) *by_fallback = true;
    return plain;
  }
  if (!first) return std::unexpected(first.error());
  if (!*first && !(second && *second)) return fail("no key for this user");
  return fail("the data was sealed with another user's key or is damaged");
}

}  // namespace brenx
