#include "platform/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <typeinfo>
#include <vector>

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

// An empty key file (left by a crash of an older build between creating and writing it) is no
// key: reading finds none, and the next creation replaces it.
TEST(FileKeyStore, EmptyKeyFileCountsAsAbsent) {
  test::TempDir t;
  fs::path file = t / "user.key";
  test::write_text(file, "");
  ::chmod(file.c_str(), 0600);
  FileKeyStore store(file);
  auto none = store.find();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(store.key(false).error().message(), "no key for this user");
  auto k = store.key(true);
  ASSERT_TRUE(k) << k.error().full();
  EXPECT_EQ(fs::file_size(file), 32u);
  EXPECT_EQ(*store.key(false), *k);
  // A short file is damaged, not absent: it is never replaced silently.
  test::write_text(file, "short");
  ::chmod(file.c_str(), 0600);
  EXPECT_EQ(store.key(true).error().message(), "key file " + file.string() + " is damaged");
  // Only the key file is left: the temporary files went away.
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1);
}

// Counts the lookups that reach the store behind it.
class CountingStore final : public KeyStore {
 public:
  explicit CountingStore(fs::path file) : inner_(std::move(file)) {}
  Result<std::optional<std::string>> find() override {
    ++finds;
    return inner_.find();
  }
  Result<std::string> create() override {
    ++creates;
    return inner_.create();
  }
  int finds = 0, creates = 0;

 private:
  FileKeyStore inner_;
};

// After the first lookup the key is kept for the run: sealing and opening make no further call
// to the store, from any thread.
TEST(Protect, KeyIsLookedUpOncePerRun) {
  test::TempDir t;
  CountingStore store(t / "user.key");
  ScopedStore s(store);
  auto blob = protect_data("tokens", "e");
  ASSERT_TRUE(blob);
  EXPECT_EQ(store.finds, 1);
  EXPECT_EQ(store.creates, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        EXPECT_EQ(*unprotect_data(*blob, "e"), "tokens");
        EXPECT_TRUE(protect_data("more", "e"));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.finds, 1);
  EXPECT_EQ(store.creates, 1);
  // Even with the file gone, this run keeps its key.
  fs::remove(t / "user.key");
  EXPECT_EQ(*unprotect_data(*blob, "e"), "tokens");
}

// A blob sealed in a run that kept its key in the other store still opens, and says so, so that
// its owner can seal it again with the store in use now.
TEST(Protect, OpensWithTheOtherStoreWhenThePreferredOneCannot) {
  test::TempDir t;
  FileKeyStore first(t / "first.key"), second(t / "second.key");
  std::string by_second;
  {
    ScopedStore s(second);
    by_second = *protect_data("tokens", "e");
  }
  bool by_fallback = true;
  set_user_key_stores(&first, &second);
  // The preferred store holds no key yet.
  EXPECT_EQ(*unprotect_data(by_second, "e", &by_fallback), "tokens");
  EXPECT_TRUE(by_fallback);
  EXPECT_FALSE(fs::exists(t / "first.key"));  // opening creates nothing
  // Sealing uses the preferred store; what it sealed opens without the other.
  auto by_first = protect_data("tokens", "e");
  ASSERT_TRUE(by_first);
  EXPECT_TRUE(fs::exists(t / "first.key"));
  EXPECT_EQ(*unprotect_data(*by_first, "e", &by_fallback), "tokens");
  EXPECT_FALSE(by_fallback);
  // The preferred store has a key now, but not the one: the other store's still opens it.
  EXPECT_EQ(*unprotect_data(by_second, "e", &by_fallback), "tokens");
  EXPECT_TRUE(by_fallback);
  set_user_key_store(&first);
  EXPECT_EQ(unprotect_data(by_second, "e").error().message(),
            "the data was sealed with another user's key or is damaged");
  test::TempDir empty;
  FileKeyStore none(empty / "user.key");
  set_user_key_stores(&none, &none);
  EXPECT_EQ(unprotect_data(by_second, "e").error().message(), "no key for this user");
  set_user_key_store(nullptr);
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
  EXPECT_EQ(typeid(user_key_store()), typeid(SecretServiceKeyStore));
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
