/*
 * Decodes several stretches of one recording in a single pass and hands each stretch its frames
 * through its callback. After one seek before the earliest stretch, each decoded frame that has a
 * timestamp gets a running index and enters a short queue; the picker of each unfinished stretch
 * then names the indexes to hand on, which are looked up in the queue, converted and passed to
 * on_frame. The callbacks run on the calling thread, inside the decode loop, so a slow one holds
 * up the other stretches. A stop request ends the loop and comes back as a cancelled error.
 */
#include "aim/window_decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include "aim/hud_read.hpp"
#include "common/bounded_read.hpp"
#include "common/frame_pick.hpp"
#include "common/media_input.hpp"
#include "common/tasks.hpp"

namespace brenx::aim {

namespace {

// The fps filter hands a frame on once it has seen a later one: decoded frames are kept this
// many places for the pickers.
constexpr std::size_t kKeep = 8;

// One asked stretch while the decode runs.
struct Question {
  // Points into the caller's list, which must stay in place until the decode returns.
  const WindowAsk* ask = nullptr;
  FramePicker picker;
  FrameConverter converter;
  std::uint64_t frames = 0;
  // The last frame handed on: a frame the fps filter repeats is converted once. Its pixels are
  // the converter's own when its rows come packed, else copied into `bytes`.
  std::optional<std::size_t> last;
  std::span<const std::uint8_t> pixels;
  std::vector<std::uint8_t> bytes;
};

}  // namespace

int window_decode_threads(std::size_t side_by_side) {
  // Zero decodes are treated as one. Three decodes want 6 cores: with 8 usable each gets 2
  // threads, with 4 each gets 1.
  const std::size_t want = std::max<std::size_t>(side_by_side, 1) * kWindowDecodeThreads;
  return usable_cores() >= want ? kWindowDecodeThreads : 1;
}

Result<std::vector<std::uint64_t>> decode_windows(const std::filesystem::path& recording,
                                                  std::span<const WindowAsk> asks,
                                                  const std::function<bool()>& keep_going, std::uint32_t period,
                                                  int threads) {
  std::vector<std::uint64_t> counts(asks.size(), 0);
  if (asks.empty()) return counts;
  // Declared ahead of the contexts, packet and frames below, so that it is released after them.
  auto libs = MediaLibs::hold();
  if (!libs) return std::unexpected(std::move(libs.error()));
  const std::string name = recording.string();
  AVFormatContext* raw = nullptr;
  if (open_media_input(&raw, name.c_str()) < 0) return fail(fmt::format("could not open {}", name));
  // Takes ownership at once, so that each early return from here on closes the input.
  std::unique_ptr<AVFormatContext, AvInputFree> ic(raw);
  if (avformat_find_stream_info(ic.get(), nullptr) < 0) return fail(fmt::format("could not read {}", name));
  const int vs = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vs < 0) return fail(fmt::format("{} holds no video", name));
  AVStream* st = ic->streams[vs];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return fail(fmt::format("{} holds a video that cannot be decoded here", name));
  std::unique_ptr<AVCodecContext, AvCodecFree> dec(avcodec_alloc_context3(codec));
  if (!dec) return fail("out of memory for the video decoder");
  avcodec_parameters_to_context(dec.get(), st->codecpar);
  dec->pkt_timebase = st->time_base;
  dec->thread_count = std::max(threads, 1);
  dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return fail(fmt::format("could not start the video decoder of {}", name));
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (static_cast<int>(i) != vs) ic->streams[i]->discard = AVDISCARD_ALL;

  const AVRational tb = st->time_base;
  // start_time counts in microseconds; a file that states none is taken to start at 0.
  const std::int64_t start_us = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
  std::vector<Question> qs;
  qs.reserve(asks.size());
  std::int64_t first_us = std::numeric_limits<std::int64_t>::max();
  for (const auto& ask : asks) {
    const std::int64_t seek_us = std::max<std::int64_t>(ask.window.from_ms, 0) * 1000;
    // A stretch that ends before it starts gets length 0 instead of a negative one.
    const std::int64_t length_us = std::max<std::int64_t>(ask.window.to_ms - ask.window.from_ms, 0) * 1000;
    auto picker = FramePicker::make(tb, seek_shift(seek_us, start_us, tb), length_us, ask.window.rate);
    if (!picker) return std::unexpected(std::move(picker.error()));
    qs.push_back(Question{&ask, std::move(*picker), FrameConverter(ask.window.chain, ask.window.pix_fmt), 0, {}, {}, {}});
    first_us = std::min(first_us, seek_us);
  }
  // The program seeks to the key frame before each stretch (a little earlier where frames are
  // reordered); decoding on from an earlier key frame gives the same frames.
  if (first_us > 0) {
    // Asked times count from the start of the recording, while the seek wants the file's own
    // timestamps.
    std::int64_t at = first_us + start_us;
    // A nonzero video_delay marks reordered frames; the target then moves back by 130434
    // microseconds, about 0.13 s.
    if (st->codecpar->video_delay) at -= 3 * AV_TIME_BASE / 23;
    // The target is also the upper bound, so the seek may not land after the earliest stretch
    // begins.
    avformat_seek_file(ic.get(), -1, std::numeric_limits<std::int64_t>::min(), at, at, 0);
  }

  std::deque<std::pair<std::size_t, AvFramePtr>> recent;
  std::size_t next_index = 0;
  std::uint64_t handed = 0;
  bool cancelled = false;
  std::vector<std::size_t> picked;
  auto hand_on = [&](Question& q, std::size_t k) -> Result<void> {
    // A repeated index skips only the conversion: picks 4, 4, 5 convert twice but call on_frame
    // three times, and all three count.
    if (q.last != k) {
      const auto it = std::find_if(recent.begin(), recent.end(), [&](const auto& r) { return r.first == k; });
      // Only the newest kKeep frames are held. A pick older than those fails the decode, since
      // leaving it out would shift all later frames of the stretch.
      if (it == recent.end()) return fail("a picked frame was lost");
      auto out = q.converter.convert(it->second.get());
      if (!out) return std::unexpected(std::move(out.error()));
      const AVFrame* f = *out;
      const std::size_t want = q.ask->window.frame_bytes;
      const auto rows = static_cast<std::size_t>(f->height);
      // The row length follows from the asked size: 2880 bytes over 20 rows make 144. A linesize
      // of 160 then means padding, which the copy below leaves out; a linesize under 144 is an
      // error.
      const std::size_t row = rows ? want / rows : 0;
      if (rows == 0 || row * rows != want || row > static_cast<std::size_t>(f->linesize[0]))
        return fail(fmt::format("the frames of {} do not come out at the asked size", name));
      if (row == static_cast<std::size_t>(f->linesize[0])) {
        q.pixels = std::span<const std::uint8_t>(f->data[0], want);
      } else {
        q.bytes.resize(want);
        for (std::size_t y = 0; y < rows; ++y)
          std::memcpy(q.bytes.data() + y * row, f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], row);
        q.pixels = q.bytes;
      }
      q.last = k;
    }
    q.ask->on_frame(q.pixels);
    ++q.frames;
    ++handed;
    // `handed` counts over all stretches together: with period 10, two stretches that got 5 frames
    // each lead to one question. A period of 0 or an empty keep_going turns the asking off.
    if (period && handed % period == 0 && keep_going && !keep_going()) cancelled = true;
    return {};
  };
  auto answer = [&](Question& q) -> Result<void> {
    for (const auto k : picked) {
      auto r = hand_on(q, k);
      // A stop returns success here; the callers must look at `cancelled` afterwards.
      if (!r || cancelled) return r;
    }
    return {};
  };

  std::unique_ptr<AVPacket, AvPacketFree> pkt(av_packet_alloc());
  AvFramePtr frame = new_av_frame();
  if (!pkt || !frame) return fail("out of memory for the video decoder");
  std::int64_t last_pts = AV_NOPTS_VALUE, last_us = 0;
  bool input_over = false, ended = false;
  // Lets the loop end as soon as the last stretch has its frames, without decoding the rest of the
  // file.
  auto all_done = [&] { return std::all_of(qs.begin(), qs.end(), [](const Question& q) { return q.picker.done(); }); };
  while (!all_done() && !cancelled) {
    // Once this has reported the end of the input it is not called again; later rounds only take
    // out the frames the decoder still holds.
    if (!input_over) input_over = !send_next_packet(ic.get(), dec.get(), pkt.get(), vs);
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR_EOF) {
        ended = true;
        break;
      }
      // The decoder wants another packet before it can give a frame.
      if (r == AVERROR(EAGAIN)) break;
      if (r < 0) return fail(fmt::format("decoding {} failed", name));
      const std::int64_t pts = frame->best_effort_timestamp;
      // Without a timestamp the frame cannot be placed on the time line, so it is dropped and
      // takes no index.
      if (pts == AV_NOPTS_VALUE) {
        av_frame_unref(frame.get());
        continue;
      }
      // A decoded frame counts as progress of the reading, as each read does.
      note_read_progress();
      last_pts = pts;
      // The length of the last frame tells the pickers where the file ends: the frame's own
      // duration, else one frame at the decoder's rate (16667 microseconds at 60 per second), else
      // 0.
      last_us = frame->pkt_duration > 0 ? av_rescale_q(frame->pkt_duration, tb, AV_TIME_BASE_Q)
                : dec->framerate.num > 0 ? av_rescale_q(1, av_inv_q(dec->framerate), AV_TIME_BASE_Q)
                                         : 0;
      const std::size_t index = next_index++;
      AvFramePtr kept = new_av_frame();
      // Moves the picture out and leaves `frame` blank for the next receive.
      av_frame_move_ref(kept.get(), frame.get());
      recent.emplace_back(index, std::move(kept));
      if (recent.size() > kKeep) recent.pop_front();
      for (auto& q : qs) {
        if (q.picker.done()) continue;
        picked.clear();
        q.picker.push(index, pts, picked);
        if (auto a = answer(q); !a) return std::unexpected(std::move(a.error()));
        if (cancelled) break;
      }
      if (cancelled || all_done()) break;
    }
    if (ended) break;
  }
  // Checked before the pickers are closed, so that no frame is handed on after a stop.
  if (cancelled) return std::unexpected(aim_cancelled());
  // The file ended before some stretch did: the program closes its input where the last frame
  // ends.
  if (ended && last_pts != AV_NOPTS_VALUE)
    for (auto& q : qs) {
      if (q.picker.done()) continue;
      picked.clear();
      q.picker.close(last_pts, last_us, picked);
      if (auto a = answer(q); !a) return std::unexpected(std::move(a.error()));
      if (cancelled) return std::unexpected(aim_cancelled());
    }
  for (std::size_t i = 0; i < qs.size(); ++i) counts[i] = qs[i].frames;
  return counts;
}

Result<void> decode_window(const std::filesystem::path& recording, const WindowAsk& ask,
                           const std::function<bool()>& keep_going, std::uint32_t period, int threads) {
  auto counts = decode_windows(recording, std::span<const WindowAsk>(&ask, 1), keep_going, period, threads);
  // A stop keeps its own kind so that callers can tell it from a failure; other errors share the
  // message below with an empty result.
  if (!counts && counts.error().is_cancelled()) return std::unexpected(std::move(counts.error()));
  if (!counts || counts->front() == 0) return fail("no output from ffmpeg");
  return {};
}

}  // namespace brenx::aim
