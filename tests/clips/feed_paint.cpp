/*
 * Draws made-up kill-feed entries into rgb24 buffers, so tests know exactly which rows, colours
 * and times a reader should find. One painting path serves two uses: feed_rgb paints a bare feed
 * frame at scale 1, while feed_clip maps the same feed coordinates onto the feed region of a full
 * game picture and pipes frame after frame to ffmpeg. Finished clips stay in a cache folder under
 * a name hashed from their description, so a later call with the same description starts no
 * encoder.
 */
#include "clips/feed_paint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include <unistd.h>
#include <stdexcept>

#include "clips/kill_feed.hpp"
#include "common/process.hpp"

namespace brenx::test {

namespace {

// Borrows its pixels: the buffer must outlive the canvas and hold width * height * 3 bytes.
// Drawing is given in feed pixels, which sx, sy and the origin ox, oy turn into canvas pixels.
struct Canvas {
  std::vector<std::uint8_t>& rgb;
  std::uint32_t width, height;
  double sx, sy;  // feed pixels to canvas pixels
  std::uint32_t ox, oy;

  void fill(double fx, double fy, double fw, double fh, std::uint8_t r, std::uint8_t g,
            std::uint8_t b) {
    // Both edges are rounded, not the size, so neighbouring feed pixels meet without gaps when
    // scaled up. At a width of 2560, sx is 1.333: feed column 0 covers one canvas column and
    // column 1 covers the next two.
    const auto x0 = static_cast<std::uint32_t>(std::lround(ox + fx * sx));
    const auto y0 = static_cast<std::uint32_t>(std::lround(oy + fy * sy));
    const auto x1 = static_cast<std::uint32_t>(std::lround(ox + (fx + fw) * sx));
    const auto y1 = static_cast<std::uint32_t>(std::lround(oy + (fy + fh) * sy));
    // Only the right and bottom edges are clipped; the unsigned casts need coordinates that are
    // not negative.
    for (auto y = y0; y < std::min(y1, height); ++y)
      for (auto x = x0; x < std::min(x1, width); ++x) {
        auto* p = rgb.data() + (std::size_t{y} * width + x) * 3;
        p[0] = r;
        p[1] = g;
        p[2] = b;
      }
  }
};

// An entry: a yellow frame around a dark box holding a green name and, for a headshot, the icon.
void paint_entry(Canvas& c, const PaintedEntry& e) {
  const double x = 300, w = 440, top = e.top, h = kEntryRows;
  c.fill(x, top, w, h, 30, 30, 30);
  c.fill(x, top, w, 3, 255, 225, 70);
  c.fill(x, top + h - 3, w, 3, 255, 225, 70);
  c.fill(x, top, 4, h, 255, 225, 70);
  c.fill(x + w - 4, top, 4, h, 255, 225, 70);
  c.fill(x + 20, top + 7, 150, 16, 40, 210, 130);  // the killer's name in green
  if (e.icon) {
    // Painted last, so the icon's own gray values replace the box and the frame's top line where
    // they overlap.
    const auto icon = headshot_icon();
    for (std::uint32_t r = 0; r < kIconHeight; ++r)
      for (std::uint32_t q = 0; q < kIconWidth; ++q) {
        const auto v = icon[r * kIconWidth + q];
        c.fill(e.icon_x + q, top + r, 1, 1, v, v, v);
      }
  }
}

void paint(Canvas& c, const std::vector<PaintedEntry>& entries, double t) {
  // Entries stay once shown, and a later one in the list paints over an earlier one.
  for (const auto& e : entries)
    if (e.from_s <= t) paint_entry(c, e);
}

}  // namespace

std::vector<std::uint8_t> feed_rgb(const std::vector<PaintedEntry>& entries, double t) {
  std::vector<std::uint8_t> rgb(kFeedRgbBytes, 20);
  Canvas c{rgb, kFeedWidth, kFeedHeight, 1.0, 1.0, 0, 0};
  paint(c, entries, t);
  return rgb;
}

std::vector<std::uint8_t> to_gray(const std::vector<std::uint8_t>& rgb) {
  std::vector<std::uint8_t> gray(rgb.size() / 3);
  for (std::size_t i = 0; i < gray.size(); ++i) {
    // The weights add up to 219, so black gives 16 and white 235.
    const double y = 16 + (65.481 * rgb[i * 3] + 128.553 * rgb[i * 3 + 1] +
                           24.966 * rgb[i * 3 + 2]) / 255.0;
    gray[i] = static_cast<std::uint8_t>(std::lround(y));
  }
  return gray;
}

std::filesystem::path feed_clip(const std::vector<PaintedEntry>& entries, double seconds,
                                std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
  // Short key-frame distances keep the tests' many single-frame seeks cheap.
  std::string key = fmt::format("g15-{}x{}-{}-{}", width, height, fps, seconds);
  for (const auto& e : entries)
    key += fmt::format("-{}:{}:{}:{}", e.from_s, e.top, e.icon, e.icon_x);
  const auto dir = std::filesystem::path(BRENX_TEST_CACHE) / "feed";
  std::filesystem::create_directories(dir);
  const auto out = dir / fmt::format("{:016x}.mp4", std::hash<std::string>{}(key));
  // The key covers the arguments but not the drawing code or encoder settings, so after changing
  // those its prefix must change too, or old clips are reused.
  if (std::filesystem::exists(out)) return out;

  // Tests run in parallel processes that may make the same clip: each writes its own file and
  // the rename puts one whole clip in place.
  const auto part = fmt::format("{}.{}.part.mp4", out.string(), ::getpid());
  // Raw video has no header: the size, pixel format and rate given here must match the bytes
  // written below.
  Command cmd{"ffmpeg",
              {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
               fmt::format("{}x{}", width, height), "-r", std::to_string(fps), "-i", "-", "-c:v",
               "libx264", "-preset", "ultrafast", "-crf", "12", "-g", "15", "-pix_fmt", "yuv420p", part}};
  ChildOptions opts;
  opts.pipe_stdin = true;
  auto child = Child::start(cmd, opts);
  if (!child) throw std::runtime_error("ffmpeg: " + child.error().message());
  // The feed region: 60 % to 100 % of the width, 4 % to 30 % of the height.
  const double sx = width * 0.40 / kFeedWidth, sy = height * 0.26 / kFeedHeight;
  const auto frames = static_cast<std::uint32_t>(std::lround(seconds * fps));
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::uint32_t i = 0; i < frames; ++i) {
    std::fill(rgb.begin(), rgb.end(), std::uint8_t{60});
    Canvas c{rgb, width, height, sx, sy, static_cast<std::uint32_t>(width * 0.60),
             static_cast<std::uint32_t>(height * 0.04)};
    paint(c, entries, static_cast<double>(i) / fps);
    // A failed write only ends the loop; the exit status below decides whether to throw.
    if (!(*child)->write_all(std::span<const std::uint8_t>(rgb))) break;
  }
  (*child)->close_stdin();
  const auto status = (*child)->wait();
  if (!status.success())
    throw std::runtime_error("ffmpeg failed: " + (*child)->stderr_tail()->text());
  std::filesystem::rename(part, out);
  return out;
}

}  // namespace brenx::test
