/*
 * Records the sound of one process tree from the PulseAudio server into a WAV file. AudioSession
 * watches the server's playback streams, keeps those whose process descends from the given pid and
 * opens a recording stream on each; their samples collect in one fifo per stream. The loop in
 * record drives everything on the calling thread: iterate runs the server's callbacks, mix sums
 * the fifos, and WavFile appends the result, padded with silence to keep up with elapsed time.
 * Because callbacks run only inside iterate, the session's state needs no lock.
 */
#include "capture/pulse_audio.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "common/clock.hpp"

namespace brenx {

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kFrameBytes = 4;  // two 16-bit samples, left then right
// The header's first size field holds the data size plus 36. At this limit that is 4,294,967,287,
// which still fits in 32 bits.
constexpr std::uint64_t kMaxDataBytes = 4'294'967'251ull;
constexpr std::int64_t kPadSlackFrames = 960;  // 20 ms
// How often the header's sizes are brought up to date while recording, so that a crash keeps
// the sound recorded so far (a header that says 0 reads as empty).
constexpr std::int64_t kHeaderRefreshUs = 2'000'000;
// A stream that delivered within this time is waited for before mixing, so streams stay aligned.
constexpr std::int64_t kRecentUs = 60'000;

std::int64_t mono_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string errno_text(int e) { return std::strerror(e); }

// The WAV file: a 44-byte PCM header and the samples.
class WavFile {
 public:
  ~WavFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> create(const fs::path& p) {
    // O_CLOEXEC keeps a child process started during the recording from inheriting the file.
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail("creating the audio file: " + errno_text(errno));
    std::array<std::uint8_t, 44> h{};
    // WAV numbers are little-endian: put(24, 48000, 4) stores 0xBB80 as the bytes 80 BB 00 00.
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
      for (int i = 0; i < n; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    std::memcpy(&h[0], "RIFF", 4);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    // The format chunk: its length of 16 bytes, PCM, two channels, the sample rate, 192,000 bytes
    // per second, 4 bytes per frame and 16 bits per sample. The sizes at offsets 4 and 40 stay
    // zero until write_sizes fills them in.
    put(16, 16, 4);
    put(20, 1, 2);
    put(22, 2, 2);
    put(24, kRate, 4);
    put(28, kRate * kFrameBytes, 4);
    put(32, kFrameBytes, 2);
    put(34, 16, 2);
    std::memcpy(&h[36], "data", 4);
    if (auto r = write_all(h.data(), h.size()); !r) return fail("writing the audio header: " + r.error().message());
    return {};
  }
  Result<void> append(const void* data, std::size_t bytes) {
    if (auto r = write_all(data, bytes); !r) return r;
    frames_ += bytes / kFrameBytes;
    return {};
  }
  // Writes both sizes of the header for the frames written so far.
  Result<void> write_sizes() {
    const auto data = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames_ * kFrameBytes, kMaxDataBytes));
    auto put = [&](off_t at, std::uint32_t v) {
      std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      // pwrite leaves the file position where it was, so the next append still goes to the end of
      // the samples.
      return ::pwrite(fd_, b, 4, at) == 4;
    };
    // The size at offset 4 leaves out the first 8 bytes of the file, so it counts 36 of the 44
    // header bytes. One second of sound gives 192,000 at offset 40 and 192,036 at offset 4.
    if (!put(4, data + 36) || !put(40, data)) return fail("finalising the audio file: " + errno_text(errno));
    return {};
  }
  std::int64_t frames() const { return static_cast<std::int64_t>(frames_); }

 private:
  Result<void> write_all(const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
      // write may take only part of the data or be interrupted by a signal, so the loop goes on
      // from the first byte not yet written.
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(errno_text(errno));
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }
  int fd_ = -1;
  std::uint64_t frames_ = 0;
};

// The parent of a process, 0 when it cannot be read.
std::uint32_t parent_of(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The process name stands in parentheses and may itself contain spaces or a closing one.
  // Searching for the last one finds the true end of the name, after which come the state and the
  // parent's pid.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::uint32_t ppid = 0;
  char state = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %u", &state, &ppid) != 2) return 0;
  return ppid;
}

bool in_process_tree(std::uint32_t pid, std::uint32_t root) {
  // Climbs from the process towards the root. An unreadable parent comes back as 0 and ends the
  // climb with false, and the limit of 64 steps bounds it should the links change while they are
  // read.
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == root) return true;
    pid = parent_of(pid);
  }
  return false;
}

// The monitor of one playback stream of the game.
struct MonitorStream {
  // Null until the sink query is answered; drop_stream accepts that state.
  pa_stream* s = nullptr;
  std::vector<std::int16_t> fifo;  // interleaved samples not mixed yet
  // Zero until the first data arrives, so a stream that has not delivered yet does not hold up the
  // mix.
  std::int64_t last_data_us = 0;
  // Set by callbacks in place of removing the stream themselves; mix removes it later, when no
  // callback is running.
  bool dead = false;
};

class AudioSession;

// The question for the sink a playback stream plays on, and the stream it is for.
struct SinkQuery {
  // Handed to the server library as a raw pointer, so the query has to live until its final
  // answer. The session's queries_ owns it until then.
  AudioSession* self;
  std::uint32_t input;
  bool answered = false;
};

class AudioSession {
 public:
  explicit AudioSession(std::uint32_t pid) : root_pid_(pid) {}
  ~AudioSession() {
    // Streams go before the context they belong to, and the context before the main loop that
    // drives it.
    for (auto& [idx, m] : streams_) drop_stream(*m);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }

  // Connects to the sound server within 5 s.
  Result<void> connect() {
    ml_ = pa_mainloop_new();
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Brenx Kelvane");
    if (!ctx_ || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail("no sound server can record one app's sound on its own: " +
                  std::string(pa_strerror(ctx_ ? pa_context_errno(ctx_) : PA_ERR_INTERNAL)));
    // The connection makes progress only while iterate runs, so the state is polled between rounds
    // of up to 20 ms each.
    const std::int64_t deadline = mono_us() + 5'000'000;
    while (mono_us() < deadline) {
      iterate(20'000);
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return subscribe();
      if (!PA_CONTEXT_IS_GOOD(st))
        return fail("the sound server refused to give Brenx VALORANT's audio: " +
                    std::string(pa_strerror(pa_context_errno(ctx_))));
    }
    return fail("the sound server did not answer the request for VALORANT's audio");
  }

  void iterate(int timeout_us) {
    if (pa_mainloop_prepare(ml_, timeout_us) < 0) return;
    if (pa_mainloop_poll(ml_) < 0) return;
    pa_mainloop_dispatch(ml_);
  }

  // Mixes what the streams delivered, as far as every recently active stream has data.
  std::vector<std::int16_t> mix(std::int64_t now) {
    // Done here and not in a callback, because the library may still be using the stream while it
    // calls back.
    std::erase_if(streams_, [&](auto& kv) {
      if (!kv.second->dead) return false;
      drop_stream(*kv.second);
      return true;
    });
    std::size_t most = 0, least_recent = SIZE_MAX;
    for (auto& [idx, m] : streams_) {
      most = std::max(most, m->fifo.size());
      if (now - m->last_data_us < kRecentUs) least_recent = std::min(least_recent, m->fifo.size());
    }
    // With two recent streams holding 960 and 480 samples, 480 are mixed and the other 480 of the
    // first wait for the next round. When no stream is recent, the longest fifo sets the length
    // and the shorter ones count as silence past their end.
    const std::size_t n = least_recent == SIZE_MAX ? most : least_recent;
    std::vector<std::int16_t> out;
    if (n == 0) return out;
    // Summed in 32 bits, since two 16-bit samples can exceed their own range: 30,000 + 10,000 =
    // 40,000 is then clamped to 32,767.
    std::vector<std::int32_t> sum(n, 0);
    for (auto& [idx, m] : streams_) {
      const std::size_t take = std::min(n, m->fifo.size());
      for (std::size_t i = 0; i < take; ++i) sum[i] += m->fifo[i];
      m->fifo.erase(m->fifo.begin(), m->fifo.begin() + static_cast<std::ptrdiff_t>(take));
    }
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(std::clamp(sum[i], -32768, 32767));
    return out;
  }

 private:
  Result<void> subscribe() {
    // Subscribing before asking for the list leaves no gap in which a new stream could go
    // unnoticed. One reported both ways is taken once, because on_sink_input ignores an index it
    // already holds. Releasing an operation gives up only this reference; the request itself goes
    // on.
    pa_context_set_subscribe_callback(ctx_, &AudioSession::on_event, this);
    pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
    if (op) pa_operation_unref(op);
    op = pa_context_get_sink_input_info_list(ctx_, &AudioSession::on_sink_input, this);
    if (op) pa_operation_unref(op);
    return {};
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* self_) {
    auto* self = static_cast<AudioSession*>(self_);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
      if (pa_operation* op = pa_context_get_sink_input_info(c, idx, &AudioSession::on_sink_input, self))
        pa_operation_unref(op);
    } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      if (auto it = self->streams_.find(idx); it != self->streams_.end()) it->second->dead = true;
    }
  }

  static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* self_) {
    auto* self = static_cast<AudioSession*>(self_);
    if (eol || !info || self->streams_.contains(info->index)) return;
    const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid_text) return;
    // The pid is a text the playing program's client supplies. It is refused when characters
    // follow the number, when it is zero or when it does not fit in 32 bits.
    char* end = nullptr;
    const unsigned long pid = std::strtoul(pid_text, &end, 10);
    if (end == pid_text || *end != '\0' || pid == 0 || pid > UINT32_MAX) return;
    if (!in_process_tree(static_cast<std::uint32_t>(pid), self->root_pid_)) return;
    // Entered before the sink is known, so that a second report of the same index is ignored while
    // the question is in flight.
    self->streams_[info->index] = std::make_unique<MonitorStream>();
    // The query is held by pointer so its address stays the same when the vector grows; the
    // pending callback keeps that address.
    auto& q = self->queries_.emplace_back(std::make_unique<SinkQuery>(SinkQuery{self, info->index}));
    if (pa_operation* op = pa_context_get_sink_info_by_index(c, info->sink, &AudioSession::on_sink, q.get()))
      pa_operation_unref(op);
    else
      self->streams_[info->index]->dead = true;
  }

  // The sink the game's stream plays on: its monitor is what the stream is recorded from.
  static void on_sink(pa_context* c, const pa_sink_info* info, int eol, void* q_) {
    auto* q = static_cast<SinkQuery*>(q_);
    AudioSession* self = q->self;
    const std::uint32_t input = q->input;
    // Looked up anew by index, since the stream may have been removed between the question and
    // this answer.
    auto it = self->streams_.find(input);
    if (eol) {
      // The answer is complete; a sink that was gone leaves the game's stream unrecorded.
      if (!q->answered && it != self->streams_.end()) it->second->dead = true;
      // This destroys the query that q points to, so nothing may read q afterwards.
      std::erase_if(self->queries_, [&](const auto& p) { return p.get() == q; });
      return;
    }
    if (!info || q->answered || it == self->streams_.end()) return;
    q->answered = true;
    // The server converts to this format, so samples from streams of other rates can be added
    // together and written to the file as they are.
    static const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 2};
    MonitorStream& m = *it->second;
    m.s = pa_stream_new(c, "VALORANT sound", &format, nullptr);
    if (!m.s) {
      m.dead = true;
      return;
    }
    // Limits the recording to this one playback stream, where the sink's monitor alone would carry
    // every program's sound. It has to be set before the stream is connected.
    pa_stream_set_monitor_stream(m.s, input);
    // The callbacks keep the address of m, which stays valid while the map grows because the map
    // holds it through a unique_ptr.
    pa_stream_set_read_callback(m.s, &AudioSession::on_read, &m);
    pa_stream_set_state_callback(m.s, &AudioSession::on_state, &m);
    pa_buffer_attr attr{};
    // The largest value leaves the buffer limit to the server. The fragment size asks for
    // deliveries of 480 frames, or 1,920 bytes.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kRate / 100 * kFrameBytes);  // 10 ms
    const std::string source = std::to_string(info->monitor_source);
    if (pa_stream_connect_record(m.s, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
      m.dead = true;
  }

  static void on_read(pa_stream* s, std::size_t, void* m_) {
    auto* m = static_cast<MonitorStream*>(m_);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      // A length of zero means the buffer is empty and there is nothing to drop. Otherwise each
      // peek needs the pa_stream_drop below, or the next one would return the same fragment again.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) stands for silence of its length.
      const std::size_t samples = bytes / 2;
      const std::size_t at = m->fifo.size();
      m->fifo.resize(at + samples, 0);
      if (data) std::memcpy(m->fifo.data() + at, data, samples * 2);
      m->last_data_us = mono_us();
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* m_) {
    auto st = pa_stream_get_state(s);
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) static_cast<MonitorStream*>(m_)->dead = true;
  }

  void drop_stream(MonitorStream& m) {
    if (!m.s) return;
    // The callbacks go first, because disconnecting changes the stream's state and would otherwise
    // call on_state with a MonitorStream about to be freed.
    pa_stream_set_read_callback(m.s, nullptr, nullptr);
    pa_stream_set_state_callback(m.s, nullptr, nullptr);
    pa_stream_disconnect(m.s);
    pa_stream_unref(m.s);
    m.s = nullptr;
  }

  std::uint32_t root_pid_;
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::map<std::uint32_t, std::unique_ptr<MonitorStream>> streams_;
  // Sink questions in flight, each for one of the game's playback streams.
  std::vector<std::unique_ptr<SinkQuery>> queries_;
};

// The recording loop: mixes the game's streams into the file and pads it with silence whenever
// it falls more than 20 ms behind the wall clock.
Result<void> record(AudioSession& session, WavFile& wav, const GameAudio& audio, std::int64_t t0) {
  std::int64_t refreshed = t0;
  std::vector<std::int16_t> zeros;
  while (audio.running->load()) {
    session.iterate(20'000);
    const std::int64_t now = mono_us();
    auto mixed = session.mix(now);
    if (!mixed.empty()) {
      if (auto r = wav.append(mixed.data(), mixed.size() * 2); !r)
        return fail("writing audio: " + r.error().message());
    }
    // After one second 48,000 frames are expected. With 47,000 written the gap of 1,000 exceeds
    // the slack of 960 and is filled completely; with 47,100 it is 900 and nothing is added. This
    // also covers times when the game plays no stream at all.
    const std::int64_t expected = (now - t0) * kRate / 1'000'000;
    if (wav.frames() + kPadSlackFrames < expected) {
      // Two samples for each missing frame, one per channel.
      zeros.assign(static_cast<std::size_t>(expected - wav.frames()) * 2, 0);
      if (auto r = wav.append(zeros.data(), zeros.size() * 2); !r)
        return fail("writing silence: " + r.error().message());
    }
    if (now - refreshed >= kHeaderRefreshUs) {
      refreshed = now;
      if (auto r = wav.write_sizes(); !r) return r;
    }
  }
  return {};
}

}  // namespace

void capture_game_audio_pulse(std::function<void(AudioAnswer)> answer, const fs::path& wav_path,
                              std::uint32_t pid, GameAudio audio) {
  pthread_setname_np(pthread_self(), "brenx-audio");
  bool answered = false;
  // Ends a failed recording. The answer goes out only if none was given yet, and done is set after
  // the message so that whoever sees done finds the text in place.
  auto end_with = [&](const Error& e) {
    const std::string text = e.full();
    if (!answered) answer(AudioAnswer{false, 0, text});
    audio.message->set(text);
    audio.done->store(true);
  };

  AudioSession session(pid);
  if (auto r = session.connect(); !r) return end_with(r.error());
  // Created only after the server has accepted the connection, so a refused one neither creates
  // nor empties the file.
  WavFile wav;
  if (auto r = wav.create(wav_path); !r) return end_with(r.error());

  // Taken right beside the wall-clock time in the answer: padding counts from t0, so both must
  // name the same moment for the file to line up with the reported start.
  const std::int64_t t0 = mono_us();
  answer(AudioAnswer{true, clock().now_ms(), ""});
  answered = true;

  Result<void> outcome = record(session, wav, audio, t0);
  // Written even when recording failed partway, so the header covers the sound that did reach the
  // file. An error here replaces the earlier outcome.
  if (auto r = wav.write_sizes(); !r) outcome = r;
  if (!outcome) return end_with(outcome.error());
  audio.done->store(true);
}

}  // namespace brenx
