#include "vrf/decompress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/config.hpp"
#include "kit/temp_dir.hpp"
#include "vrf/replay_builder.hpp"
#include "vrf/stream.hpp"

namespace brenx::vrf {
namespace {

namespace fs = std::filesystem;

// A copy of a built test library in a private temp folder, with the given mode.
fs::path place(const brenx::test::TempDir& dir, const char* built, const std::string& name,
               unsigned mode = 0755) {
  fs::path to = dir / name;
  fs::copy_file(built, to, fs::copy_options::overwrite_existing);
  ::chmod(to.c_str(), mode);
  return to;
}

class Loader : public ::testing::Test {
 protected:
  Loader() { ::chmod(dir_.path().c_str(), 0755); }
  brenx::test::TempDir dir_;
};

TEST_F(Loader, Refusals) {
  EXPECT_EQ(load_oodle("lib/liboo2corelinux64.so.9").error().message(),
            "The replay decompressor path lib/liboo2corelinux64.so.9 is not absolute; give the "
            "library's full path in BRENX_OODLE_LIBRARY.");
  fs::path missing = dir_ / "liboo2corelinux64.so.9";
  EXPECT_EQ(load_oodle(missing).error().message(),
            "Replays cannot be read without the game engine vendor's decompressor library; none "
            "was found at " + missing.string() + ". Put it there or name it in BRENX_OODLE_LIBRARY.");

  fs::path writable = place(dir_, BRENX_FAKE_OODLE, "group.so", 0775);
  EXPECT_EQ(load_oodle(writable).error().message(),
            "The replay decompressor " + writable.string() +
                " can be changed by other users, so it was not loaded; make it writable by its "
                "owner only (chmod go-w).");

  fs::create_directories(dir_ / "open");
  fs::path in_open = place(dir_, BRENX_FAKE_OODLE, "open/lib.so");
  ::chmod((dir_ / "open").c_str(), 0777);
  EXPECT_EQ(load_oodle(in_open).error().message(),
            "The folder " + (dir_ / "open").string() +
                " of the replay decompressor can be changed by other users, so the library was "
                "not loaded; keep it in a folder that only its owner can write to.");
  // A sticky folder (like /tmp) is fine: others cannot replace what is in it.
  ::chmod((dir_ / "open").c_str(), 01777);
  EXPECT_TRUE(load_oodle(in_open));

  // A link to a writable file is judged by the file.
  fs::create_symlink(writable, dir_ / "link.so");
  EXPECT_FALSE(load_oodle(dir_ / "link.so"));

  fs::path other = place(dir_, BRENX_NO_SYMBOL_LIB, "other.so");
  EXPECT_EQ(load_oodle(other).error().message(),
            "The library " + other.string() +
                " has no OodleLZ_Decompress, so it is not the replay decompressor.");

  brenx::test::write_text(dir_ / "text.so", "not a library");
  auto text = load_oodle(dir_ / "text.so");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("The replay decompressor " +
                                                 (dir_ / "text.so").string() +
                                                 " could not be loaded: "));
}

// The test library checks every argument the reader passes and XORs the bytes, so a replay that
// reads back proves the real load and the real call.
TEST_F(Loader, FakeVendorLibraryRoundTrip) {
  auto lib = load_oodle(place(dir_, BRENX_FAKE_OODLE, "liboo2corelinux64.so.9"));
  ASSERT_TRUE(lib) << lib.error().message();

  test::FramePlan f;
  f.packets = {test::packet({test::bunch(3, "hi")})};
  const std::string data = test::frame_bytes(f, 11);
  std::string file = test::ReplayBuilder().header_chunk().data_chunk(test::fake_vendor_compress(data)).build();

  struct Count final : BunchSink {
    int n = 0;
    Result<void> read_bunch(const BunchHeader&, BitReader& p, StreamContext&) override {
      n += *read_bits(p, 16) == ('h' | ('i' << 8));
      return {};
    }
  } sink;
  StreamOptions o;
  o.decompressor = lib->get();
  o.sink = &sink;
  auto r = read_replay_bytes(as_bytes(file), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", test::kAccount, o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->counts.chunks_decompressed, 1u);
  EXPECT_EQ(sink.n, 1);

  // The library's refusal comes back as an error.
  std::vector<std::uint8_t> out(4);
  EXPECT_EQ((*lib)->decompress({}, out).error().message(), "the decompressor refused the data");
}

TEST_F(Loader, ProgramDecompressorFollowsTheVariableAndTheConfig) {
  brenx::test::EnvGuard env{kOodleLibraryVariable};
  const std::string saved = config().oodle_library;
  fs::path good = place(dir_, BRENX_FAKE_OODLE, "liboo2corelinux64.so.9");

  ::setenv(kOodleLibraryVariable, good.c_str(), 1);
  reset_replay_decompressor();
  EXPECT_TRUE(replay_reading_available());

  ::setenv(kOodleLibraryVariable, "relative.so", 1);
  reset_replay_decompressor();
  EXPECT_EQ(replay_reading_available().error().message(),
            "The replay decompressor path relative.so is not absolute; give the library's full "
            "path in BRENX_OODLE_LIBRARY.");

  ::unsetenv(kOodleLibraryVariable);
  config().oodle_library = good.string();
  reset_replay_decompressor();
  EXPECT_TRUE(replay_reading_available());
  // Loaded once per run: a later change is not seen until the next run.
  config().oodle_library = (dir_ / "gone.so").string();
  EXPECT_TRUE(replay_reading_available());
  reset_replay_decompressor();
  EXPECT_FALSE(replay_reading_available());

  // By default the library is looked for beside the program.
  config().oodle_library.clear();
  EXPECT_EQ(oodle_library_path(),
            fs::read_symlink("/proc/self/exe").parent_path() / "liboo2corelinux64.so.9");
  config().oodle_library = saved;
  reset_replay_decompressor();
}

// With a decompressor at hand, a replay that never decompresses is tried again only a few times
// in a run, so no round retries it for ever; other replays keep their own count.
TEST(UndecodableReplays, TriedAgainABoundedNumberOfTimes) {
  reset_undecodable_replays();
  EXPECT_TRUE(retry_undecodable_replay("a"));
  EXPECT_TRUE(retry_undecodable_replay("a"));
  EXPECT_FALSE(retry_undecodable_replay("a"));
  EXPECT_FALSE(retry_undecodable_replay("a"));
  EXPECT_TRUE(retry_undecodable_replay("b"));
  reset_undecodable_replays();
}

// Runs only where BRENX_OODLE_LIBRARY names the vendor's library: it loads, and damaged data is
// refused without harm.
TEST(VendorLibrary, LoadsAndRefusesGarbage) {
  const char* path = std::getenv(kOodleLibraryVariable);
  if (!path || !*path) GTEST_SKIP() << "BRENX_OODLE_LIBRARY is not set";
  auto lib = load_oodle(path);
  ASSERT_TRUE(lib) << lib.error().message();
  std::vector<std::uint8_t> in(64, 0xA7), out(4096, 0);
  auto r = (*lib)->decompress(in, out);
  if (r) {
    EXPECT_NE(*r, out.size());
  }
}

}  // namespace
}  // namespace brenx::vrf
