// The recording pipe's own cost per 1080p frame (copy into the pipe's buffer, the slot logic,
// the write into ffmpeg's standard input) against ffmpeg's own work on the same frames (libx264
// with the recording's settings, reading rawvideo from a file). The ratio of the two is the
// program's overhead; it must stay well under a tenth.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "capture/frames.hpp"
#include "capture/pipe.hpp"
#include "common/process.hpp"

namespace {

constexpr std::uint32_t kW = 1920;
constexpr std::uint32_t kH = 1080;
constexpr int kFrames = 120;

// A few distinct pictures with a row stride, as a capture delivers them.
std::vector<std::vector<std::uint8_t>> source_frames(std::size_t stride) {
  std::vector<std::vector<std::uint8_t>> out(4, std::vector<std::uint8_t>(stride * kH));
  for (std::size_t f = 0; f < out.size(); ++f)
    for (std::size_t i = 0; i < out[f].size(); ++i)
      out[f][i] = static_cast<std::uint8_t>((i / 4 + f * 37 + (i / stride) * 3) & 0xFF);
  return out;
}

// The program's work for each frame, into a child that only drains its input.
void BM_PipeOwnWorkPerFrame(benchmark::State& st) {
  const std::size_t stride = kW * 4 + 256;
  auto frames = source_frames(stride);
  brenx::ChildOptions o;
  o.pipe_stdin = true;
  auto child = brenx::Child::start(brenx::Command{"sh", {"-c", "exec cat >/dev/null"}}, o);
  if (!child) return st.SkipWithError("cannot start the drain");
  brenx::FrameChannel channel;
  brenx::SlotWriter slots;
  std::int64_t t = 0;
  std::size_t n = 0;
  for (auto _ : st) {
    const auto& src = frames[n++ % frames.size()];
    brenx::CapturedFrame f{src, kW, kH, stride, 0};
    auto buf = channel.buffer(std::size_t{kW} * kH * 4);
    brenx::fit_frame(f, kW, kH, buf);
    t += 33;
    for (std::int64_t c = slots.copies(t); c > 0; --c)
      if (!(*child)->write_all(std::span<const std::uint8_t>(buf))) return st.SkipWithError("write");
    channel.give_back(std::move(buf));
  }
  (*child)->close_stdin();
  (*child)->wait();
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_PipeOwnWorkPerFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// ffmpeg's encode of the same frames, read from a file: the reference.
void BM_FfmpegEncodePerFrame(benchmark::State& st) {
  const auto dir = std::filesystem::temp_directory_path() / "brenx-bench-pipe";
  std::filesystem::create_directories(dir);
  const auto raw = dir / "frames.bgra";
  {
    auto frames = source_frames(kW * 4);
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
      out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    }
  }
  const auto args = [&] {
    auto a = brenx::ffmpeg_pipe_args("libx264", kW, kH, dir / "out.mp4");
    for (auto& x : a)
      if (x == "-") x = raw.string();  // the same command, reading the file
    return a;
  }();
  for (auto _ : st) {
    auto r = brenx::run_process(brenx::Command{"ffmpeg", args});
    if (!r || !r->ok()) return st.SkipWithError("ffmpeg failed");
  }
  st.SetItemsProcessed(st.iterations() * kFrames);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FfmpegEncodePerFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
