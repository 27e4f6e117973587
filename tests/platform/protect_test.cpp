#include "platform/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

class ScopedStore {
 public:
  explicit ScopedStore(KeyStore& s) { set_user_key_store(&s); }
  ~ScopedStore() { set_user_key_store(nullptr); }
};

TEST(Protect, RoundTripsAndRefusesAnotherUsersKeyOrEntropy) {
  test::TempDir t;
  FileKeyStore mine(t / "me" / "user.key");
  FileKeyStore theirs(t / "them" / "user.key");
  std::string blob;
  {
    ScopedStore s(mine);
    auto sealed = protect_data("secret tokens", "entropy-a");
    ASSERT_TRUE(sealed);
    blob = *sealed;
    EXPECT_EQ(blob.find("secret tokens"), std::string::npos);
    EXPECT_EQ(*unprotect_data(blob, "entropy-a"), "secret tokens");
    EXPECT_FALSE(unprotect_data(blob, "entropy-b"));
    std::string damaged = blob;
    damaged.back() ^= 1;
    EXPECT_FALSE(unprotect_data(damaged, "entropy-a"));
    EXPECT_FALSE(unprotect_data("", "entropy-a"));
  }
  {
    ScopedStore s(theirs);
    ASSERT_TRUE(protect_data("x", "e"));  // they have a key of their own
    auto r = unprotect_data(blob, "entropy-a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the data was sealed with another user's key or is damaged");
  }
}

TEST(FileKeyStore, KeyFileMustBePrivateAndOurs) {
  test::TempDir t;
  fs::path file = t / "cfg" / "user.key";
  FileKeyStore store(file);
  EXPECT_FALSE(store.key(false));  // nothing yet, and not created by a reader
  EXPECT_FALSE(fs::exists(file));
  auto k = store.key(true);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*store.key(false), *k);

  ::chmod(file.c_str(), 0644);
  auto open = store.key(false);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().message().find("can be read by other users"), std::string::npos);
  ::chmod(file.c_str(), 0600);

  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    auto foreign = store.key(false);
    ASSERT_FALSE(foreign);
    EXPECT_NE(foreign.error().message().find("belongs to another user"), std::string::npos);
  }
}

TEST(Base64, CanonicalOnly) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
  EXPECT_EQ(*base64_decode("+/8="), "\xFB\xFF");
  for (const char* bad : {"+/8", "+/9=", "a b=", "####", "+/8==", "Zg=\n"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(SecretService, KeyLivesInTheKeyring) {
  if (!std::getenv("BRENX_EXPECT_KEYRING")) GTEST_SKIP() << "runs under scripts/with-keyring.sh";
  ASSERT_TRUE(SecretServiceKeyStore::available());
  SecretServiceKeyStore store;
  ScopedStore s(store);
  auto blob = protect_data("tokens", "e");
  ASSERT_TRUE(blob) << blob.error().full();
  EXPECT_EQ(*unprotect_data(*blob, "e"), "tokens");
  // Nothing was written to the key file: the keyring holds the key.
  EXPECT_FALSE(fs::exists(default_key_file()));
  auto again = store.key(false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 32u);
}

}  // namespace
}  // namespace brenx
