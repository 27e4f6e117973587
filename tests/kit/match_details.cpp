/*
 * Builds a synthetic match document as JSON from a MatchShape, drawing its random choices from one
 * seeded generator. The Builder's constructor sets up ten players and the item ids, then build()
 * decides who wins each round and simulates the rounds in order. Each round invents kills, plant,
 * defuse and damage that agree with its winner, and adds to the totals kept in the players. The
 * document step runs last because it reads those totals. Since the draws share one stream, adding,
 * removing or moving a draw changes what follows it for the same seed.
 */
#include "kit/match_details.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <numbers>
#include <vector>

namespace brenx::test {
namespace {

// splitmix64: a fixed generator, so the document does not depend on the standard library's
// distributions (which differ between implementations).
struct Rng {
  std::uint64_t state;
  // Advances the state by a fixed step and returns a mixed copy of it; unsigned overflow wraps,
  // which the algorithm relies on.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Both ends are included, so range(9, 21) has 13 possible results. `hi` must not be below `lo`.
  // A range of one value still uses up a draw.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1)); }
  bool chance(int percent) { return range(0, 99) < percent; }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53, so the
  // result is at least 0 and below 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Spreads two draws over the 8-4-4-4-12 layout: 32, 16 and 16 bits from the first, 16 and 48
  // from the second. No version or variant bits are set. In upper case only letters change,
  // because digits and dashes sort below 'a'.
  std::string uuid(bool upper = false) {
    auto a = next(), b = next();
    std::string s = fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFFF,
                                b >> 48, b & 0xFFFFFFFFFFFFull);
    if (upper) std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
    return s;
  }
};

// Indexed by Player::index together with kTags. The mix of spaces, accents, Japanese and Greek
// gives readers of the document text that is not plain ASCII.
constexpr std::array<const char*, 10> kNames = {"Nightfall", "Zoë",   "ヒカル",   "sova main", "Ωmega",
                                                "Tessellate", "brim", "KAYO-fan", "lurkr",    "Ash"};
constexpr std::array<const char*, 10> kTags = {"EUW", "0001", "jp1", "7777", "GR", "TES", "na1", "K0", "lurk", "ash"};

// `index` is the player's position in players_ and also the number that kills, damage and the
// alive sets use. The scores, kills, deaths, assists and casts start at zero and grow round by
// round.
struct Player {
  std::string id, team, party, agent, card, title, border;
  int index = 0, tier = 0;
  int score = 0, kills = 0, deaths = 0, assists = 0;
  int casts[4] = {0, 0, 0, 0};
};

// Players are given by index. `round_time` is in milliseconds from the start of the round, and
// `assistants` holds at most two living teammates of the killer.
struct Kill {
  int killer, victim;
  int round_time;
  std::vector<int> assistants;
};

// Meant for a single build(): the totals in players_ are never reset, so a second call would add
// to those of the first.
class Builder {
 public:
  // Players 0 to 4 are Red and 5 to 9 Blue. The first two of each team share a party: i % 5 < 2
  // holds for 0, 1, 5 and 6.
  explicit Builder(const MatchShape& shape) : shape_(shape), rng_{shape.seed} {
    for (auto& w : weapons_) w = rng_.uuid(true);
    for (auto& a : armors_) a = rng_.uuid(true);
    std::string parties[2] = {rng_.uuid(), rng_.uuid()};
    for (int i = 0; i < 10; ++i) {
      Player p;
      p.index = i;
      p.id = rng_.uuid();
      p.team = i < 5 ? "Red" : "Blue";
      // Some players queue together; the rest are alone in their party.
      p.party = (i % 5 < 2) ? parties[i / 5] : rng_.uuid();
      p.agent = rng_.uuid();
      p.card = rng_.uuid();
      p.title = rng_.chance(20) ? "" : rng_.uuid();
      p.border = rng_.uuid();
      p.tier = rng_.range(9, 21);
      players_.push_back(p);
    }
  }

  // Needs at least one round. Red is always the winning side: 24 rounds end 13 to 11, and 13
  // rounds end 7 to 6.
  Json build() {
    const int n = shape_.rounds;
    // The winning side takes the last round and half the rounds plus one; the order of the
    // others is shuffled.
    int red_wins = n / 2 + 1;
    std::vector<char> red_won(n, 0);
    for (int i = 0; i < red_wins; ++i) red_won[n - 1 - i] = 1;
    // A Fisher-Yates shuffle that starts at n - 2, so the win already placed in the last slot
    // stays there and the match ends on a round won by the winner.
    for (int i = n - 2; i > 0; --i) std::swap(red_won[i], red_won[rng_.range(0, i)]);

    Json rounds = Json::array();
    Json all_kills = Json::array();
    // Running match clock. It is moved past the buy phase before each round, so round() gets the
    // moment play starts, and past round_length_ afterwards, which round() has just set.
    std::int64_t game_ms = 0;
    for (int r = 0; r < n; ++r) {
      game_ms += 30000;  // buy phase
      rounds.push_back(round(r, red_won[r] != 0, game_ms, all_kills));
      game_ms += round_length_;
    }
    return document(std::move(rounds), std::move(all_kills), red_wins, n - red_wins, game_ms);
  }

 private:
  // The key for a player's id differs between the two naming styles of the document, so code that
  // writes an id as a field of its own goes through here.
  const char* id_key() const { return shape_.player_data_names ? "subject" : "puuid"; }

  Json location() { return Json{{"x", rng_.range(-9000, 9000)}, {"y", rng_.range(-9000, 9000)}}; }

  // Lists the living players of both teams except `except`; -1 leaves nobody out. A kill passes
  // its victim, who still counts as alive in the set taken before that kill.
  Json player_locations(const std::array<bool, 10>& alive, int except) {
    Json out = Json::array();
    for (const auto& p : players_) {
      if (!alive[p.index] || p.index == except) continue;
      out.push_back({{id_key(), p.id},
                     {"viewRadians", rng_.unit() * 2 * std::numbers::pi},
                     {"location", location()}});
    }
    return out;
  }

  // One round: who dies in which order, when the spike goes down, what everyone bought.
  Json round(int r, bool red_won, std::int64_t round_start_ms, Json& all_kills) {
    // Red attacks in rounds 0 to 11, Blue in 12 to 23, and from round 24 on they alternate, Red
    // taking the even ones.
    const bool red_attacks = r < 12 || (r >= 24 && r % 2 == 0);
    const std::string winner = red_won ? "Red" : "Blue";
    // Equal flags mean the attackers won. If Blue wins round 12, both are false, and Blue was
    // indeed attacking.
    const bool attackers_won = red_won == red_attacks;
    // True for players of the winning team. It follows that `side_of(i) == attackers_won` picks
    // the attackers whichever side won, which the plant code below uses.
    auto side_of = [&](int i) { return players_[i].team == winner; };

    // Attackers who win either wipe the defenders or plant and let the spike go off; defenders
    // either wipe the attackers before a plant or defuse.
    const bool planted = rng_.chance(attackers_won ? 55 : 45);
    const std::string code = planted ? (attackers_won ? "Detonate" : "Defuse") : "Elimination";
    // Without a plant the whole losing team dies. After a plant that goes off, at least one
    // defender must survive, or the round would have been an elimination, so a drawn 5 becomes 4.
    int loser_deaths = planted ? rng_.range(attackers_won ? 1 : 2, 5) : 5;
    if (planted && attackers_won) loser_deaths = std::min(loser_deaths, 4);
    // At most four winners die, so someone is always left to make the last kills and to defuse.
    int winner_deaths = rng_.range(0, 4);

    std::array<bool, 10> alive;
    alive.fill(true);
    auto alive_of = [&](bool winners) {
      std::vector<int> out;
      for (int i = 0; i < 10; ++i)
        if (alive[i] && side_of(i) == winners) out.push_back(i);
      return out;
    };
    // `from` must not be empty, as the remainder would divide by zero. The limits on deaths above
    // and the order of kills below see to that.
    auto pick = [&](const std::vector<int>& from) { return from[rng_.next() % from.size()]; };

    std::vector<Kill> kills;
    std::vector<std::array<bool, 10>> alive_before;  // alive set before each kill
    int t = rng_.range(6000, 20000);
    // Each pass kills one player and lowers one of the two counters, until both are used up.
    while (loser_deaths > 0 || winner_deaths > 0) {
      auto losers = alive_of(false);
      auto winners = alive_of(true);
      // The last living loser may only die once no winner deaths are left, since someone has to
      // make those kills. With one loser alive, one loser death and two winner deaths to go, both
      // winners die first.
      bool last_loser_pending = loser_deaths == 1 && losers.size() == 1;
      bool winner_dies = winner_deaths > 0 && !losers.empty() &&
                         (loser_deaths == 0 || last_loser_pending || rng_.chance(40));
      Kill k;
      k.victim = pick(winner_dies ? winners : losers);
      k.killer = pick(winner_dies ? losers : winners);
      // Each living teammate of the killer has a 30% chance to assist, asked in index order until
      // two are found.
      for (int mate : (winner_dies ? losers : winners))
        if (mate != k.killer && k.assistants.size() < 2 && rng_.chance(30)) k.assistants.push_back(mate);
      k.round_time = t;
      t += rng_.range(1500, 14000);
      // Stored before the victim is removed, so alive_before[k] is the state after k kills, with
      // victim k still in it.
      alive_before.push_back(alive);
      alive[k.victim] = false;
      kills.push_back(k);
      (winner_dies ? winner_deaths : loser_deaths) -= 1;
    }

    // The spike goes down after some kills, by an attacker still alive then.
    int plant_after = 0, plant_time = 0, planter = -1, defuser = -1, defuse_time = 0;
    std::array<bool, 10> alive_at_plant{};
    if (planted) {
      // Collects each number of kills after which an attacker is still alive. The `break` adds
      // each number once, so they are equally likely. Zero always qualifies, as everyone is alive
      // then, so the list is never empty.
      std::vector<int> choices;
      for (size_t k = 0; k <= kills.size(); ++k) {
        const auto& set = k < kills.size() ? alive_before[k] : alive;
        for (int i = 0; i < 10; ++i)
          if (set[i] && side_of(i) == attackers_won) {
            choices.push_back(static_cast<int>(k));
            break;
          }
      }
      plant_after = choices[rng_.next() % choices.size()];
      alive_at_plant = static_cast<size_t>(plant_after) < kills.size() ? alive_before[plant_after] : alive;
      // A plant before the first kill comes 2.5 seconds ahead of it but not before 15 seconds; a
      // later one follows the previous kill by 0.7 seconds. With a first kill at 10000 the plant
      // is at 15000.
      plant_time = plant_after == 0 ? std::max(15000, kills.empty() ? 40000 : kills[0].round_time - 2500)
                                    : kills[plant_after - 1].round_time + 700;
      // Later kills move behind the plant.
      for (size_t k = plant_after; k < kills.size(); ++k)
        kills[k].round_time = std::max(kills[k].round_time, plant_time + 1200 + 900 * static_cast<int>(k));
      std::vector<int> can_plant;
      for (int i = 0; i < 10; ++i)
        if (alive_at_plant[i] && side_of(i) == attackers_won) can_plant.push_back(i);
      planter = pick(can_plant);
      // The defuser is a defender alive at the end of the round, and finishes 7 seconds after the
      // plant or the last kill, whichever is later.
      if (!attackers_won) {
        defuser = pick(alive_of(true));
        defuse_time = (kills.empty() ? plant_time : std::max(plant_time, kills.back().round_time)) + 7000;
      }
    }
    // Left for build() to advance its clock. A detonation comes 45 seconds after the plant, so a
    // plant at 15000 gives 60000; an elimination ends with its last kill.
    round_length_ = planted ? (attackers_won ? plant_time + 45000 : defuse_time)
                            : (kills.empty() ? 100000 : kills.back().round_time);

    // Damage: each kill is about 150 from the killer and a little from the assistants, plus
    // some damage that killed nobody.
    std::map<std::pair<int, int>, std::array<int, 4>> damage;  // (from, to) -> damage, leg, body, head
    // Adds damage to a pair of players, whose entry starts at zero, and one hit per full 40
    // points, at least one: 150 gives 3 hits. One in ten hits the legs; of the others a quarter
    // hit the head and the rest the body.
    auto hit = [&](int from, int to, int amount) {
      auto& d = damage[{from, to}];
      d[0] += amount;
      int shots = std::max(1, amount / 40);
      for (int s = 0; s < shots; ++s) d[1 + (rng_.chance(10) ? 0 : rng_.chance(25) ? 2 : 1)] += 1;
    };
    for (const auto& k : kills) {
      int assist_damage = 0;
      for (int a : k.assistants) {
        int amount = rng_.range(20, 70);
        hit(a, k.victim, amount);
        assist_damage += amount;
      }
      // The killer deals what the assistants left of 150: after 50 and 60 that is 40. Two
      // assistants deal at most 140 together, so the killer's part is at least 10.
      hit(k.killer, k.victim, std::max(1, 150 - assist_damage));
    }
    for (int extra = rng_.range(0, 4); extra > 0; --extra) {
      int from = rng_.range(0, 9);
      int to = rng_.range(0, 9);
      // A pair from the same team, or a player paired with himself, is dropped, so there may be
      // fewer extra hits than drawn.
      if (players_[from].team != players_[to].team) hit(from, to, rng_.range(9, 80));
    }

    // Per-player round stats.
    const bool pistol = r == 0 || r == 12;
    Json player_stats = Json::array();
    Json economies = Json::array();
    Json scores = Json::array();
    // By reference, because the match totals are added to the players here.
    for (auto& p : players_) {
      Json my_kills = Json::array();
      int kill_count = 0;
      for (size_t k = 0; k < kills.size(); ++k) {
        const auto& kill = kills[k];
        if (kill.victim == p.index) p.deaths += 1;
        for (int a : kill.assistants)
          if (a == p.index) p.assists += 1;
        // Deaths and assists are counted before this line, since they come from kills made by
        // others; the events below belong to the killer alone.
        if (kill.killer != p.index) continue;
        ++kill_count;
        Json assistants = Json::array();
        for (int a : kill.assistants) assistants.push_back(players_[a].id);
        Json finishing;
        if (rng_.chance(12))
          finishing = {{"damageType", "Ability"}, {"damageItem", rng_.chance(50) ? "Ultimate" : "Ability1"},
                       {"isSecondaryFireMode", false}};
        else
          finishing = {{"damageType", "Weapon"}, {"damageItem", weapons_[rng_.range(0, 5)]},
                       {"isSecondaryFireMode", rng_.chance(8)}};
        // Both times describe one moment: with play starting at 30000, a kill at 16200 in the
        // round is at 46200 in the match.
        Json event = {{shape_.player_data_names ? "gameTime" : "timeSinceGameStartMillis",
                       round_start_ms + kill.round_time},
                      {shape_.player_data_names ? "roundTime" : "timeSinceRoundStartMillis", kill.round_time},
                      {"killer", p.id},
                      {"victim", players_[kill.victim].id},
                      {"victimLocation", location()},
                      {"assistants", std::move(assistants)},
                      {"playerLocations", player_locations(alive_before[k], kill.victim)},
                      {"finishingDamage", std::move(finishing)}};
        // Copied before the event is moved away, so the match-wide list and the player's own list
        // show the same random positions and weapon.
        Json summary = event;
        summary["round"] = r;
        // Within a round this list is grouped by killer in player order, so it is not sorted by
        // time.
        all_kills.push_back(std::move(summary));
        my_kills.push_back(std::move(event));
      }
      p.kills += kill_count;

      Json my_damage = Json::array();
      int dealt = 0;
      // The map is sorted by dealer and then receiver, so the entries come out in a fixed order.
      for (const auto& [key, d] : damage) {
        if (key.first != p.index) continue;
        dealt += d[0];
        my_damage.push_back({{"receiver", players_[key.second].id},
                             {"damage", d[0]},
                             {"legshots", d[1]},
                             {"bodyshots", d[2]},
                             {"headshots", d[3]}});
      }
      // 150 per kill, plus all damage dealt, plus 50 for planting or defusing. Two kills at 150
      // damage each give 600. An absent planter or defuser is -1 and matches no player.
      int score = kill_count * 150 + dealt + (p.index == planter || p.index == defuser ? 50 : 0);
      p.score += score;
      // The ultimate is cast at most once a round, with a chance of 8%; each other ability up to
      // twice.
      for (int c = 0; c < 4; ++c) p.casts[c] += rng_.range(0, c == 3 ? 0 : 2) + (c == 3 && rng_.chance(8));

      int spent = pistol ? rng_.range(500, 800) : rng_.range(0, 4700);
      int remaining = pistol ? rng_.range(0, 300) : rng_.range(0, 7000);
      int loadout = pistol ? spent + rng_.range(0, 200) : spent + rng_.range(0, 2900);
      std::string weapon = weapons_[pistol ? 6 : rng_.range(0, 5)];
      // Less than 400 spent means no armor. Pistol rounds start at 500, so they always have one.
      std::string armor = spent < 400 ? "" : armors_[rng_.range(0, 1)];
      Json economy = {{"loadoutValue", loadout}, {"weapon", weapon}, {"armor", armor},
                      {"remaining", remaining}, {"spent", spent}};
      // The same purchase appears twice: here with the player's id, and without it inside the
      // player's own stats.
      Json entry = economy;
      entry[id_key()] = p.id;
      economies.push_back(std::move(entry));
      scores.push_back({{id_key(), p.id}, {"score", score}});

      player_stats.push_back({{id_key(), p.id},
                              {"kills", std::move(my_kills)},
                              {"damage", std::move(my_damage)},
                              {"score", score},
                              {"economy", std::move(economy)},
                              {"ability", {{"grenadeEffects", nullptr},
                                           {"ability1Effects", nullptr},
                                           {"ability2Effects", nullptr},
                                           {"ultimateEffects", nullptr}}},
                              {"wasAfk", false},
                              {"wasPenalized", false},
                              {"stayedInSpawn", false}});
    }

    Json out = {{"roundNum", r},
                {"roundResult", code == "Detonate" ? "Bomb detonated"
                                : code == "Defuse" ? "Bomb defused"
                                                   : "Eliminated"},
                {"roundCeremony", rng_.chance(15) ? "CeremonyClutch" : "CeremonyDefault"},
                {"winningTeam", winner},
                {"playerStats", std::move(player_stats)},
                {"roundResultCode", code},
                {"playerEconomies", std::move(economies)},
                {"playerScores", std::move(scores)}};
    // A round without a plant keeps the time, site and location fields as zeros, empty text or
    // null, but has no `bombPlanter` key at all.
    if (planted) {
      out["bombPlanter"] = players_[planter].id;
      out["plantRoundTime"] = plant_time;
      out["plantSite"] = std::string(1, "ABC"[rng_.range(0, 2)]);
      out["plantLocation"] = location();
      out["plantPlayerLocations"] = player_locations(alive_at_plant, -1);
    } else {
      out["plantRoundTime"] = 0;
      out["plantSite"] = "";
      out["plantLocation"] = {{"x", 0}, {"y", 0}};
      out["plantPlayerLocations"] = nullptr;
    }
    // A defuser exists only after a plant, so `plantLocation` already holds the real position
    // copied here. This block has to stay behind the plant block.
    if (defuser >= 0) {
      out["bombDefuser"] = players_[defuser].id;
      out["defuseRoundTime"] = defuse_time;
      out["defuseLocation"] = out["plantLocation"];
      out["defusePlayerLocations"] = player_locations(alive, -1);
    } else {
      out["defuseRoundTime"] = 0;
      out["defuseLocation"] = {{"x", 0}, {"y", 0}};
      out["defusePlayerLocations"] = nullptr;
    }
    return out;
  }

  // Has to run after all rounds, as it reads the totals they left in players_. `game_ms` is the
  // clock after the last round.
  Json document(Json rounds, Json all_kills, int red_wins, int blue_wins, std::int64_t game_ms) {
    const bool pd = shape_.player_data_names;
    const int n = shape_.rounds;
    // The start time moves by one hour per seed, so seed 2 begins 7200000 ms after seed 0. `pd`
    // also decides between `ID` and `Id` at the end of two keys.
    Json info = {{"matchId", rng_.uuid()},
                 {"mapId", shape_.map_id},
                 {"gamePodId", "aresriot.aws-rclusterprod-euc1-1.eu-gp-frankfurt-1"},
                 {"gameLoopZone", "frankfurt"},
                 {"gameServerAddress", "10.0.12.34:7777"},
                 {"gameVersion", "release-09.05-shipping-12-2761123"},
                 {"gameLengthMillis", game_ms},
                 {"gameStartMillis", 1714000000000 + static_cast<std::int64_t>(shape_.seed) * 3600000},
                 {pd ? "provisioningFlowID" : "provisioningFlowId", "Matchmaking"},
                 {"isCompleted", true},
                 {"customGameName", ""},
                 {"forcePostProcessing", false},
                 {pd ? "queueID" : "queueId", shape_.queue_id},
                 {"gameMode", "/Game/GameModes/Bomb/BombGameMode.BombGameMode_C"},
                 {"isRanked", shape_.queue_id == "competitive"},
                 {"isMatchSampled", false},
                 {"seasonId", rng_.uuid()},
                 {"completionState", "Completed"},
                 {"platformType", "PC"},
                 {"premierMatchInfo", Json::object()},
                 {"partyRRPenalties", Json::object()},
                 {"shouldMatchDisablePenalties", false}};

    Json players = Json::array();
    const Player* best = &players_[0];
    for (const auto& p : players_) {
      // Strictly greater, so on equal scores the player with the lower index stays best.
      if (p.score > best->score) best = &p;
      const char* cast_names[4] = {"grenadeCasts", "ability1Casts", "ability2Casts", "ultimateCasts"};
      Json casts = Json::object();
      for (int c = 0; c < 4; ++c) {
        std::string name = cast_names[c];
        // The other naming style starts these keys with a capital: `grenadeCasts` becomes
        // `GrenadeCasts`. Subtracting 32 works because the first letters are lower-case ASCII.
        if (!pd) name[0] = static_cast<char>(name[0] - 32);
        casts[name] = p.casts[c];
      }
      Json stats = {{"score", p.score},   {"roundsPlayed", n},   {"kills", p.kills},
                    {"deaths", p.deaths}, {"assists", p.assists}, {"playtimeMillis", game_ms - rng_.range(0, 9000)},
                    {pd ? "abilityCasts" : "AbilityCasts", std::move(casts)}};
      Json player = {{id_key(), p.id},
                     {"gameName", kNames[p.index]},
                     {"tagLine", kTags[p.index]},
                     {"platformInfo", {{"platformType", "PC"}, {"platformOS", "Windows"},
                                       {"platformOSVersion", "10.0.22631.1.256.64bit"}, {"platformChipset", "Unknown"}}},
                     {"teamId", p.team},
                     {"partyId", p.party},
                     {"characterId", p.agent},
                     {"stats", std::move(stats)},
                     {"roundDamage", Json::array()},
                     {"competitiveTier", p.tier},
                     {"isObserver", false},
                     {"playerCard", p.card},
                     {"playerTitle", p.title},
                     {"preferredLevelBorder", p.border},
                     {"accountLevel", rng_.range(20, 400)},
                     {"sessionPlaytimeMinutes", rng_.range(30, 300)},
                     {"behaviorFactors", {{"afkRounds", 0}, {"collisions", rng_.unit()}, {"commsRatingRecovery", 0},
                                          {"damageParticipationOutgoing", rng_.range(1000, 4000)},
                                          {"friendlyFireIncoming", 0}, {"friendlyFireOutgoing", 0},
                                          {"mouseMovement", 0}, {"stayedInSpawnRounds", 0}}},
                     {"newPlayerExperienceDetails",
                      {{"basicMovement", {{"idleTimeMillis", 0}, {"objectiveCompleteTimeMillis", 0}}},
                       {"adaptiveBots", {{"adaptiveBotAverageDurationMillisAllAttempts", 0},
                                         {"adaptiveBotAverageDurationMillisFirstAttempt", 0},
                                         {"killDetailsFirstAttempt", nullptr}}},
                       {"ability", {{"idleTimeMillis", 0}, {"objectiveCompleteTimeMillis", 0}}},
                       {"bombPlant", {{"idleTimeMillis", 0}, {"objectiveCompleteTimeMillis", 0}}},
                       {"defendBombSite", {{"idleTimeMillis", 0}, {"objectiveCompleteTimeMillis", 0},
                                           {"success", false}}},
                       {"settingStatus", {{"isMouseSensitivityDefault", false}, {"isCrosshairDefault", false}}},
                       {"versionString", ""}}},
                     {"xpModifications", Json::array({{{"Value", 1.0}, {"ID", rng_.uuid()}}})}};
      // `combatScore` is the average per round, rounded down: 5000 points in 24 rounds give 208.
      if (!pd) player["scores"] = {{"combatScore", p.score / n}, {"firstBloods", rng_.range(0, 4)}};
      players.push_back(std::move(player));
    }

    Json teams = Json::array();
    for (const char* team : {"Red", "Blue"}) {
      int won = team == std::string("Red") ? red_wins : blue_wins;
      // A team wins with more than half the rounds: 13 of 24 passes as 13 > 11, and the other team
      // fails as 11 > 13.
      Json t = {{"teamId", team}, {"won", won > n - won}, {"roundsPlayed", n}, {"roundsWon", won}, {"numPoints", won}};
      // Names the best player of the whole match, so the team without that player gets an empty
      // string.
      if (!pd) t["mvp"] = best->team == team ? best->id : "";
      teams.push_back(std::move(t));
    }

    Json out = {{"matchInfo", std::move(info)},
                {"players", std::move(players)},
                {"bots", Json::array()},
                {"coaches", Json::array()},
                {"teams", std::move(teams)},
                {"roundResults", std::move(rounds)},
                {"kills", std::move(all_kills)}};
    if (!pd) out["matchMvp"] = best->id;
    return out;
  }

  MatchShape shape_;
  Rng rng_;
  std::vector<Player> players_;
  std::array<std::string, 7> weapons_;  // the last one is the pistol
  std::array<std::string, 2> armors_;
  // Set by each round() call and read by build() right after it.
  int round_length_ = 0;
};

}  // namespace

// A fresh Builder for each call, so no totals or generator state carry over from one document to
// the next.
Json make_match_details(const MatchShape& shape) { return Builder(shape).build(); }

// Gives the first player, who is on the winning Red team, the id `puuid`. The shape must have
// `player_data_names` set, because the old id is read from the `subject` key, which the other
// style does not write.
Json make_player_match(const MatchShape& shape, const std::string& match_id,
                       const std::string& puuid) {
  Json m = make_match_details(shape);
  m["matchInfo"]["matchId"] = match_id;
  // Working on the serialized text reaches each place the id occurs, such as kills, assists,
  // damage, economy and plants, without walking the tree. `puuid` goes in unescaped, so it must be
  // plain text that needs no JSON escaping.
  std::string text = m.dump();
  const std::string was = m["players"][0]["subject"].get<std::string>();
  for (auto at = text.find(was); at != std::string::npos; at = text.find(was, at))
    text.replace(at, was.size(), puuid);
  return Json::parse(text);
}

}  // namespace brenx::test
