// The coaching notes and headline of one lost fight, from fight values written here: one row per
// case with the notes it must give, in their final order, and its headline.
#include "film/facts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenx::film {
namespace {

// Parsing keeps 5000 an integer and 5000.5 a float, and rows below depend on that difference.
Json j(std::string_view text) { return Json::parse(text); }

// Builds the full expected note, so a key added to or dropped from the real notes fails the
// comparison. n counts from 1 in the final order. In these tables lens is true for notes that
// measure a gap between crosshair and enemy, and false for the rest.
Json note(int n, std::int64_t t, const char* tone, const char* kind, std::string title, std::string body,
          bool lens = false) {
  return {{"n", n}, {"tMs", t}, {"tone", tone}, {"kind", kind}, {"title", title}, {"body", body}, {"lens", lens}};
}

// An unfinished piece of JSON: it stops right after the offset_at_seen key and leaves two objects
// to be closed. Its reaction of 240 ms is what kReacted spells as 0.24 s, so the two must change
// together.
const std::string kSeen = R"("sight":{"enemy_seen_ms":5000,"reaction_ms":240,"offset_at_seen":)";
const std::string kReacted = " Your first bullet at the enemy came 0.24 s later.";
const std::string kBelow = "Your crosshair sat below the enemy's head";

// Adds the outer brace, the offset as the missing value, then closes sight and the fight.
std::string seen_with(const std::string& offset) { return "{" + kSeen + offset + "}}"; }

struct Case {
  const char* what;
  std::string fight;
  std::vector<Json> notes;
  std::string verdict;
};

// Runs every row against an empty report. The checks are EXPECTs under a trace with the row's
// name, so one failing row is identified and the later ones still run.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json facts = fight_facts(Json::object(), j(c.fight));
    // Compares the whole list, so an extra, missing, reordered or misnumbered note fails. A row
    // without notes expects an empty array, not null.
    EXPECT_EQ(facts["notes"], Json(c.notes)) << facts["notes"].dump(1);
    EXPECT_EQ(facts["verdict"], c.verdict);
    EXPECT_EQ(facts["card"], c.verdict);
  }
}

TEST(FilmFacts, NothingToSayOfAnEmptyFight) {
  // Counts and sums start at 0 (bullets, pulls, healthLost, deathMs), while values that were not
  // measured are null. clip stays an object with two null ends.
  const Json none = j(R"({"card":"You did not fire","verdict":"You did not fire","clip":{"fromMs":null,"toMs":null},
    "deathMs":0,"life":null,"lostTo":null,"range":null,"notes":[],
    "result":{"bullets":0,"hits":null,"head":null,"body":null,"leg":null,"damage":null,"healthLost":0,
              "hpAtKill":null,"pulls":0},"weapon":null})");
  // Input that is not an object, or members of the wrong type, must read as absent instead of
  // throwing. The report does hold a weapon with id 0, so a fight without a weapon must give null
  // and not fall back to that id.
  for (const char* fight : {"{}", "[]", "\"fight\"", "null", R"({"clip":[1,2],"pulls":{},"bullets":"x"})"})
    EXPECT_EQ(fight_facts(j(R"({"weapons":[{"id":0,"name":"Vandal"}]})"), j(fight)), none) << fight;
}

TEST(FilmFacts, AWholeFactsObject) {
  Json report = j(R"({"weapons":[{"id":0,"name":"Vandal"}]})");
  // Bad entries are skipped one by one: "x" leaves 3 bullets of the 4 entries, and the damage with
  // time "x" adds neither its 5 health nor a hit, so 24 + 39 = 63 in 2 hits, 2500 - 2000 = 0.50 s
  // apart. The clip's "late" is passed on unchanged. The note's body stays empty here, while the
  // health path row further down, with 37 written as an integer, gets its path.
  Json fight = j(R"({"life":3,"death_ms":5000,"weapon":0,"clip":{"from_ms":1000,"to_ms":"late"},
    "bullets":[1000,1100,"x",1200],"pulls":[{"kind":"burst","n":3,"t":1000},{"kind":"tap","n":1,"t":1200}],
    "damage":[{"t":2000,"amount":24},{"t":2500,"amount":39},{"t":"x","amount":5}],"hp_before_death":37.0})");
  Json facts = fight_facts(report, fight);
  EXPECT_EQ(facts, j(R"({"card":"You fired 3 bullets","verdict":"You fired 3 bullets",
    "clip":{"fromMs":1000,"toMs":"late"},"deathMs":5000,"life":3,"lostTo":null,"range":null,
    "notes":[{"n":1,"tMs":2000,"tone":"watch","kind":"result","title":"Lost 63 health in 2 hits over 0.50 s",
              "body":"","lens":false}],
    "result":{"bullets":3,"hits":null,"head":null,"body":null,"leg":null,"damage":null,"healthLost":63,
              "hpAtKill":37.0,"pulls":2},"weapon":"Vandal"})"))
      << facts.dump(1);
}

// The distance to the head picks the note. Up to 40 px the crosshair was near, and the height
// decides between on, below and above; from 41 to 219 px nothing is said, even with the head 41 px
// up; from 220 px it is a long flick. A head needs both hpx and hy: the row with px 220 and hpx 10
// has no hy, so the body distance is used, which speaks from 220 px and not at 219.
TEST(FilmFacts, WherePlacementWasWhenTheEnemyAppeared) {
  const std::string on = "Your crosshair was already on the enemy's head." + kReacted;
  // Offsets run downwards, so a negative hy is a head above the crosshair. Near the head, 19 px of
  // height still counts as on and 20 px as off, the 1.5 degree limit lying between them. Above
  // needs more than the head offset: hy 25 with the outline top at 10 is above, but hy 19 with the
  // top at 25 is on. The below title also becomes the headline; the above title and the long flick
  // do not. Without a reaction time, shot_before_on_target supplies the body's ending instead.
  check({
      {"hpx 40, head level with the outline top", seen_with(R"({"hpx":40,"hy":-10,"ty":-30})"),
       {note(1, 5000, "ok", "placement", "The enemy's head appeared 40 px from your crosshair", on, true)},
       "You did not fire"},
      {"hpx 41", seen_with(R"({"hpx":41,"hy":-41})"), {}, "You did not fire"},
      {"hpx 219", seen_with(R"({"hpx":219,"hy":0})"), {}, "You did not fire"},
      {"hpx 220", seen_with(R"({"hpx":220,"hy":-200})"),
       {note(1, 5000, "watch", "placement", "The enemy's head appeared 220 px from your crosshair",
             "A long flick before the first bullet could count." + kReacted, true)},
       "You did not fire"},
      {"19 px is 1.425 degrees: on", seen_with(R"({"hpx":19,"hy":-19})"),
       {note(1, 5000, "ok", "placement", "The enemy's head appeared 19 px from your crosshair", on, true)},
       "You did not fire"},
      {"20 px is 1.5003 degrees: off", seen_with(R"({"hpx":20,"hy":-20})"),
       {note(1, 5000, "watch", "placement", kBelow,
             "The enemy's head appeared 20 px from your crosshair, and your crosshair was below it." + kReacted,
             true)},
       kBelow},
      {"the outline top below the head: the head offset decides", seen_with(R"({"hpx":20,"hy":19,"ty":25})"),
       {note(1, 5000, "ok", "placement", "The enemy's head appeared 20 px from your crosshair", on, true)},
       "You did not fire"},
      {"the outline top more than 2 px under the crosshair", seen_with(R"({"hpx":30,"hy":25,"ty":10})"),
       {note(1, 5000, "watch", "placement", "Your crosshair sat above the enemy's head",
             "The enemy's head appeared 30 px from your crosshair, and your crosshair was above it." + kReacted,
             true)},
       "You did not fire"},
      {"the crosshair under the head itself", seen_with(R"({"hpx":30,"hy":-25,"ty":-40})"),
       {note(1, 5000, "watch", "placement", kBelow,
             "The enemy's head appeared 30 px from your crosshair, and your crosshair was below it." + kReacted,
             true)},
       kBelow},
      {"no head: the body offset from 220 px", seen_with(R"({"px":220,"hpx":10})"),
       {note(1, 5000, "watch", "placement", "The enemy appeared 220 px from your crosshair",
             "Measured to the middle of the enemy's body: Brenx could not find the head, which is further up." +
                 kReacted,
             true)},
       "You did not fire"},
      {"no head, the body at 219 px", seen_with(R"({"px":219})"), {}, "You did not fire"},
      {"no reaction, fired before on target",
       R"({"sight":{"enemy_seen_ms":5000,"shot_before_on_target":true,"offset_at_seen":{"hpx":300,"hy":-5}}})",
       {note(1, 5000, "watch", "placement", "The enemy's head appeared 300 px from your crosshair",
             "A long flick before the first bullet could count. You did not fire at the enemy. It left before your "
             "crosshair reached the enemy.",
             true)},
       "You did not fire"},
      {"a fractional seen time is none", R"({"sight":{"enemy_seen_ms":5000.5,"offset_at_seen":{"hpx":300,"hy":-5}}})",
       {}, "You did not fire"},
  });
}

// Height notes start at 20 px, for the head offset and for the outline top alike: -20 gives a note
// and -19 none. At first sight the outline top is used when the head is missing. Since the head
// can be no lower than the wording allows, such a text says "at least". "Under the head itself"
// appears where the sample has an outline top as well as a head.
TEST(FilmFacts, HeadHeight) {
  const std::string bullet_below = "30 px below the enemy's head when that bullet left, under the head itself.";
  // The order of the bullet samples matters. A sample with a head settles the question, so hy -19
  // gives no note and the later ty -50 is not used. Headless samples are passed until one is far
  // enough: ty -10 at 1000 is skipped and ty -50 at 1100 makes the note. A sample with an unusable
  // time stops the search instead of being skipped. Four bullets are too many for this note,
  // however far off the aim was, and a note from first sight at 900 keeps out the one from the
  // bullet at 1000.
  check({
      {"first sight without the head, the outline top 20 px up", seen_with(R"({"px":100,"ty":-20})"),
       {note(1, 5000, "watch", "height", kBelow,
             "At least 20 px below the enemy's head as they appeared: the top of their outline was that far above "
             "your crosshair, and the head is at or above it.",
             true)},
       kBelow},
      {"the outline top 19 px up is on", seen_with(R"({"px":100,"ty":-19})"), {}, "You did not fire"},
      {"a bullet under the head itself",
       R"({"bullets":[1000],"bullet_aim":[{"t":1000,"hy":-30,"hpx":35,"ty":-50}]})",
       {note(1, 1000, "watch", "height", kBelow, bullet_below, true)}, kBelow},
      {"a bullet below the head without the outline",
       R"({"bullets":[1000],"bullet_aim":[{"t":1000,"hy":-20,"hpx":25}]})",
       {note(1, 1000, "watch", "height", kBelow, "20 px below the enemy's head when that bullet left.", true)},
       kBelow},
      {"the first sample with a head decides, even with no note",
       R"({"bullets":[1000],"bullet_aim":[{"t":1000,"hy":-19,"hpx":25},{"t":1100,"ty":-50}]})", {},
       "You fired 1 bullet"},
      {"samples without a head are passed until one says something",
       R"({"bullets":[1000],"bullet_aim":[{"t":1000,"ty":-10},{"t":1100,"ty":-50}]})",
       {note(1, 1100, "watch", "height", kBelow,
             "At least 50 px below the enemy's head when that bullet left: the top of their outline was that far "
             "above your crosshair.",
             true)},
       kBelow},
      {"a sample without a time ends the visit",
       R"({"bullets":[1000],"bullet_aim":[{"t":"x","ty":-50},{"t":1100,"ty":-50}]})", {}, "You fired 1 bullet"},
      {"four bullets: no height from the bullets",
       R"({"bullets":[1000,1100,1200,1300],"bullet_aim":[{"t":1000,"hy":-300,"hpx":350,"ty":-500}]})", {},
       "You fired 4 bullets"},
      {"only one height note: the first sight's wins",
       R"({"sight":{"enemy_seen_ms":900,"offset_at_seen":{"ty":-40}},"bullets":[1000],
           "bullet_aim":[{"t":1000,"hy":-30,"hpx":35,"ty":-50}]})",
       {note(1, 900, "watch", "height", kBelow,
             "At least 40 px below the enemy's head as they appeared: the top of their outline was that far above "
             "your crosshair, and the head is at or above it.",
             true)},
       kBelow},
  });
}

// Notes are sorted by time and numbered afterwards; equal times keep the order in which they were
// made, so the hit at 3000 stays ahead of both reloads at 3000. Notes about the end have times
// counted back from the death: 400 ms for the weapon in hand (10000 gives 9600), 150 ms for no
// bullet or an empty magazine (5000 gives 4850), and 100 ms for dying in one hit (4900). With both
// last-seconds flags set, the note about not firing replaces the empty magazine.
TEST(FilmFacts, TheFightsMomentsInOrder) {
  // The five-bullet spray spans its first to its fifth bullet, 2360 - 2000 = 0.36 s, so the bullet
  // at 2450 is left out; where fewer bullets were read, the last one ends it, 2100 - 2000 = 0.10
  // s. Taps and a count given as text do not compete. For the widest bullet, inside must be false:
  // true and absent are both passed over, though 300 and 400 px are wider. The head distance is
  // preferred to the body's, here even without hy. The bullet gets a number when its time is in
  // the bullets list: 1100 is second in [900,1100].
  check({
      {"shot first 5000 ms before the first hit",
       R"({"shot_first":true,"first_bullet_ms":1000,"first_damage_ms":6000})",
       {note(1, 1000, "ok", "shot_first", "You shot first", "Your first bullet left 5.00 s before you lost any health.")},
       "You shot first and still lost"},
      {"5001 ms: who shot first is not known",
       R"({"shot_first":true,"first_bullet_ms":1000,"first_damage_ms":6001,"answer_ms":300})", {},
       "You did not fire"},
      {"hit first, nothing back", R"({"shot_first":false,"first_damage_ms":2000})",
       {note(1, 2000, "watch", "no_return_fire", "You were hit first", "No bullet left your gun after it.")},
       "You did not fire"},
      {"hit first, an answer",
       R"({"shot_first":false,"first_damage_ms":2000,"answer_ms":350,"bullets":[2350]})",
       {note(1, 2000, "watch", "hesitated", "You were hit first", "Your first bullet back came 0.35 s after the hit.")},
       "You shot back 0.35 s after the enemy's first hit"},
      {"the biggest spray, the later of two equal ones counting",
       R"({"bullets":[1000,1100,2000,2090,2180,2270,2360,2450],"pulls":[{"kind":"spray","n":2,"t":1000},
           {"kind":"tap","n":9,"t":0},{"kind":"spray","n":"5","t":100},{"kind":"spray","n":5,"t":3000},
           {"kind":"spray","n":5,"t":2000}]})",
       {note(1, 2000, "watch", "spray", "5-bullet spray", "5 bullets in 0.36 s without letting go of the trigger.")},
       "You sprayed 5 bullets in one pull"},
      {"a spray longer than the bullets read",
       R"({"bullets":[2000,2100],"pulls":[{"kind":"spray","n":5,"t":2000}]})",
       {note(1, 2000, "watch", "spray", "5-bullet spray", "5 bullets in 0.10 s without letting go of the trigger.")},
       "You sprayed 5 bullets in one pull"},
      {"the widest bullet outside the enemy, by its number",
       R"({"bullets":[900,1100],"bullet_aim":[{"t":1000,"inside":false,"px":50,"hpx":60},
           {"t":1100,"inside":false,"px":80},{"t":1200,"inside":true,"px":300},{"t":1300,"px":400}]})",
       {note(1, 1100, "watch", "spray", "Bullet 2 left 80 px from the middle of the enemy's body",
             "The gap between your crosshair and the enemy when it fired.", true)},
       "You fired 2 bullets"},
      {"a bullet gap to the head, its time not a bullet's",
       R"({"bullet_aim":[{"t":1000,"inside":false,"px":50,"hpx":60}]})",
       {note(1, 1000, "watch", "spray", "A bullet left 60 px from the enemy's head",
             "The gap between your crosshair and the enemy when it fired.", true)},
       "You did not fire"},
      {"two reloads at the time of the first hit keep their creation order",
       R"({"death_ms":5000,"shot_first":false,"first_damage_ms":3000,"reloads":[3000,"x",3000,1000]})",
       {note(1, 1000, "watch", "reload", "Reloaded in the fight", "The reload finished 4.00 s before the death."),
        note(2, 3000, "watch", "no_return_fire", "You were hit first", "No bullet left your gun after it."),
        note(3, 3000, "watch", "reload", "Reloaded in the fight", "The reload finished 2.00 s before the death."),
        note(4, 3000, "watch", "reload", "Reloaded in the fight", "The reload finished 2.00 s before the death.")},
       "You did not fire"},
      {"the health path",
       R"({"death_ms":5000,"damage":[{"t":1000,"amount":24},{"t":1500,"amount":39}],"hp_before_death":37})",
       {note(1, 1000, "watch", "result", "Lost 63 health in 2 hits over 0.50 s", "100 to 76 to 37, then the kill.")},
       "You did not fire"},
      {"one hit, no health before the death", R"({"death_ms":5000,"damage":[{"t":1000,"amount":24}]})",
       {note(1, 1000, "watch", "result", "Lost 24 health to one hit, then the kill", "")}, "You did not fire"},
      {"dead in one hit", R"({"death_ms":5000,"hp_before_death":100})",
       {note(1, 4900, "watch", "result", "From 100 health to dead in one hit",
             "No health was lost before the hit that killed you.")},
       "You did not fire"},
      {"both last-seconds flags", R"({"death_ms":5000,"bullets":[1000,3000],"died_without_firing":true,
           "died_empty":true})",
       {note(1, 4850, "watch", "no_return_fire", "No bullet in the last 2 seconds", "Your last bullet was 2.00 s before it.")},
       "You stopped shooting before the end"},
      {"no bullet at all", R"({"death_ms":5000,"died_without_firing":true})",
       {note(1, 4850, "watch", "no_return_fire", "No bullet in the last 2 seconds",
             "No bullet left your gun in this fight.")},
       "You died without firing"},
      {"an empty magazine", R"({"death_ms":5000,"died_empty":true,"died_without_firing":"yes"})",
       {note(1, 4850, "watch", "empty", "The magazine was empty", "You died with no bullet left to fire.")},
       "You ran your magazine dry"},
      {"the knife out, then sitting low",
       R"({"death_ms":10000,"contact_weapon":{"at_death":"knife"},"bullets":[9700],
           "bullet_aim":[{"t":9700,"hy":-30,"hpx":35,"ty":-50}]})",
       {note(1, 9600, "watch", "weapon_out", "You peeked without your gun out",
             "You had the knife out when the enemy killed you. Use the ability from cover, then swap back before you "
             "peek."),
        note(2, 9700, "watch", "height", kBelow,
             "30 px below the enemy's head when that bullet left, under the head itself.", true)},
       "You peeked without your gun out"},
      {"no enemy seen: every other note is still made",
       R"({"death_ms":5000,"bullets":[1000,2000],"shot_first":true,"first_bullet_ms":1000,"first_damage_ms":1200,
           "reloads":[2500],"damage":[{"t":1200,"amount":60}],"hp_before_death":40,"died_empty":true,
           "contact_weapon":{"at_death":"spike"},"pulls":[{"kind":"spray","n":2,"t":1000}],
           "bullet_aim":[{"t":2000,"inside":false,"px":90}]})",
       {note(1, 1000, "ok", "shot_first", "You shot first", "Your first bullet left 0.20 s before you lost any health."),
        note(2, 1000, "watch", "spray", "2-bullet spray", "2 bullets in 1.00 s without letting go of the trigger."),
        note(3, 1200, "watch", "result", "Lost 60 health to one hit, then the kill", "100 to 40, then the kill."),
        note(4, 2000, "watch", "spray", "Bullet 2 left 90 px from the middle of the enemy's body",
             "The gap between your crosshair and the enemy when it fired.", true),
        note(5, 2500, "watch", "reload", "Reloaded in the fight", "The reload finished 2.50 s before the death."),
        note(6, 4600, "watch", "weapon_out", "You peeked without your gun out",
             "You had the spike in hand when the enemy killed you. Use the ability from cover, then swap back before "
             "you peek."),
        note(7, 4850, "watch", "empty", "The magazine was empty", "You died with no bullet left to fire.")},
       "You peeked without your gun out"},
  });
}

// Each headline rule against the one after it: the earlier one wins.
TEST(FilmFacts, HeadlinesInTheirOrder) {
  // These pieces have no outer braces, so that a row can join two of them into one fight. This one
  // already holds bullets, so a row that uses it must not add that key again. Its 30 px is past
  // the 20 px limit and makes a height note.
  const std::string low = R"("bullets":[1000],"bullet_aim":[{"t":1000,"hy":-30,"hpx":35,"ty":-50}])";
  const std::string unready = R"("contact_weapon":{"at_death":"ability"})";
  const std::string answered = R"("shot_first":false,"first_damage_ms":900,"answer_ms":100)";
  // No bullets are listed with it, so the 4 in the headline comes from the pull itself.
  const std::string spray = R"("pulls":[{"kind":"spray","n":4,"t":1000}])";
  // The 500 ms gap is within the 5000 ms for which shooting first is accepted.
  const std::string first = R"("shot_first":true,"first_bullet_ms":1000,"first_damage_ms":1500)";
  // Read down, the rows give the order: weapon not ready, crosshair below the head, no firing at
  // the end, empty magazine, late answer, spray, shot first, bullet count, did not fire. A new
  // rule needs a row against each neighbour. The last two rows show missing times and a text in
  // place of a boolean falling through to the plain headlines.
  const struct {
    std::string fight;
    const char* verdict;
  } cases[] = {
      {"{" + low + "," + unready + "}", "You peeked without your gun out"},
      {"{" + low + R"(,"died_without_firing":true})", "Your crosshair sat below the enemy's head"},
      {"{" + unready + R"(,"died_without_firing":true})", "You peeked without your gun out"},
      {R"({"died_without_firing":true,"died_empty":true,"bullets":[1]})", "You stopped shooting before the end"},
      {R"({"died_empty":true,)" + answered + "}", "You ran your magazine dry"},
      {"{" + answered + "," + spray + "}", "You shot back 0.10 s after the enemy's first hit"},
      {"{" + spray + "," + first + "}", "You sprayed 4 bullets in one pull"},
      {"{" + first + R"(,"bullets":[1000]})", "You shot first and still lost"},
      {R"({"shot_first":false,"bullets":[1000,1100,1200]})", "You fired 3 bullets"},
      {R"({"shot_first":"no","answer_ms":100})", "You did not fire"},
  };
  for (const auto& c : cases) EXPECT_EQ(fight_facts(Json::object(), j(c.fight))["verdict"], c.verdict) << c.fight;
}

TEST(FilmFacts, TheWeaponByItsId) {
  // The first entry with the id decides: 0 gives "Vandal" and not "Later", and 1 gives null
  // because its first name is a number, with "Second" not tried. An id of 2.0 does not match 2,
  // and -1 is refused although an entry has it.
  Json report = j(R"({"weapons":[{"id":-1,"name":"Negative"},{"id":2.0,"name":"Fraction"},{"id":0,"name":"Vandal"},
    {"id":1,"name":5},{"id":1,"name":"Second"},{"id":0,"name":"Later"}]})");
  // The weapon is kept as raw JSON text, so 0.0 reaches the parser as a float and stays distinct
  // from 0.
  const struct {
    const char* weapon;
    Json name;
  } cases[] = {
      {"0", "Vandal"}, {"1", nullptr}, {"2", nullptr}, {"7", nullptr}, {"-1", nullptr}, {"0.0", nullptr},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fight_facts(report, j(std::string(R"({"weapon":)") + c.weapon + "}"))["weapon"], c.name) << c.weapon;
  // A report that is not an object gives no name instead of failing.
  EXPECT_EQ(fight_facts(j("[]"), j(R"({"weapon":0})"))["weapon"], nullptr);
}

// Milliseconds become seconds with two decimals. The sign is kept, and past a minute the text
// stays in seconds: 61234 gives 61.23.
TEST(FilmFacts, DurationTexts) {
  EXPECT_EQ(duration_text(240), "0.24 s");
  EXPECT_EQ(duration_text(0), "0.00 s");
  EXPECT_EQ(duration_text(-1500), "-1.50 s");
  EXPECT_EQ(duration_text(61234), "61.23 s");
}

}  // namespace
}  // namespace brenx::film
