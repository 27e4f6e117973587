#include "app/session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/paths.hpp"
#include "common/config.hpp"
#include "kit/temp_dir.hpp"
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

TEST_F(SessionTest, DeleteSignsOut) {
  ASSERT_TRUE(save_session(sample()));
  ASSERT_TRUE(delete_session());
  EXPECT_EQ(load_session().access_token, "");
  EXPECT_TRUE(delete_session());  // nothing to delete is fine
}

}  // namespace
}  // namespace brenx
