/*
 * Checks how a project is read from JSON text and written back. Reading takes objects or arrays in
 * field order, fills in defaults, ignores unknown members and refuses bad values with an exact
 * message. Writing is compared with literal text and with a golden file, which also ties the
 * pretty form to the compact one. full_project and the golden file describe the same record, so a
 * change to one needs the same change in the other.
 */
#include "studio/project.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace brenx::studio {
namespace {

Result<Project> read(std::string_view text) { return project_from_text(text); }

// A project that uses every field, every optional one set, with values that are awkward to
// print (fractions, a whole float, negative and large integers, escapes and non-ASCII text).
Project full_project() {
  // The values end up in the golden file byte for byte, so changing one here breaks
  // GoldenFileIsWrittenByteForByte until that file is changed too.
  Project p;
  p.version = 1;
  p.id = "p_0a1b2c3d4e5f";
  p.name = "Ace on \"Ascent\" \\ day one ✓";
  p.createdMs = 1750000000000;
  p.updatedMs = 1750000123456;
  p.aspect = "9:16";
  p.focusX = 1.0;
  p.template_ = "montage";
  p.transition = "whip";
  Item a;
  a.id = "i_aaaaaaaaaaaa";
  a.file = "ace-r3-0a1b2c3d.mp4";
  // Positional initialisers follow the order of Segment's members: start, end, speed, ramp,
  // smooth, freeze. Reordering the struct would break these lines or quietly shift values. The
  // first piece leaves the last three unset and the second sets them all, so both written shapes
  // are covered.
  Segment s1{1.25, 4.5, 1.0, {}, "", std::nullopt};
  Segment s2{5, 9.75, 0.5, {{0, 1}, {0.5, 0.25}, {1, 1}}, "flow", Freeze{6.5, 0.3}};
  a.segments = {s1, s2};
  Item b;
  b.id = "i_bbbbbbbbbbbb";
  b.file = "clutch-r9.mp4";
  b.transition = "flash";
  b.missing = true;
  p.items = {a, b};
  Text t1;
  t1.id = "t_one";
  t1.text = "ONE TAP\nline two\tand a tab";
  t1.anim = "slam";
  // In doubles this sum is 0.30000000000000004, so a printer that rounds to fewer digits fails the
  // round trip.
  t1.start = 0.1 + 0.2;
  Text t2;
  t2.id = "t_two";
  t2.text = "\x01 control";
  t2.style = "lyric";
  p.texts = {t1, t2};
  Music m;
  m.source = "library";
  m.file = "trk-42.m4a";
  m.name = "Night Drive — Kav";
  m.volume = 0.8;
  m.trackId = "trk-42";
  m.title = "Night Drive";
  m.artist = "Kav";
  m.licenseType = "CC-BY";
  m.licenseVersion = "4.0";
  m.attribution = "Night Drive by Kav (CC BY 4.0)";
  // The last entry is the largest signed 64-bit integer, which a detour through a double would
  // change.
  m.beatGrid = {0, 500, 1000, -7, 9223372036854775807};
  m.bpm = 120.5;
  m.dropMs = 32000;
  m.durationMs = 180000;
  m.startOffsetMs = 1500;
  m.cuts = {{0, 15000}, {30000, 45000}};
  m.fadeIn = 1.0;
  m.fadeOut = 2.5;
  p.audio = {0.35, m, false};
  p.look = "teal";
  p.branding = {true, false};
  p.beatSync = false;
  p.montageStyle = "tight";
  p.effects = {{"f_1", "punch", 1, 1.4, 0.6, 0.5, 0.5}, {"", "glow", 2, 3, 0.05, 0, 1}};
  return p;
}

std::string golden_text() {
  // BRENX_STUDIO_GOLDEN must be defined by the build as the folder's path. Binary mode keeps the
  // bytes unchanged for the exact comparison. A file that cannot be opened gives an empty string,
  // which the golden test checks for first.
  std::ifstream in(std::string(BRENX_STUDIO_GOLDEN) + "/project.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pretty text without the white space between tokens (strings kept as they are).
std::string squeeze(std::string_view pretty) {
  // Walks the text once, tracking whether it is inside a string. Outside strings, spaces and
  // newlines are dropped; inside, everything is copied. For example, `{ "a b": 1 }` becomes `{"a
  // b":1}`. The input must be complete JSON, so that a backslash in a string is followed by
  // another character.
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (in_string) {
      out += c;
      // Copies the escaped character together with its backslash, so that `\"` does not end the
      // string and `\\` does not escape the quote after it.
      if (c == '\\') out += pretty[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

TEST(ProjectRead, EmptyObjectGivesEveryDefault) {
  auto p = read("{}");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // This comparison alone would still pass if a default changed, since both sides would change
  // together. The literal values below fix the defaults themselves.
  EXPECT_EQ(*p, Project{});
  EXPECT_EQ(p->version, 1u);
  EXPECT_EQ(p->aspect, "16:9");
  EXPECT_EQ(p->focusX, 0.5);
  EXPECT_EQ(p->template_, "none");
  EXPECT_EQ(p->transition, "quickfade");
  EXPECT_EQ(p->audio.gameVolume, 1.0);
  EXPECT_FALSE(p->audio.music.has_value());
  EXPECT_TRUE(p->audio.duck);
  EXPECT_EQ(p->look, "none");
  EXPECT_FALSE(p->beatSync.has_value());
  EXPECT_FALSE(p->montageStyle.has_value());
}

TEST(ProjectRead, ShortArraysStopEarlyAndTheRestTakesDefaults) {
  // An array fills the fields in order: version, id, name. The remaining fields keep their
  // defaults.
  auto p = read(R"([2,"p_abc","Short"])");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  Project want;
  want.version = 2;
  want.id = "p_abc";
  want.name = "Short";
  EXPECT_EQ(*p, want);

  // Nested records take both shapes too.
  p = read(R"({"items":[["i_1","a.mp4"]],"texts":[["t_1","hi"]],"branding":[true],
               "audio":[0.5,["library"]]})");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->items.at(0).file, "a.mp4");
  Text want_text;
  want_text.id = "t_1";
  want_text.text = "hi";
  EXPECT_EQ(p->texts.at(0), want_text);
  EXPECT_EQ(p->branding, (Branding{true, false}));
  EXPECT_EQ(p->audio.gameVolume, 0.5);
  Music lib;
  lib.source = "library";
  EXPECT_EQ(p->audio.music, lib);
  EXPECT_TRUE(p->audio.duck);

  EXPECT_EQ(read("[]").value(), Project{});
  // An empty array or object still means that there is music, with default values, unlike a music
  // member that is null or left out.
  EXPECT_EQ(read(R"({"audio":{"music":[]}})").value().audio.music, Music{});
  EXPECT_EQ(read(R"({"audio":{"music":{}}})").value().audio.music, Music{});
}

TEST(ProjectRead, LenientWhereTheRecordsAllowIt) {
  // The text begins with a UTF-8 byte order mark and ends in white space, and both are accepted. A
  // whole number is accepted for a float, and null for an optional field counts as unset.
  auto p = read("\xEF\xBB\xBF" R"({"unknown":{"deep":[1,{"x":null}]},"focusX":1,"beatSync":null,
      "montageStyle":null,"name":"kept","items":[{"file":"a.mp4","transition":null,"other":[]}],
      "audio":{"music":{"volume":1,"bpm":null,"dropMs":null,"trackId":null,"fadeIn":null,
      "durationMs":-5,"cuts":[],"extra":{"a":1}}}} )" "\n\t ");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(p->name, "kept");
  EXPECT_EQ(p->focusX, 1.0);
  EXPECT_FALSE(p->beatSync.has_value());
  EXPECT_FALSE(p->items.at(0).transition.has_value());
  const Music& m = p->audio.music.value();
  EXPECT_EQ(m.volume, 1.0);
  EXPECT_FALSE(m.bpm.has_value());
  // Reading checks types, not sense: a negative length is kept as it stands.
  EXPECT_EQ(m.durationMs, -5);
  EXPECT_TRUE(m.cuts.empty());
  // Unknown members are not written back.
  EXPECT_EQ(project_to_json(*p).find("unknown"), std::string::npos);
  EXPECT_EQ(project_to_json(*p).find("extra"), std::string::npos);
}

TEST(ProjectRead, RefusedFilesNameTheFirstProblem) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Range cases sit one past the limit: 4294967296 is 2^32 and 9223372036854775808 is 2^63. Errors
  // in nested records gain one "element N of" prefix per array level, outermost first. Values are
  // quoted as parsed and not as typed, so 1e3 is reported as 1000.0. Arrays have upper limits too:
  // the last entries pass one element more than Music's 19 and Project's 17 fields.
  const Case cases[] = {
      {R"({"version":1.0})", "invalid value 1.0 for field `version`, expected an integer"},
      {R"({"version":-1})", "invalid value -1 for field `version`, expected an unsigned integer"},
      {R"({"version":4294967296})",
       "invalid value 4294967296 for field `version`, expected an integer in range"},
      {R"({"createdMs":1.5})", "invalid value 1.5 for field `createdMs`, expected an integer"},
      {R"({"updatedMs":9223372036854775808})",
       "invalid value 9223372036854775808 for field `updatedMs`, expected an integer in range"},
      {R"({"name":"a","id":"p_1","name":"b"})", "duplicate field `name`"},
      {R"({"audio":{"music":{"file":"x","file":"y"}}})", "duplicate field `file`"},
      {R"({"name":null})", "invalid value null for field `name`, expected a string"},
      {R"({"aspect":169})", "invalid value 169 for field `aspect`, expected a string"},
      {R"({"beatSync":"yes"})", "invalid value \"yes\" for field `beatSync`, expected a boolean"},
      {R"({"items":[{}]})", "element 0 of `items`: missing field `file`"},
      {R"({"items":[{"file":"a"},["i_2"]]})",
       "element 1 of `items`: invalid length 1, expected struct Item with at least 2 elements"},
      {R"({"items":[{"file":"a","segments":[{"start":1}]}]})",
       "element 0 of `items`: element 0 of `segments`: missing field `end`"},
      {R"({"items":{"file":"a"}})",
       "invalid value {\"file\":\"a\"} for field `items`, expected an array"},
      {R"({"texts":[{"id":"t_1","style":"clean"}]})", "element 0 of `texts`: missing field `text`"},
      {R"({"texts":[[]]})",
       "element 0 of `texts`: invalid length 0, expected struct Text with at least 2 elements"},
      {R"({"audio":null})", "invalid type: expected struct AudioMix"},
      {R"({"branding":null})", "invalid type: expected struct Branding"},
      {R"({"branding":{"outro":1}})", "invalid value 1 for field `outro`, expected a boolean"},
      {R"({"audio":{"gameVolume":null}})",
       "invalid value null for field `gameVolume`, expected a number"},
      {R"({"audio":{"duck":"yes"}})", "invalid value \"yes\" for field `duck`, expected a boolean"},
      {R"({"audio":{"music":{"volume":null}}})",
       "invalid value null for field `volume`, expected a number"},
      {R"({"audio":{"music":{"durationMs":1500.0}}})",
       "invalid value 1500.0 for field `durationMs`, expected an integer"},
      {R"({"audio":{"music":{"beatGrid":[0,1e3]}}})",
       "invalid value 1000.0 for field `beatGrid`, expected an integer"},
      {R"({"audio":{"music":{"cuts":[[0,1],[1,2,3]]}}})",
       "element 1 of `cuts`: invalid length 3, expected a cut of 2 integers"},
      {R"({"audio":{"music":{"cuts":[[1]]}}})",
       "element 0 of `cuts`: invalid length 1, expected a cut of 2 integers"},
      {R"({"audio":{"music":{"cuts":[[0,0.5]]}}})",
       "element 0 of `cuts`: invalid value 0.5 for field `cuts`, expected an integer"},
      {R"({"audio":{"music":{"missing":null}}})",
       "invalid value null for field `missing`, expected a boolean"},
      {R"({"audio":{"music":["file","","",0.6,null,"","","","","",[],null,null,0,0,[],null,null,false,1]}})",
       "invalid length 20, expected struct Music with at most 19 elements"},
      {R"([1,"","",0,0,"16:9",0.5,"none","quickfade",[],[],{},"none",{},null,null,[],0])",
       "invalid length 18, expected struct Project with at most 17 elements"},
      {R"({"effects":[{"kind":"punch","start":0}]})",
       "element 0 of `effects`: missing field `end`"},
      {R"("a project")", "invalid type: expected struct Project"},
  };
  for (const auto& c : cases) {
    auto p = read(c.json);
    ASSERT_FALSE(p.has_value()) << c.json;
    EXPECT_EQ(p.error().message(), c.message) << c.json;
  }
  // Malformed JSON and anything after the value: the parser's own sentence, never half a project.
  for (const char* bad : {R"({"name":"a"} x)", R"({"name":"a")", "", R"({"name":"a"}{})"}) {
    auto p = read(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    // The wording after "parse error" belongs to the JSON parser, so the test looks for that
    // phrase and leaves the rest open.
    EXPECT_NE(p.error().message().find("parse error"), std::string::npos) << p.error().message();
  }
}

TEST(ProjectWrite, OmissionRules) {
  // Unset fades are written as null, whereas an unset trackId, bpm or dropMs, a zero durationMs
  // and empty lists are left out.
  EXPECT_EQ(dump_compact(write_music(Music{})),
            R"({"source":"file","file":"","name":"","volume":0.6,"startOffsetMs":0,)"
            R"("fadeIn":null,"fadeOut":null,"missing":false})");
  // Unset music is written as null, but beatSync, montageStyle and an empty effects list do not
  // appear.
  EXPECT_EQ(project_to_json(Project{}),
            R"({"version":1,"id":"","name":"","createdMs":0,"updatedMs":0,"aspect":"16:9",)"
            R"("focusX":0.5,"template":"none","transition":"quickfade","items":[],"texts":[],)"
            R"("audio":{"gameVolume":1.0,"music":null,"duck":true},"look":"none",)"
            R"("branding":{"outro":false,"watermark":false}})");

  // Being set is what counts for trackId: an empty string is still written. durationMs goes by its
  // value, so 0 leaves it out. The whole fadeOut of 2 is printed as 2.0 because the field is a
  // float.
  Music m;
  m.cuts = {{0, 15000}, {30000, 45000}};
  m.fadeOut = 2;
  m.durationMs = 0;
  m.trackId = "";
  EXPECT_EQ(dump_compact(write_music(m)),
            R"({"source":"file","file":"","name":"","volume":0.6,"trackId":"","startOffsetMs":0,)"
            R"("cuts":[[0,15000],[30000,45000]],"fadeIn":null,"fadeOut":2.0,"missing":false})");

  Item it;
  it.file = "a.mp4";
  // A piece with default ramp, smooth and freeze is written as start, end and speed alone, while
  // the item's unset transition stays visible as null.
  it.segments.emplace_back();
  it.segments[0].start = 1;
  it.segments[0].end = 2;
  EXPECT_EQ(dump_compact(write_item(it)),
            R"({"id":"","file":"a.mp4","segments":[{"start":1.0,"end":2.0,"speed":1.0}],)"
            R"("transition":null,"missing":false})");
  Text t;
  t.text = "hi";
  EXPECT_EQ(dump_compact(write_text(t)),
            R"({"id":"","text":"hi","style":"impact","start":0.0,"end":2.5,"x":0.5,"y":0.15,)"
            R"("size":0.08})");
  t.anim = "None";  // compared exactly: only "none" is left out
  EXPECT_NE(dump_compact(write_text(t)).find(R"("anim":"None")"), std::string::npos);

  // A value that is not finite is written as null.
  Project p;
  p.focusX = std::nan("");
  EXPECT_NE(project_to_json(p).find(R"("focusX":null)"), std::string::npos);
}

TEST(ProjectWrite, WriteThenReadGivesTheSameRecord) {
  const Project p = full_project();
  // Both layouts must carry the whole record, so each is read back and compared with the same
  // project.
  for (const std::string& text : {project_to_json(p), project_to_pretty_json(p)}) {
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << text;
    EXPECT_EQ(*back, p);
  }
  // Floats at the ends of the printer's range come back exactly.
  Project extremes;
  // Very small and very large magnitudes are where printers switch to exponents; 5e-324 is the
  // smallest positive double.
  extremes.focusX = 1e-7;
  extremes.audio.gameVolume = 1e21;
  extremes.texts.emplace_back().size = 5e-324;
  EXPECT_EQ(read(project_to_json(extremes)).value(), extremes);
  // Defaults that are written must read back as themselves, also through the compact form.
  Project sparse;
  // Sets just the fields that reading demands, file and text, and leaves the rest to defaults.
  sparse.items.emplace_back().file = "a.mp4";
  sparse.texts.emplace_back().text = "x";
  sparse.audio.music = Music{};
  EXPECT_EQ(read(project_to_json(sparse)).value(), sparse);
}

TEST(ProjectWrite, GoldenFileIsWrittenByteForByte) {
  const std::string golden = golden_text();
  // Stops here when the golden file is missing or empty, before the comparisons below fail with a
  // misleading difference.
  ASSERT_FALSE(golden.empty());
  const Project p = full_project();
  EXPECT_EQ(project_to_pretty_json(p), golden);
  // The compact form holds exactly the pretty form's tokens in the same order.
  EXPECT_EQ(project_to_json(p), squeeze(golden));
  // Byte equality proves the writer; reading the golden text back proves that the reader
  // understands the stored form.
  auto back = read(golden);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
}

}  // namespace
}  // namespace brenx::studio
