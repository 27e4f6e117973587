/*
 * Turns a replay's data chunks into bunches and feeds them to the caller's sink. Each chunk is
 * decompressed, split into frames, and only then processed: a frame's exports go into the shared
 * context first, then its packets are cut into bunches, whose payloads are read at once or
 * gathered from partial pieces. The context, the sequence counters and the unfinished partial
 * bunches carry over from chunk to chunk, so chunks have to be read in file order. Damage normally
 * costs one bunch, packet or chunk, while exceeding the shared partial-bunch cap ends the read.
 */
#include "vrf/stream.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <limits>

#include "common/files.hpp"
#include "vrf/replays.hpp"
#include "vrf/try.hpp"

namespace brenx::vrf {

namespace {

// Ceilings for counts taken from the file. They are tested before the count sizes a container or
// drives a loop, so a damaged count cannot ask for a huge allocation.
constexpr std::uint32_t kMaxListCount = 65536;
constexpr std::uint32_t kMaxBunchExportGuids = 2048;

// ---- Frames

// A field export entry as read; it is applied to the groups when its frame is processed, so a
// chunk that fails to frame leaves the groups as they were.
struct FieldExportEntry {
  // The number by which later entries refer to the group without repeating its path; `path` and
  // `count` are filled only when `declared` is true.
  std::uint32_t path_index = 0;
  bool declared = false;
  std::string path;
  std::uint32_t count = 0;
  std::optional<FieldExport> field;
};

// The ranges are offsets into the decompressed chunk, so they mean nothing once that buffer is
// released.
struct FrameExports {
  std::vector<FieldExportEntry> fields;
  std::vector<PacketRange> guids;  // one exported NetGUID in each range
};

struct ChunkFrames {
  std::vector<ReplayFrame> frames;
  std::vector<FrameExports> exports;  // parallel to frames; empty below version 10
};

// A position in the chunk that the read methods move forward only on success; a failed read leaves
// `at` where it was.
struct ByteCursor {
  Bytes buf;
  std::uint64_t at = 0;
  Result<std::uint32_t> u32() {
    auto v = read_u32_le(buf, at);
    if (!v) return std::unexpected(std::move(v.error()));
    at = v->second;
    return v->first;
  }
  Result<std::uint32_t> packed() {
    auto v = read_packed_u32(buf, at);
    if (!v) return std::unexpected(std::move(v.error()));
    at = v->second;
    return v->first;
  }
  Result<std::string> string() {
    auto v = read_file_string(buf, at);
    if (!v) return std::unexpected(std::move(v.error()));
    at = v->second;
    return std::move(v->first);
  }
  Result<std::uint8_t> byte(std::string_view past_end) {
    if (at >= buf.size()) return fail(std::string(past_end));
    return buf[at++];
  }
};

Result<void> read_field_exports(ByteCursor& c, const HeaderChunkInfo& info,
                                std::vector<FieldExportEntry>& out) {
  VRF_TRY(n, c.packed());
  if (*n > kMaxListCount) return fail(fmt::format("implausible export count {}", *n));
  out.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    FieldExportEntry e;
    VRF_TRY(path_index, c.packed());
    VRF_TRY(declared, c.packed());
    e.path_index = *path_index;
    // Any value other than 1 makes the entry a reference to a group declared earlier, with no path
    // or count to read.
    if (*declared == 1) {
      e.declared = true;
      VRF_TRY(path, c.string());
      VRF_TRY(count, c.packed());
      if (*count > kMaxListCount)
        return fail(fmt::format("group {} declares {} exports", debug_quote(*path), *count));
      e.path = std::move(*path);
      e.count = *count;
    }
    VRF_TRY(has, c.byte("export data runs past end of buffer"));
    if (*has != 0) {
      FieldExport f;
      VRF_TRY(handle, c.packed());
      VRF_TRY(checksum, c.u32());
      f.handle = *handle;
      f.checksum = *checksum;
      // Below network version 10 the name is a plain string. From 10 on, a flag byte chooses
      // between a packed number, kept as its decimal text (7 becomes "7"), and a string followed
      // by four bytes that are stepped over.
      if (info.engine_network_version < 10) {
        VRF_TRY(name, c.string());
        f.name = std::move(*name);
      } else {
        VRF_TRY(numbered, c.byte("export name runs past end of buffer"));
        if (*numbered != 0) {
          VRF_TRY(number, c.packed());
          f.name = std::to_string(*number);
        } else {
          VRF_TRY(name, c.string());
          f.name = std::move(*name);
          c.at += 4;
        }
      }
      e.field = std::move(f);
    }
    out.push_back(std::move(e));
  }
  return {};
}

// Only notes where each payload lies; apply_exports decodes them later, when the frame's turn
// comes.
Result<void> read_guid_exports(ByteCursor& c, std::vector<PacketRange>& out) {
  VRF_TRY(n, c.packed());
  if (*n > kMaxListCount) return fail(fmt::format("implausible guid count {}", *n));
  out.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    VRF_TRY(size_word, c.u32());
    // The size is signed in the file: 0xFFFFFFFF reads as -1 and is refused here, before the casts
    // to unsigned below could turn it into a huge length.
    const auto size = static_cast<std::int32_t>(*size_word);
    if (size < 0) return fail(fmt::format("negative guid payload {}", size));
    if (c.at > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(size))
      return fail("guid payload overflow");
    if (c.at + static_cast<std::uint64_t>(size) > c.buf.size())
      return fail("guid payload runs past end of buffer");
    // Narrowing the offset loses nothing, as the buffer's size itself came from a 32-bit field and
    // the range was just checked against it.
    out.push_back({static_cast<std::uint32_t>(c.at), static_cast<std::uint32_t>(size)});
    c.at += static_cast<std::uint64_t>(size);
  }
  return {};
}

// One frame from `c.at`; the cursor ends behind its zero packet size.
Result<void> read_frame(ByteCursor& c, const HeaderChunkInfo& info, ReplayFrame& frame,
                        FrameExports& exports) {
  if (info.version >= 6) {
    VRF_TRY(level, c.u32());
    frame.level_index = *level;
  }
  VRF_TRY(time_word, c.u32());
  float t;
  // Copying the bytes reinterprets the word as a float without breaking the aliasing rules.
  std::memcpy(&t, &*time_word, 4);
  if (!std::isfinite(t) || t < 0) return fail(fmt::format("frame time {} is not a time", t));
  frame.time = t;
  if (info.version >= 10) {
    if (auto r = read_field_exports(c, info, exports.fields); !r) return r;
    if (auto r = read_guid_exports(c, exports.guids); !r) return r;
  }
  if (!(info.flags & kFlagStreamingFixes))
    return fail("replay has no streaming fixes; that frame layout is unverified");
  VRF_TRY(levels, c.packed());
  if (*levels > kMaxListCount)
    return fail(fmt::format("implausible streaming level count {}", *levels));
  // The level names are read only to move the cursor past them, as their lengths vary.
  for (std::uint32_t i = 0; i < *levels; ++i) {
    VRF_TRY(name, c.string());
  }
  // An 8-byte value that the reader has no use for.
  VRF_TRY(skipped, c.u32());
  c.at += 4;
  // External data blocks run until a bit count of zero. A block's length is rounded up to whole
  // bytes, so 9 bits take (9 + 7) / 8 = 2 bytes, and its content is skipped.
  for (;;) {
    VRF_TRY(bits, c.packed());
    if (*bits == 0) break;
    VRF_TRY(guid, c.packed());
    const std::uint64_t bytes = (static_cast<std::uint64_t>(*bits) + 7) / 8;
    if (c.at > std::numeric_limits<std::uint64_t>::max() - bytes) return fail("external data overflow");
    if (c.at + bytes > c.buf.size()) return fail("external data runs past end of buffer");
    c.at += bytes;
  }
  if (info.flags & kFlagGameSpecificFrameData)
    return fail("replay carries game-specific frame data; that layout is unverified");
  for (;;) {
    // This value precedes the size even in the closing entry, so it has to be read before the zero
    // size can be seen.
    VRF_TRY(seen, c.packed());
    VRF_TRY(size, c.u32());
    if (*size == 0) break;
    if (*size > kMaxPacketSize) return fail(fmt::format("implausible packet size {}", *size));
    if (c.at + *size > c.buf.size()) return fail("packet runs past end of buffer");
    frame.packets.push_back({static_cast<std::uint32_t>(c.at), *size});
    c.at += *size;
  }
  return {};
}

// All or nothing: one frame that fails discards the frames already read from the chunk, so none of
// its exports or packets take effect.
Result<ChunkFrames> read_frames(Bytes buf, const HeaderChunkInfo& info) {
  ChunkFrames out;
  ByteCursor c{buf, 0};
  // The first test keeps the unsigned subtraction from wrapping. Fewer than 12 bytes at the end
  // are left over without an error.
  while (c.at <= buf.size() && buf.size() - c.at >= 12) {
    const std::uint64_t start = c.at;
    ReplayFrame frame;
    FrameExports exports;
    if (auto r = read_frame(c, info, frame, exports); !r)
      return fail(fmt::format("frame {} at byte {}: {}", out.frames.size(), start,
                              r.error().message()));
    if (c.at <= start)
      return fail(fmt::format("frame {} at byte {} consumed nothing", out.frames.size(), start));
    out.frames.push_back(std::move(frame));
    if (info.version >= 10) out.exports.push_back(std::move(exports));
  }
  return out;
}

// ---- Per-read state

struct PartialBunch {
  // The first piece's header; the joined bunch is handed to the sink under it, not under the last
  // piece's.
  BunchHeader header;
  std::vector<std::uint8_t> bytes;
  std::uint64_t gathered_bits = 0;
  // Sequence of the last piece accepted, against which the next one is checked.
  std::uint64_t sequence = 0;
  bool reliable = false;
};

// Holds everything that lasts for one replay. It keeps references to the header info and the
// options, so both must outlive it.
class StreamReader {
 public:
  StreamReader(const HeaderChunkInfo& info, const StreamOptions& options)
      : info_(info), options_(options) {
    ctx_.branch_index = info.branch_index;
  }

  // Reads one replay-data chunk; a failure skips it (the message is dropped, as the format's
  // damage is silent) but is kept as the reason when no chunk reads at all.
  void read_chunk(Bytes file, const ReplayChunk& chunk);

  const std::optional<Error>& fatal() const { return fatal_; }
  const std::optional<std::string>& first_chunk_failure() const { return first_failure_; }
  StreamCounts& counts() { return counts_; }

 private:
  Result<void> decompress_chunk(Bytes file, const ReplayChunk& chunk);
  void apply_exports(const FrameExports& e);
  void process_frame(const ReplayFrame& frame);
  void process_packet(Bytes packet);
  Result<BunchHeader> read_bunch_header(BitReader& r);
  // Ok(true) when the bunch was handled and its bookkeeping should run, Ok(false) never; an error
  // drops the bunch.
  Result<bool> handle_bunch(Bytes packet, const BunchHeader& h);
  // Sets `read` only when the final piece completes a bunch. Success with `read` still false means
  // the piece was stored, or dropped as out of place.
  Result<void> take_partial(const BunchHeader& h, BitReader& payload, bool& read);
  void discard_partial(std::uint32_t channel);
  Result<void> read_whole(const BunchHeader& h, BitReader& payload);

  const HeaderChunkInfo& info_;
  const StreamOptions& options_;
  StreamContext ctx_;
  // The chunk being read, zeroed by calloc: a large request gets fresh zero pages from the
  // system, so a damaged chunk that declares 256 MiB and decodes nothing costs no time to clear.
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t[], Free> owner_;
  std::span<std::uint8_t> buffer_;
  // How many reliable bunch headers each channel has had so far, which serves as their sequence
  // number.
  std::unordered_map<std::uint32_t, std::uint64_t> last_reliable_;
  std::unordered_map<std::uint32_t, PartialBunch> partials_;
  std::uint64_t partial_bytes_ = 0;
  // A member rather than a local, so its storage is reused from packet to packet.
  std::vector<BunchHeader> headers_;
  StreamCounts counts_;
  // Once set, the packet, frame and chunk loops all stop and the whole read fails.
  std::optional<Error> fatal_;
  std::optional<std::string> first_failure_;
};

// The chunk's data opens with a 24-byte prefix: for an offset of 100, the decompressed size is at
// 116, the compressed size at 120 and the stream at 124. Both sizes are checked before anything is
// allocated.
Result<void> StreamReader::decompress_chunk(Bytes file, const ReplayChunk& chunk) {
  const std::uint64_t d = chunk.data_offset;
  VRF_TRY(decompressed, read_u32_le(file, d + 16));
  VRF_TRY(compressed, read_u32_le(file, d + 20));
  const std::uint64_t start = d + 24;
  if (start > std::numeric_limits<std::uint64_t>::max() - compressed->first)
    return fail("compressed size overflow");
  const std::uint64_t end = start + compressed->first;
  if (decompressed->first == 0 || decompressed->first > kMaxDecompressedSize)
    return fail(fmt::format("implausible decompressed size {}", decompressed->first));
  // The stream must fit the file and its own chunk, or a damaged size would pull in the next
  // chunk's bytes.
  if (compressed->first == 0 || end > file.size() || end > chunk.data_offset + chunk.size)
    return fail("compressed stream runs past its chunk");
  if (!options_.decompressor) return fail(options_.no_decompressor);
  // The old block is freed before the new one is requested, so two chunks are never held together,
  // and the span is emptied so that it cannot dangle if the allocation fails.
  owner_.reset();
  buffer_ = {};
  owner_.reset(static_cast<std::uint8_t*>(std::calloc(decompressed->first, 1)));
  if (!owner_) return fail(fmt::format("no memory for a chunk of {} bytes", decompressed->first));
  buffer_ = {owner_.get(), decompressed->first};
  auto n = options_.decompressor->decompress(file.subspan(start, compressed->first), buffer_);
  if (!n) return fail("oodle decode failed: " + n.error().message());
  // A short result would leave zeros at the tail that could be taken for frame data, so only the
  // exact size is accepted.
  if (*n != decompressed->first)
    return fail(fmt::format("decoder returned {} bytes, chunk declared {}", *n,
                            decompressed->first));
  return {};
}

void StreamReader::read_chunk(Bytes file, const ReplayChunk& chunk) {
  ++counts_.data_chunks;
  auto decoded = decompress_chunk(file, chunk);
  if (!decoded) {
    ++counts_.chunks_skipped;
    if (!first_failure_) first_failure_ = decoded.error().message();
    buffer_ = {};
    owner_.reset();
    return;
  }
  counts_.decompressed_bytes += buffer_.size();
  // The chunk decompressed, so the decompressor works for this replay even when its frames do not.
  ++counts_.chunks_decompressed;
  auto frames = read_frames(buffer_, info_);
  if (!frames) {
    // Such a chunk counts as both decompressed and skipped. The framing error is not kept, because
    // the stored reason is reported only when no chunk decompressed.
    ++counts_.chunks_skipped;
  } else {
    for (std::size_t i = 0; i < frames->frames.size() && !fatal_; ++i) {
      // Exports come before the frame's packets, whose bunches may rely on the groups and NetGUIDs
      // they add.
      if (!frames->exports.empty()) apply_exports(frames->exports[i]);
      process_frame(frames->frames[i]);
    }
  }
  // The buffer lives only while its frames are read.
  buffer_ = {};
  owner_.reset();
}

// A declared entry finds its group by path or creates it, and points the entry's index at it; an
// undeclared one must find its index already known, or it is passed over. Groups are referred to
// by position in the list, which stays valid when the list grows and moves its elements.
void StreamReader::apply_exports(const FrameExports& e) {
  ExportGroups& g = ctx_.groups;
  for (const auto& entry : e.fields) {
    std::optional<std::size_t> at;
    if (entry.declared) {
      auto found = g.by_path.find(entry.path);
      if (found == g.by_path.end()) {
        ExportGroup group;
        group.path = entry.path;
        group.exports.resize(entry.count);
        g.list.push_back(std::move(group));
        found = g.by_path.emplace(entry.path, g.list.size() - 1).first;
      }
      ExportGroup& group = g.list[found->second];
      // A repeated declaration may enlarge a group but does not shrink it, so fields already
      // stored are kept.
      if (group.exports.size() < entry.count) group.exports.resize(entry.count);
      group.path_index = entry.path_index;
      g.by_index[entry.path_index] = found->second;
      at = found->second;
    } else if (auto found = g.by_index.find(entry.path_index); found != g.by_index.end()) {
      at = found->second;
    }
    if (!at || !entry.field) continue;
    ExportGroup& group = g.list[*at];
    // A handle outside the group is ignored: with 8 exports, handle 7 is stored and 8 is not.
    if (entry.field->handle < group.exports.size()) group.exports[entry.field->handle] = entry.field;
  }
  for (const auto& range : e.guids) {
    // Each range holds one exported NetGUID; one that does not read is passed over.
    auto r = open_bit_reader(buffer_.data() + range.offset, range.size,
                             static_cast<std::uint64_t>(range.size) * 8);
    if (r) (void)read_net_guid(ctx_.guids, *r, true);
  }
}

// Converts seconds to whole milliseconds, cutting off the fraction. Zero, negative and NaN times
// give 0, and anything from 2^32 up is clamped, since converting an out-of-range float to an
// integer is undefined. 1.5 s gives 1500.
std::uint32_t frame_time_ms_impl(float seconds) {
  const float ms = seconds * 1000.0f;
  if (!(ms > 0)) return 0;
  if (ms >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(ms);
}

void StreamReader::process_frame(const ReplayFrame& frame) {
  ++counts_.frames;
  ctx_.time_ms = frame_time_ms_impl(frame.time);
  for (const auto& p : frame.packets) {
    // Counted over the whole replay and before the packet is read, because unreliable partial
    // pieces take this number as their sequence.
    ++ctx_.packets;
    ++counts_.packets;
    // The length calculation looks at the packet's last byte, so an empty packet must not reach
    // it.
    if (p.size == 0) continue;
    process_packet(Bytes(buffer_).subspan(p.offset, p.size));
    if (fatal_) return;
  }
}

// Reads one header and steps over its payload, leaving the reader at the next header. Fields are
// packed bit by bit and several exist only when an earlier flag is set, so their order and
// conditions have to stay exactly as they are: one bit too many or too few shifts everything after
// it.
Result<BunchHeader> StreamReader::read_bunch_header(BitReader& r) {
  BunchHeader h;
  VRF_TRY(control, read_bit(r));
  h.control = *control;
  if (h.control) {
    VRF_TRY(open, read_bit(r));
    VRF_TRY(close, read_bit(r));
    h.open = *open;
    h.close = *close;
    if (h.close) {
      VRF_TRY(reason, read_serialized_int(r, 15));
      h.close_reason = *reason;
    }
  }
  VRF_TRY(paused, read_bit(r));
  VRF_TRY(reliable, read_bit(r));
  h.replication_paused = *paused;
  h.reliable = *reliable;
  VRF_TRY(channel, read_packed_int(r));
  if (*channel > kMaxChannelIndex)
    return fail(fmt::format("channel index {} is past the ceiling: header desynced", *channel));
  h.channel_index = *channel;
  VRF_TRY(exports, read_bit(r));
  VRF_TRY(mapped, read_bit(r));
  VRF_TRY(partial, read_bit(r));
  h.has_exports = *exports;
  h.has_must_be_mapped = *mapped;
  h.partial = *partial;
  // The sequence is counted here instead of being read: the third reliable header on a channel
  // gets 3, even if an earlier bunch was later dropped. Unreliable partial pieces use the packet
  // number, and other bunches keep the default.
  if (h.reliable) {
    auto [it, fresh] = last_reliable_.try_emplace(h.channel_index, 0);
    h.sequence = ++it->second;
  } else if (h.partial) {
    h.sequence = ctx_.packets;
  }
  // The value is unused, but the bit has to be consumed to stay aligned.
  VRF_TRY(ignored, read_bit(r));
  if (h.partial) {
    VRF_TRY(initial, read_bit(r));
    VRF_TRY(final_piece, read_bit(r));
    h.partial_initial = *initial;
    h.partial_final = *final_piece;
  }
  // Only reliable or opening bunches carry a channel name: either a packed number kept as text, or
  // a string followed by 32 bits that are read and ignored.
  if (h.reliable || h.open) {
    VRF_TRY(numbered, read_bit(r));
    if (*numbered) {
      VRF_TRY(number, read_packed_int(r));
      h.channel_name = std::to_string(*number);
    } else {
      VRF_TRY(name, read_bit_string(r, 1024));
      VRF_TRY(number, read_bits(r, 32));
      h.channel_name = std::move(*name);
    }
  }
  VRF_TRY(bits, read_serialized_int(r, kMaxPayloadBits));
  h.payload_bits = *bits;
  // A bit position within the packet, from which handle_bunch later opens its own window on the
  // payload.
  h.payload_start = r.pos;
  if (r.left() < h.payload_bits)
    return fail(fmt::format("bunch on channel {} claims {} payload bits, {} left in the packet",
                            h.channel_index, h.payload_bits, r.left()));
  if (auto s = skip_bits(r, h.payload_bits); !s) return std::unexpected(std::move(s.error()));
  return h;
}

// The highest set bit of the last byte marks the end and is not data. For 3 bytes ending in 0x10,
// that bit is number 4, so the length is 8 * 2 + 4 = 20 bits. The packet must not be empty, and
// the zero test also protects __builtin_clz, which is undefined for 0.
Result<std::uint64_t> packet_bit_length_impl(Bytes packet) {
  const std::uint8_t last = packet.back();
  if (last == 0) return fail("packet's last byte is zero: no terminator bit");
  const unsigned top = 31 - static_cast<unsigned>(__builtin_clz(last));
  return 8 * (packet.size() - 1) + top;
}

void StreamReader::process_packet(Bytes packet) {
  auto bit_len = packet_bit_length_impl(packet);
  if (!bit_len) {
    ++counts_.packets_dropped;
    return;
  }
  auto reader = open_bit_reader(packet.data(), packet.size(), *bit_len);
  if (!reader) {
    ++counts_.packets_dropped;
    return;
  }
  headers_.clear();
  // All headers are read before any bunch is handled, so a packet whose headers go wrong midway is
  // dropped whole, with no bunch of it reaching the sink.
  while (reader->pos < reader->end) {
    auto h = read_bunch_header(*reader);
    if (!h) {
      ++counts_.packets_dropped;
      return;
    }
    headers_.push_back(std::move(*h));
  }
  for (const auto& h : headers_) {
    ++counts_.bunches;
    auto handled = handle_bunch(packet, h);
    if (fatal_) return;
    // An error costs only this bunch; the next one has its own payload position and is still
    // handled.
    if (!handled) ++counts_.bunches_dropped;
  }
}

// Takes complete bunches, whether they came whole or were joined from pieces. With no sink they
// are counted but not decoded.
Result<void> StreamReader::read_whole(const BunchHeader& h, BitReader& payload) {
  ++counts_.bunches_read;
  if (!options_.sink) return {};
  return options_.sink->read_bunch(h, payload, ctx_);
}

void StreamReader::discard_partial(std::uint32_t channel) {
  auto it = partials_.find(channel);
  if (it == partials_.end()) return;
  partial_bytes_ -= it->second.bytes.size();
  partials_.erase(it);
}

Result<void> StreamReader::take_partial(const BunchHeader& h, BitReader& payload, bool& read) {
  if (h.partial_initial) {
    // A new first piece replaces an unfinished bunch on the same channel.
    discard_partial(h.channel_index);
    PartialBunch fresh;
    fresh.header = h;
    fresh.sequence = h.sequence;
    fresh.reliable = h.reliable;
    partials_.emplace(h.channel_index, std::move(fresh));
  } else {
    auto it = partials_.find(h.channel_index);
    // A later piece without its beginning is passed over and is not an error.
    if (it == partials_.end()) return {};
    PartialBunch& p = it->second;
    // A piece must match the first one's reliability and follow on directly. After reliable piece
    // 4 only 5 fits; after an unreliable piece from packet 120, both 120 and 121 fit, as one
    // packet may hold several pieces.
    const bool in_order = p.reliable == h.reliable &&
                          (h.sequence == p.sequence + 1 || (!p.reliable && h.sequence == p.sequence));
    if (!in_order) {
      discard_partial(h.channel_index);
      return {};
    }
    p.sequence = h.sequence;
  }
  PartialBunch& p = partials_.find(h.channel_index)->second;
  const std::uint64_t bits = payload.left();
  if (bits > 0) {
    // Pieces are joined as whole bytes, so only the last may end inside one: 16 bits and then 5
    // give 21 bits in 3 bytes. More data after an uneven piece would land at the wrong bit, so the
    // bunch is given up.
    if (p.gathered_bits % 8 != 0 || (!h.partial_final && bits % 8 != 0)) {
      discard_partial(h.channel_index);
      return {};
    }
    const std::uint64_t add = (bits + 7) / 8;
    if (p.bytes.size() + add > kMaxPartialBytes) {
      discard_partial(h.channel_index);
      return fail(fmt::format("partial bunch on channel {} grew past its ceiling", h.channel_index));
    }
    if (partial_bytes_ + add > options_.partial_cap_bytes) {
      // Unlike the per-channel ceiling above, which gives up one bunch, this ends the whole read.
      fatal_ = Error(fmt::format(
          "partial bunches would hold more than {} bytes together; the replay is damaged",
          options_.partial_cap_bytes));
      return fail(fatal_->message());
    }
    VRF_TRY(piece, read_bit_array(payload, bits));
    p.bytes.insert(p.bytes.end(), piece->begin(), piece->end());
    p.gathered_bits += bits;
    partial_bytes_ += add;
    counts_.partial_bytes_peak = std::max(counts_.partial_bytes_peak, partial_bytes_);
  }
  if (!h.partial_final) return {};
  PartialBunch done = std::move(p);
  discard_partial(h.channel_index);
  // The reader works on the bytes in `done`, which therefore has to stay alive until read_whole
  // returns.
  auto whole = open_bit_reader(done.bytes.data(), done.bytes.size(), done.gathered_bits);
  if (!whole) return fail(std::move(whole.error()));
  read = true;
  return read_whole(done.header, *whole);
}

// Sends one bunch through the sink's hooks. An error at any step returns before after_bunch, so a
// sink can see before_bunch without its counterpart; a partial piece that is merely stored or
// passed over still gets both, with `read` false.
Result<bool> StreamReader::handle_bunch(Bytes packet, const BunchHeader& h) {
  if (options_.sink) options_.sink->before_bunch(h, ctx_);
  if (h.payload_start > std::numeric_limits<std::uint64_t>::max() - h.payload_bits)
    return fail("payload extent overflow");
  VRF_TRY(payload, bit_window(h.payload_start, h.payload_bits, packet.data(), packet.size()));
  if (h.has_exports) {
    VRF_TRY(rep_layout, read_bit(*payload));
    if (*rep_layout) return fail("bunch carries a rep-layout export, which is unsupported");
    VRF_TRY(count, read_bits(*payload, 32));
    if (*count > kMaxBunchExportGuids)
      return fail(fmt::format("implausible export guid count {}", *count));
    // Exported NetGUIDs sit in front of the payload proper. Reading them registers them in the
    // context before the content is decoded, and leaves the reader where the content starts.
    for (std::uint64_t i = 0; i < *count; ++i) {
      VRF_TRY(guid, read_net_guid(ctx_.guids, *payload, true));
    }
  }
  bool read = false;
  if (!h.partial) {
    read = true;
    if (auto r = read_whole(h, *payload); !r) return std::unexpected(std::move(r.error()));
  } else if (auto r = take_partial(h, *payload, read); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (options_.sink) options_.sink->after_bunch(h, read, ctx_);
  return true;
}

ReplayReadError read_error(Error e, ReplayReadError::Kind kind = ReplayReadError::Kind::Other) {
  ReplayReadError out;
  out.kind = kind;
  out.error = std::move(e);
  return out;
}

}  // namespace

std::uint32_t frame_time_ms(float seconds) { return frame_time_ms_impl(seconds); }

Result<std::uint64_t> packet_bit_length(Bytes packet) {
  // The inner function reads the last byte without checking, so the empty case is caught here.
  if (packet.empty()) return fail("packet is empty");
  return packet_bit_length_impl(packet);
}

ReplayResult<StreamSummary> read_replay_bytes(Bytes file, std::string match_id,
                                              std::string_view account_id,
                                              const StreamOptions& options) {
  auto header = read_replay_header(file);
  if (!header) return std::unexpected(read_error(std::move(header.error())));
  const auto chunks = read_replay_chunks(file, header->header_end);
  // Filled only when the build is not known, which is how that failure is told apart from the
  // other header errors.
  std::optional<UnknownBranch> unknown;
  auto info = read_header_chunk(file, chunks, account_id, &unknown);
  if (!info) {
    ReplayReadError e = read_error(std::move(info.error()));
    if (unknown) {
      e.kind = ReplayReadError::Kind::UnknownBranch;
      e.unknown = std::move(unknown);
    }
    return std::unexpected(std::move(e));
  }
  // The reader refers to `*info`, so the header info may be moved into the summary only after the
  // last chunk is read.
  StreamReader reader(*info, options);
  for (const auto& chunk : chunks) {
    if (chunk.kind != ChunkKind::ReplayData) continue;
    reader.read_chunk(file, chunk);
    if (reader.fatal()) return std::unexpected(read_error(*reader.fatal()));
  }
  StreamCounts& counts = reader.counts();
  // One decompressed chunk is enough to pass, even if its frames could not be read. A replay with
  // no data chunks passes too and returns empty counts.
  if (counts.data_chunks > 0 && counts.chunks_decompressed == 0)
    return std::unexpected(read_error(
        Error("none of the replay's data could be decompressed: " +
              reader.first_chunk_failure().value_or("no chunk could be read")),
        ReplayReadError::Kind::NothingDecompressed));
  StreamSummary out;
  out.match_id = std::move(match_id);
  out.header = std::move(*info);
  out.counts = counts;
  return out;
}

ReplayResult<StreamSummary> read_replay_file(const std::filesystem::path& path,
                                             std::string_view account_id,
                                             const StreamOptions& options) {
  auto id = replay_match_id(path);
  if (!id)
    return std::unexpected(read_error(Error("a replay's file name is its match id; this one is not")));
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(read_error(std::move(bytes.error())));
  // `bytes` owns the data that the call only views, and it lives until the call returns.
  return read_replay_bytes(as_bytes(*bytes), std::move(*id), account_id, options);
}

}  // namespace brenx::vrf
