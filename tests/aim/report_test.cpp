/*
 * Pins the JSON format of aim reports, the rules for reading it, and the file operations around
 * it. Two reports anchor the checks: a full one compared with a stored file, and a refused one
 * compared with a literal whose text is also edited to make valid and broken variants. Records are
 * read both as objects with named keys and as arrays in a fixed order, so the tests probe missing
 * keys as well as array lengths. The file tests work in a temporary folder and also cover how a
 * separate match link is merged into a written report.
 */
#include <gtest/gtest.h>

#include "aim/store/files.hpp"
#include "aim/store/match_link.hpp"
#include "aim/store/report.hpp"
#include "aim/store/report_io.hpp"
#include "kit/temp_dir.hpp"
#include "report_sample.hpp"

namespace brenx::aim {
namespace {

using test::read_text;
using test::write_text;

// The folder comes from a macro that the build has to define.
const fs::path kFixtures = BRENX_AIM_FIXTURES;

// The report of a fresh refused recording, written compactly: what every optional key looks
// like when absent.
constexpr std::string_view kRefused =
    R"({"version":5,"kelvane":"0.19.9","analysed_at_ms":7,"recording":{"file":"game1.mp4",)"
    R"("duration_ms":0,"fps":60,"started_at_ms":1000,"first_frame_ms":null},"geometry":null,)"
    R"("readable":false,"reason":"The recording is 1280x1024: only 16:9 is read so far.",)"
    R"("coverage":{"frames":0,"ammo_read":0,"health_read":0,"report_frames":0,"spectate_frames":0},)"
    R"("weapons":[],"events":[],"lives":[],"fights":[],"won":[],"totals":{"bullets":0,)"
    R"("pulls":{"tap":0,"burst":0,"spray":0},"reloads":0,"deaths":0,"by_weapon":[]},)"
    R"("shooting_error":{"read":false,"note":"No Shooting Error readout was found for this )"
    R"(recording's bullets."},"outline":null,"match_id":null,"game_zero_ms":null})";

// Must stay in step with `kRefused`, which is its exact serialized form. The folder is dropped
// from the recording's path, and the zero first-frame time comes out as null.
AimReport refused() {
  AimReport r = new_aim_report(RecordingFacts{"C:\\rec\\game1.mp4", 0, 1000, 0}, 60,
                               geometry_for(1280, 1024), size_refusal(1280, 1024));
  r.kelvane = "0.19.9";
  r.analysed_at_ms = 7;
  return r;
}

// Checks the writer against the file, the reader against the struct, and then both in sequence. A
// changed key order, number format or sample value fails here until the stored file is updated as
// well.
TEST(AimReport, GoldenFileRoundTripsByteForByte) {
  std::string golden = read_text(kFixtures / "report_full.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(serialize_aim_report(samples::full_report()), golden);
  auto parsed = parse_aim_report(golden);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, samples::full_report());
  EXPECT_EQ(serialize_aim_report(*parsed), golden);
}

// Some absent values are written as null, such as `outline` and `match_id`, while others, such as
// `replay` and `crosshair_height`, have no key at all. Both forms must read back as the same empty
// value.
TEST(AimReport, FreshRefusedReportLeavesOutAndNullsAbsentKeys) {
  EXPECT_EQ(serialize_aim_report(refused()), kRefused);
  EXPECT_EQ(*parse_aim_report(kRefused), refused());
}

TEST(AimReport, GeometryOfTheFrameSize) {
  auto hd = geometry_for(1920, 1080);
  ASSERT_TRUE(hd);
  EXPECT_EQ(hd->scale, 1.0);
  EXPECT_EQ(hd->ammo, (Rect{1252, 1002, 78, 50}));
  EXPECT_EQ(hd->melee, (Rect{1696, 703, 144, 20}));

  auto qhd = geometry_for(2560, 1440);
  ASSERT_TRUE(qhd);
  // The scale is kept to four decimals: 2560 / 1920 is stored as 1.3333. The ammo window's left
  // edge becomes 1252 * 2560 / 1920 = 1669.33, rounded to 1669.
  EXPECT_EQ(qhd->scale, 1.3333);
  EXPECT_EQ(qhd->ammo, (Rect{1669, 1336, 104, 67}));
  EXPECT_EQ(qhd->shooting_error.y, 1u);

  // An odd size within the 16:9 tolerance: halves round away from zero, tiny sizes become 2.
  auto odd = geometry_for(1366, 768);
  ASSERT_TRUE(odd);
  // The scale follows the width: 1366 / 1920 gives 0.7115, whereas 768 / 1080 would give 0.7111.
  EXPECT_EQ(odd->scale, 0.7115);
  EXPECT_EQ(odd->ammo, (Rect{891, 713, 55, 36}));
  EXPECT_EQ(odd->shooting_error, (Rect{370, 1, 128, 11}));

  EXPECT_FALSE(geometry_for(1280, 1024));
  EXPECT_EQ(size_refusal(1280, 1024), "The recording is 1280x1024: only 16:9 is read so far.");
  EXPECT_EQ(size_refusal(800, 450), "The recording is 800x450: too small to read the HUD.");
  EXPECT_EQ(size_refusal(1920, 1080), std::nullopt);
}

// The order matters when several reasons apply. The first case has low counts for both counters,
// yet the flag decides; the second is low on both too, and health is named before ammo. For 18000
// frames, 59 readings are refused and 60 are enough.
TEST(AimReport, ReadableVerdictInItsOrder) {
  EXPECT_EQ(coverage_refusal(Coverage{18000, 0, 10, 0, 0}, true),
            "No health counter was read in the first 5 minutes, so this is not a match with the "
            "default HUD where it is expected.");
  EXPECT_EQ(coverage_refusal(Coverage{18000, 10, 59, 0, 0}, false),
            "The health counter could not be read where the HUD should be.");
  EXPECT_EQ(coverage_refusal(Coverage{18000, 59, 60, 0, 0}, false),
            "The ammo counter could not be read where the HUD should be.");
  EXPECT_EQ(coverage_refusal(Coverage{18000, 60, 60, 0, 0}, false), std::nullopt);
}

TEST(AimReport, MaskHexRoundTrips) {
  Mask m{};
  m[0] = 1;
  // Word 44 is the last of 45, and 45 words of 16 digits give the 720 characters. The shift puts
  // the letters at the top of the word, so the upper-case pass below has something to change.
  m[44] = 0xABCDEFull << 40;
  std::string hex = mask_to_hex(m);
  ASSERT_EQ(hex.size(), 720u);
  EXPECT_EQ(hex.substr(0, 16), "0000000000000001");
  EXPECT_EQ(mask_from_hex(hex), m);
  for (auto& c : hex) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(mask_from_hex(hex), m);
  // One digit short, then the right length with a character that is not hex.
  EXPECT_FALSE(mask_from_hex(hex.substr(1)));
  EXPECT_FALSE(mask_from_hex(std::string(720, 'g')));
}

// Replaces the first occurrence of `from` in the refused report's text.
std::string refused_with(std::string_view from, std::string_view to) {
  std::string s(kRefused);
  auto at = s.find(from);
  // Names the text that was not found before `replace` throws on the invalid position. ASSERT_NE
  // cannot be used here because the function returns a value.
  EXPECT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
  return s;
}

TEST(AimReport, ReaderRulesOfTheTopLevel) {
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown keys are skipped, but a repeated known key is an error. Integers accept neither a
  // fraction, even 5.0, nor a negative version. `won`, `spectate_frames` and `started_at_ms` may
  // be missing; `bullets` and `lives` may not, and null does not stand in for an empty event list.
  // Whitespace around the document is fine, other trailing text is not.
  const Case cases[] = {
      {refused_with(R"({"version":5,)", R"({"extra":{"a":[1,{"b":null}]},"version":5,)"), true},
      {refused_with(R"({"version":5,)", R"({"version":5,"version":5,)"), false},
      {refused_with(R"({"version":5,)", R"({"version":5.0,)"), false},
      {refused_with(R"({"version":5,)", R"({"version":-1,)"), false},
      {refused_with(R"("won":[],)", ""), true},
      {refused_with(R"(,"spectate_frames":0)", ""), true},
      {refused_with(R"("started_at_ms":1000,"first_frame_ms":null)", R"("first_frame_ms":null)"), true},
      {refused_with(R"("totals":{"bullets":0,)", R"("totals":{)"), false},
      {refused_with(R"("lives":[],)", ""), false},
      {refused_with(R"("events":[],)", R"("events":null,)"), false},
      {std::string(kRefused) + " \n", true},
      {std::string(kRefused) + "x", false},
      {"  \t" + std::string(kRefused), true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_aim_report(c.text).has_value(), c.reads) << c.text;
  // A missing count reads as zero, while a missing start time stays empty, so it cannot be
  // mistaken for a real time of 0.
  auto no_won = parse_aim_report(refused_with(R"(,"spectate_frames":0)", ""));
  EXPECT_EQ(no_won->coverage.spectate_frames, 0u);
  auto no_start = parse_aim_report(refused_with(R"("started_at_ms":1000,)", ""));
  EXPECT_EQ(no_start->recording.started_at_ms, std::nullopt);
}

// Arrays have no keys, so values can be left out only at the end. The head holds the 15 required
// values; dropping the last one fails, six more reach the limit of 21, and a 22nd is refused. The
// nested recording has its own minimum of three.
TEST(AimReport, ArrayFormsWithTheirAllowedLengths) {
  std::string head =
      R"([5,"0.19.9",7,["g.mp4",0,60],null,false,"r",[0,0,0,0],[],[],[],[],[],[0,[0,0,0],0,0,[]],[false,"n"])";
  EXPECT_TRUE(parse_aim_report(head + "]"));
  EXPECT_FALSE(parse_aim_report(R"([5,"0.19.9",7,["g.mp4",0,60],null,false,"r",[0,0,0,0],[],[],[],[],[],[0,[0,0,0],0,0,[]]])"));
  EXPECT_TRUE(parse_aim_report(head + R"(,null,null,null,true,null,null])"));
  EXPECT_FALSE(parse_aim_report(head + R"(,null,null,null,true,null,null,1])"));
  EXPECT_FALSE(parse_aim_report(R"([5,"x",7,["g.mp4",0],null,false,"r",[0,0,0,0],[],[],[],[],[],[0,[0,0,0],0,0,[]],[false,"n"]])"));
  // Geometry needs 10 of 14 values: the four optional windows may be missing.
  std::string rect = "[1,2,3,4]";
  std::string geo10 = "[1920,1080,1.0";
  // Three numbers and seven rectangles make exactly ten values. The bracket stays open so that the
  // caller decides where the array ends.
  for (int i = 0; i < 7; ++i) geo10 += "," + rect;
  auto with_geo = [&](const std::string& g) {
    return parse_aim_report(R"([5,"x",7,["g.mp4",0,60],)" + g +
                            R"(,true,null,[0,0,0,0],[],[],[],[],[],[0,[0,0,0],0,0,[]],[false,"n"]])");
  };
  auto g = with_geo(geo10 + "]");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->geometry->melee, std::nullopt);
  EXPECT_FALSE(with_geo("[1920,1080,1.0," + rect + "]"));
}

TEST(AimReport, EventsWrittenAndReadByTheirRules) {
  Event shot;
  shot.kind = Event::Kind::Shot;
  shot.t = 500;
  shot.n = 1;
  shot.mag = 24;
  // Unset optional values of an event are written as null rather than left out, and an unset span
  // is written as 0.
  JsonOut o;
  write(o, shot);
  EXPECT_EQ(o.text(), R"({"kind":"shot","t":500,"n":1,"span_ms":0,"mag":24,"weapon":null,"error_deg":null})");

  // The return type is spelled out because the two return statements have different types, a parse
  // error and the reader's result.
  auto read = [](std::string_view text) -> Result<Event> {
    auto d = JDoc::parse(text);
    if (!d) return std::unexpected(d.error());
    return read_event(*d, d->root());
  };
  // The kind comes last here, so the reader cannot depend on seeing it before the fields that
  // belong to it.
  auto clock = read(R"({"t":1200,"clock_s":95,"kind":"clock"})");
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->kind, Event::Kind::Clock);
  EXPECT_EQ(clock->clock_s, 95);
  auto death = read(R"({"kind":"death","t":9})");
  ASSERT_TRUE(death);
  EXPECT_EQ(death->hp, std::nullopt);
  // An explicit null has to equal a missing key, and the unused `mag` key does no harm.
  EXPECT_EQ(*read(R"({"kind":"death","t":9,"hp":null,"mag":null})"), *death);
  EXPECT_EQ(read(R"({"kind":"spawn","t":5,"extra":[1,2]})")->t, 5);
  auto arr = read(R"(["clock",1000,95])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->t, 1000);
  // Covers a missing field, an unknown, missing or wrongly cased kind, arrays that are too short,
  // a bare number, magazine counts outside 16 bits, a fractional time and a repeated key.
  for (std::string_view bad :
       {R"({"kind":"reload","t":10,"from":0})", R"({"kind":"bomb","t":1})", R"({"t":1})",
        R"({"kind":"Shot","t":1,"n":1,"span_ms":0,"mag":1})", R"(["clock",1000])", "[]", "5",
        R"({"kind":"shot","t":1,"n":1,"span_ms":0,"mag":65536})",
        R"({"kind":"shot","t":1,"n":1,"span_ms":0,"mag":-1})",
        R"({"kind":"spawn","t":1000.0})", R"({"kind":"spawn","kind":"spawn","t":1})"})
    EXPECT_FALSE(read(bad)) << bad;
  // The whole message is compared, so adding or reordering event kinds changes this text as well.
  EXPECT_EQ(read(R"({"kind":"bomb","t":1})").error().message(),
            "unknown variant `bomb`, expected one of `shot`, `reload`, `weapon`, `damage`, "
            "`heal`, `death`, `spawn`, `clock`");
}

TEST(AimReport, NestedRecordForms) {
  // Builds a report whose single fight is an array of the given length, inside a top level written
  // as an object, so the two forms are also mixed. The literal already holds the 19 required
  // values, and therefore `values` must be at least 19.
  auto fight_array = [](int values) {
    std::string s = R"({"version":5,"kelvane":"x","analysed_at_ms":1,"recording":["g",0,60],)"
                    R"("readable":true,"coverage":[0,0,0,0],"weapons":[],"events":[],"lives":[],)"
                    R"("fights":[[0,1,2,null,[],true,[],[0,0,0],[],null,null,null,null,true,[],null,false,null,[0,7])";
    // After `clip`: round, riot, sight, bullet_aim (a list, never null), then six more.
    for (int i = 19; i < values; ++i) s += i == 22 ? ",[]" : ",null";
    s += R"(]],"totals":[0,[0,0,0],0,0,[]],"shooting_error":[false,"n"]})";
    return s;
  };
  auto nineteen = parse_aim_report(fight_array(19));
  ASSERT_TRUE(nineteen) << nineteen.error().message();
  const Fight& f = nineteen->fights.at(0);
  EXPECT_EQ(f.clip, (Window{0, 7}));
  EXPECT_TRUE(f.bullet_aim.empty());
  EXPECT_EQ(f.crouch, std::nullopt);
  EXPECT_EQ(f.preaim, std::nullopt);
  // 19 required values plus ten optional ones make 29, so the 30th is one too many.
  EXPECT_TRUE(parse_aim_report(fight_array(29)));
  EXPECT_FALSE(parse_aim_report(fight_array(30)));
  std::string eighteen = fight_array(19);
  // Removing the clip leaves 18 values. The next case keeps the length at 19 but makes the clip
  // null, which shows that it is required as a value and not just as a position.
  eighteen.replace(eighteen.find(",[0,7]"), 6, "");
  EXPECT_FALSE(parse_aim_report(eighteen));
  std::string null_clip = fight_array(19);
  null_clip.replace(null_clip.find("[0,7]"), 5, "null");
  EXPECT_FALSE(parse_aim_report(null_clip));

  auto sight = [](std::string_view text) {
    auto d = JDoc::parse(text);
    return read_sight(*d, d->root());
  };
  // Eight of the twelve values are enough; the track is then empty and its step 0. The seven-value
  // array below lacks the confidence, which the object form reports by name instead of by length.
  auto eight = sight(R"([1,{"dx":1,"dy":2,"px":2},null,null,null,false,null,"high"])");
  ASSERT_TRUE(eight);
  EXPECT_TRUE((*eight)->track.empty());
  EXPECT_EQ((*eight)->track_step_ms, 0);
  EXPECT_EQ(sight(R"([1,{"dx":1,"dy":2,"px":2},null,null,null,false,null])").error().message(),
            "invalid length 7, expected struct Sight with 12 elements");
  EXPECT_EQ(sight(R"({"enemy_seen_ms":1,"offset_at_seen":[1,2,2],"shot_before_on_target":false})")
                .error().message(),
            "missing field `confidence`");
  // Left open so that each check can append its own number. 65536 is one above the 16-bit range
  // and -1 is below it.
  std::string with_hp = R"({"enemy_seen_ms":1,"offset_at_seen":[1,2,2],"shot_before_on_target":false,"confidence":"medium","hp_at_seen":)";
  EXPECT_EQ((*sight(with_hp + "7}"))->hp_at_seen, 7);
  EXPECT_FALSE(sight(with_hp + "65536}"));
  EXPECT_FALSE(sight(with_hp + "-1}"));

  // A movement without source and speeds is written back without both keys.
  Movement m;
  m.moving_bullets = 1;
  m.measured_bullets = 2;
  JsonOut o;
  write(o, m);
  EXPECT_EQ(o.text(), R"({"still_whole_fight":null,"moving_bullets":1,"measured_bullets":2,"stop":null})");

  auto alignment = [](std::string_view text) {
    auto d = JDoc::parse(text);
    return read_replay_alignment(*d, d->root());
  };
  // The whole number 1523 is accepted for a fractional field and written back as 1523.0. The
  // missing drift becomes 0.0, and the missing error is written as null.
  auto a = alignment(R"({"match_id":"m","offset_ms":1523,"correlation":0.612,"windows_agreeing":5,"windows":7})");
  ASSERT_TRUE(a);
  JsonOut ao;
  write(ao, **a);
  EXPECT_EQ(ao.text(), R"({"match_id":"m","offset_ms":1523.0,"drift_ms_per_min":0.0,"correlation":0.612,"windows_agreeing":5,"windows":7,"error_ms":null})");
  EXPECT_EQ(**alignment(R"(["m",1523,0,0.612,5,7])"), **a);
  EXPECT_FALSE(alignment(R"(["m",1523])"));
  EXPECT_FALSE(alignment(R"({"match_id":"m","offset_ms":1,"correlation":0.6,"windows_agreeing":5})"));
  EXPECT_FALSE(alignment(R"({"match_id":"m","offset_ms":null,"correlation":0.6,"windows_agreeing":5,"windows":7})"));
  EXPECT_FALSE(alignment(R"({"match_id":"m","offset_ms":1,"correlation":0.6,"windows_agreeing":-5,"windows":7})"));
  // Ten minutes at 6 ms per minute drift by 60 ms, so 600000 - 1000 - 60 = 598940.
  EXPECT_DOUBLE_EQ(replay_time_ms(ReplayAlignment{"m", 1000, 6, 0.5, 1, 1, {}}, 600000), 598940);
}

class AimReportFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Initialized from `dir`, so it has to be declared after it.
  fs::path data = dir.path();
  std::string rec = "C:\\rec\\game1.mp4";
};

// The steps share one report path and overwrite it in turn, changing either the link file or the
// caller's report before each write.
TEST_F(AimReportFile, TakesTheMatchLinkOverOnlyWithoutAMatchId) {
  write_text(match_link_path(data, rec), R"({"match_id":"m1","game_zero_ms":99,"estimated":true})");
  AimReport r = refused();
  auto path = write_aim_report(data, rec, r);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, aim_report_path(data, rec));
  EXPECT_EQ(r.match_id, std::nullopt);  // the caller's report is unchanged
  auto back = read_aim_report(*path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->match_id, "m1");
  EXPECT_EQ(back->game_zero_ms, 99);
  EXPECT_EQ(back->game_zero_estimated, true);

  // A link without `estimated` leaves the report's value empty rather than false.
  write_text(match_link_path(data, rec), R"({"match_id":"m1","game_zero_ms":99})");
  ASSERT_TRUE(write_aim_report(data, rec, r));
  EXPECT_EQ(read_aim_report(*path)->game_zero_estimated, std::nullopt);

  // With an id of its own the report takes nothing from the link, not even the missing game zero.
  r.match_id = "mine";
  ASSERT_TRUE(write_aim_report(data, rec, r));
  EXPECT_EQ(read_aim_report(*path)->match_id, "mine");
  EXPECT_EQ(read_aim_report(*path)->game_zero_ms, std::nullopt);

  // An unreadable link does not fail the write; the result is the same text as with no link at
  // all.
  write_text(match_link_path(data, rec), "{not json");
  r.match_id.reset();
  ASSERT_TRUE(write_aim_report(data, rec, r));
  EXPECT_EQ(read_text(*path), kRefused);
}

TEST_F(AimReportFile, FailedRenameReportsAndLeavesNoTemporaryFile) {
  // A folder in the report's place makes the rename fail. Every write has a temporary name of its
  // own, so one left behind would never be reused or cleaned up: the writer removes it.
  fs::create_directories(aim_report_path(data, rec) / "x");
  auto w = write_aim_report(data, rec, refused());
  ASSERT_FALSE(w);
  EXPECT_FALSE(w.error().message().empty());
  // The folder is still in the report's place, and reading it must give an error too.
  EXPECT_FALSE(read_aim_report(aim_report_path(data, rec)));
  for (const auto& e : fs::directory_iterator(data / "aim"))
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

// Compares the complete report afterwards, so a field lost while reading and writing back would
// show up as well as a wrong edit.
TEST_F(AimReportFile, ModifyChangesOnlyWhatTheWriterChanges) {
  ASSERT_TRUE(write_aim_report(data, rec, samples::full_report()));
  auto out = modify_aim_report(data, rec, [](AimReport& r) {
    r.replay->windows = 9;
    return true;
  });
  ASSERT_TRUE(out && *out);
  AimReport want = samples::full_report();
  want.replay->windows = 9;
  EXPECT_EQ(read_aim_report(aim_report_path(data, rec)), want);
  // The outer result is false when the callback declines the change, and also when the recording
  // has no report to modify. On success above, the outer and inner results both have to be true.
  EXPECT_FALSE(modify_aim_report(data, rec, [](AimReport&) { return false; }));
  EXPECT_FALSE(modify_aim_report(data, "other.mp4", [](AimReport&) { return true; }));
}

// The game zero is required in both forms, while a missing `estimated` reads as false. The array
// takes two or three values, and text after the closing bracket is refused.
TEST(AimMatchNote, ReadsBothFormsAndWritesAllKeys) {
  EXPECT_EQ(*parse_match_note(R"({"game_zero_ms":5,"match_id":"m"})"), (MatchNote{"m", 5, false}));
  EXPECT_EQ(*parse_match_note(R"(["m",5])"), (MatchNote{"m", 5, false}));
  EXPECT_FALSE(parse_match_note(R"({"match_id":"m"})"));
  EXPECT_FALSE(parse_match_note(R"(["m",5,true,1])"));
  EXPECT_FALSE(parse_match_note(R"(["m",5] x)"));
  EXPECT_EQ(serialize_match_note(MatchNote{"m", 5, true}), R"({"match_id":"m","game_zero_ms":5,"estimated":true})");
}

}  // namespace
}  // namespace brenx::aim
