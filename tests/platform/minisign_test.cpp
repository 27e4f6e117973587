#include "platform/minisign.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/process.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

// Keys and signatures come from the real minisign program, made afresh for each run.
class Minisign : public testing::Test {
 protected:
  void SetUp() override {
    auto r = run_process(Command{"minisign", {"-G", "-W", "-p", pub().string(), "-s",
                                              sec().string()}});
    ASSERT_TRUE(r && r->ok());
    test::write_text(dir_ / "pkg", "package bytes");
  }
  std::filesystem::path pub() const { return dir_ / "k.pub"; }
  std::filesystem::path sec() const { return dir_ / "k.sec"; }
  std::string sign(std::vector<std::string> extra = {}) {
    Command c{"minisign", {"-S", "-s", sec().string(), "-m", (dir_ / "pkg").string(), "-x",
                           (dir_ / "pkg.minisig").string(), "-t", "brenx 1.2.3"}};
    for (auto& e : extra) c.args.push_back(e);
    auto r = run_process(c);
    EXPECT_TRUE(r && r->ok());
    return test::read_text(dir_ / "pkg.minisig");
  }
  test::TempDir dir_;
};

TEST_F(Minisign, GoodSignaturesVerifyInBothKeyForms) {
  std::string file = test::read_text(pub());
  auto key = parse_minisign_key(file);
  ASSERT_TRUE(key) << key.error().message();
  std::string b64 = run_process(Command{"base64", {"-w0", pub().string()}})->out;
  // minisign writes the key id in the comment without leading zeros, so the file's length varies.
  EXPECT_EQ(b64.size(), (file.size() + 2) / 3 * 4);
  auto key2 = parse_minisign_key(b64);
  ASSERT_TRUE(key2);
  EXPECT_EQ(key->public_key, key2->public_key);

  EXPECT_TRUE(verify_minisign(*key, "package bytes", sign()));           // prehashed
  EXPECT_TRUE(verify_minisign(*key, "package bytes", sign({"-l"})));     // legacy
}

TEST_F(Minisign, TamperingIsRefused) {
  auto key = *parse_minisign_key(test::read_text(pub()));
  std::string sig = sign();
  EXPECT_EQ(verify_minisign(key, "package bytez", sig).error().message(),
            "the signature does not match the package");
  std::string altered = sig;
  altered.replace(altered.find("brenx 1.2.3"), 11, "brenx 9.9.9");
  EXPECT_EQ(verify_minisign(key, "package bytes", altered).error().message(),
            "the signature's trusted comment was altered");
  EXPECT_EQ(verify_minisign(key, "package bytes", "garbage").error().message(),
            "the signature file is malformed");

  // A package signed by someone else's key.
  test::TempDir other;
  ASSERT_TRUE(run_process(Command{"minisign", {"-G", "-W", "-p", (other / "o.pub").string(), "-s",
                                               (other / "o.sec").string()}}));
  auto other_key = *parse_minisign_key(test::read_text(other / "o.pub"));
  EXPECT_EQ(verify_minisign(other_key, "package bytes", sig).error().message(),
            "the package was signed with another key");
  EXPECT_FALSE(parse_minisign_key("not a key"));
}

// Caps this process's address space at what it maps now and `more` bytes.
void limit_address_space(std::size_t more) {
  std::size_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit cap{now + more, now + more};
  ::setrlimit(RLIMIT_AS, &cap);
}

// A signature file is read only as far as its four lines: one followed by 64 MiB of empty lines
// verifies within 256 MiB more memory (a list of every line took 1 GiB).
TEST_F(Minisign, OnlyTheSignaturesLinesAreRead) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit under an address-space cap";
#endif
  const auto key = *parse_minisign_key(test::read_text(pub()));
  const std::string large = sign() + std::string(std::size_t{64} << 20, '\n');
  EXPECT_EXIT(
      {
        limit_address_space(std::size_t{256} << 20);
        const auto trusted = verify_minisign(key, "package bytes", large);
        std::exit(trusted && *trusted == "brenx 1.2.3" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenx
