// vrf-dump FILE: prints what a replay file says about itself (its header, chunk list, game build
// and players) and, when the replay decompressor is at hand, what its data holds: the moves per
// stream and the players' states. For looking at real files and in tests.
#include <fmt/format.h>

#include <cstdio>
#include <map>

#include "common/files.hpp"
#include "vrf/container.hpp"
#include "vrf/header.hpp"
#include "vrf/read.hpp"
#include "vrf/replays.hpp"

namespace {

// The switch has no default label, so compilers that check enum switches can point out a newly
// added kind. `Other`, and a value without a case, reach the return below it.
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

// Running tally of one stream. An entry is created by the stream's first move, so the two times
// are set in every entry that gets printed.
struct StreamMoves {
  std::uint64_t count = 0;
  std::uint32_t first_ms = 0;
  std::uint32_t last_ms = 0;
};

// Reads the data chunks (for the first player named, whom the read requires) and prints the moves
// per stream, the players' states and the utility counts.
void print_data(brenx::vrf::Bytes file, const char* path,
                const std::vector<brenx::vrf::Player>& players) {
  using namespace brenx::vrf;
  const ReaderTools tools = program_reader_tools();
  // Not an error for the tool: the reason is printed, and main still returns 0 after the header
  // facts it has already shown.
  if (!tools.decompressor) {
    fmt::print("data: not read: {}\n", tools.no_decompressor);
    return;
  }
  std::map<std::uint32_t, StreamMoves> streams;
  // Called with each move during the read, so `streams` has to outlive that call. The old count is
  // tested before it goes up: moves at 40, 55 and 90 ms give first 40, last 90, count 3. `last_ms`
  // is the time of the move delivered last, not a computed maximum.
  auto sink = [&streams](std::uint32_t id, std::uint32_t t, const Move&) {
    StreamMoves& s = streams[id];
    if (s.count++ == 0) s.first_ms = t;
    s.last_ms = t;
  };
  // front() on an empty list is undefined, so a replay that names no players goes on with an empty
  // account.
  const std::string account = players.empty() ? std::string() : players.front().subject;
  auto read = read_replay_bytes(file, replay_match_id(path).value_or(""), account, true, sink, tools);
  // Moves may already have been counted when the read fails; they are not printed, so partial
  // tallies never look like a full result.
  if (!read) {
    fmt::print("data: {}\n", read.error().error.full());
    return;
  }
  std::uint64_t total = 0;
  for (const auto& [id, s] : streams) total += s.count;
  fmt::print("moves: {} in {} streams\n", total, streams.size());
  for (const auto& [id, s] : streams)
    fmt::print("  stream {}: {} moves, {}..{} ms\n", id, s.count, s.first_ms, s.last_ms);
  // Copied into an ordered map so the lines come out by rising actor number, which keeps the dumps
  // of two files easy to compare.
  const std::map<std::uint32_t, PlayerState> states(read->player_states.begin(),
                                                    read->player_states.end());
  fmt::print("player states: {}\n", states.size());
  for (const auto& [actor, ps] : states) {
    std::string characters;
    // Each entry brings its own leading space, which is why the format below has none after
    // "characters": 12 at 3400 ms and 15 at 9000 ms print as "characters 12@3400ms 15@9000ms".
    for (const auto& c : ps.characters) characters += fmt::format(" {}@{}ms", c.character_guid, c.time_ms);
    fmt::print("  actor {}: subject {}, character {}, characters{}\n", actor,
               ps.subject.value_or("-"), ps.character ? std::to_string(*ps.character) : "-",
               characters.empty() ? " none" : characters);
  }
  fmt::print("utility actors: {}, untracked actors: {}, null characters: {}\n",
             read->utility_actors.size(), read->untracked_actors, read->null_characters);
}

}  // namespace

// Prints from the outside in, so what was readable is already shown when a later step fails.
// Returns 2 for wrong usage and 1 when the file, its header or its header chunk cannot be read. A
// failed data read is only printed and leaves the result at 0.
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
  // The chunk list starts where the file header ends, so the header has to be read first. The
  // event reader and the header chunk parser below both work from this one list.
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
  // An unset index means the branch matched no known build. Its text is then quoted, as the file's
  // other free text is.
  if (facts->branch_index)
    fmt::print("branch: {} (known build {})\n", facts->info.branch, *facts->branch_index);
  else
    fmt::print("branch: {} (not a known build)\n", debug_quote(facts->info.branch));
  fmt::print("players: {}\n", facts->players.size());
  for (const auto& p : facts->players) fmt::print("  {} {}\n", p.subject, p.character_id);
  // The data is decoded only for a known build; for others the dump ends with the players.
  if (facts->branch_index) print_data(file, argv[1], facts->players);
  return 0;
}
