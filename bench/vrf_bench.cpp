// The replay reader's hot paths: the bit reader against a plain 64-bit-load reader, and a
// synthetic 40-minute match (ten players, ~700k movement updates) through the data stream with
// the copy codec, with the peak of what the read allocates through operator new during it (the
// chunk buffer itself comes from calloc and is at most the largest chunk on top).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "vrf/bits.hpp"
#include "vrf/replay_builder.hpp"
#include "vrf/read.hpp"
#include "vrf/stream.hpp"
#include "vrf/track.hpp"

// Heap accounting: bytes live now and the most live at once since the last reset.
namespace {
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};
void note_alloc(void* p) {
  if (!p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// The replaced operators allocate with malloc, so free is their match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace brenx::vrf;

constexpr std::size_t kBufferBytes = 64u << 20;

const std::vector<std::uint8_t>& random_buffer() {
  static const std::vector<std::uint8_t> buf = [] {
    std::vector<std::uint8_t> b(kBufferBytes);
    std::mt19937_64 rng(1);
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return buf;
}

// Widths 1 to 32 as replays mix them, repeated over the buffer.
const std::vector<std::uint8_t>& widths() {
  static const std::vector<std::uint8_t> w = [] {
    std::vector<std::uint8_t> v(1 << 16);
    std::mt19937 rng(2);
    for (auto& x : v) x = static_cast<std::uint8_t>(1 + rng() % 32);
    return v;
  }();
  return w;
}

// The reference: one unaligned 64-bit load per read, bounds checked, nothing else.
struct Plain64 {
  const std::uint8_t* data;
  std::uint64_t bits;
  std::uint64_t pos = 0;
  bool read(unsigned n, std::uint64_t& out) {
    if (pos + n > bits || (pos >> 3) + 8 > bits / 8) return false;
    std::uint64_t w;
    std::memcpy(&w, data + (pos >> 3), 8);
    out = (w >> (pos & 7)) & ((std::uint64_t{1} << n) - 1);
    pos += n;
    return true;
  }
};

void BM_BitReader_RandomWidths(benchmark::State& state) {
  const auto& buf = random_buffer();
  const auto& w = widths();
  std::uint64_t total = 0;
  for (auto _ : state) {
    BitReader r = *open_bit_reader(buf.data(), buf.size(), buf.size() * 8);
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (;;) {
      auto v = read_bits(r, w[i++ & 0xFFFF]);
      if (!v) break;
      sum += *v;
    }
    benchmark::DoNotOptimize(sum);
    total += r.pos;
  }
  state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BitReader_RandomWidths)->Unit(benchmark::kMillisecond);

void BM_Plain64_RandomWidths(benchmark::State& state) {
  const auto& buf = random_buffer();
  const auto& w = widths();
  std::uint64_t total = 0;
  for (auto _ : state) {
    Plain64 r{buf.data(), buf.size() * 8};
    std::uint64_t sum = 0, v = 0;
    std::size_t i = 0;
    while (r.read(w[i++ & 0xFFFF], v)) sum += v;
    benchmark::DoNotOptimize(sum);
    total += r.pos;
  }
  state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Plain64_RandomWidths)->Unit(benchmark::kMillisecond);

// Packed integers (of every length from one to five bytes) and serialized integers (maxima 16384
// and 15), alternating, as a stream writes them: 64 MB of them.
const std::string& integer_stream() {
  static const std::string s = [] {
    brenx::vrf::test::BitWriter w;
    std::mt19937 rng(4);
    while (w.size() < kBufferBytes * 8) {
      const unsigned bits = 1 + rng() % 32;
      w.packed_int(static_cast<std::uint32_t>(rng() >> (32 - bits)));
      w.serialized_int(rng() % 16384, 16384);
      w.serialized_int(rng() % 15, 15);
    }
    return w.bytes();
  }();
  return s;
}

void BM_BitReader_PackedAndSerialized(benchmark::State& state) {
  const std::string& buf = integer_stream();
  const auto* data = reinterpret_cast<const std::uint8_t*>(buf.data());
  std::uint64_t total = 0;
  for (auto _ : state) {
    BitReader r = *open_bit_reader(data, buf.size(), buf.size() * 8);
    std::uint64_t sum = 0;
    for (;;) {
      auto p = read_packed_int(r);
      auto a = read_serialized_int(r, 16384);
      auto b = read_serialized_int(r, 15);
      if (!p || !a || !b) break;
      sum += *p + *a + *b;
    }
    benchmark::DoNotOptimize(sum);
    total += r.pos;
  }
  state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BitReader_PackedAndSerialized)->Unit(benchmark::kMillisecond);

// The same integers through the plain reader, without the error values.
void BM_Plain64_PackedAndSerialized(benchmark::State& state) {
  const std::string& buf = integer_stream();
  std::uint64_t total = 0;
  for (auto _ : state) {
    Plain64 r{reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size() * 8};
    std::uint64_t sum = 0;
    auto serialized = [&](std::uint32_t max, std::uint64_t& out) {
      const unsigned n = 31 - static_cast<unsigned>(__builtin_clz(max));
      if (!r.read(n, out)) return false;
      std::uint64_t bit = 0;
      if (out + (std::uint64_t{1} << n) < max) {
        if (!r.read(1, bit)) return false;
        out |= bit << n;
      }
      return true;
    };
    for (;;) {
      std::uint64_t value = 0, byte = 0, a = 0, b = 0;
      bool ok = true;
      for (unsigned i = 0; i < 5 && (ok = r.read(8, byte)); ++i) {
        value |= (byte >> 1) << (7 * i);
        if (!(byte & 1)) break;
      }
      if (!ok || !serialized(16384, a) || !serialized(15, b)) break;
      sum += value + a + b;
    }
    benchmark::DoNotOptimize(sum);
    total += r.pos;
  }
  state.counters["Mbit/s"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Plain64_PackedAndSerialized)->Unit(benchmark::kMillisecond);

struct Synthetic {
  std::string file;
  std::uint64_t largest_chunk = 0;
  std::uint64_t updates = 0;
};

// 40 minutes at 30 frames a second, one packet a frame with a movement update of each of ten
// players (a reliable one now and then), and a partial bunch over three packets every second.
const Synthetic& synthetic_match() {
  static const Synthetic s = [] {
    using namespace brenx::vrf::test;
    Synthetic out;
    ReplayPlan plan;
    plan.players_json = players_json(9);
    ReplayBuilder b(plan);
    b.header_chunk();
    std::mt19937 rng(3);
    const int frames = 40 * 60 * 30;
    std::string chunk;
    std::uint64_t seq = 0;
    for (int f = 0; f < frames; ++f) {
      BitWriter w;
      for (std::uint32_t p = 0; p < 10; ++p) {
        BunchSpec m;
        m.channel = 10 + p;
        m.reliable = f % 97 == 0;
        // A movement update: a quantized position, a rotator and a few flags.
        m.payload.serialized_int(64 + 20, 128);
        for (int k = 0; k < 3; ++k) m.payload.bits(rng(), 20);
        for (int k = 0; k < 3; ++k) m.payload.bit(true).bits(rng(), 16);
        m.payload.bits(rng(), 12);
        write_bunch(w, m);
        ++out.updates;
      }
      FramePlan fs;
      fs.time_word = [&] {
        float t = static_cast<float>(f) / 30.0f;
        std::uint32_t word;
        std::memcpy(&word, &t, 4);
        return word;
      }();
      fs.packets.push_back(w.packet());
      if (f % 30 == 0) {
        for (int piece = 0; piece < 3; ++piece) {
          BunchSpec part;
          part.channel = 40;
          part.reliable = true;
          part.partial = true;
          part.initial = piece == 0;
          part.final_piece = piece == 2;
          for (int k = 0; k < 1000; ++k) part.payload.bits(rng(), 8);
          BitWriter pw;
          write_bunch(pw, part);
          fs.packets.push_back(pw.packet());
        }
        ++seq;
      }
      chunk += frame_bytes(fs, plan.version);
      // About ten seconds of match a chunk.
      if (f % 300 == 299 || f == frames - 1) {
        out.largest_chunk = std::max<std::uint64_t>(out.largest_chunk, chunk.size());
        b.data_chunk(chunk);
        chunk.clear();
      }
    }
    out.file = b.build();
    return out;
  }();
  return s;
}

void BM_Stream_FortyMinuteMatch(benchmark::State& state) {
  const Synthetic& s = synthetic_match();
  brenx::vrf::test::CopyCodec copy;
  StreamOptions o;
  o.decompressor = &copy;
  std::uint64_t bytes = 0;
  long long peak = 0;
  StreamCounts counts;
  for (auto _ : state) {
    g_peak.store(g_live.load());
    const long long base = g_live.load();
    auto r = read_replay_bytes(as_bytes(s.file), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                               brenx::vrf::test::kAccount, o);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    peak = std::max(peak, g_peak.load() - base);
    bytes += r->counts.decompressed_bytes;
    counts = r->counts;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["file_MB"] = static_cast<double>(s.file.size()) / 1e6;
  state.counters["largest_chunk_MB"] = static_cast<double>(s.largest_chunk) / 1e6;
  state.counters["read_peak_new_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["partial_peak_KB"] = static_cast<double>(counts.partial_bytes_peak) / 1e3;
  state.counters["updates"] = static_cast<double>(s.updates);
  state.counters["bunches"] = static_cast<double>(counts.bunches_read);
}
BENCHMARK(BM_Stream_FortyMinuteMatch)->Unit(benchmark::kMillisecond);

// The whole read with tracks: a 40-minute match of ten players, each character moving every frame
// at 30 frames a second through the actor reader, the bookkeeping and the movement component into
// the track builder's sample store; then the tracks and utility events. The time of the track
// build after the read is reported apart, as is the peak of what the whole read allocates.
const std::string& forty_minute_match_with_actors() {
  static const std::string file =
      brenx::vrf::test::match_replay({.players = 10, .seconds = 40 * 60, .fps = 30});
  return file;
}

void BM_Tracks_FortyMinuteMatch(benchmark::State& state) {
  const std::string& file = forty_minute_match_with_actors();
  ReaderTools tools;
  tools.decompressor = std::make_shared<brenx::vrf::test::CopyCodec>();
  long long peak = 0;
  std::uint64_t moves = 0, samples = 0;
  double build_s = 0, read_s = 0;
  for (auto _ : state) {
    g_peak.store(g_live.load());
    const long long base = g_live.load();
    const auto t0 = std::chrono::steady_clock::now();
    SampleStore store;
    auto r = read_replay_bytes(
        as_bytes(file), "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", brenx::vrf::test::kAccount, true,
        [&store](std::uint32_t id, std::uint32_t t, const Move& m) { store.take(id, t, m); }, tools);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto tracks = build_player_tracks(store, *r, brenx::vrf::test::kAccount);
    if (!tracks) {
      state.SkipWithError(tracks.error().message().c_str());
      return;
    }
    const auto t2 = std::chrono::steady_clock::now();
    read_s += std::chrono::duration<double>(t1 - t0).count();
    build_s += std::chrono::duration<double>(t2 - t1).count();
    peak = std::max(peak, g_peak.load() - base);
    moves = store.moves_seen;
    samples = 0;
    for (const auto& t : *tracks) samples += t.sample_count;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
  state.counters["moves"] = static_cast<double>(moves);
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["moves_per_s"] = static_cast<double>(moves) * n / read_s;
  state.counters["read_s"] = read_s / n;
  state.counters["track_build_ms"] = build_s / n * 1e3;
  state.counters["peak_new_MB"] = static_cast<double>(peak) / 1e6;
}
BENCHMARK(BM_Tracks_FortyMinuteMatch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
