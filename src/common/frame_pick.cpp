/*
 * Runs small libavfilter graphs in process for two jobs: choosing frames by time and converting
 * the chosen ones. Both build on FilterGraph::make, which wires a source and a sink around a
 * textual chain. A picker takes frame times through push, then one close at the end of the input;
 * both drain the sink into the caller's list of places. Once a picker is done, further calls
 * change nothing. The converter keeps its graph from one frame to the next.
 */
#include "common/frame_pick.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace brenx {

// The sign is taken apart from the digits because the whole part of "-0.250" would parse as plain
// 0 and lose it: -0.25 gives whole 0, ms 250, and then -250000.
std::int64_t text_us(double seconds) {
  const auto text = fmt::format("{:.3f}", seconds);
  const bool negative = text.front() == '-';
  const auto dot = text.find('.');
  const std::int64_t whole = std::stoll(text.substr(negative ? 1 : 0, dot - (negative ? 1 : 0)));
  const std::int64_t ms = whole * 1000 + std::stoll(text.substr(dot + 1));
  return (negative ? -ms : ms) * 1000;
}

// With a seek of 2000000, a file start of 500000 and a time base of 1/1000 the shift is -2500, to
// be added to a frame's pts.
std::int64_t seek_shift(std::int64_t seek_us, std::int64_t file_start_us, AVRational tb) {
  return av_rescale_q(-(seek_us + file_start_us), AV_TIME_BASE_Q, tb);
}

Result<FilterGraph> FilterGraph::make(const std::string& src_args, const std::string& chain) {
  FilterGraph g;
  g.graph.reset(avfilter_graph_alloc());
  if (!g.graph) return fail("no memory for a filter graph");
  // The ffmpeg program hands its scale filters these flags.
  g.graph->scale_sws_opts = av_strdup("flags=bicubic");
  g.graph->nb_threads = 1;
  if (avfilter_graph_create_filter(&g.src, avfilter_get_by_name("buffer"), "in", src_args.c_str(), nullptr,
                                   g.graph.get()) < 0 ||
      avfilter_graph_create_filter(&g.sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr,
                                   g.graph.get()) < 0)
    return fail("the filter graph's ends could not be made");
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();
  // The names are seen from outside the chain: the source's open output feeds the chain's input
  // "in", and the chain's "out" feeds the sink.
  outputs->name = av_strdup("in");
  outputs->filter_ctx = g.src;
  inputs->name = av_strdup("out");
  inputs->filter_ctx = g.sink;
  const int parsed = avfilter_graph_parse_ptr(g.graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
  // Parsing may replace both lists with what stayed unlinked, so they are freed here whether or
  // not it worked.
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  if (parsed < 0 || avfilter_graph_config(g.graph.get(), nullptr) < 0)
    return fail(fmt::format("the filter graph \"{}\" was refused", chain));
  return g;
}

Result<FramePicker> FramePicker::make(AVRational tb, std::int64_t shift, std::optional<std::int64_t> duration_us,
                                      std::optional<std::string> rate) {
  // Shifted times below 0 lie before the seek point and are dropped. A duration of 1500000 with
  // rate "30" gives "trim=start=0:duration=1500000us,fps=30".
  std::string chain = "trim=start=0";
  if (duration_us) chain += fmt::format(":duration={}us", *duration_us);
  if (rate) chain += fmt::format(",fps={}", *rate);
  auto g = FilterGraph::make(
      fmt::format("video_size=16x16:pix_fmt=gray:time_base={}/{}:pixel_aspect=1/1", tb.num, tb.den), chain);
  if (!g) return std::unexpected(std::move(g.error()));
  FramePicker p;
  p.graph_ = std::move(*g);
  p.tb_ = tb;
  p.shift_ = shift;
  // With neither a length nor a rate, trim would let through every frame from 0 on, so drain stops
  // after one.
  p.single_ = !rate && !duration_us;
  return p;
}

void FramePicker::push(std::size_t index, std::int64_t pts, std::vector<std::size_t>& picked) {
  if (done_) return;
  AvFramePtr f = new_av_frame();
  f->format = AV_PIX_FMT_GRAY8;
  f->width = 16;
  f->height = 16;
  if (av_frame_get_buffer(f.get(), 0) < 0) {
    done_ = true;
    return;
  }
  // The stand-in frame carries the decoded frame's place in its first bytes.
  const std::uint64_t at = index;
  std::memcpy(f->data[0], &at, sizeof at);
  f->pts = pts + shift_;
  if (av_buffersrc_add_frame_flags(graph_.src, f.get(), AV_BUFFERSRC_FLAG_PUSH) < 0) done_ = true;
  drain(picked);
}

void FramePicker::close(std::int64_t last_pts, std::int64_t last_us, std::vector<std::size_t>& picked) {
  if (done_) return;
  // At time base 1/90000, last_pts 90000, shift -45000 and last_us 33333 give 500000 + 33333 =
  // 533333 microseconds, which rounds to an end of 48000.
  const std::int64_t end_us = av_rescale_q(last_pts + shift_, tb_, AV_TIME_BASE_Q) + last_us;
  const std::int64_t end =
      av_rescale_q_rnd(end_us, AV_TIME_BASE_Q, tb_, static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  av_buffersrc_close(graph_.src, end, AV_BUFFERSRC_FLAG_PUSH);
  drain(picked);
  done_ = true;
}

void FramePicker::drain(std::vector<std::size_t>& picked) {
  AvFramePtr out = new_av_frame();
  for (;;) {
    const int r = av_buffersink_get_frame(graph_.sink, out.get());
    // Other negative results, such as the sink wanting more input, end this drain but leave the
    // picker open for the next push.
    if (r == AVERROR_EOF) done_ = true;
    if (r < 0) return;
    std::uint64_t at = 0;
    std::memcpy(&at, out->data[0], sizeof at);
    av_frame_unref(out.get());
    picked.push_back(static_cast<std::size_t>(at));
    // A single frame is the first one that passes.
    if (single_) {
      done_ = true;
      return;
    }
  }
}

Result<const AVFrame*> FrameConverter::convert(const AVFrame* in) {
  const std::array<int, 5> now = {in->width, in->height, in->format, in->sample_aspect_ratio.num,
                                  in->sample_aspect_ratio.den};
  // A change in any key field needs a new graph, since the source's size, format and aspect are
  // fixed in its arguments.
  if (!graph_ || key_ != now) {
    const AVRational sar = in->sample_aspect_ratio.num > 0 ? in->sample_aspect_ratio : AVRational{1, 1};
    auto made = FilterGraph::make(
        fmt::format("video_size={}x{}:pix_fmt={}:time_base=1/1000:pixel_aspect={}/{}", in->width, in->height,
                    av_get_pix_fmt_name(static_cast<AVPixelFormat>(in->format)), sar.num, sar.den),
        fmt::format("{},format={}", chain_, pix_fmt_));
    if (!made) return std::unexpected(std::move(made.error()));
    graph_ = std::move(*made);
    key_ = now;
  }
  // A second reference shares the pixels but has its own pts, so the caller's frame stays
  // unchanged.
  AvFramePtr ref = new_av_frame();
  av_frame_ref(ref.get(), in);
  ref->pts = 0;
  if (av_buffersrc_add_frame_flags(graph_->src, ref.get(), AV_BUFFERSRC_FLAG_KEEP_REF) < 0)
    return fail("a frame could not be converted");
  // Releases the previous picture before the sink fills out_ again; the pointer returned last time
  // must no longer be used.
  av_frame_unref(out_.get());
  if (av_buffersink_get_frame(graph_->sink, out_.get()) < 0) return fail("a frame could not be converted");
  return out_.get();
}

}  // namespace brenx
