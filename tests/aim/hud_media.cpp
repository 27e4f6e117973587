/*
 * Makes test recordings by running ffmpeg, and reads recordings back as stacked frames. lavfi_clip
 * and painted_recording each hand cached_media a lambda that writes the file, run just when the
 * target is missing: the first lets ffmpeg generate the picture, the second pipes painted raw
 * frames into its stdin. graph_stacks goes the other way and cuts ffmpeg's raw output into stacks.
 * The cache looks at the file name alone, so a changed scenario, source or painter needs a new
 * name or an emptied cache.
 */
#include "hud_media.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "aim/hud_decode.hpp"
#include "common/process.hpp"

namespace brenx::aim::test {

std::string ffmpeg_program() { return "ffmpeg"; }

fs::path cached_media(const std::string& name, const std::function<void(const fs::path&)>& make) {
  fs::path dir = BRENX_AIM_MEDIA_CACHE;
  fs::path target = dir / name;
  if (fs::exists(target)) return target;
  fs::create_directories(dir);
  // The process id keeps test processes apart, and the counter keeps calls within one process
  // apart.
  static std::atomic<int> count{0};
  // The temporary name ends like the target, so that ffmpeg picks the same container.
  fs::path tmp = dir / fmt::format(".{}-{}-{}", ::getpid(), count++, name);
  make(tmp);
  if (fs::exists(tmp)) fs::rename(tmp, target);
  return target;
}

fs::path lavfi_clip(const std::string& name, const std::string& source, const std::vector<std::string>& codec) {
  return cached_media(name, [&](const fs::path& tmp) {
    Command cmd{ffmpeg_program(), {"-hide_banner", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source}};
    if (codec.empty())
      for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}) cmd.args.push_back(a);
    for (const auto& e : codec) cmd.args.push_back(e);
    cmd.args.push_back("-y");
    cmd.args.push_back(tmp.string());
    auto run = run_process(cmd);
    ASSERT_TRUE(run && run->ok()) << (run ? run->err_tail : run.error().full());
  });
}

std::vector<std::uint8_t> frame_of_stack(const std::vector<std::uint8_t>& stack) {
  constexpr std::uint32_t W = 1920, H = 1080;
  std::vector<std::uint8_t> frame(W * H * 3 / 2, 0);
  // 128 is neutral chroma; this fills U and V together, 1036800 bytes after the 2073600 of luma.
  std::memset(frame.data() + W * H, 128, W * H / 2);
  paint_hud_windows(frame, stack);
  return frame;
}

fs::path painted_recording(const std::string& name, const Scenario& s) {
  return cached_media(name, [&](const fs::path& tmp) {
    Command cmd{ffmpeg_program(), {"-hide_banner", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p",
                                   "-s", "1920x1080", "-r", std::to_string(s.fps()), "-i", "-", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-qp", "0", "-pix_fmt", "yuv420p", "-movflags",
                                   "+faststart", "-y", tmp.string()}};
    ChildOptions opts;
    opts.pipe_stdin = true;
    auto child = Child::start(cmd, opts);
    ASSERT_TRUE(child) << child.error().full();
    std::vector<std::uint8_t> frame;
    for (std::uint64_t f = 0; f < s.length(); ++f) {
      // Equal plans paint equal frames, so a still stretch is written again without repainting.
      if (f == 0 || !(s.plan(f) == s.plan(f - 1))) frame = frame_of_stack(s.stack(f));
      ASSERT_TRUE((*child)->write_all(std::span<const std::uint8_t>(frame))) << (*child)->stderr_tail()->text();
    }
    (*child)->close_stdin();
    // stdin must be closed first: ffmpeg finishes the file at end of input, and the wait would
    // otherwise not return.
    auto st = (*child)->wait();
    ASSERT_TRUE(st.success()) << (*child)->stderr_tail()->text();
  });
}

std::vector<std::vector<std::uint8_t>> graph_stacks(const fs::path& file, std::uint32_t fps, const Geometry& g,
                                                    std::optional<std::uint32_t> frames) {
  Command cmd{ffmpeg_program(), hud_graph_args(file.string(), fps, g, std::nullopt)};
  // An output option must come before the output it limits, hence the place ahead of the last
  // argument.
  if (frames) cmd.args.insert(cmd.args.end() - 1, {"-frames:v", std::to_string(*frames)});
  auto run = run_process(cmd);
  EXPECT_TRUE(run && run->ok()) << (run ? run->err_tail : run.error().full());
  std::vector<std::vector<std::uint8_t>> out;
  if (!run) return out;
  // Bytes short of a whole stack at the end are dropped.
  for (std::size_t at = 0; at + kStackBytes <= run->out.size(); at += kStackBytes)
    out.emplace_back(run->out.begin() + at, run->out.begin() + at + kStackBytes);
  return out;
}

}  // namespace brenx::aim::test
