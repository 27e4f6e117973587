/*
 * Runs the stream reader with a sink that decodes actor bunches, then gathers what was found into
 * one DecodedReplay. The sink's hooks depend on their order: the first copies the channel's state,
 * the second turns the payload into content blocks, and the third hands both to the bookkeeping.
 * The channel table, blocks and records belong to a sink made for a single read. The overload that
 * takes a path gets the match id from the file name, loads the file and passes its bytes to the
 * in-memory overload.
 */
#include "vrf/read.hpp"

#include "common/files.hpp"
#include "vrf/replays.hpp"

namespace brenx::vrf {

namespace {

// The actor reader and the bookkeeping behind the data stream.
class ActorSink final : public BunchSink {
 public:
  ActorSink(const PayloadTransform& transform, bool want_utility, MoveSink sink)
      : transform_(transform), book_(want_utility, std::move(sink)) {}

  void before_bunch(const BunchHeader& h, StreamContext&) override {
    // A copy is kept, not a pointer into the table, because reading the bunch can change the table
    // before the bookkeeping asks what the channel was. Clearing the blocks matters too: a partial
    // piece reaches after_bunch with no read_bunch in between, and would otherwise present the
    // previous bunch's blocks again.
    auto it = channels_.find(h.channel_index);
    before_ = it == channels_.end() ? std::nullopt : std::optional<ActorChannel>(it->second);
    blocks_.clear();
  }

  Result<void> read_bunch(const BunchHeader& h, BitReader& payload, StreamContext& ctx) override {
    auto blocks = read_actor_bunch(payload, h, ctx.guids, channels_, ctx.branch_index, transform_);
    if (!blocks) return std::unexpected(std::move(blocks.error()));
    blocks_ = std::move(*blocks);
    return {};
  }

  void after_bunch(const BunchHeader& h, bool, StreamContext& ctx) override {
    book_.track_actor_after_bunch(h, before_, channels_, blocks_, ctx.time_ms, ctx.guids,
                                  ctx.groups);
  }

  ActorRecords& records() { return book_.records(); }

 private:
  // Held by reference, so the transform has to outlive the sink.
  const PayloadTransform& transform_;
  Bookkeeping book_;
  ChannelTable channels_;
  std::optional<ActorChannel> before_;
  std::vector<ContentBlock> blocks_;
};

}  // namespace

ReaderTools program_reader_tools() {
  ReaderTools t;
  // A decompressor that fails to load is no error here; its message is kept and becomes the
  // failure of a chunk that needs decompressing.
  if (auto d = replay_decompressor())
    t.decompressor = *d;
  else
    t.no_decompressor = d.error().message();
  t.transform = program_payload_transform();
  return t;
}

ReplayResult<DecodedReplay> read_replay_bytes(Bytes file, std::string match_id,
                                              std::string_view account_id, bool want_utility,
                                              MoveSink sink, const ReaderTools& tools) {
  // This local shared pointer keeps the transform alive for the whole read, since the sink only
  // refers to it.
  const auto transform = tools.transform ? tools.transform : identity_transform();
  ActorSink actors(*transform, want_utility, std::move(sink));
  StreamOptions o;
  o.decompressor = tools.decompressor.get();
  o.no_decompressor = tools.no_decompressor;
  o.partial_cap_bytes = tools.partial_cap_bytes;
  o.sink = &actors;
  // Four arguments ending in StreamOptions select the stream reader's overload, so this is not
  // recursion.
  auto summary = read_replay_bytes(file, std::move(match_id), account_id, o);
  if (!summary) return std::unexpected(std::move(summary.error()));
  // The per-read caches go with the sink; the records move into the result.
  ActorRecords& r = actors.records();
  DecodedReplay out;
  out.match_id = std::move(summary->match_id);
  out.branch = std::move(summary->header.branch);
  out.utility_actors = std::move(r.utility_actors);
  out.utility_index = std::move(r.utility_index);
  out.owners = std::move(r.owners);
  out.instigators = std::move(r.instigators);
  out.untracked_actors = r.untracked_actors;
  out.player_states = std::move(r.player_states);
  out.null_characters = r.null_characters;
  out.counts = summary->counts;
  return out;
}

ReplayResult<DecodedReplay> read_replay(const std::filesystem::path& path,
                                        std::string_view account_id, bool want_utility,
                                        MoveSink sink, const ReaderTools& tools) {
  // The name is checked before the file is loaded, so a misnamed file costs no read.
  auto id = replay_match_id(path);
  if (!id) {
    ReplayReadError e;
    e.error = Error("a replay's file name is its match id; this one is not");
    return std::unexpected(std::move(e));
  }
  auto bytes = read_file(path);
  if (!bytes) {
    ReplayReadError e;
    e.error = std::move(bytes.error());
    return std::unexpected(std::move(e));
  }
  return read_replay_bytes(as_bytes(*bytes), std::move(*id), account_id, want_utility,
                           std::move(sink), tools);
}

}  // namespace brenx::vrf
