/*
 * Decodes a clip in one pass and answers a whole set of kill-feed questions from it. Each timed
 * frame gets an index, the pickers name the indexes they want, and frames wait in a short line
 * until those picks are in; then they go to the worker threads, or are dropped if nobody asked.
 * Results land in maps keyed by index, which decode reads only after the workers are joined.
 * zone_signal and zone_frame later run new pickers over the stored timestamps and look up the kept
 * rows, with no second decode.
 */
#include "clips/kill_feed_decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "common/bounded_read.hpp"
#include "common/frame_pick.hpp"
#include "common/media_input.hpp"
#include "common/tasks.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

using FramePtr = AvFramePtr;
FramePtr new_frame() { return new_av_frame(); }
using Picker = FramePicker;

// Cuts, scales and converts decoded frames into feed frames, as "-vf crop,scale -pix_fmt" does.
class Converter {
 public:
  // The converted frame, valid until the next call.
  Result<const AVFrame*> convert(const AVFrame* in, AVPixelFormat to) {
    auto& c = to == AV_PIX_FMT_GRAY8 ? gray_ : rgb_;
    auto out = c.convert(in);
    if (!out) return out;
    // feed_rows_of and bytes_of read a full 768 by 281 picture without checking the frame's own
    // size, so another size must stop here.
    if ((*out)->width != static_cast<int>(kFeedWidth) || (*out)->height != static_cast<int>(kFeedHeight))
      return fail("a frame could not be converted");
    return out;
  }

  // A converted frame's pixels, rows packed.
  static std::vector<std::uint8_t> bytes_of(const AVFrame* f, std::size_t bpp) {
    std::vector<std::uint8_t> bytes(kFeedPixels * bpp);
    // Rows in the frame may be followed by padding (linesize), so they are copied one at a time.
    for (std::uint32_t y = 0; y < kFeedHeight; ++y)
      std::memcpy(bytes.data() + std::size_t{y} * kFeedWidth * bpp, f->data[0] + std::ptrdiff_t{y} * f->linesize[0],
                  kFeedWidth * bpp);
    return bytes;
  }

 private:
  FrameConverter rgb_{std::string(kFeedCrop), "rgb24"}, gray_{std::string(kFeedCrop), "gray"};
};

// What the questions together want from one frame. Several may pick the same frame; their flags
// add up, and each format is converted at most once.
struct Need {
  bool rows = false;
  bool rgb = false;
  bool gray = false;
  bool any() const { return rows || rgb || gray; }
};

// The frames to convert, worked off by a few threads while the decode goes on.
class Workers {
 public:
  explicit Workers(unsigned n) {
    // Their conversions count as progress of the bounded decode they serve.
    ReadProgress* progress = current_read_progress();
    // With no thread at all, add() converts each frame itself.
    for (unsigned i = 0; i < n; ++i) {
      auto t = make_thread<std::jthread>("a converter of kill-feed frames", [this, progress] {
        ReadProgressScope scope(progress);
        run();
      });
      // When a thread cannot be started, the ones already running carry the work.
      if (!t) break;
      threads_.push_back(std::move(*t));
    }
  }
  // Covers the early returns of decode: the threads are joined before the queue and maps they use
  // go away. A second finish() finds no thread left to join.
  ~Workers() { finish(); }

  void add(std::size_t index, FramePtr frame, Need need) {
    std::unique_lock l(mu_);
    // Without threads the caller does the work. closing_ makes run() return once the queue is
    // empty instead of waiting for ever, and is cleared for the next frame. The lock is released
    // because run() takes it itself.
    if (threads_.empty()) {
      queue_.push_back({index, std::move(frame), need});
      closing_ = true;
      l.unlock();
      run();
      l.lock();
      closing_ = false;
      return;
    }
    // Holds the decoder back while twelve frames are queued, which bounds the memory taken by
    // decoded pictures.
    room_.wait(l, [&] { return queue_.size() < kQueue; });
    queue_.push_back({index, std::move(frame), need});
    ready_.notify_one();
  }

  // Lets the workers empty the queue before they end, since run() returns only when closing_ is
  // set and no job is left. Setting the flag under the lock keeps a worker from missing the
  // wake-up between its test and its sleep.
  void finish() {
    {
      std::lock_guard l(mu_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  // Results by frame index and the first error. The workers write them under mu_, so they are to
  // be read only after finish().
  std::map<std::size_t, FeedRows> rows;
  std::map<std::size_t, std::vector<std::uint8_t>> rgb, gray;
  std::optional<Error> error;

 private:
  static constexpr std::size_t kQueue = 12;
  struct Job {
    std::size_t index;
    FramePtr frame;
    Need need;
  };

  void run() {
    // One converter per thread: a converted frame is valid only until the next call, so a shared
    // one would be overwritten while in use.
    Converter conv;
    for (;;) {
      Job job;
      {
        std::unique_lock l(mu_);
        ready_.wait(l, [&] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      std::optional<FeedRows> r;
      std::optional<std::vector<std::uint8_t>> rgb_bytes, gray_bytes;
      Result<void> ok;
      // Rows and RGB bytes come from the same conversion.
      if (job.need.rows || job.need.rgb) {
        auto c = conv.convert(job.frame.get(), AV_PIX_FMT_RGB24);
        if (c) {
          if (job.need.rows) r = feed_rows_of((*c)->data[0], static_cast<std::size_t>((*c)->linesize[0]));
          if (job.need.rgb) rgb_bytes = Converter::bytes_of(*c, 3);
        } else {
          ok = std::unexpected(std::move(c.error()));
        }
      }
      if (ok && job.need.gray) {
        auto c = conv.convert(job.frame.get(), AV_PIX_FMT_GRAY8);
        if (c)
          gray_bytes = Converter::bytes_of(*c, 1);
        else
          ok = std::unexpected(std::move(c.error()));
      }
      // The decoded picture is let go before the lock is taken, so other workers do not wait while
      // it is freed.
      job.frame.reset();
      note_read_progress();
      std::lock_guard l(mu_);
      // Only the first error is kept, and the thread goes on with the queue; if it stopped, add()
      // could wait for room for ever.
      if (!ok && !error) error = ok.error();
      if (r) rows.emplace(job.index, *r);
      if (rgb_bytes) rgb.emplace(job.index, std::move(*rgb_bytes));
      if (gray_bytes) gray.emplace(job.index, std::move(*gray_bytes));
    }
  }

  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Job> queue_;
  bool closing_ = false;
  std::vector<std::jthread> threads_;
};

// The fps filter hands a frame on once it has seen the next one: frames wait this many places
// for the questions to pick them before they go to the converters.
constexpr std::size_t kPickLag = 8;

}  // namespace

Result<FeedDecode> FeedDecode::run(const std::filesystem::path& clip, const FeedWants& wants) {
  // The lambda holds copies of the path and the questions, so it does not depend on the caller's
  // references.
  return read_bounded<FeedDecode>(clip.filename().string(), read_key(clip), [clip, wants] { return decode(clip, wants); });
}

Result<FeedDecode> FeedDecode::decode(const std::filesystem::path& clip, const FeedWants& wants) {
  auto libs = MediaLibs::hold();
  if (!libs) return std::unexpected(std::move(libs.error()));
  AVFormatContext* raw = nullptr;
  if (open_media_input(&raw, clip.c_str()) < 0)
    return fail(fmt::format("{} could not be opened", clip.filename().string()));
  std::unique_ptr<AVFormatContext, AvInputFree> ic(raw);
  if (avformat_find_stream_info(ic.get(), nullptr) < 0)
    return fail(fmt::format("{} could not be read", clip.filename().string()));
  const int vs = av_find_best_stream(ic.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (vs < 0) return fail(fmt::format("{} has no video", clip.filename().string()));
  AVStream* st = ic->streams[vs];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) return fail(fmt::format("{} has a video that cannot be decoded here", clip.filename().string()));
  std::unique_ptr<AVCodecContext, AvCodecFree> dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), st->codecpar);
  dec->pkt_timebase = st->time_base;
  // 0 lets the decoder choose its number of threads.
  dec->thread_count = 0;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0)
    return fail(fmt::format("{} has a video that cannot be decoded here", clip.filename().string()));
  // Packets of the other streams are dropped while reading, so sound costs no decoding time.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (static_cast<int>(i) != vs) ic->streams[i]->discard = AVDISCARD_ALL;

  FeedDecode d;
  d.libs_ = libs->share();
  const AVRational tb = st->time_base;
  d.tb_num_ = tb.num;
  d.tb_den_ = tb.den;
  // In microseconds; a file that states no start counts as starting at 0.
  d.start_us_ = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
  auto shift_for = [&](double seek) { return d.shift_for(seek); };

  std::vector<Picker> signal_pickers, frame_pickers;
  for (const auto& s : wants.signals) {
    auto p = Picker::make(tb, shift_for(s.start), text_us(std::max(s.duration, 0.0)), rate_text(s.rate));
    if (!p) return std::unexpected(std::move(p.error()));
    signal_pickers.push_back(std::move(*p));
  }
  for (const auto& f : wants.frames) {
    auto p = Picker::make(tb, shift_for(f.t), std::nullopt, std::nullopt);
    if (!p) return std::unexpected(std::move(p.error()));
    frame_pickers.push_back(std::move(*p));
  }

  // One seek, to the earliest point any question starts from, as the program seeks for each.
  double first = 1e300, zones_end = -1e300;
  for (const auto& s : wants.signals) first = std::min(first, std::max(s.start, 0.0));
  for (const auto& f : wants.frames) first = std::min(first, std::max(f.t, 0.0));
  for (const auto& [a, b] : wants.zones) {
    first = std::min(first, std::max(a, 0.0));
    zones_end = std::max(zones_end, b);
  }
  // 1e300 means that no question was asked, and at 0 the reading already stands in the right
  // place.
  if (first < 1e300 && first > 0) {
    const std::int64_t at = text_us(first) + d.start_us_;
    // The upper limit equals the target, so the seek may land on an earlier keyframe but not past
    // the first moment asked for.
    avformat_seek_file(ic.get(), -1, INT64_MIN, at, at, 0);
  }
  // Seconds from the file's start: with start_us_ at 1,400,000, a frame at 3,400,000 microseconds
  // is at 2.0.
  auto seconds_of = [&](std::int64_t pts) {
    return static_cast<double>(av_rescale_q(pts, tb, AV_TIME_BASE_Q) - d.start_us_) / 1e6;
  };
  auto in_zone = [&](std::int64_t pts) {
    const double t = seconds_of(pts);
    return std::any_of(wants.zones.begin(), wants.zones.end(),
                       [&](const auto& z) { return t >= z.first && t <= z.second; });
  };

  std::vector<std::vector<std::size_t>> signal_picks(wants.signals.size());
  std::vector<std::optional<std::size_t>> frame_picks(wants.frames.size());
  std::map<std::size_t, Need> needs;
  std::deque<std::pair<std::size_t, FramePtr>> waiting;
  // Half the cores this process may run on, two at the least: the decoder's frame threads take
  // the rest.
  Workers workers(static_cast<unsigned>(std::clamp<std::size_t>(usable_cores() / 2, 2, 6)));
  bool lost = false;  // a pick came after its frame had gone on: never expected

  // A pick of a frame that has already gone on cannot be answered; the lag above keeps that from
  // happening.
  auto need = [&](std::size_t k) -> Need& {
    // Frames wait in index order, so the front one is the oldest that can still be given a need.
    if (waiting.empty() || k < waiting.front().first) lost = true;
    return needs[k];
  };
  std::int64_t last_us = 0;  // the last frame's length
  // Shows one frame to every picker. With end set, the pickers are closed instead, with the last
  // timestamp and frame length, and may still name frames.
  auto pick = [&](std::size_t index, std::int64_t pts, bool end) {
    std::vector<std::size_t> got;
    auto feed = [&](Picker& p) {
      got.clear();
      if (end)
        p.close(pts, last_us, got);
      else
        p.push(index, pts, got);
    };
    for (std::size_t i = 0; i < signal_pickers.size(); ++i) {
      feed(signal_pickers[i]);
      for (auto k : got) {
        // An index named twice adds two samples but leaves a single need, so the frame is
        // converted once.
        signal_picks[i].push_back(k);
        need(k).rows = true;
      }
    }
    for (std::size_t i = 0; i < frame_pickers.size(); ++i) {
      feed(frame_pickers[i]);
      for (auto k : got) {
        frame_picks[i] = k;
        (wants.frames[i].gray ? need(k).gray : need(k).rgb) = true;
      }
    }
  };
  // Hands frames on from the front until `keep` are left: with 8, frame 0 goes once frame 8 has
  // been shown to the pickers. A frame without a need is freed here unconverted.
  auto send_on = [&](std::size_t keep) {
    while (waiting.size() > keep) {
      auto [index, frame] = std::move(waiting.front());
      waiting.pop_front();
      const auto n = needs.find(index);
      if (n == needs.end()) continue;
      if (n->second.any()) workers.add(index, std::move(frame), n->second);
      needs.erase(n);
    }
  };
  auto all_done = [&](double t) {
    const bool pickers_done =
        std::all_of(signal_pickers.begin(), signal_pickers.end(), [](const Picker& p) { return p.done(); }) &&
        std::all_of(frame_pickers.begin(), frame_pickers.end(), [](const Picker& p) { return p.done(); });
    // Without zones zones_end stays at -1e300, so only the pickers decide.
    return pickers_done && t > zones_end;
  };

  std::unique_ptr<AVPacket, AvPacketFree> pkt(av_packet_alloc());
  FramePtr frame = new_frame();
  bool input_over = false, finished = false;
  std::int64_t last_pts = AV_NOPTS_VALUE;
  auto take = [&](AVFrame* f) {
    note_read_progress();
    const std::int64_t pts = f->best_effort_timestamp;
    // A frame without a time cannot be placed by the pickers. It is left out before it gets an
    // index, so indexes and pts_ stay in step.
    if (pts == AV_NOPTS_VALUE) return;
    const std::size_t index = d.pts_.size();
    d.pts_.push_back(pts);
    last_pts = pts;
    // The frame's own length, else one frame at the stream's rate (40,000 microseconds at 25
    // frames/s), else 0.
    last_us = f->pkt_duration > 0 ? av_rescale_q(f->pkt_duration, tb, AV_TIME_BASE_Q)
              : dec->framerate.num > 0 ? av_rescale_q(1, av_inv_q(dec->framerate), AV_TIME_BASE_Q)
                                       : 0;
    // Set directly and not through need(), which would report a loss if no other frame were
    // waiting: this one joins the line only below.
    if (in_zone(pts)) needs[index].rows = true;
    FramePtr kept = new_frame();
    // Moves the picture's buffers without copying and leaves f blank for the next frame.
    av_frame_move_ref(kept.get(), f);
    waiting.emplace_back(index, std::move(kept));
    // The order matters: the frame joins the line, the pickers see it, and only then are older
    // frames sent on. Sending first would shorten the lag by which picks may trail.
    pick(index, pts, false);
    send_on(kPickLag);
    if (all_done(seconds_of(pts))) finished = true;
  };
  while (!finished) {
    if (!input_over) input_over = !send_next_packet(ic.get(), dec.get(), pkt.get(), vs);
    // One packet may bring no frame or several, so the decoder is emptied before it gets more
    // input.
    for (;;) {
      const int r = avcodec_receive_frame(dec.get(), frame.get());
      if (r == AVERROR_EOF) {
        // Set only when the decoder has given out its last frame, not when the loop stops early
        // because all questions are settled; zone_signal relies on the difference.
        d.reached_end_ = true;
        finished = true;
        break;
      }
      if (r < 0) break;
      take(frame.get());
      av_frame_unref(frame.get());
      if (finished) break;
    }
  }
  d.last_us_ = last_us;
  // Closing comes before send_on(0), while the last frames are still at hand to be picked. The
  // index 0 is not used when end is set.
  if (d.reached_end_ && last_pts != AV_NOPTS_VALUE) pick(0, last_pts, true);
  send_on(0);
  // Joins the threads, so that the error and the maps below can be read without the lock.
  workers.finish();
  if (workers.error) return fail(std::move(*workers.error).context("decoding the kill feed"));
  if (lost) return fail("decoding the kill feed: a picked frame was lost");
  if (d.pts_.empty()) return fail(fmt::format("{}: no frames came out", clip.filename().string()));

  d.signals_.resize(wants.signals.size());
  // at() finds every pick: each one asked for rows, and a failed conversion or a lost frame has
  // already returned above.
  for (std::size_t i = 0; i < wants.signals.size(); ++i)
    for (auto k : signal_picks[i]) d.signals_[i].push_back(workers.rows.at(k).yellow_share);
  d.frames_.resize(wants.frames.size());
  for (std::size_t i = 0; i < wants.frames.size(); ++i) {
    if (!frame_picks[i]) continue;
    auto& from = wants.frames[i].gray ? workers.gray : workers.rgb;
    // Copied, not moved, because two questions may have picked the same frame.
    if (auto it = from.find(*frame_picks[i]); it != from.end()) d.frames_[i] = it->second;
  }
  // Moved last, since the signals above are read from it; the zone functions look up their frames
  // here.
  d.rows_ = std::move(workers.rows);
  return d;
}

std::int64_t FeedDecode::shift_for(double seek) const {
  // The program's clock after "-ss": the seek point (and the file's start) is time 0.
  return seek_shift(text_us(std::max(seek, 0.0)), start_us_,
                    AVRational{static_cast<int>(tb_num_), static_cast<int>(tb_den_)});
}

// Uses the same kind of picker and time shift as decode, over the stored timestamps. An answer
// needs rows for each picked frame, so the stretch should lie in a zone or signal of the decode.
std::optional<std::vector<double>> FeedDecode::zone_signal(double start, double duration, double rate) const {
  const AVRational tb{static_cast<int>(tb_num_), static_cast<int>(tb_den_)};
  auto p = Picker::make(tb, shift_for(start), text_us(std::max(duration, 0.0)), rate_text(rate));
  if (!p) return std::nullopt;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < pts_.size() && !p->done(); ++i) p->push(i, pts_[i], picked);
  if (!p->done()) {
    // The question runs past the decoded frames: answered only when the clip ended there.
    if (!reached_end_) return std::nullopt;
    // pts_ has a last entry here, as decode fails when no frame came out.
    p->close(pts_.back(), last_us_, picked);
  }
  std::vector<double> out;
  for (auto k : picked) {
    const auto it = rows_.find(k);
    // One frame without rows voids the whole answer; leaving it out would move every later sample
    // forward in time.
    if (it == rows_.end()) return std::nullopt;
    out.push_back(it->second.yellow_share);
  }
  return out;
}

std::optional<FeedRows> FeedDecode::zone_frame(double t) const {
  const AVRational tb{static_cast<int>(tb_num_), static_cast<int>(tb_den_)};
  auto p = Picker::make(tb, shift_for(t), std::nullopt, std::nullopt);
  if (!p) return std::nullopt;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < pts_.size() && !p->done(); ++i) p->push(i, pts_[i], picked);
  // No close() here: a time that no decoded frame answers gives none, even at the clip's end.
  if (picked.empty()) return std::nullopt;
  const auto it = rows_.find(picked.front());
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

}  // namespace brenx
