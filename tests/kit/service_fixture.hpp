#pragma once
// A fake of the maker's service on loopback, a temp data folder and a test key store, with
// helpers to store a session for it. Every renewed session held in memory is forgotten before
// and after each test.
#include <gtest/gtest.h>

#include "app/paths.hpp"
#include "app/session.hpp"
#include "brenx/client.hpp"
#include "common/config.hpp"
#include "kit/https_server.hpp"
#include "kit/temp_dir.hpp"
#include "platform/protect.hpp"

namespace brenx::test {

class ServiceTest : public testing::Test {
 protected:
  ServiceTest() : keys_file_(keys_ / "user.key") {
    set_user_key_store(&keys_file_);
    old_site_ = config().site_url;
    config().site_url = brenx.origin();
    drop_session_override();
  }
  ~ServiceTest() override {
    drop_session_override();
    config().site_url = old_site_;
    set_user_key_store(nullptr);
  }

  // Stores a session for the fake service.
  void sign_in_as(std::string access, std::string refresh = "r1") {
    ASSERT_TRUE(save_session({std::move(access), std::move(refresh), "ana", "desk", site_url()}));
  }

  DataDir data_;
  TempDir keys_;
  FileKeyStore keys_file_;
  FakeHttpsServer brenx{{"brenx.gg"}};

 private:
  std::string old_site_;
};

}  // namespace brenx::test
