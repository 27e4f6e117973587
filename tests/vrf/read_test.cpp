// Whole reads of made replays: players' characters, movement through the sink, the utility
// actors with their owners, instigators and smoke landings; then the tracks and utility events
// built from them.
#include <gtest/gtest.h>

#include <cmath>
#include <cctype>
#include <cstring>
#include <map>

#include "vrf/read.hpp"
#include "vrf/replay_builder.hpp"
#include "vrf/track.hpp"
#include "vrf/utility.hpp"

namespace brenx::vrf {
namespace {

using test::BitWriter;
using test::SceneFrame;

constexpr std::string_view kMatch = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

ReaderTools copy_tools() {
  ReaderTools t;
  t.decompressor = std::make_shared<test::CopyCodec>();
  return t;
}

// Collects the moves by stream id in the order they arrive. The sink holds a pointer to this
// object, so the object must outlive the read.
struct Moves {
  std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, Move>>> by_stream;
  MoveSink sink() {
    return [this](std::uint32_t s, std::uint32_t t, const Move& m) { by_stream[s].emplace_back(t, m); };
  }
};

ReplayResult<DecodedReplay> read(const std::string& file, bool want_utility, Moves* moves = nullptr) {
  return read_replay_bytes(as_bytes(file), std::string(kMatch), test::kAccount, want_utility,
                           moves ? moves->sink() : MoveSink{}, copy_tools());
}

TEST(ReadReplay, PlayersCharactersAndMovesOfAMatch) {
  Moves moves;
  auto r = read(test::match_replay({.players = 3, .seconds = 2}), false, &moves);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->player_states.size(), 3u);
  const PlayerState& me = r->player_states.at(100);
  EXPECT_EQ(me.subject, std::string(test::kAccount));
  EXPECT_EQ(me.character, 200u);
  EXPECT_EQ(me.characters, (std::vector<CharacterSpan>{{0, 200}}));
  // Streams are keyed by the character's actor: 100 is the player state, and its moves are found
  // under its character, 200.
  ASSERT_EQ(moves.by_stream.size(), 3u);
  const auto& mine = moves.by_stream.at(200);
  ASSERT_EQ(mine.size(), 60u);
  EXPECT_EQ(mine[0].first, 33u);  // frame 1 of 30 a second
  EXPECT_EQ(mine[59].first, 2000u);
  EXPECT_DOUBLE_EQ(mine[0].second.location[0], 1);
  EXPECT_DOUBLE_EQ(mine[0].second.location[2], 120);
  EXPECT_DOUBLE_EQ(mine[0].second.pitch, 354.375);
  EXPECT_TRUE(r->utility_actors.empty());
}

// A frame's bunch opening a channel for an actor of that archetype, with more blocks after.
test::BunchSpec open_actor(std::uint32_t channel, std::uint32_t actor, std::uint32_t archetype,
                           const test::V3& at, const BitWriter& blocks = {}) {
  // The spawn data comes first in the bunch; the extra blocks are appended behind it and so arrive
  // in the same frame as the opening.
  BitWriter w = test::spawn(actor, archetype, at);
  w.append(blocks);
  return test::opening(channel, w);
}

BitWriter guid_value(std::uint32_t g) {
  BitWriter w;
  w.packed_int(g);
  return w;
}

BitWriter projectile_vector(const test::V3& v) {
  BitWriter w;
  w.serialized_int(20, 128);
  // The value goes through a signed integer first, since turning a negative double straight into
  // an unsigned one is undefined. The low 20 bits then hold two's complement: -7 becomes 0xFFFF9.
  // Fractions are cut off, and values must lie within -524288 to 524287.
  for (double c : v) w.bits(static_cast<std::uint64_t>(static_cast<std::int64_t>(c)), 20);
  return w;
}

BitWriter replicated_movement(const test::V3& at) {
  BitWriter w;
  // The first vector carries the location under test; the second, further down, is zero.
  w.bits(0, 4).append(projectile_vector(at));
  w.bit(true).bits(9, 8).bit(false).bit(false);
  return w.append(projectile_vector({0, 0, 0}));
}

// Smoke (handles Owner 0, Instigator 1, ReplicatedMovement 2) and its stop field.
BitWriter smoke_props(const std::vector<std::pair<std::uint32_t, BitWriter>>& props) {
  return test::actor_block(true, test::property_list(props));
}
// The stop goes out as a field list with the block's flag false, while the smoke's properties use
// a property list with the flag true.
BitWriter smoke_stop() {
  return test::actor_block(false, test::field_list({{0, guid_value(1)}}, 1));
}

TEST(ReadReplay, UtilityActorsOwnersAndTheSmokeLanding) {
  std::vector<SceneFrame> frames;
  // The player and its character (200), an ability owned by it, the smoke owned by the ability,
  // a hat that is not utility, and a static actor that has no archetype at all.
  BitWriter ps = test::player_state_block(test::kAccount, 200);
  frames.push_back({0, {open_actor(10, 100, test::kPlayerStateArchetype, {}, ps),
                        open_actor(30, 200, test::kCharacterArchetype, {}),
                        open_actor(51, 400, 9, {5, 5, 5},
                                   test::actor_block(true, test::property_list({{0, guid_value(200)}}))),
                        open_actor(60, 500, 11, {}), open_actor(61, 501, 0, {})}});
  frames.push_back({1, {open_actor(50, 300, 7, {1, 2, 3},
                                   smoke_props({{0, guid_value(400)},
                                                {2, replicated_movement({9, 9, 9})}}))}});
  frames.push_back({2, {test::on_channel(50, smoke_stop())}});
  // The first movement after the stop gives the landing. The one sent at 1 s comes before the stop
  // and the one at 4 s after the landing, so neither may count.
  frames.push_back({3, {test::on_channel(50, smoke_props({{2, replicated_movement({-7, 8, 100})}}))}});
  frames.push_back({4, {test::on_channel(50, smoke_props({{2, replicated_movement({1, 1, 1})}}))}});
  frames.push_back({5, {test::on_channel(50, {}, true), test::on_channel(51, {}, true)}});
  const std::string file = test::scene_replay(frames);

  auto r = read(file, true);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->utility_actors.size(), 1u);
  const UtilityActor& smoke = r->utility_actors[0];
  EXPECT_EQ(smoke.class_name, "Projectile_Wraith_4_Smoke_C");
  EXPECT_EQ(smoke.opened_ms, 1000u);
  EXPECT_EQ(*smoke.spawn_location, (Vec3{1, 2, 3}));
  EXPECT_TRUE(smoke.stopped);
  EXPECT_EQ(smoke.stopped_ms, 2000u);
  ASSERT_TRUE(smoke.landed);
  EXPECT_EQ(smoke.landed->landed_ms, 3000u);
  EXPECT_EQ(smoke.landed->landed_at, (Vec3{-7, 8, 100}));
  EXPECT_TRUE(smoke.closed);
  EXPECT_EQ(smoke.closed_ms, 5000u);
  // The ability's owner is kept although the ability is not utility: without 400 to 200 the chain
  // from the smoke could not reach the player's character.
  EXPECT_EQ(r->owners, (std::unordered_map<std::uint32_t, std::uint32_t>{{300, 400}, {400, 200}}));
  // The player state, the character, the ability and the hat are not utility.
  EXPECT_EQ(r->untracked_actors, 4u);

  // The smoke's event belongs to the player through the ability.
  auto events = build_utility_events(*r, collect_track_ids(r->player_states));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].subject, std::string(test::kAccount));
  // The order is opening time, class, place, closing time and subject, then the landing's time and
  // place, which are added when there was a landing.
  EXPECT_EQ(utility_events_json(events)[0],
            Json::parse(R"([1000,"Projectile_Wraith_4_Smoke_C",1.0,2.0,3.0,5000,")" +
                        std::string(test::kAccount) + R"(",3000,-7.0,8.0,100.0])"));

  // Without utility collection only the players are kept.
  auto plain = read(file, false);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->utility_actors.empty());
  EXPECT_TRUE(plain->owners.empty());
  EXPECT_TRUE(plain->instigators.empty());
  EXPECT_EQ(plain->untracked_actors, 0u);
  EXPECT_EQ(plain->player_states.size(), 1u);
}

TEST(ReadReplay, CharacterTimelineAndEmptySubjects) {
  std::vector<SceneFrame> frames;
  frames.push_back({1, {open_actor(10, 100, test::kPlayerStateArchetype, {},
                                   test::player_state_block(test::kAccount, 7))}});
  frames.push_back({2, {test::on_channel(10, test::player_state_block("", 7))}});
  frames.push_back({3, {test::on_channel(10, test::player_state_block("", 9))}});
  frames.push_back({4, {test::on_channel(10, test::player_state_block("", 7))}});
  frames.push_back({5, {test::on_channel(10, test::player_state_block("", 0))}});
  auto r = read(test::scene_replay(frames), false);
  ASSERT_TRUE(r) << r.error().message();
  const PlayerState& ps = r->player_states.at(100);
  EXPECT_EQ(ps.subject, std::string(test::kAccount));
  // A span starts when the character changes: 7 again at 2 s adds nothing, while 9 at 3 s and 7 at
  // 4 s each start one. The 0 at 5 s adds no span, leaves 7 as the current character and is
  // counted in null_characters. The empty subjects do not erase the account.
  EXPECT_EQ(ps.characters, (std::vector<CharacterSpan>{{1000, 7}, {3000, 9}, {4000, 7}}));
  EXPECT_EQ(ps.character, 7u);
  EXPECT_EQ(r->null_characters, 1u);
}

TEST(UtilityClasses, Names) {
  struct Case {
    std::string_view name;
    bool utility;
  };
  // TimedBomb_C must match to its end, while Pawn_ and GameObject_ work as prefixes that need
  // their underscore: Pawn_X passes and Pawn does not. A leading Default__ does not stop a match.
  for (auto c : {Case{"TimedBomb_C", true}, Case{"TimedBomb_C2", false}, Case{"Pawn_X", true},
                 Case{"Pawn", false}, Case{"Default__Projectile_Wraith_4_Smoke_C", true},
                 Case{"GameObject_", true}, Case{"Ability_Wraith_4_C", false}})
    EXPECT_EQ(is_utility_class(c.name), c.utility) << c.name;
  EXPECT_TRUE(is_wraith_smoke_class("Default__Projectile_Wraith_4_Smoke_C"));
  EXPECT_FALSE(is_wraith_smoke_class("Projectile_Wraith_4_Smoke_C2"));
  BitWriter zero;
  // projectile_vector writes 20 in this place. Here it is 64, or 0x40, and the error must name
  // that header although no components follow it.
  zero.serialized_int(64, 128);
  const std::string b = zero.bytes();
  auto r = *open_bit_reader(reinterpret_cast<const std::uint8_t*>(b.data()), b.size(), zero.size());
  auto v = read_projectile_vector(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "vector header 0x40: not the measured shape");
}

// ---- Tracks

Move at(double x, double yaw = 0) {
  Move m;
  m.location = {x, 0, 0};
  m.yaw = yaw;
  return m;
}

TEST(Tracks, TheSinkKeepsOneSampleATenthOfASecond) {
  SampleStore store;
  // 1005 falls too close to 1000 and is dropped, though moves_seen still counts it.
  for (std::uint32_t t : {1000u, 1005u, 1123u}) store.take(40, t, at(t));
  ASSERT_EQ(store.streams[40].size(), 2u);
  auto encoded = encode_track(store.streams[40]);
  ASSERT_TRUE(encoded);
  // The head takes 8 bytes, with the start time and then the sample count. Each sample takes 9: a
  // time step, x, y and z in two bytes each, and one byte of yaw.
  ASSERT_EQ(encoded->size(), 8u + 18u);
  auto u16 = [&](std::size_t at) { return (*encoded)[at] | ((*encoded)[at + 1] << 8); };
  EXPECT_EQ(u16(0), 1000);
  EXPECT_EQ(u16(4), 2);
  EXPECT_EQ(u16(8), 0);
  // Steps are 10 ms long and cut, not rounded up: 123 ms after the start gives 12.
  EXPECT_EQ(u16(17), 12);  // 1120, not 1123
  EXPECT_EQ(store.moves_seen, 3u);
}

TEST(Tracks, EncodingLimits) {
  auto one = [](MoveSample a, MoveSample b) {
    std::vector<MoveSample> s = {a, b};
    return encode_track(s);
  };
  // A step has 16 bits: 655359 ms gives 65535, the largest that fits, and 655360 ms would give
  // 65536.
  auto gap = one({0}, {655359});
  ASSERT_TRUE(gap);
  EXPECT_EQ((*gap)[17], 0xFF);
  EXPECT_EQ((*gap)[18], 0xFF);
  EXPECT_EQ(one({0}, {655360}).error().message(), "a gap of 655360 ms is too long to encode");
  // Positions are decimetres in a signed 16-bit number: -327675 cm is -32767.5 and rounds to
  // -32768, which fits, while +32767.5 rounds to 32768, one past the largest. NaN is refused with
  // the same error.
  auto low = one({0}, {0, -327675});
  ASSERT_TRUE(low);
  EXPECT_EQ(static_cast<std::int16_t>((*low)[19] | ((*low)[20] << 8)), -32768);
  EXPECT_EQ(one({0}, {0, 327675}).error().message(), "position 327675 cm is off the map");
  EXPECT_EQ(one({0}, {0, NAN}).error().message(), "position nan cm is off the map");
  struct Yaw {
    float yaw;
    std::uint8_t byte;
  };
  // A turn has 256 steps, and the yaw is first brought into one turn: -90 is 270, and 270 / 360 *
  // 256 = 192. 359.999 is cut to 255 rather than rounded to 256, and NaN gives 0.
  for (Yaw y : {Yaw{-90, 192}, Yaw{359.999f, 255}, Yaw{720, 0}, Yaw{NAN, 0}, Yaw{45, 32}}) {
    auto e = one({0}, {0, 0, 0, 0, y.yaw});
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[25], y.byte) << y.yaw;
  }
}

DecodedReplay players(std::vector<std::pair<std::uint32_t, PlayerState>> states) {
  DecodedReplay r;
  for (auto& [actor, ps] : states) r.player_states[actor] = ps;
  return r;
}

// Undoes the time part of the encoding: a 32-bit start, then for each sample a step counted from
// the sample before, so the steps are added up. From a start of 0, a first step of 0 and a second
// of 100 give 0 and 1000 ms.
std::vector<std::uint32_t> times(const PlayerTrack& t) {
  std::vector<std::uint32_t> out;
  std::uint32_t at = t.encoded[0] | (t.encoded[1] << 8) | (t.encoded[2] << 16) | (t.encoded[3] << 24);
  for (std::size_t k = 0; k < t.sample_count; ++k) {
    at += 10 * (t.encoded[8 + 9 * k] | (t.encoded[9 + 9 * k] << 8));
    out.push_back(at);
  }
  return out;
}

TEST(Tracks, CharactersOfOnePlayerMergeAlongTheTimeline) {
  const std::string me(test::kAccount);
  auto store_with = [] {
    SampleStore s;
    // Stream 7 gets six samples and stream 9 two, and both have one at 5000, so the merge must
    // choose there. Their x values, 1000 and 2000 cm, tell which stream a kept sample came from.
    for (std::uint32_t t = 0; t <= 5000; t += 1000) s.take(7, t, at(1000));
    for (std::uint32_t t = 5000; t <= 6000; t += 1000) s.take(9, t, at(2000));
    s.take(11, 0, at(3));  // no player state names 11
    return s;
  };
  // The timeline names 9 from 5000 on: the sample of 9 at 5000 is kept, the one of 7 is not.
  PlayerState ps;
  std::string upper = me;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ps.subject = upper;  // an account in other letter case still ties
  ps.characters = {{0, 7}, {5000, 9}};
  auto store = store_with();
  auto tracks = build_player_tracks(store, players({{100, ps}}), me);
  ASSERT_TRUE(tracks) << tracks.error().message();
  ASSERT_EQ(tracks->size(), 1u);
  EXPECT_EQ(times((*tracks)[0]), (std::vector<std::uint32_t>{0, 1000, 2000, 3000, 4000, 5000, 6000}));
  // Index 5 is the disputed sample at 5000; its x starts after the 8-byte head, five samples of 9
  // bytes and its own 2-byte step.
  EXPECT_EQ((*tracks)[0].encoded[10 + 9 * 5], 200);  // x in dm, from character 9

  // Without a timeline both are kept and the longer stream wins the tie at 5000.
  PlayerState two;
  two.subject = me;
  two.character = 9;
  PlayerState seven;
  seven.subject = me;
  seven.character = 7;
  store = store_with();
  tracks = build_player_tracks(store, players({{100, two}, {102, seven}}), me);
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 1u);
  // Six and two samples, less the one dropped at 5000.
  EXPECT_EQ((*tracks)[0].sample_count, 7u);
  EXPECT_EQ((*tracks)[0].encoded[10 + 9 * 5], 100);  // from character 7, the longer stream

  // Another account has no track.
  store = store_with();
  auto other = build_player_tracks(store, players({{100, ps}}), "someone-else");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "no movement in that replay could be tied to this account");
}

// ---- Utility events

TEST(UtilityEvents, SubjectsThroughOwnersAndInstigators) {
  DecodedReplay r;
  auto add = [&](std::uint32_t guid, std::optional<Vec3> at, std::uint32_t opened) {
    UtilityActor a;
    a.actor_guid = guid;
    a.spawn_location = at;
    a.class_name = "Projectile_X";
    a.opened_ms = opened;
    r.utility_actors.push_back(a);
  };
  add(1, Vec3{-1234.5, 0.4, INFINITY}, 50);  // owner chain of three steps
  add(2, Vec3{0, 0, 0}, 10);                  // needs a fourth step
  add(3, Vec3{0, 0, 0}, 50);                  // instigated by a character
  add(4, std::nullopt, 5);                    // no spawn place: no event
  // Actor 1 reaches 900 through 11 and 12, in three steps. Actor 2 would need a fourth, which is
  // past the limit of the walk, so its event has no subject.
  r.owners = {{1, 11}, {11, 12}, {12, 900}, {2, 21}, {21, 22}, {22, 23}, {23, 900}, {3, 901}};
  r.instigators = {{3, 900}};
  const std::unordered_map<std::uint32_t, std::string> characters = {{900, "p1"}, {901, "p2"}};
  auto events = build_utility_events(r, characters);
  // Events are sorted by opening time, so actor 2 (10 ms) comes before actors 1 and 3 (50 ms),
  // which keep the order they were added in.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].opened_ms, 10u);
  EXPECT_EQ(events[0].subject, std::nullopt);
  EXPECT_EQ(events[1].subject, "p1");
  EXPECT_EQ(events[2].subject, "p1");  // the instigator wins over the owner p2
  const Json j = utility_events_json(events);
  // Coordinates are rounded to whole numbers, halves away from zero: -1234.5 becomes -1235.0 and
  // 0.4 becomes 0.0. JSON has no infinity, so z is null, and the closing time is null for an actor
  // that never closed.
  EXPECT_EQ(j[1].dump(), R"([50,"Projectile_X",-1235.0,0.0,null,null,"p1"])");
  EXPECT_EQ(j[0][6], nullptr);
  // An actor that did not land ends at the subject, without the four landing entries.
  EXPECT_EQ(j[0].size(), 7u);
}

}  // namespace
}  // namespace brenx::vrf
