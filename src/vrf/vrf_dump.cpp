// vrf-dump FILE: prints what a replay file says about itself (its header, chunk list, game build
// and players) without decompressing anything, for looking at real files and in tests.
#include <fmt/format.h>

#include <cstdio>

#include "common/files.hpp"
#include "vrf/container.hpp"
#include "vrf/header.hpp"

namespace {

const char* kind_name(brenx::vrf::ChunkKind k) {
  switch (k) {
    case brenx::vrf::ChunkKind::Header: return "header";
    case brenx::vrf::ChunkKind::ReplayData: return "replay data";
    case brenx::vrf::ChunkKind::Checkpoint: return "checkpoint";
    case brenx::vrf::ChunkKind::Event: return "event";
    case brenx::vrf::ChunkKind::Other: break;
  }
  return "other";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brenx::vrf;
  if (argc != 2) {
    fmt::print(stderr, "usage: vrf-dump FILE.vrf\n");
    return 2;
  }
  auto bytes = brenx::read_file(argv[1]);
  if (!bytes) {
    fmt::print(stderr, "cannot read {}: {}\n", argv[1], bytes.error().full());
    return 1;
  }
  Bytes file = as_bytes(*bytes);
  auto header = read_replay_header(file);
  if (!header) {
    fmt::print(stderr, "header: {}\n", header.error().full());
    return 1;
  }
  fmt::print("file version: {}\n", header->file_version);
  fmt::print("length: {} ms\n", header->length_ms);
  fmt::print("network version: {}\n", header->network_version);
  fmt::print("changelist: {}\n", header->changelist);
  fmt::print("friendly name: {}\n", debug_quote(header->friendly_name));
  fmt::print("live: {}, compressed: {}, encrypted: {}\n", header->is_live, header->is_compressed,
             header->is_encrypted);
  auto chunks = read_replay_chunks(file, header->header_end);
  fmt::print("chunks: {}\n", chunks.size());
  for (const auto& c : chunks)
    fmt::print("  at {}: {}, {} bytes\n", c.offset, kind_name(c.kind), c.size);
  auto events = read_replay_events(file, chunks);
  while (auto e = events.next())
    fmt::print("event {} {} at {} ms\n", debug_quote(e->group), debug_quote(e->id), e->time1_ms);
  auto facts = parse_header_chunk(file, chunks);
  if (!facts) {
    fmt::print(stderr, "header chunk: {}\n", facts.error().full());
    return 1;
  }
  fmt::print("header chunk version: {}, engine network version: {}, flags: {}\n",
             facts->info.version, facts->info.engine_network_version, facts->info.flags);
  if (facts->branch_index)
    fmt::print("branch: {} (known build {})\n", facts->info.branch, *facts->branch_index);
  else
    fmt::print("branch: {} (not a known build)\n", debug_quote(facts->info.branch));
  fmt::print("players: {}\n", facts->players.size());
  for (const auto& p : facts->players) fmt::print("  {} {}\n", p.subject, p.character_id);
  return 0;
}
