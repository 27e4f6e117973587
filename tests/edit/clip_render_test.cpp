// Saving an edit: the new clip's name, putting a render in place of the clip under injected
// rename and copy failures, and source times carried through an edit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "common/files.hpp"
#include "edit/clip_render.hpp"
#include "edit/edit_kit.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;

// A file that is absent reads as "<missing>", so a comparison with expected text fails plainly
// instead of passing for an empty file.
std::string content(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// bytes are there for the next call.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(NewEditName, NumbersBesideTheFirstClip) {
  test::TempDir dir;
  write(dir / "abc.mp4", "x");
  write(dir / "abc-edit-2.mp4", "x");
  // Editing an edit numbers beside the first clip, not "abc-edit-2-edit-1".
  EXPECT_EQ(reserve_new_edit_path(dir / "abc-edit-2.mp4").value(), dir / "abc-edit-1.mp4");
  // The name is taken at once: a save started meanwhile gets the next free one.
  EXPECT_EQ(reserve_new_edit_path(dir / "abc.mp4").value(), dir / "abc-edit-3.mp4");

  // Takes every number from 1 to 999, so the search has no free name left and must answer with an
  // error.
  for (int n = 1; n <= 999; ++n) write(dir / fmt::format("abc-edit-{}.mp4", n), "");
  EXPECT_EQ(reserve_new_edit_path(dir / "abc.mp4").error().message(),
            "Too many edits of this clip.");
}

struct Swap : testing::Test {
  test::TempDir dir;
  fs::path clip = dir / "clip.mp4";
  fs::path scratch = dir / "replace-clip.mp4";
  // Long enough to pass for a finished render; the four bytes of "tiny" in a later test are not.
  std::string rendered = std::string(12'000, 'n');
  int renames = 0;
  int waits = 0;
  SwapOps ops = system_swap_ops();

  void SetUp() override {
    write(clip, "original");
    write(scratch, rendered);
    // Counts the pauses between attempts instead of spending them.
    ops.wait = [this] { ++waits; };
  }
  // The first `failures` renames fail with `error`; later ones go through.
  void fail_renames(int failures, std::errc error) {
    // Taken from a fresh set rather than from ops, so a second call does not wrap the failing
    // rename of the first.
    auto real = system_swap_ops().rename;
    ops.rename = [=, this](const fs::path& a, const fs::path& b) {
      return ++renames <= failures ? std::make_error_code(error) : real(a, b);
    };
  }
  // Sorted because a directory is listed in no fixed order. The scratch file lies in the same
  // directory, so a forgotten render or copy shows up here.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(Swap, RenameRetriedUntilItGoesThrough) {
  fail_renames(3, std::errc::device_or_resource_busy);
  ASSERT_TRUE(put_in_place(scratch, clip, ops).has_value());
  EXPECT_EQ(content(clip), rendered);
  // Renames 1 to 3 fail, each followed by one wait, and the fourth succeeds.
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"clip.mp4"});
}

TEST_F(Swap, ARenameThatNeverGoesThroughLeavesTheOriginal) {
  fail_renames(100, std::errc::device_or_resource_busy);
  auto r = put_in_place(scratch, clip, ops);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "the original clip is in use, so it was left as it was (Device or resource busy). "
            "Close anything playing it and save again");
  EXPECT_EQ(renames, 8);
  // One fewer than the renames: nothing is waited for after the last attempt.
  EXPECT_EQ(waits, 7);
  EXPECT_EQ(content(clip), "original");
  EXPECT_EQ(leftovers(), std::vector<std::string>{"clip.mp4"});  // the render is gone
}

TEST_F(Swap, AnotherFileSystemCopiesBesideTheClipFirst) {
  fail_renames(1, std::errc::cross_device_link);
  ASSERT_TRUE(put_in_place(scratch, clip, ops).has_value());
  EXPECT_EQ(content(clip), rendered);
  EXPECT_EQ(leftovers(), std::vector<std::string>{"clip.mp4"});
}

TEST_F(Swap, FailedCopyOrFinalRenameLeavesTheOriginal) {
  for (bool copy_fails : {true, false}) {
    // The round before removed the scratch file, and the rename count must restart for the new
    // limit to hold.
    write(scratch, rendered);
    renames = 0;
    // The first failure forces the copy; the second hits the rename of that copy. A third rename
    // would succeed, so the expected error also shows that this one is not retried.
    fail_renames(copy_fails ? 1 : 2, std::errc::cross_device_link);
    if (copy_fails)
      ops.copy = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::no_space_on_device);
      };
    auto r = put_in_place(scratch, clip, ops);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("the edit could not be put in place ({}); the original clip is "
                          "unchanged",
                          copy_fails ? "No space left on device" : "Invalid cross-device link"));
    EXPECT_EQ(content(clip), "original");
    EXPECT_EQ(leftovers(), std::vector<std::string>{"clip.mp4"});
    // Drops the failing copy of the first round, so that the second gets as far as the final
    // rename.
    ops = system_swap_ops();
    ops.wait = [] {};
  }
}

TEST_F(Swap, NothingRenderedOrNoClip) {
  write(scratch, "tiny");
  EXPECT_EQ(put_in_place(scratch, clip, ops).error().message(),
            "the edit did not render, so the original clip was left as it was");
  EXPECT_EQ(content(clip), "original");
  write(scratch, rendered);
  fs::remove(clip);
  EXPECT_EQ(put_in_place(scratch, clip, ops).error().message(), "the original clip is gone");
  // The render is removed even when there is no clip left to replace.
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(MapTimes, CutMomentsDropOrderKept) {
  Edit e;
  e.segments = {test::piece(0, 5), test::piece(15, 20, 2)};
  // 2 s is kept at 2 s; 12 s is cut out; 16 s lands 0.5 s into the double-speed piece.
  std::vector<std::int64_t> times{16'000, 12'000, 2'000, 19'998};
  // The edit lasts 5 + 5/2 = 7.5 s. 19'998 lands at 5'000 + 4'998/2 = 7'499, just inside the
  // length given; results follow the order of the input, not of time.
  EXPECT_EQ(map_times_through_edit(e, times, 7'500),
            (std::vector<std::int64_t>{5'500, 2'000, 7'499}));
  // With a length of 7'000 the moment at 7'499 falls past the end and is dropped.
  EXPECT_EQ(map_times_through_edit(e, times, 7'000), (std::vector<std::int64_t>{5'500, 2'000}));
  EXPECT_EQ(round_ms(NAN), 0);
  EXPECT_EQ(round_ms(1e300), std::numeric_limits<std::int64_t>::max());
  // 12.5 ms rounds up; rounding halves to even would give 12.
  EXPECT_EQ(round_ms(0.0125), 13);
}

}  // namespace
}  // namespace brenx
