#pragma once
// One decode of a clip for everything its kill-feed reading looks at. The reading asks for
// yellow-share signals over stretches at a chosen rate, for single feed frames, and (for the
// steps whose times are known only once the first ones have been read) for every frame of a few
// zones, reduced to what those steps read of them. All of it comes from a single pass of
// libavcodec over the clip.
//
// The contract is the ffmpeg program's own command line for each question ("-ss T [-t D] -i clip
// -vf [fps=R,]crop=...,scale=768:281 -pix_fmt rgb24|gray"): the same frames, picked the same
// way, with the same pixels. Each question runs the filters that command runs (trim from the
// seek point, fps) on the decoded frames' times, with the times shifted as the program shifts
// them, so the frame choice is libavfilter's own; the chosen frames are cut, scaled and
// converted by libavfilter with the program's scaler flags. Tests hold the two to the same
// bytes.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "clips/kill_feed.hpp"
#include "common/error.hpp"
#include "common/media_libs.hpp"

namespace brenx {

// The questions of one decode.
struct FeedWants {
  struct Signal {
    double start = 0, duration = 0, rate = 10;  // as feed_signal takes them
  };
  struct Frame {
    double t = 0;
    bool gray = false;  // else rgb24
  };
  std::vector<Signal> signals;
  std::vector<Frame> frames;
  // Stretches of the clip (seconds, from, to) whose every frame is kept as FeedRows, for the
  // signals and frames asked later with zone_signal and zone_frame.
  std::vector<std::pair<double, double>> zones;
};

class FeedDecode {
 public:
  // Decodes the clip once. Fails when the file cannot be opened or has no video to decode, and
  // with "{file name} could not be read in time" when it stops answering (the decode is bounded
  // work, common/bounded_read.hpp).
  static Result<FeedDecode> run(const std::filesystem::path& clip, const FeedWants& wants);

  // Answers to wants.signals[i] and wants.frames[i] (none when the clip has no such frame).
  const std::vector<double>& signal(std::size_t i) const { return signals_[i]; }
  const std::optional<std::vector<std::uint8_t>>& frame(std::size_t i) const { return frames_[i]; }

  // A signal or an rgb24 frame asked after the decode, answered from the zones' frames; none
  // when the zones do not hold every frame the answer needs.
  std::optional<std::vector<double>> zone_signal(double start, double duration, double rate) const;
  std::optional<FeedRows> zone_frame(double t) const;

 private:
  static Result<FeedDecode> decode(const std::filesystem::path& clip, const FeedWants& wants);
  std::int64_t shift_for(double seek) const;

  MediaLibs libs_;  // the answers after the decode still call the libraries

  std::vector<std::vector<double>> signals_;
  std::vector<std::optional<std::vector<std::uint8_t>>> frames_;
  std::vector<std::int64_t> pts_;             // every decoded frame's time, in decoding order
  std::map<std::size_t, FeedRows> rows_;      // the zones' frames, by their place in pts_
  bool reached_end_ = false;                  // the decode ran to the clip's end
  std::int64_t last_us_ = 0;                  // the length of the clip's last frame
  std::int64_t tb_num_ = 1, tb_den_ = 1;      // the stream's time base
  std::int64_t start_us_ = 0;                 // the file's start time
};

}  // namespace brenx
