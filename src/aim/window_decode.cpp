#include "aim/window_decode.hpp"

#include <fmt/format.h>

#include "aim/hud_read.hpp"
#include "common/process.hpp"

namespace brenx::aim {

Result<void> decode_window(const std::filesystem::path& ffmpeg,
                           const std::filesystem::path& recording, const WindowDecode& w,
                           const std::function<void()>& reset,
                           const std::function<void(std::span<const std::uint8_t>)>& on_frame,
                           const std::function<bool()>& keep_going, std::uint32_t period) {
  std::string last_error = "no output from ffmpeg";
  const std::vector<std::vector<std::string>> decoders = {{"-hwaccel", "vaapi"}, {"-threads", "2"}};
  for (const auto& decoder : decoders) {
    Command cmd;
    cmd.program = ffmpeg.string();
    cmd.lower_priority = w.idle;
    cmd.args = {"-v", "error", "-nostdin"};
    cmd.args.insert(cmd.args.end(), decoder.begin(), decoder.end());
    for (auto a : {std::string("-ss"), fmt::format("{}", static_cast<double>(w.from_ms) / 1000.0),
                   std::string("-t"), fmt::format("{}", static_cast<double>(w.to_ms - w.from_ms) / 1000.0),
                   std::string("-i"), recording.string(), std::string("-an"), std::string("-sn"),
                   std::string("-vf"), w.filter})
      cmd.args.push_back(std::move(a));
    if (!w.pix_fmt.empty()) cmd.arg("-pix_fmt").arg(w.pix_fmt);
    cmd.arg("-f").arg("rawvideo").arg("-");
    ChildOptions opts;
    opts.pipe_stdout = true;
    auto child = Child::start(cmd, opts);
    if (!child) {
      last_error = child.error().message();
      continue;
    }
    if (reset) reset();
    std::vector<std::uint8_t> frame(w.frame_bytes);
    std::uint64_t frames = 0;
    for (;;) {
      std::size_t have = 0;
      while (have < frame.size()) {
        const auto n = (*child)->read_some(std::span<char>(
            reinterpret_cast<char*>(frame.data()) + have, frame.size() - have));
        if (n == 0) break;
        have += n;
      }
      if (have < frame.size()) break;  // the end, or a partial last frame
      on_frame(frame);
      ++frames;
      if (period && frames % period == 0 && keep_going && !keep_going()) {
        (*child)->kill();
        return std::unexpected(aim_cancelled());
      }
    }
    (*child)->wait();
    if (frames > 0) return {};
    last_error = "no output from ffmpeg";
  }
  return fail(last_error);
}

}  // namespace brenx::aim
