#include "app/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "app/paths.hpp"
#include "common/config.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"
#include "platform/protect.hpp"

namespace brenx {
namespace {

using test::read_text;
using test::write_text;

class SessionTest : public testing::Test {
 protected:
  SessionTest() : store_(keys_ / "user.key") { set_user_key_store(&store_); }
  ~SessionTest() override { set_user_key_store(nullptr); }
  test::DataDir data_;
  test::TempDir keys_;
  FileKeyStore store_;
  Session sample() const { return {"acc", "ref", "ana", "desk", site_url()}; }
  // The file text of `plain` sealed with the test's key.
  static std::string sealed(const std::string& plain) {
    return "dpapi1:" + base64_encode(*protect_data(plain, config().session_entropy));
  }
};

TEST_F(SessionTest, SavedSessionReadsBackAndIsNeverInTheClear) {
  ASSERT_TRUE(save_session(sample()));
  std::string text = read_text(session_path());
  EXPECT_EQ(text.rfind("dpapi1:", 0), 0u);
  EXPECT_EQ(text.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 7),
            std::string::npos);
  EXPECT_EQ(text.find("acc"), std::string::npos);
  struct stat st {};
  ::stat(session_path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(*read_session(), sample());

  write_text(session_path(), "\n  " + text + " \r\n");  // blanks around are ignored
  EXPECT_EQ(*read_session(), sample());
}

TEST_F(SessionTest, AnotherUsersKeyCannotReadIt) {
  ASSERT_TRUE(save_session(sample()));
  test::TempDir other;
  FileKeyStore theirs(other / "user.key");
  set_user_key_store(&theirs);
  ASSERT_TRUE(theirs.key(true));
  auto r = read_session();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("session.json could not be decrypted for this user: ", 0),
            0u);
  EXPECT_EQ(load_session(), Session{});
  set_user_key_store(&store_);
}

TEST_F(SessionTest, LegacyPlainFilesAreSealedOnFirstRead) {
  write_text(session_path(),
             R"({"access_token":"a","refresh_token":"r","user_name":"u","device_name":"d","api":")" +
                 site_url() + R"("})");
  auto s = read_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->access_token, "a");
  EXPECT_EQ(read_text(session_path()).rfind("dpapi1:", 0), 0u);

  // Another service: sealed all the same, then refused.
  write_text(session_path(), R"(["a","r","u","d","https://other.example"])");
  auto other = read_session();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "session is for https://other.example but this build talks to " + site_url());
  EXPECT_EQ(read_text(session_path()).rfind("dpapi1:", 0), 0u);
}

TEST_F(SessionTest, Failures) {
  const std::string api = site_url();
  struct Case {
    std::string text;  // empty: no file
    std::string message;
  };
  const Case cases[] = {
      {"", session_path().string() + " unreadable: No such file or directory"},
      {"dpapi1:@@@", "session.json malformed: invalid base64 at byte 0"},
      {R"({"access_token":"a","access_token":"b"})",
       "session.json malformed: duplicate field `access_token`"},
      {R"({"access_token":null})", "session.json malformed: invalid value null for field "
                                   "`access_token`, expected a string"},
      {R"(["a","r","u","d","e","f"])", "session.json malformed: invalid length 6, expected "
                                       "struct Session with at most 5 elements"},
      {R"({"refresh_token":"r","api":")" + api + R"("})", "session has no access token"},
      // A value nested this deep once crashed every start before the file could be set aside.
      {std::string(100'000, '[') + std::string(100'000, ']'),
       "session.json malformed: the value is nested more than 256 levels deep"},
      {sealed(std::string(100'000, '[') + std::string(100'000, ']')),
       "session.json malformed: the value is nested more than 256 levels deep"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(session_path(), ec);
    if (!c.text.empty()) write_text(session_path(), c.text);
    auto r = read_session();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
  // A missing user name is fine.
  write_text(session_path(), R"({"access_token":"a","api":")" + api + R"("})");
  EXPECT_EQ(read_session()->user_name, "");
}

TEST_F(SessionTest, DeleteSignsOutAndRemovesLeftoverTemporaryFiles) {
  ASSERT_TRUE(save_session(sample()));
  // Temporary files of saves cut short by a crash hold sealed sessions too.
  const std::string text = read_text(session_path());
  for (const char* leftover : {"session.json.tmp", "session.json.tmp-99-1"})
    write_text(data_.path() / leftover, text);
  ASSERT_TRUE(delete_session());
  EXPECT_EQ(load_session().access_token, "");
  EXPECT_TRUE(fs::is_empty(data_.path()));
  EXPECT_TRUE(delete_session());  // nothing to delete is fine
}

// Two saves at once never leave a file that does not read: each write has its own temporary
// file, and saves (with the upgrade of an older file) take turns.
TEST_F(SessionTest, ConcurrentSavesNeverLeaveAnUnreadableFile) {
  const Session a = sample(), b{"acc2", "ref2", "bo", "lap", site_url()};
  const std::string legacy =
      R"({"access_token":"old","api":")" + site_url() + R"("})";
  for (int round = 0; round < 1000; ++round) {
    // Every tenth round also races the upgrade of a plain file of an older build.
    if (round % 10 == 0) write_text(session_path(), legacy);
    std::thread other([&] { EXPECT_TRUE(save_session(b)); });
    if (round % 10 == 0) (void)read_session();
    ASSERT_TRUE(save_session(a));
    other.join();
    auto now = read_session();
    ASSERT_TRUE(now) << "round " << round << ": " << now.error().full();
    ASSERT_TRUE(*now == a || *now == b) << "round " << round;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(data_.path()), fs::directory_iterator()), 1);
}

// The key store in use can change between runs (a start without the desktop's session bus uses
// the key file): a session sealed with the other store's key reads, and is sealed again with the
// store in use.
TEST_F(SessionTest, SessionSealedWithTheOtherStoreReadsAndIsSealedAgain) {
  ASSERT_TRUE(save_session(sample()));
  const std::string by_file = read_text(session_path());
  test::TempDir other;
  FileKeyStore now_preferred(other / "user.key");
  set_user_key_stores(&now_preferred, &store_);
  EXPECT_EQ(*read_session(), sample());
  EXPECT_NE(read_text(session_path()), by_file);
  set_user_key_store(&now_preferred);  // the old store is no longer needed
  EXPECT_EQ(*read_session(), sample());
  set_user_key_store(&store_);
}

// Signs in on a private session bus where no Secret Service answers, with the key store chosen
// as a start chooses it: the session is sealed with the per-user key file and reads back.
// `service` is the Exec line of an activation file for the Secret Service's name, or empty for
// none at all.
void seal_on_bus_without_secret_service(const std::string& service) {
  test::TempDir t;
  std::string dirs;
  if (!service.empty()) {
    test::write_text(t / "services" / "org.freedesktop.secrets.service",
                     "[D-BUS Service]\nName=org.freedesktop.secrets\nExec=" + service + "\n");
    dirs = "<servicedir>" + (t / "services").string() + "</servicedir>";
  }
  // The machine's own session configuration would start its keyring on demand.
  test::write_text(t / "bus.conf",
                   "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                   "<auth>EXTERNAL</auth>" + dirs +
                       "<policy context=\"default\"><allow send_destination=\"*\"/>"
                       "<allow receive_sender=\"*\"/>"
                       "<allow own=\"*\"/></policy></busconfig>");
  test::SessionBus bus({"--config-file=" + (t / "bus.conf").string()});
  test::EnvGuard env({"DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME"});
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (t / "config").c_str(), 1);
  set_user_key_store(nullptr);  // choose as a start does

  const Session s{"acc", "ref", "ana", "desk", site_url()};
  auto saved = save_session(s);
  ASSERT_TRUE(saved) << saved.error().full();
  EXPECT_EQ(fs::file_size(t / "config" / "Brenx Kelvane" / "user.key"), 32u);
  auto back = read_session();
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, s);
}

TEST_F(SessionTest, NoSecretServiceOnTheBusUsesTheKeyFile) {
  seal_on_bus_without_secret_service("");
}

// The name can be started but its service fails to: the first call errors, and the key file
// takes over.
TEST_F(SessionTest, SecretServiceThatFailsToStartUsesTheKeyFile) {
  seal_on_bus_without_secret_service("/bin/false");
}

// The same against the desktop's real Secret Service, both ways round.
TEST_F(SessionTest, SessionMovesBetweenKeyFileAndSecretService) {
  if (!std::getenv("BRENX_EXPECT_KEYRING")) GTEST_SKIP() << "runs under scripts/with-keyring.sh";
  SecretServiceKeyStore keyring;
  // Sealed with the key file, read where the Secret Service is preferred.
  ASSERT_TRUE(save_session(sample()));
  set_user_key_stores(&keyring, &store_);
  EXPECT_EQ(*read_session(), sample());
  set_user_key_store(&keyring);
  EXPECT_EQ(*read_session(), sample());

  // Sealed with the Secret Service, read where the key file is preferred.
  Session next{"acc3", "ref3", "ana", "desk", site_url()};
  ASSERT_TRUE(save_session(next));
  test::TempDir fresh;
  FileKeyStore file(fresh / "user.key");
  set_user_key_stores(&file, &keyring);
  EXPECT_EQ(*read_session(), next);
  set_user_key_store(&file);
  EXPECT_EQ(*read_session(), next);
  set_user_key_store(&store_);
}

}  // namespace
}  // namespace brenx
