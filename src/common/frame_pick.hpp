#pragma once
// Frames picked and converted as the ffmpeg program picks and converts them for a command line
// "-ss S [-t D] -i FILE -vf [fps=R,]CHAIN -pix_fmt FMT", for code that decodes a file once in
// process and answers several such questions from it. Which frames a question gets is decided by
// the very filters its command line runs (trim from the seek point, with the length, then fps):
// they run on stand-in frames that carry the decoded frames' places and times, shifted as the
// program shifts them after its seek, so the choice is libavfilter's own and only the picked
// frames are ever converted. Conversion goes through libavfilter with the program's scaler flags.
// Needs the media libraries held (common/media_libs.hpp).
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/media_calls.hpp"

namespace brenx {

struct AvFrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
inline AvFramePtr new_av_frame() { return AvFramePtr(av_frame_alloc()); }

// Owners of what a decode in process opens.
struct AvInputFree {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct AvCodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AvPacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Hands the decoder the next packet of stream `vs` (other streams' packets are passed over, and so
// is one the decoder refuses, as the ffmpeg program does), or the end of the input once it is
// over: false from then on.
inline bool send_next_packet(AVFormatContext* ic, AVCodecContext* dec, AVPacket* pkt, int vs) {
  if (av_read_frame(ic, pkt) < 0) {
    avcodec_send_packet(dec, nullptr);
    return false;
  }
  if (pkt->stream_index == vs) avcodec_send_packet(dec, pkt);
  av_packet_unref(pkt);
  return true;
}

// A time as the program reads it from the text "%.3f" of the value: whole microseconds.
std::int64_t text_us(double seconds);

// The shift that "-ss" puts on the stream's clock: the seek point (and the file's start) become
// time 0.
std::int64_t seek_shift(std::int64_t seek_us, std::int64_t file_start_us, AVRational tb);

// A filter graph with one video input and one output, made as the program makes its own (scale
// filters get the program's flags unless the chain names others).
struct FilterGraph {
  struct Free {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
  };
  std::unique_ptr<AVFilterGraph, Free> graph;
  AVFilterContext* src = nullptr;
  AVFilterContext* sink = nullptr;

  static Result<FilterGraph> make(const std::string& src_args, const std::string& chain);
};

// Picks the frames one question's command line would pick: trim from the seek point (and for a
// stretch its length), then the fps filter when a rate is given. Frames are fed in decoding
// order with their place (an index of the caller's) and their time on the stream's clock; the
// picked places come out in order (a place twice when the fps filter repeats a frame).
class FramePicker {
 public:
  static Result<FramePicker> make(AVRational tb, std::int64_t shift, std::optional<std::int64_t> duration_us,
                                  std::optional<std::string> rate);
  // Whether the question has all its frames.
  bool done() const { return done_; }
  void push(std::size_t index, std::int64_t pts, std::vector<std::size_t>& picked);
  // The end of the file after the last frame (its time and its length in microseconds): the
  // program closes its inputs where that frame ends, on its microsecond clock.
  void close(std::int64_t last_pts, std::int64_t last_us, std::vector<std::size_t>& picked);

 private:
  void drain(std::vector<std::size_t>& picked);

  FilterGraph graph_;
  AVRational tb_{1, 1};
  std::int64_t shift_ = 0;
  bool single_ = false;
  bool done_ = false;
};

// Converts decoded frames through CHAIN and a format filter into `pix_fmt` ("rgb24", "gray"), as
// "-vf CHAIN -pix_fmt" does; the graph is made again when the frames' size or layout changes.
class FrameConverter {
 public:
  FrameConverter(std::string chain, std::string pix_fmt) : chain_(std::move(chain)), pix_fmt_(std::move(pix_fmt)) {}
  // The converted frame, valid until the next call.
  Result<const AVFrame*> convert(const AVFrame* in);

 private:
  std::string chain_;
  std::string pix_fmt_;
  AvFramePtr out_ = new_av_frame();
  std::optional<FilterGraph> graph_;
  std::array<int, 5> key_{};
};

}  // namespace brenx
