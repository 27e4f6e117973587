#include "aim/hud_decode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <limits>

#include "common/bounded_read.hpp"
#include "common/media_calls.hpp"
#include "common/media_input.hpp"
#include "common/media_libs.hpp"
#include "common/threads.hpp"

namespace brenx::aim {

namespace b = band;

const std::array<HudBand, kHudWindows> kHudBands = {{
    {"ammo", {1252, 1002, 78, 50}, b::ammo, false},
    {"health", {576, 1002, 92, 50}, b::health, false},
    {"weapon_primary", {1696, 873, 144, 20}, b::weapon_primary, false},
    {"weapon_sidearm", {1696, 788, 144, 20}, b::weapon_sidearm, false},
    {"shooting_error", {520, 1, 180, 16}, b::shooting_error, false},
    {"combat_report", {1510, 380, 390, 320}, b::combat_report, true},
    {"round_clock", {916, 30, 88, 34}, b::round_clock, false},
    {"report_dealt", {1512, 250, 72, 600}, b::report_dealt, false},
    {"report_taken", {1826, 250, 74, 600}, b::report_taken, false},
    {"spectate", {110, 853, 144, 20}, b::spectate, false},
    {"melee", {1696, 703, 144, 20}, b::melee, false},
}};

Rect geometry_rect(const Geometry& g, std::size_t k) {
  switch (k) {
    case 0: return g.ammo;
    case 1: return g.health;
    case 2: return g.weapon_primary;
    case 3: return g.weapon_sidearm;
    case 4: return g.shooting_error;
    case 5: return g.combat_report;
    case 6: return g.round_clock;
    case 7: return g.report_dealt.value_or(Rect{});
    case 8: return g.report_taken.value_or(Rect{});
    case 9: return g.spectate.value_or(Rect{});
    default: return g.melee.value_or(Rect{});
  }
}

Rect hud_crop(const Geometry& g, std::size_t k) {
  Rect r = geometry_rect(g, k);
  auto size = [](std::uint32_t v) {
    v &= ~1u;
    return v < 4 ? 2u : v;
  };
  return Rect{r.x & ~1u, r.y & ~1u, size(r.w), size(r.h)};
}

std::string hud_filter_graph(std::uint32_t fps, const Geometry& g) {
  std::string out = fmt::format("[0:v]fps={}:start_time=0,format=pix_fmts=yuv420p|nv12,split={}", fps, kHudWindows);
  for (std::size_t k = 0; k < kHudWindows; ++k) out += fmt::format("[i{}]", k);
  for (std::size_t k = 0; k < kHudWindows; ++k) {
    Rect c = hud_crop(g, k);
    WindowBand bd = kHudBands[k].band;
    if (kHudBands[k].chroma)
      out += fmt::format(";[i{0}]crop={1}:{2}:{3}:{4},format=yuv420p,extractplanes=v,scale={5}:{6}:flags=area,pad={7}:{6}[s{0}]",
                         k, c.w, c.h, c.x, c.y, bd.w, bd.h, kStackWidth);
    else
      out += fmt::format(";[i{0}]crop={1}:{2}:{3}:{4},format=gray,scale={5}:{6}:flags=bilinear,pad={7}:{6}[s{0}]",
                         k, c.w, c.h, c.x, c.y, bd.w, bd.h, kStackWidth);
  }
  out += ";";
  for (std::size_t k = 0; k < kHudWindows; ++k) out += fmt::format("[s{}]", k);
  out += fmt::format("vstack=inputs={}[o]", kHudWindows);
  return out;
}

std::vector<std::string> hud_graph_args(std::string_view path, std::uint32_t fps, const Geometry& g,
                                        std::optional<std::uint32_t> seek_s) {
  std::vector<std::string> a{"-v", "error", "-nostdin", "-threads", "2"};
  if (seek_s) {
    a.push_back("-ss");
    a.push_back(std::to_string(*seek_s));
  }
  for (std::string s : {std::string("-i"), std::string(path), std::string("-an"), std::string("-sn"),
                        std::string("-filter_complex"), hud_filter_graph(fps, g), std::string("-map"),
                        std::string("[o]"), std::string("-pix_fmt"), std::string("gray"), std::string("-f"),
                        std::string("rawvideo"), std::string("-")})
    a.push_back(std::move(s));
  return a;
}

std::string_view mode_name(DecodeMode m) {
  switch (m) {
    case DecodeMode::Cuda: return "CUDA";
    case DecodeMode::Vaapi: return "VA-API";
    default: return "software";
  }
}

namespace {

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
FramePtr new_frame() { return FramePtr(av_frame_alloc()); }

// One window's scalers: none when the crop already has the band's size (the graph's scale then
// passes the picture through unchanged). `keep` scales levels as they are; `expand` also
// stretches video range to full range, which the graph's scale does on frames tagged as video
// range.
struct WindowScaler {
  Rect crop;  // in the plane the window is cut from
  WindowBand band;
  bool chroma = false;
  SwsContext* keep = nullptr;
  SwsContext* expand = nullptr;
};

SwsContext* gray_scaler(Rect from, WindowBand to, int flags, bool expand) {
  SwsContext* c = sws_getContext(static_cast<int>(from.w), static_cast<int>(from.h), AV_PIX_FMT_GRAY8,
                                 static_cast<int>(to.w), static_cast<int>(to.h), AV_PIX_FMT_GRAY8, flags, nullptr,
                                 nullptr, nullptr);
  if (!c) return nullptr;
  int* inv = nullptr;
  int* table = nullptr;
  int src_full = 0, dst_full = 0, brightness = 0, contrast = 0, saturation = 0;
  sws_getColorspaceDetails(c, &inv, &src_full, &table, &dst_full, &brightness, &contrast, &saturation);
  sws_setColorspaceDetails(c, inv, expand ? 0 : 1, table, 1, brightness, contrast, saturation);
  return c;
}

// The graph's gray conversion of video-range luma, sample by sample, taken from swscale itself:
// a two-row yuv420p ramp of all 256 levels converted to gray at its own size (where every sample
// maps on its own).
Result<std::array<std::uint8_t, 256>> video_to_full_levels() {
  std::array<std::uint8_t, 512> luma{};
  std::array<std::uint8_t, 128> chroma{};
  std::array<std::uint8_t, 512> gray{};
  for (int i = 0; i < 512; ++i) luma[i] = static_cast<std::uint8_t>(i & 255);
  chroma.fill(128);
  SwsContext* c = sws_getContext(256, 2, AV_PIX_FMT_YUV420P, 256, 2, AV_PIX_FMT_GRAY8, SWS_BICUBIC, nullptr,
                                 nullptr, nullptr);
  if (!c) return std::unexpected(Error("could not set up the gray conversion"));
  const std::uint8_t* src[3] = {luma.data(), chroma.data(), chroma.data()};
  int src_stride[3] = {256, 128, 128};
  std::uint8_t* dst[1] = {gray.data()};
  int dst_stride[1] = {256};
  sws_scale(c, src, src_stride, 0, 2, dst, dst_stride);
  sws_freeContext(c);
  std::array<std::uint8_t, 256> out{};
  std::copy_n(gray.begin(), 256, out.begin());
  return out;
}

}  // namespace

struct HudDecoder::Impl {
  MediaLibs libs;  // first in, last out: everything below is the libraries' or made by them
  // The bounded reading this decode belongs to (none outside one): the feeder's reads and frames
  // count as its progress.
  ReadProgress* progress = current_read_progress();
  AVFormatContext* fmt = nullptr;
  AVCodecContext* dec = nullptr;
  AVBufferRef* hw = nullptr;
  AVPixelFormat hw_format = AV_PIX_FMT_NONE;
  AVPacket* pkt = nullptr;
  int stream = -1;
  AVRational tb{1, 1};
  std::int64_t offset = 0;  // the file's start time in stream units, taken off every timestamp
  std::int64_t fallback_duration = 0;
  std::uint32_t fps = 60;
  std::array<WindowScaler, kHudWindows> windows{};
  std::vector<std::uint8_t> chroma_buf;  // the V samples of an NV12 crop, unpacked
  std::vector<std::uint8_t> gray_buf;    // a luma crop in full range, before its scale
  std::array<std::uint8_t, 256> to_full{};
  const std::uint8_t* padded = nullptr;  // the buffer whose pads are written
  SwsContext* convert = nullptr;         // to yuv420p for any other decoded format
  FramePtr converted;

  // The fps filter's choice, kept as it keeps it: `cur` fills slots up to `limit` (exclusive).
  FramePtr cur, incoming, got;
  std::int64_t end_slot = 0;  // the slot where the newest frame ends
  std::int64_t limit = std::numeric_limits<std::int64_t>::min();
  std::int64_t next_slot = 0;
  bool have_incoming = false;
  bool input_done = false, broke_off = false, ended = false;
  std::string outcome = "the decode has not ended";

  ~Impl() {
    if (feeder.joinable()) {
      {
        std::lock_guard lock(mu);
        stop = true;
      }
      has_room.notify_all();
      feeder.join();
    }
    queue.clear();
    cur.reset();
    incoming.reset();
    for (auto& w : windows) {
      sws_freeContext(w.keep);
      sws_freeContext(w.expand);
    }
    sws_freeContext(convert);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    // The last hold on the hardware device lets its driver go, as its creation loaded it.
    if (hw) at_program_priority([this] { av_buffer_unref(&hw); });
    avformat_close_input(&fmt);
  }

  std::int64_t slot_of(std::int64_t ts) const {
    return av_rescale_q_rnd(ts - offset, tb, AVRational{1, static_cast<int>(fps)},
                            static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  }

  Result<void> paint(std::span<std::uint8_t> stack);
  // The next decoded frame into `got`, or none at the end of the video; an error when decoding
  // broke off.
  Result<bool> receive();

  // Reading and decoding run on a thread of their own, a few frames ahead of the cutting and
  // reading of the windows, so that the decoder's frame threads never wait for the reader.
  struct Decoded {
    FramePtr frame;
    std::int64_t ts = 0, dur = 0;
  };
  using Item = Result<std::optional<Decoded>>;
  static constexpr std::size_t kAhead = 4;
  Item decode_one();
  void feed();
  Item pop();
  std::thread feeder;
  bool decode_here = false;  // no feeder thread could be made
  std::mutex mu;
  std::condition_variable has_item, has_room;
  std::deque<Item> queue;
  bool stop = false;
  std::int64_t fed_end_ts = 0;  // the feeder's: where its newest frame ends
};

namespace {

AVPixelFormat pick_hw_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
  auto want = static_cast<AVPixelFormat>(reinterpret_cast<std::intptr_t>(ctx->opaque));
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == want) return *f;
  return AV_PIX_FMT_NONE;  // the hardware cannot take this stream: the decode fails
}

// Black of the pad filter on a gray picture (video range).
constexpr std::uint8_t kPadLevel = 16;

void fill(std::uint8_t* row, std::size_t n, std::uint8_t v) { std::memset(row, v, n); }

// Every sample of a w x h picture through a 256-entry table. Kept apart from the decoder's state
// so that the compiler can hold the table and the sizes in registers.
void map_levels(const std::uint8_t* from, int from_stride, std::uint32_t w, std::uint32_t h,
                const std::uint8_t* table, std::uint8_t* to, std::size_t to_stride) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = from + std::ptrdiff_t{from_stride} * y;
    std::uint8_t* out = to + to_stride * y;
    std::uint32_t x = 0;
    for (; x + 4 <= w; x += 4) {
      const std::uint8_t a = table[row[x]], b = table[row[x + 1]], c = table[row[x + 2]], d = table[row[x + 3]];
      out[x] = a;
      out[x + 1] = b;
      out[x + 2] = c;
      out[x + 3] = d;
    }
    for (; x < w; ++x) out[x] = table[row[x]];
  }
}

}  // namespace

HudDecoder::HudDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HudDecoder::~HudDecoder() = default;
const std::string& HudDecoder::outcome() const { return impl_->outcome; }

Result<std::unique_ptr<HudDecoder>> HudDecoder::open(const std::string& path, DecodeMode mode, std::uint32_t fps,
                                                     const Geometry& g, std::optional<std::uint32_t> seek_s,
                                                     std::uint64_t first_slot) {
  auto libs = MediaLibs::hold();
  if (!libs) return std::unexpected(std::move(libs.error()));
  auto im = std::make_unique<Impl>();
  im->libs = std::move(*libs);
  im->fps = fps == 0 ? 1 : fps;
  int r = open_media_input(&im->fmt, path.c_str());
  if (r < 0) return std::unexpected(Error(fmt::format("could not open {}: {}", path, av_text(r))));
  if ((r = avformat_find_stream_info(im->fmt, nullptr)) < 0)
    return std::unexpected(Error(fmt::format("could not read {}: {}", path, av_text(r))));
  const AVCodec* codec = nullptr;
  im->stream = av_find_best_stream(im->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (im->stream < 0 || !codec) return std::unexpected(Error(fmt::format("{} holds no video that can be decoded", path)));
  AVStream* st = im->fmt->streams[im->stream];
  im->tb = st->time_base;
  if (im->fmt->start_time != AV_NOPTS_VALUE) im->offset = av_rescale_q(im->fmt->start_time, AV_TIME_BASE_Q, im->tb);
  im->fed_end_ts = im->offset;
  AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) im->fallback_duration = av_rescale_q(1, av_inv_q(rate), im->tb);
  for (unsigned i = 0; i < im->fmt->nb_streams; ++i)
    if (static_cast<int>(i) != im->stream) im->fmt->streams[i]->discard = AVDISCARD_ALL;

  im->dec = avcodec_alloc_context3(codec);
  if (!im->dec) return std::unexpected(Error("out of memory for the video decoder"));
  avcodec_parameters_to_context(im->dec, st->codecpar);
  im->dec->pkt_timebase = im->tb;
  if (mode == DecodeMode::Software) {
    im->dec->thread_count = 2;
    im->dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  } else {
    AVHWDeviceType type = mode == DecodeMode::Cuda ? AV_HWDEVICE_TYPE_CUDA : AV_HWDEVICE_TYPE_VAAPI;
    for (int i = 0;; ++i) {
      const AVCodecHWConfig* c = avcodec_get_hw_config(codec, i);
      if (!c) break;
      if ((c->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && c->device_type == type) {
        im->hw_format = c->pix_fmt;
        break;
      }
    }
    if (im->hw_format == AV_PIX_FMT_NONE)
      return std::unexpected(Error(fmt::format("{} decoding cannot take this video", mode_name(mode))));
    // Creating the device loads its driver (libcuda, a VA-API driver): at the program's own
    // priority, since the dynamic loader's lock it holds meanwhile holds every thread start.
    at_program_priority([&] { r = av_hwdevice_ctx_create(&im->hw, type, nullptr, nullptr, 0); });
    if (r < 0)
      return std::unexpected(Error(fmt::format("{} decoding is not available: {}", mode_name(mode), av_text(r))));
    im->dec->hw_device_ctx = av_buffer_ref(im->hw);
    im->dec->opaque = reinterpret_cast<void*>(static_cast<std::intptr_t>(im->hw_format));
    im->dec->get_format = pick_hw_format;
  }
  if ((r = avcodec_open2(im->dec, codec, nullptr)) < 0)
    return std::unexpected(Error(fmt::format("could not start the {} video decoder: {}", mode_name(mode), av_text(r))));

  for (std::size_t k = 0; k < kHudWindows; ++k) {
    WindowScaler& w = im->windows[k];
    w.crop = hud_crop(g, k);
    w.band = kHudBands[k].band;
    w.chroma = kHudBands[k].chroma;
    if (w.chroma) w.crop = Rect{w.crop.x / 2, w.crop.y / 2, w.crop.w / 2, w.crop.h / 2};
    if (w.crop.w == w.band.w && w.crop.h == w.band.h) continue;
    int flags = w.chroma ? SWS_AREA : SWS_BILINEAR;
    w.keep = gray_scaler(w.crop, w.band, flags, false);
    w.expand = gray_scaler(w.crop, w.band, flags, true);
    if (!w.keep || !w.expand)
      return std::unexpected(Error(fmt::format("could not set up the scaler of the {} window", kHudBands[k].key)));
  }
  auto levels = video_to_full_levels();
  if (!levels) return std::unexpected(std::move(levels.error()));
  im->to_full = *levels;

  if (seek_s) {
    std::int64_t ts = std::int64_t{*seek_s} * AV_TIME_BASE;
    if (im->fmt->start_time != AV_NOPTS_VALUE) ts += im->fmt->start_time;
    if ((r = avformat_seek_file(im->fmt, -1, std::numeric_limits<std::int64_t>::min(), ts, ts, 0)) < 0)
      return std::unexpected(Error(fmt::format("could not seek in {}: {}", path, av_text(r))));
  }
  im->next_slot = static_cast<std::int64_t>(first_slot);
  im->pkt = av_packet_alloc();
  im->got = new_frame();
  if (!im->pkt || !im->got) return std::unexpected(Error("out of memory for the video decoder"));
  return std::unique_ptr<HudDecoder>(new HudDecoder(std::move(im)));
}

Result<bool> HudDecoder::Impl::receive() {
  while (true) {
    int r = avcodec_receive_frame(dec, got.get());
    if (r == 0) return true;
    if (r == AVERROR_EOF) {
      if (!broke_off) outcome = "the end of the file";
      return false;
    }
    if (r != AVERROR(EAGAIN)) {
      outcome = fmt::format("decoding failed: {}", av_text(r));
      return std::unexpected(Error(outcome));
    }
    if (input_done) {
      // The decoder wants input after it was told the input is over: nothing more will come.
      if (!broke_off) outcome = "the end of the file";
      return false;
    }
    r = av_read_frame(fmt, pkt);
    if (r < 0) {
      input_done = true;
      avcodec_send_packet(dec, nullptr);
      if (r != AVERROR_EOF) {
        // The frames still inside the decoder are given out; the break is reported at the end.
        outcome = fmt::format("reading failed: {}", av_text(r));
        broke_off = true;
      }
      continue;
    }
    if (pkt->stream_index == stream) {
      r = avcodec_send_packet(dec, pkt);
      // A damaged packet is passed over, as ffmpeg's own decode does.
      if (r < 0 && r != AVERROR_INVALIDDATA && r != AVERROR(EAGAIN)) {
        av_packet_unref(pkt);
        outcome = fmt::format("decoding failed: {}", av_text(r));
        return std::unexpected(Error(outcome));
      }
    }
    av_packet_unref(pkt);
  }
}

HudDecoder::Impl::Item HudDecoder::Impl::decode_one() {
  auto r = receive();
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::optional<Decoded>{};
  AVFrame* f = got.get();
  std::int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
  std::int64_t dur = f->pkt_duration > 0 ? f->pkt_duration : fallback_duration;
  if (ts == AV_NOPTS_VALUE) ts = fed_end_ts;
  fed_end_ts = ts + dur;
  // Keep the frame's own reference: the decoder reuses `got`.
  FramePtr held = new_frame();
  if (hw_format != AV_PIX_FMT_NONE && f->format == hw_format) {
    int e = av_hwframe_transfer_data(held.get(), f, 0);
    if (e >= 0) e = av_frame_copy_props(held.get(), f);
    av_frame_unref(f);
    if (e < 0) return std::unexpected(Error(fmt::format("could not fetch a decoded frame: {}", av_text(e))));
  } else {
    av_frame_move_ref(held.get(), f);
  }
  return std::optional<Decoded>(Decoded{std::move(held), ts, dur});
}

void HudDecoder::Impl::feed() {
  ReadProgressScope scope(progress);
  while (true) {
    Item item = decode_one();
    // A decoded frame is progress of its own: decoding at the lowest priority on a busy machine
    // may take a while between two reads.
    note_read_progress();
    const bool last = !item || !*item;
    std::unique_lock lock(mu);
    has_room.wait(lock, [&] { return stop || queue.size() < kAhead; });
    if (stop) return;
    queue.push_back(std::move(item));
    has_item.notify_one();
    if (last) return;
  }
}

HudDecoder::Impl::Item HudDecoder::Impl::pop() {
  // Without a thread of its own the decode goes on here, one frame a call, only slower.
  if (!decode_here && !feeder.joinable()) {
    if (auto t = make_thread("a recording's decoder", [this] { feed(); }))
      feeder = std::move(*t);
    else
      decode_here = true;
  }
  if (decode_here) {
    Item item = decode_one();
    note_read_progress();
    return item;
  }
  std::unique_lock lock(mu);
  has_item.wait(lock, [&] { return !queue.empty(); });
  Item item = std::move(queue.front());
  queue.pop_front();
  has_room.notify_one();
  return item;
}

Result<bool> HudDecoder::next(std::span<std::uint8_t> stack) {
  Impl& m = *impl_;
  while (true) {
    if (m.cur && m.next_slot < m.limit) {
      auto painted = m.paint(stack);
      if (!painted) return std::unexpected(std::move(painted.error()));
      ++m.next_slot;
      return true;
    }
    if (m.have_incoming) {
      std::swap(m.cur, m.incoming);
      m.have_incoming = false;
      m.limit = std::numeric_limits<std::int64_t>::min();
    }
    if (m.ended) {
      if (m.broke_off) return std::unexpected(Error(m.outcome));
      return false;
    }
    auto got = m.pop();
    if (!got) {
      m.ended = true;
      m.cur.reset();
      return std::unexpected(std::move(got.error()));
    }
    if (!*got) {
      // The last frame fills the slots up to its end, as the fps filter does at the end of input.
      m.ended = true;
      m.limit = m.cur ? m.end_slot : m.limit;
      continue;
    }
    FramePtr held = std::move((*got)->frame);
    const std::int64_t ts = (*got)->ts, dur = (*got)->dur;
    std::int64_t slot = m.slot_of(ts);
    if (m.cur) m.limit = slot;
    m.incoming = std::move(held);
    m.have_incoming = true;
    m.end_slot = m.slot_of(ts + dur);
  }
}

Result<void> HudDecoder::Impl::paint(std::span<std::uint8_t> stack) {
  const AVFrame* f = cur.get();
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_NV12) {
    // Any other layout goes to yuv420p first, as the graph's format filter does.
    if (!converted) converted = new_frame();
    if (converted->width != f->width || converted->height != f->height) {
      av_frame_unref(converted.get());
      converted->format = AV_PIX_FMT_YUV420P;
      converted->width = f->width;
      converted->height = f->height;
      if (av_frame_get_buffer(converted.get(), 0) < 0) return std::unexpected(Error("out of memory for a decoded frame"));
    }
    convert = sws_getCachedContext(convert, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                   f->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!convert) return std::unexpected(Error(fmt::format("cannot read frames in the {} layout",
                                                           av_get_pix_fmt_name(static_cast<AVPixelFormat>(f->format)))));
    sws_scale(convert, f->data, f->linesize, 0, f->height, converted->data, converted->linesize);
    f = converted.get();
  }
  const bool nv12 = f->format == AV_PIX_FMT_NV12;
  const bool full_range = f->color_range == AVCOL_RANGE_JPEG;
  const bool tagged_video = f->color_range == AVCOL_RANGE_MPEG;
  for (std::size_t k = 0; k < kHudWindows; ++k) {
    const WindowScaler& w = windows[k];
    const std::uint32_t plane_w = w.chroma ? (f->width + 1) / 2 : f->width;
    const std::uint32_t plane_h = w.chroma ? (f->height + 1) / 2 : f->height;
    if (w.crop.x + w.crop.w > plane_w || w.crop.y + w.crop.h > plane_h)
      return std::unexpected(Error(fmt::format("the {} window lies outside the {}x{} picture", kHudBands[k].key,
                                               f->width, f->height)));
    const std::uint8_t* src = nullptr;
    int stride = 0;
    std::uint8_t* dst = stack.data() + std::size_t{w.band.row} * kStackWidth;
    bool in_place = false;  // the window is in the stack already
    if (!w.chroma) {
      // The graph's gray conversion stretches video-range luma to full range; luma tagged as
      // full range stays as it is. A window that is not scaled is converted straight into the
      // stack.
      src = f->data[0] + std::ptrdiff_t{f->linesize[0]} * w.crop.y + w.crop.x;
      stride = f->linesize[0];
      if (!full_range) {
        std::uint8_t* to = dst;
        std::size_t to_stride = kStackWidth;
        if (w.keep) {
          gray_buf.resize(std::size_t{w.crop.w} * w.crop.h);
          to = gray_buf.data();
          to_stride = w.crop.w;
        }
        map_levels(src, stride, w.crop.w, w.crop.h, to_full.data(), to, to_stride);
        if (w.keep) {
          src = gray_buf.data();
          stride = static_cast<int>(w.crop.w);
        } else {
          in_place = true;
        }
      }
    } else if (!nv12) {
      src = f->data[2] + std::ptrdiff_t{f->linesize[2]} * w.crop.y + w.crop.x;
      stride = f->linesize[2];
    } else {
      // NV12 keeps U and V interleaved: take every second sample.
      chroma_buf.resize(std::size_t{w.crop.w} * w.crop.h);
      for (std::uint32_t y = 0; y < w.crop.h; ++y) {
        const std::uint8_t* row = f->data[1] + std::ptrdiff_t{f->linesize[1]} * (w.crop.y + y) + 2 * w.crop.x;
        std::uint8_t* out = chroma_buf.data() + std::size_t{y} * w.crop.w;
        for (std::uint32_t x = 0; x < w.crop.w; ++x) out[x] = row[2 * x + 1];
      }
      src = chroma_buf.data();
      stride = static_cast<int>(w.crop.w);
    }
    if (w.keep) {
      // The graph's scale takes the frame's range tag: a frame tagged as video range is
      // stretched once more.
      int dst_stride = kStackWidth;
      sws_scale(tagged_video ? w.expand : w.keep, &src, &stride, 0, static_cast<int>(w.crop.h), &dst, &dst_stride);
    } else if (!in_place) {
      for (std::uint32_t y = 0; y < w.band.h; ++y)
        std::memcpy(dst + std::size_t{y} * kStackWidth, src + std::ptrdiff_t{stride} * y, w.band.w);
    }
    // The graph pads every band on the right to the stack's width with black. The pads of a
    // copied window never change, so they are written once per buffer; swscale may write past
    // a scaled window's width, so its pads are written again.
    if (w.band.w < kStackWidth && (stack.data() != padded || w.keep))
      for (std::uint32_t y = 0; y < w.band.h; ++y)
        fill(dst + std::size_t{y} * kStackWidth + w.band.w, kStackWidth - w.band.w, kPadLevel);
  }
  padded = stack.data();
  return {};
}

}  // namespace brenx::aim
