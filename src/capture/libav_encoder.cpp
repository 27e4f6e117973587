#include "capture/libav_encoder.hpp"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/frames.hpp"
#include "common/media_calls.hpp"
#include "common/process.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

constexpr std::int64_t kBitRate = 8'000'000;
constexpr int kFps = 60;
// A keyframe every two seconds: a fragment ends at each, so a killed program loses at most that.
constexpr int kGop = 2 * kFps;

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

Error av_fail(std::string what, int err) { return Error(what + ": " + av_text(err)); }

// The codecs' own notes would fill the program's error output; their errors still reach it.
// Set again at each use: the level goes with the libraries when they are unloaded.
void quiet_codec_log() { av_log_set_level(AV_LOG_ERROR); }

// libx265 keeps tables of its own (motion costs for each quantiser and the like, about 20 MB
// after a recording) from its first encoder to the end of the program unless it is told to drop
// them, which it allows only while none of its encoders is open. The encoders of this process
// are counted here, from before their opening to after their closing.
struct X265Users {
  std::mutex mu;
  int open = 0;
};

X265Users& x265_users() {
  static X265Users users;
  return users;
}

// The library comes with libavcodec rather than by name here: its call is looked up when needed.
void drop_x265_tables() {
  using Cleanup = void (*)();
  if (auto cleanup = reinterpret_cast<Cleanup>(media_symbol("x265_cleanup"))) cleanup();
}

bool vaapi_answers() {
  auto libs = MediaLibs::hold();
  if (!libs) return false;
  quiet_codec_log();
  AVBufferRef* dev = nullptr;
  if (av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0) < 0) return false;
  av_buffer_unref(&dev);
  return true;
}

struct Item {
  std::vector<std::uint8_t> bgra;
  std::int64_t time_us = 0;
};

class LibavEncoder final : public BuiltInEncoder {
 public:
  LibavEncoder(MediaLibs libs, LibavSettings s, std::string codec, std::shared_ptr<LibavCounters> c)
      : libs_(std::move(libs)), s_(std::move(s)), codec_name_(std::move(codec)), counters_(std::move(c)) {
    // Sizes of 4:2:0 pictures are even: an odd side loses its last row or column.
    w_ = static_cast<int>(s_.width & ~1u);
    h_ = static_cast<int>(s_.height & ~1u);
  }

  ~LibavEncoder() override {
    (void)finish();
    release();
  }

  Result<void> open() {
    quiet_codec_log();
    if (w_ < 2 || h_ < 2) return fail("the capture size is too small to encode");
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name_.c_str());
    if (!codec) return fail("this build has no " + codec_name_ + " encoder");
    const bool vaapi = codec_name_.ends_with("_vaapi");
    cc_ = avcodec_alloc_context3(codec);
    cc_->width = w_;
    cc_->height = h_;
    cc_->time_base = AVRational{1, 90'000};
    cc_->framerate = AVRational{kFps, 1};
    cc_->sample_aspect_ratio = AVRational{1, 1};
    cc_->bit_rate = kBitRate;
    cc_->gop_size = kGop;
    cc_->max_b_frames = 0;
    cc_->pix_fmt = AV_PIX_FMT_YUV420P;
    // The fastest preset that still codes motion well: a recording must never fall behind.
    if (codec_name_ == "libx264") av_opt_set(cc_->priv_data, "preset", "superfast", 0);
    if (codec_name_ == "libx265") {
      av_opt_set(cc_->priv_data, "preset", "ultrafast", 0);
      av_opt_set(cc_->priv_data, "x265-params", "log-level=error", 0);
    }
    if (vaapi) {
      if (int e = av_hwdevice_ctx_create(&hw_device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0); e < 0)
        return std::unexpected(av_fail("opening the VA-API device", e));
      hw_frames_ = av_hwframe_ctx_alloc(hw_device_);
      auto* fc = reinterpret_cast<AVHWFramesContext*>(hw_frames_->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = w_;
      fc->height = h_;
      fc->initial_pool_size = 16;
      if (int e = av_hwframe_ctx_init(hw_frames_); e < 0)
        return std::unexpected(av_fail("preparing VA-API pictures", e));
      cc_->pix_fmt = AV_PIX_FMT_VAAPI;
      cc_->hw_frames_ctx = av_buffer_ref(hw_frames_);
    }

    if (int e = avformat_alloc_output_context2(&oc_, nullptr, "mp4", s_.output.c_str()); e < 0 || !oc_)
      return std::unexpected(av_fail("preparing the MP4 file", e));
    if (oc_->oformat->flags & AVFMT_GLOBALHEADER) cc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (int e = open_codec(codec); e < 0)
      return std::unexpected(av_fail("opening " + codec_name_, e));
    st_ = avformat_new_stream(oc_, nullptr);
    avcodec_parameters_from_context(st_->codecpar, cc_);
    st_->time_base = cc_->time_base;
    st_->avg_frame_rate = cc_->framerate;
    if (codec->id == AV_CODEC_ID_HEVC) st_->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');

    // The file is replaced when it exists. The "file:" prefix keeps any path a plain file, whatever
    // a folder name looks like to the protocol lookup.
    const std::string url = "file:" + s_.output.string();
    if (int e = avio_open(&oc_->pb, url.c_str(), AVIO_FLAG_WRITE); e < 0)
      return std::unexpected(av_fail("creating " + s_.output.filename().string(), e));
    // Each fragment reaches the file as soon as the muxer closes it, not when a buffer fills.
    oc_->flush_packets = 1;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "movflags", "+frag_keyframe+empty_moov+default_base_moof", 0);
    int e = avformat_write_header(oc_, &opts);
    av_dict_free(&opts);
    if (e < 0) return std::unexpected(av_fail("writing the MP4 header", e));
    header_written_ = true;

    // One converter thread: x264 runs its own threads meanwhile.
    sws_ = sws_getContext(w_, h_, AV_PIX_FMT_BGRA, w_, h_,
                          vaapi ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P, SWS_POINT, nullptr,
                          nullptr, nullptr);
    if (!sws_) return fail("the picture converter would not start");
    pic_ = av_frame_alloc();
    pic_->format = vaapi ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    pic_->width = w_;
    pic_->height = h_;
    if (int e2 = av_frame_get_buffer(pic_, 0); e2 < 0)
      return std::unexpected(av_fail("allocating a picture", e2));
    pkt_ = av_packet_alloc();
    auto worker = make_thread("the encoder", [this] { run(); });
    if (!worker) return std::unexpected(std::move(worker.error()));
    worker_ = std::move(*worker);
    return {};
  }

  Result<void> send(const CapturedFrame& frame, std::int64_t time_us) override {
    {
      std::lock_guard l(mu_);
      if (error_) return fail(*error_);
      if (closing_) return fail("the encoder was already finished");
      if (counters_) counters_->sent++;
      if (queue_.size() >= s_.queue_frames) {
        if (counters_) counters_->dropped++;
        return {};
      }
    }
    std::vector<std::uint8_t> buf = take_spare();
    buf.resize(static_cast<std::size_t>(w_) * h_ * 4);
    fit_frame(frame, static_cast<std::uint32_t>(w_), static_cast<std::uint32_t>(h_), buf);
    {
      std::lock_guard l(mu_);
      queue_.push_back(Item{std::move(buf), time_us});
    }
    cv_.notify_one();
    return {};
  }

  Result<void> finish() override {
    {
      std::lock_guard l(mu_);
      if (finished_) return {};
      finished_ = true;
      closing_ = true;
    }
    cv_.notify_one();
    if (worker_.joinable()) worker_.join();
    std::optional<std::string> err;
    {
      std::lock_guard l(mu_);
      err = error_;
    }
    if (header_written_ && !err) {
      if (auto r = encode(nullptr); !r) err = r.error().message();
    }
    if (header_written_) {
      if (int e = av_write_trailer(oc_); e < 0 && !err) err = "finishing the MP4 file: " + av_text(e);
    }
    if (oc_ && oc_->pb) avio_closep(&oc_->pb);
    if (err) return fail(*err);
    return {};
  }

 private:
  std::vector<std::uint8_t> take_spare() {
    std::lock_guard l(mu_);
    if (spare_.empty()) return {};
    auto b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  void run() {
    pthread_setname_np(pthread_self(), "brenx-encode");
    for (;;) {
      Item item;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      auto r = encode_picture(item);
      std::lock_guard l(mu_);
      spare_.push_back(std::move(item.bgra));
      if (!r) {
        error_ = r.error().message();
        queue_.clear();
        return;
      }
    }
  }

  Result<void> encode_picture(const Item& item) {
    if (int e = av_frame_make_writable(pic_); e < 0)
      return std::unexpected(av_fail("preparing a picture", e));
    const std::uint8_t* src[1] = {item.bgra.data()};
    const int src_stride[1] = {w_ * 4};
    sws_scale(sws_, src, src_stride, 0, h_, pic_->data, pic_->linesize);
    std::int64_t pts = av_rescale_q(item.time_us, AVRational{1, 1'000'000}, cc_->time_base);
    if (last_pts_ && pts <= *last_pts_) pts = *last_pts_ + 1;
    last_pts_ = pts;
    pic_->pts = pts;
    if (!hw_frames_) return encode(pic_);
    AVFrame* hw = av_frame_alloc();
    int e = av_hwframe_get_buffer(hw_frames_, hw, 0);
    if (e >= 0) e = av_hwframe_transfer_data(hw, pic_, 0);
    hw->pts = pts;
    Result<void> r = e < 0 ? std::unexpected(av_fail("uploading a picture", e)) : encode(hw);
    av_frame_free(&hw);
    return r;
  }

  // Sends a picture (none: the end of the stream) and writes every packet that comes out.
  Result<void> encode(AVFrame* f) {
    if (int e = avcodec_send_frame(cc_, f); e < 0 && !(f == nullptr && e == AVERROR_EOF))
      return std::unexpected(av_fail("encoding a picture", e));
    for (;;) {
      int e = avcodec_receive_packet(cc_, pkt_);
      if (e == AVERROR(EAGAIN) || e == AVERROR_EOF) return {};
      if (e < 0) return std::unexpected(av_fail("encoding a picture", e));
      av_packet_rescale_ts(pkt_, cc_->time_base, st_->time_base);
      pkt_->stream_index = st_->index;
      e = av_interleaved_write_frame(oc_, pkt_);
      if (e < 0) return std::unexpected(av_fail("writing the MP4 file", e));
      if (counters_) counters_->encoded++;
    }
  }

  int open_codec(const AVCodec* codec) {
    if (codec_name_ != "libx265") return avcodec_open2(cc_, codec, nullptr);
    // Counted whatever the outcome: a failed opening may leave the tables too.
    std::lock_guard l(x265_users().mu);
    ++x265_users().open;
    x265_counted_ = true;
    return avcodec_open2(cc_, codec, nullptr);
  }

  void close_codec() {
    if (!x265_counted_) {
      if (cc_) avcodec_free_context(&cc_);
      return;
    }
    std::lock_guard l(x265_users().mu);
    if (cc_) avcodec_free_context(&cc_);
    x265_counted_ = false;
    if (--x265_users().open == 0) drop_x265_tables();
  }

  void release() {
    if (pkt_) av_packet_free(&pkt_);
    if (pic_) av_frame_free(&pic_);
    if (sws_) sws_freeContext(std::exchange(sws_, nullptr));
    close_codec();
    if (oc_) {
      if (oc_->pb) avio_closep(&oc_->pb);
      avformat_free_context(std::exchange(oc_, nullptr));
    }
    if (hw_frames_) av_buffer_unref(&hw_frames_);
    if (hw_device_) av_buffer_unref(&hw_device_);
  }

  MediaLibs libs_;  // first in, last out: everything below is the libraries' or made by them
  LibavSettings s_;
  std::string codec_name_;
  std::shared_ptr<LibavCounters> counters_;
  int w_ = 0, h_ = 0;
  AVCodecContext* cc_ = nullptr;
  AVFormatContext* oc_ = nullptr;
  AVStream* st_ = nullptr;
  SwsContext* sws_ = nullptr;
  AVFrame* pic_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVBufferRef* hw_device_ = nullptr;
  AVBufferRef* hw_frames_ = nullptr;
  bool header_written_ = false;
  bool x265_counted_ = false;
  std::optional<std::int64_t> last_pts_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::optional<std::string> error_;
  bool closing_ = false, finished_ = false;
  std::thread worker_;
};

// Whether libx265 keeps up with 60 pictures a second of 1920 x 1080 here: it encodes three
// seconds of a moving picture into memory and compares the time taken. `stop` cuts it short.
Result<void> x265_trial(const std::atomic<bool>& stop) {
  auto libs = MediaLibs::hold();
  if (!libs) return std::unexpected(std::move(libs.error()));
  quiet_codec_log();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (!codec) return fail("this build has no libx265 encoder");
  constexpr int kW = 1920, kH = 1080, kFrames = 3 * kFps;
  AVCodecContext* cc = avcodec_alloc_context3(codec);
  cc->width = kW;
  cc->height = kH;
  cc->time_base = AVRational{1, kFps};
  cc->framerate = AVRational{kFps, 1};
  cc->bit_rate = kBitRate;
  cc->gop_size = kGop;
  cc->pix_fmt = AV_PIX_FMT_YUV420P;
  av_opt_set(cc->priv_data, "preset", "ultrafast", 0);
  av_opt_set(cc->priv_data, "x265-params", "log-level=error", 0);
  Result<void> out;
  AVFrame* f = av_frame_alloc();
  AVPacket* pkt = av_packet_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kW;
  f->height = kH;
  if (avcodec_open2(cc, codec, nullptr) < 0 || av_frame_get_buffer(f, 0) < 0) {
    out = fail("libx265 would not open");
  } else {
    const auto t0 = std::chrono::steady_clock::now();
    int sent = 0;
    for (int i = 0; i <= kFrames; ++i) {
      AVFrame* send = nullptr;
      if (i < kFrames) {
        av_frame_make_writable(f);
        for (int y = 0; y < kH; ++y)
          std::memset(f->data[0] + y * f->linesize[0], (y + i * 4) & 0xff, kW);
        std::memset(f->data[1], 128, static_cast<std::size_t>(f->linesize[1]) * kH / 2);
        std::memset(f->data[2], 128, static_cast<std::size_t>(f->linesize[2]) * kH / 2);
        f->pts = i;
        send = f;
      }
      avcodec_send_frame(cc, send);
      sent += send ? 1 : 0;
      while (avcodec_receive_packet(cc, pkt) == 0) av_packet_unref(pkt);
      if (stop.load()) {
        out = fail("the program ended before its trial");
        break;
      }
      // Behind the clock already: no need to wait for the rest.
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(kFrames / kFps)) break;
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double fps = sent / secs;
    if (out && fps < kFps)
      out = fail("libx265 encodes " + std::to_string(static_cast<int>(fps)) +
                 " pictures a second here, fewer than the 60 a recording needs");
  }
  av_packet_free(&pkt);
  av_frame_free(&f);
  avcodec_free_context(&cc);
  return out;
}

// The variable that makes the program, started again, run the trial in place of itself.
constexpr const char* kTrialProcessVariable = "BRENX_X265_TRIAL_PROCESS";

// A run started as the trial's process: it runs the trial before anything of the program starts,
// writes the verdict as one line on its standard output ("pass", or "fail " and the reason) and
// ends. It stops with the program that started it.
[[gnu::constructor]] void run_as_x265_trial_process() {
  const char* asked = std::getenv(kTrialProcessVariable);
  if (!asked || std::string_view(asked) != "1") return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::atomic<bool> stop{false};
  Result<void> r = x265_trial(stop);
  std::string line = r ? std::string("pass\n") : "fail " + r.error().message() + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::_Exit(0);
}

// The trial in a process of its own, this program started again: the encoder's threads, the
// allocator arenas they leave behind and the encoder's code pages would otherwise stay with the
// program for the rest of its run (about 25 MiB, for one verdict). `stop` kills it.
Result<void> x265_trial_in_own_process(const std::atomic<bool>& stop) {
  Command cmd;
  cmd.program = "/proc/self/exe";
  cmd.env.emplace_back(kTrialProcessVariable, "1");
  RunOptions opts;
  opts.cancel = &stop;
  // Three seconds of encoding and the start: a trial still running after a minute hangs.
  opts.timeout_ms = 60'000;
  auto run = run_process(cmd, opts);
  if (!run) return fail("its trial could not be started: " + run.error().message());
  if (run->cancelled) return fail("the program ended before its trial");
  std::string_view out = run->out;
  if (out.ends_with('\n')) out.remove_suffix(1);
  if (run->ok() && out == "pass") return {};
  if (run->ok() && out.starts_with("fail ")) return fail(std::string(out.substr(5)));
  if (run->timed_out) return fail("its trial did not end within a minute");
  return fail("its trial ended without a verdict (" +
              ExitStatus{run->exit_code, run->signal}.text() + ")");
}

// The trial's verdict, decided once per run on a thread of its own: a start never waits for it.
// BRENX_TEST_X265_TRIAL=pass or =fail forces the verdict without running the trial; it exists
// for tests, which must see a machine where libx265 is too slow whatever machine they run on.
// The trial's thread is joined when the program ends (its process killed first): left running, it
// would write its verdict into this structure after it was torn down.
struct X265Verdict {
  std::mutex mu;
  std::optional<Result<void>> verdict;
  bool started = false;
  std::atomic<bool> stop{false};
  std::thread worker;
  ~X265Verdict() {
    stop.store(true);
    if (worker.joinable()) worker.join();
  }
};

X265Verdict& x265_verdict() {
  static X265Verdict v;
  return v;
}

std::optional<Result<void>> forced_x265_verdict() {
  const char* forced = std::getenv("BRENX_TEST_X265_TRIAL");
  if (!forced) return std::nullopt;
  if (std::string_view(forced) == "pass") return Result<void>{};
  if (std::string_view(forced) == "fail")
    return Result<void>(fail("libx265 was judged too slow by the test setting"));
  return std::nullopt;
}

// None while the trial runs (or before it was started).
std::optional<Result<void>> x265_trial_verdict() {
  X265Verdict& v = x265_verdict();
  std::lock_guard l(v.mu);
  return v.verdict;
}

bool hevc_vaapi_answers() {
  static const bool answers = [] {
    auto libs = MediaLibs::hold();
    return libs && vaapi_answers() && avcodec_find_encoder_by_name("hevc_vaapi");
  }();
  return answers;
}

}  // namespace

void start_x265_trial() {
  X265Verdict& v = x265_verdict();
  {
    std::lock_guard l(v.mu);
    if (v.started) return;
    v.started = true;
    if (auto forced = forced_x265_verdict()) {
      v.verdict = std::move(*forced);
      return;
    }
  }
  auto run = [&v] {
    pthread_setname_np(pthread_self(), "brenx-x265");
    Result<void> r = x265_trial_in_own_process(v.stop);
    std::lock_guard l(v.mu);
    v.verdict = std::move(r);
  };
  std::lock_guard l(v.mu);
  if (auto t = make_thread("the H.265 trial", run))
    v.worker = std::move(*t);
  else
    v.verdict = Result<void>(fail("its trial could not be started: " + t.error().message()));
}

bool builtin_h265_available() {
  if (hevc_vaapi_answers()) return true;
  auto verdict = x265_trial_verdict();
  return verdict && verdict->has_value();
}

Result<std::string> pick_libav_codec(VideoCodec codec, bool try_hardware) {
  const bool hevc = codec == VideoCodec::H265;
  auto libs = MediaLibs::hold();
  if (!libs) return std::unexpected(std::move(libs.error()));
  if (try_hardware && vaapi_answers() &&
      avcodec_find_encoder_by_name(hevc ? "hevc_vaapi" : "h264_vaapi"))
    return std::string(hevc ? "hevc_vaapi" : "h264_vaapi");
  if (!hevc) return std::string("libx264");
  start_x265_trial();
  auto verdict = x265_trial_verdict();
  if (!verdict)
    return fail("H.265 cannot be encoded in real time on this machine: its trial has not ended yet");
  if (!*verdict)
    return fail("H.265 cannot be encoded in real time on this machine: " +
                verdict->error().message());
  return std::string("libx265");
}

Result<std::unique_ptr<BuiltInEncoder>> open_libav_encoder(const LibavSettings& s,
                                                           std::shared_ptr<LibavCounters> counters) {
  auto libs = MediaLibs::hold();
  if (!libs) return std::unexpected(std::move(libs.error()));
  auto codec = pick_libav_codec(s.codec, s.try_hardware);
  if (!codec) return std::unexpected(codec.error());
  auto enc = std::make_unique<LibavEncoder>(std::move(*libs), s, *codec, counters);
  if (auto r = enc->open(); !r) {
    // A VA-API device that answers but cannot encode this stream: the processor's encoder.
    if (!codec->ends_with("_vaapi")) return std::unexpected(r.error());
    enc.reset();
    LibavSettings soft = s;
    soft.try_hardware = false;
    return open_libav_encoder(soft, std::move(counters));
  }
  return std::unique_ptr<BuiltInEncoder>(std::move(enc));
}

Result<std::unique_ptr<BuiltInEncoder>> make_builtin_encoder(const RecordingSettings& s) {
  LibavSettings ls;
  ls.output = s.shared->output_path;
  ls.codec = s.shared->encoder.kind == Encoder::Kind::MfHevc ? VideoCodec::H265 : VideoCodec::H264;
  ls.width = s.width;
  ls.height = s.height;
  return open_libav_encoder(ls);
}

void install_builtin_encoder() {
  start_x265_trial();
  set_builtin_encoder_factory(make_builtin_encoder, [](Encoder::Kind kind) {
    return kind != Encoder::Kind::MfHevc || builtin_h265_available();
  });
}

}  // namespace brenx
