#pragma once
// Reading the game's kill feed out of a clip: the feed region of a frame (decoded in process as
// ffmpeg's command line would give it, kill_feed_decode.hpp), the colour tests of its entries,
// the rows an entry covers, the yellow-share signal with its event finder, the green count and
// the headshot-icon matcher. Nothing is stored.
#include <cstdint>
#include <filesystem>
#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace brenx {

// The feed region (the top right of the picture) scaled to this size.
inline constexpr std::uint32_t kFeedWidth = 768;
inline constexpr std::uint32_t kFeedHeight = 281;
inline constexpr std::size_t kFeedPixels = std::size_t{kFeedWidth} * kFeedHeight;  // 215,808
inline constexpr std::size_t kFeedRgbBytes = kFeedPixels * 3;                       // 647,424
// Entries sit in the right three quarters of the region.
inline constexpr std::uint32_t kFeedFirstColumn = 192;
inline constexpr std::string_view kFeedCrop =
    "crop=iw*0.40:ih*0.26:iw*0.60:ih*0.04,scale=768:281";

// One entry of the feed: its first and last row, at least 20 rows apart inclusive.
struct FeedEntry {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool operator==(const FeedEntry&) const = default;
};

// Where the headshot icon's template matches: its top-left corner and the correlation.
struct IconMatch {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  double score = 0;
};

// The headshot icon: 29 rows of 28 grey levels (row x 28 + column).
inline constexpr std::uint32_t kIconWidth = 28;
inline constexpr std::uint32_t kIconHeight = 29;
std::span<const std::uint8_t> headshot_icon();

// One feed frame at `t` seconds ("rgb24" with 3 bytes a pixel, or "gray" with 1), as
// "ffmpeg -ss t -i clip -frames:v 1" gives it; none when the clip has no frame there or cannot
// be read. A decode of its own: the reading asks all its frames of one decode (FeedDecode).
// `ffmpeg` is not run.
std::optional<std::vector<std::uint8_t>> grab_feed_frame(const std::filesystem::path& ffmpeg,
                                                         const std::filesystem::path& clip, double t,
                                                         std::string_view pix_fmt,
                                                         std::size_t bytes_per_pixel);

// The yellow share of each frame of `duration` seconds from `start`, decoded at `rate` frames/s;
// empty when the clip cannot be read. A decode of its own, like grab_feed_frame.
Result<std::vector<double>> feed_signal(const std::filesystem::path& ffmpeg,
                                        const std::filesystem::path& clip, double start,
                                        double duration, double rate);

bool is_feed_yellow(std::uint8_t r, std::uint8_t g, std::uint8_t b);
bool is_feed_green(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// What the reading needs of one rgb24 feed frame: its yellow share and, per row, the yellow and
// green pixels in the feed columns.
struct FeedRows {
  double yellow_share = 0;                          // yellow pixels of the frame / 215,808
  std::array<std::uint16_t, kFeedHeight> yellow{};  // per row, yellow pixels in the feed columns
  std::array<std::uint16_t, kFeedHeight> green{};   // per row, green pixels in the feed columns
};
// All zero for a buffer shorter than a frame.
FeedRows feed_rows_of(std::span<const std::uint8_t> rgb);
// The same of a frame whose rows lie `row_stride` bytes apart.
FeedRows feed_rows_of(const std::uint8_t* rgb, std::size_t row_stride);
std::uint32_t count_green_pixels(const FeedRows& rows, std::uint32_t a, std::uint32_t b);
std::vector<FeedEntry> find_feed_rows(const FeedRows& rows);

// Green pixels of rows a..b (inclusive) in the feed columns of an rgb24 frame.
std::uint32_t count_green_pixels(std::span<const std::uint8_t> rgb, std::uint32_t a,
                                 std::uint32_t b);
// The entries of an rgb24 frame, top to bottom.
std::vector<FeedEntry> find_feed_rows(std::span<const std::uint8_t> rgb);
// Times (s from the first sample) at which a new entry shows up in a 10 frames/s signal.
std::vector<double> find_feed_events(std::span<const double> signal);
// Places where the headshot icon matches a gray frame with at least `threshold`, best first,
// without near neighbours of a better match.
std::vector<IconMatch> find_icon_matches(std::span<const std::uint8_t> gray, double threshold);
// Best first (stable), dropping a match within 12 pixels in x and y of a better one kept.
std::vector<IconMatch> keep_best_icon_matches(std::vector<IconMatch> found);
// The same by a plain scan of every window; kept as the reference for tests and the benchmark.
std::vector<IconMatch> find_icon_matches_plain(std::span<const std::uint8_t> gray,
                                               double threshold);

// The shortest plain decimal form of a rate ("10", "59.94").
std::string rate_text(double rate);

}  // namespace brenx
