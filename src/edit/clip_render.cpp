/*
 * Picks the name for a new edited clip and puts finished renders under their final names. File
 * operations go through a SwapOps, so both movers share the same fallback: a rename first, and a
 * copy beside the target only when the rename reports another file system. Saving over a clip adds
 * checks on the render and the clip, plus retries while the rename fails. Source times are also
 * carried over to the edited clip's timeline here.
 */
#include "edit/clip_render.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "app/commands.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "edit/preview.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"

namespace brenx {

namespace fs = std::filesystem;

Result<fs::path> reserve_new_edit_path(const fs::path& clip) {
  std::string stem = clip.has_filename() ? lossy_utf8(clip.stem().string()) : "clip";
  // An edit of an edit keeps the first base: "ace-edit-2" is cut to "ace", so the next name tried
  // is "ace-edit-1", not "ace-edit-2-edit-1".
  if (auto cut = stem.find("-edit-"); cut != std::string::npos) stem.resize(cut);
  const fs::path folder = clip.has_parent_path() ? clip.parent_path() : clips_dir();
  for (int n = 1; n <= 999; ++n) {
    fs::path p = folder / fmt::format("{}-edit-{}.mp4", stem, n);
    auto made = reserve_file(p);
    if (!made) return fail(std::move(made.error()).context("saving the edit"));
    // False means the name is taken and the next number is tried; an error ends the search at
    // once.
    if (*made) return p;
  }
  return fail("Too many edits of this clip.");
}

namespace {

CopyStep& swap_copy_step() {
  static CopyStep step;
  return step;
}

}  // namespace

void set_swap_copy_step(CopyStep step) { swap_copy_step() = std::move(step); }

SwapOps system_swap_ops() {
  SwapOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  // Flushed before the rename that puts it in place: a whole file under the clip's name even
  // after a power cut.
  ops.copy = [](const fs::path& from, const fs::path& to) {
    // The step is looked up at each copy, so one set after this SwapOps was built still applies.
    return copy_to_new_file(from, to, swap_copy_step());
  };
  ops.wait = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  return ops;
}

namespace {

// The file lies on another file system: a copy beside the target first, then a rename.
std::error_code copy_then_rename(const fs::path& from, const fs::path& to, const SwapOps& ops) {
  // On failure only the partial copy is removed; `from` is left to the caller in either case.
  const fs::path beside = beside_copy_name(to);
  std::error_code error = ops.copy(from, beside);
  if (!error) error = ops.rename(beside, to);
  if (error) {
    std::error_code ec;
    fs::remove(beside, ec);
  }
  return error;
}

}  // namespace

std::error_code move_into_place(const fs::path& from, const fs::path& to, const SwapOps& ops) {
  std::error_code error = ops.rename(from, to);
  // Success leaves here too, since an empty error code does not equal cross_device_link.
  if (error != std::errc::cross_device_link) return error;
  error = copy_then_rename(from, to, ops);
  if (!error) {
    std::error_code ec;
    fs::remove(from, ec);
  }
  return error;
}

Result<void> put_in_place(const fs::path& scratch, const fs::path& clip, const SwapOps& ops) {
  std::error_code ec;
  auto drop_scratch = [&] { fs::remove(scratch, ec); };

  auto size = fs::file_size(scratch, ec);
  if (ec || size < kMinRenderBytes) {
    drop_scratch();
    return fail("the edit did not render, so the original clip was left as it was");
  }
  if (!fs::exists(clip, ec)) {
    drop_scratch();
    return fail("the original clip is gone");
  }

  // One rename replaces the clip whole: until it succeeds the original is untouched.
  std::error_code last;
  // Eight tries with seven waits between them: about a second at 150 ms each. Another file system
  // ends the loop early, as waiting cannot cure it.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (attempt) ops.wait();
    last = ops.rename(scratch, clip);
    if (!last) return {};
    if (last == std::errc::cross_device_link) break;
  }
  if (last != std::errc::cross_device_link) {
    drop_scratch();
    return fail(fmt::format(
        "the original clip is in use, so it was left as it was ({}). Close anything playing it "
        "and save again",
        last.message()));
  }
  const std::error_code copy_error = copy_then_rename(scratch, clip, ops);
  drop_scratch();
  if (copy_error)
    return fail(fmt::format("the edit could not be put in place ({}); the original clip is unchanged",
                            copy_error.message()));
  return {};
}

std::vector<std::int64_t> map_times_through_edit(const Edit& edit,
                                                 std::span<const std::int64_t> times_ms,
                                                 std::int64_t new_length_ms) {
  std::vector<std::int64_t> out;
  for (auto t : times_ms) {
    auto s = map_time_through_edit(edit, static_cast<double>(t) / 1000.0);
    if (!s) continue;
    auto m = round_ms(*s);
    // A time exactly at the new length is kept. The result can be shorter than the input, so
    // indexes do not match; map_marks_through_edit therefore passes one time per call.
    if (m >= 0 && m <= new_length_ms) out.push_back(m);
  }
  return out;
}

}  // namespace brenx
