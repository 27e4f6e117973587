// The project check and the project store on a real data folder: clips with sidecars written by
// the clip library's own writer, an imported track in studio/audio, and a cached library track
// made with the music cache's writers.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "app/paths.hpp"
#include "common/files.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"
#include "pieces.hpp"
#include "studio/beat_sync.hpp"
#include "studio/leftovers.hpp"
#include "studio/music_cache.hpp"
#include "studio/names.hpp"
#include "studio/normalize.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

using brenx::test::read_text;
using brenx::test::TempDir;
using brenx::test::write_text;
using studio::test::piece;

// GoogleTest builds a new fixture object for each test, so a test may add, damage or delete files
// in `data` without affecting the next one. Many expected values below are worked out from the
// clip lengths set here.
class StudioData : public ::testing::Test {
 protected:
  TempDir data;

  // The lengths matter: a.mp4 is 10 s and b.mp4 is 6 s, and the fitting, effect and beat-sync
  // tests expect numbers that follow from them. Change one here and those expectations have to be
  // worked out again.
  void SetUp() override {
    add_clip("a.mp4", 10000, {1000});
    add_clip("b.mp4", 6000);
    add_clip("short.mp4", 0);  // a sidecar that knows no length
    write_text(studio_audio_dir(data.path()) / "song.mp3", "ID3 not really audio");
    write_text(music::track_audio_path(data.path(), "trk-cached"), "m4a bytes");
    // The audio file and this record together make the cached track. The music test expects
    // "trk-cached" to come back as not missing and "trk-other", which has neither, as missing.
    music::Sidecar r{"trk-cached", std::string(64, '0'), 9, 1000, 1000, Json(nullptr)};
    ASSERT_TRUE(music::write_track_record(music::music_cache_dir(data.path()), r).has_value());
  }

  // Writes a dummy clip and its sidecar. An ASSERT that fails here returns from this helper only,
  // so SetUp carries on, but GoogleTest then skips the test body because a fatal failure was
  // recorded.
  void add_clip(const std::string& name, std::int64_t duration_ms,
                std::vector<std::int64_t> kills = {}) {
    fs::path file = data.path() / "clips" / name;
    write_text(file, "tiny mp4");
    ClipMeta m;
    m.file = file.string();
    m.kind = "manual";
    m.duration_ms = duration_ms;
    m.kills = std::move(kills);
    ASSERT_TRUE(write_clip_meta(m).has_value());
  }

  // Takes the project by value, so the caller's copy stays as given. Tests rely on this when they
  // check one project, change a single field of it and check it again.
  Project check(Project p) { return normalize_project(data.path(), std::move(p)); }
};

// Pieces at speed 1, as [start, end] pairs.
using Ranges = std::vector<std::array<double, 2>>;

// Times are in seconds, as the case that fits {8, 30} to the 10000 ms clip shows.
std::vector<Segment> segs(const Ranges& ranges) {
  std::vector<Segment> out;
  for (auto [start, end] : ranges) out.push_back(piece(start, end));
  return out;
}

// Leaves the transition unset, which means the item follows the project's own. The id stays empty
// unless the test is about ids.
Item item_of(std::string file, const Ranges& pieces, std::string id = "") {
  Item it;
  it.id = std::move(id);
  it.file = std::move(file);
  it.segments = segs(pieces);
  return it;
}

// Gives the check bad and repeated ids, a name of nothing but white space, and no times, then
// looks at which ones were replaced and which were kept.
TEST_F(StudioData, IdsAndNames) {
  Project p;
  p.id = "P_BAD";
  p.name = " \t ";
  p.items = {item_of("a.mp4", {{0, 2}}, "i_same"), item_of("b.mp4", {{0, 2}}, "i_same"),
             item_of("b.mp4", {{0, 2}}, "x")};
  Text t1, t2, t3;
  t1.text = t2.text = t3.text = "gg";
  // Captions may share an id and both keep it, while of two items with one id only the first keeps
  // it. Only a malformed caption id is replaced.
  t1.id = t2.id = "t_same";
  t3.id = "bad id";
  p.texts = {t1, t2, t3};
  Project n = check(p);
  EXPECT_TRUE(valid_project_id(n.id, 'p'));
  // A new id is the two characters "p_" followed by twelve more.
  EXPECT_EQ(n.id.size(), 14u);
  EXPECT_EQ(n.name, "Untitled project");
  ASSERT_EQ(n.items.size(), 3u);
  EXPECT_EQ(n.items[0].id, "i_same");
  EXPECT_NE(n.items[1].id, "i_same");
  EXPECT_TRUE(valid_project_id(n.items[1].id, 'i'));
  EXPECT_TRUE(valid_project_id(n.items[2].id, 'i'));
  EXPECT_EQ(n.texts[0].id, "t_same");
  EXPECT_EQ(n.texts[1].id, "t_same");
  EXPECT_TRUE(valid_project_id(n.texts[2].id, 't'));
  EXPECT_EQ(n.version, 1u);
  EXPECT_GT(n.createdMs, 0);
  // No times were given, so the check fills in both from one moment. Two separate clock readings
  // could differ by a millisecond and make this fail now and then.
  EXPECT_EQ(n.updatedMs, n.createdMs);
  // Checking again changes nothing: the check is its own fixed point.
  EXPECT_EQ(check(n), n);
}

// Each case is checked as a project of one item, so an item that is dropped shows as an empty
// list. When `kept` is false the last three fields are not looked at.
TEST_F(StudioData, ItemsAgainstTheLibrary) {
  struct Case {
    const char* what;
    Item in;
    bool kept;
    std::string file;
    bool missing;
    Ranges pieces;
  };
  // 196 letters and the four of ".mp4" make exactly 200 bytes, the longest name kept. The case
  // that puts one "x" in front makes 201 and is dropped.
  const std::string long_name = std::string(196, 'g') + ".mp4";
  // Two outcomes are easy to mix up. In b.mp4, {7, 9} lies wholly past the 6 s end, so nothing is
  // left of it and the item becomes the whole clip {0, 6}. In short.mp4 the 0.1 s piece is not
  // kept either, but with no known length there is no whole clip to fall back on, so the item
  // goes.
  const Case cases[] = {
      {"a clip that is not there is kept, unlimited", item_of("gone.mp4", {{5, 500}}), true,
       "gone.mp4", true, {{5, 500}}},
      {"a clip that is not there keeps no piece at all", item_of("gone.mp4", {}), true,
       "gone.mp4", true, {}},
      {"pieces are fitted to the clip", item_of("a.mp4", {{8, 30}}), true, "a.mp4", false,
       {{8, 10}}},
      {"no piece left: the whole clip", item_of("b.mp4", {{7, 9}}), true, "b.mp4", false,
       {{0, 6}}},
      {"no piece left and no length: dropped", item_of("short.mp4", {{7, 7.1}}), false, "",
       false, {}},
      {"an unknown length keeps what is given", item_of("short.mp4", {{7, 90}}), true,
       "short.mp4", false, {{7, 90}}},
      {"folders in front are dropped", item_of("/old/place/a.mp4", {{0, 1}}), true, "a.mp4",
       false, {{0, 1}}},
      {"capitals are a clip", item_of("LOUD.MP4", {{0, 1}}), true, "LOUD.MP4", true, {{0, 1}}},
      {"not an mp4", item_of("a.mov", {{0, 1}}), false, "", false, {}},
      {"a dot name", item_of(".a.mp4", {{0, 1}}), false, "", false, {}},
      {"201 bytes", item_of("x" + long_name, {{0, 1}}), false, "", false, {}},
      {"200 bytes", item_of(long_name, {{0, 1}}), true, long_name, true, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.items = {c.in};
    Project n = check(p);
    // Has to be an ASSERT, because the lines below index the first item. It also ends the whole
    // test, so cases after a wrong count do not run.
    ASSERT_EQ(n.items.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(n.items[0].file, c.file);
    EXPECT_EQ(n.items[0].missing, c.missing);
    EXPECT_EQ(n.items[0].segments, segs(c.pieces));
  }

  // At most 40 items, the later ones dropped; an unknown transition gives way to the project's.
  Project many;
  // The two marked items sit at 3 and 4, well inside the first 40, so the cut at 40 does not
  // remove them.
  for (int i = 0; i < 45; ++i) many.items.push_back(item_of("a.mp4", {{0, 1}}));
  many.items[3].transition = "wipe";
  many.items[4].transition = "slide";
  Project n = check(many);
  EXPECT_EQ(n.items.size(), 40u);
  // An empty transition is how an item says that it uses the project's.
  EXPECT_FALSE(n.items[3].transition);
  EXPECT_EQ(n.items[4].transition, "slide");
}

// The table covers caption text and size, one caption to a project. The second half covers single
// project fields that are out of range or unknown.
TEST_F(StudioData, CaptionsAndNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    std::string text;
    double start, end;
    std::string style;
    double size;
    bool kept;
    std::string want_text;
    double want_size;
  };
  // Lines are trimmed, blank ones skipped and the first three of the rest kept, with "\r\n", "\r"
  // and "\n" each ending a line. The 80 limit counts the line breaks: 70 letters, one break and 9
  // letters make 80, so the second line is cut short and the third is lost. Size is capped at 0.2
  // except for "lyric", and since styles are matched by exact case, "Lyric" becomes impact and
  // gets the 0.2 cap.
  const Case cases[] = {
      {"five lines, the second empty", " one \r\n\r two\rthree  \nfour\nfive", 0, 2, "impact",
       0.08, true, "one\ntwo\nthree", 0.08},
      {"start equals end", "gg", 5, 5, "impact", 0.08, false, "", 0},
      {"only blank lines", " \n\r\n\t", 0, 2, "impact", 0.08, false, "", 0},
      {"a lyric may be large", "la", 0, 2, "lyric", 0.4, true, "la", 0.4},
      {"any other style may not", "la", 0, 2, "impact", 0.4, true, "la", 0.2},
      {"an unknown style is impact", "la", 0, 2, "Lyric", 0.4, true, "la", 0.2},
      {"a size that is not a number", "la", 0, 2, "clean", nan, true, "la", 0.08},
      {"three long lines are cut to 80 in all", std::string(70, 'a') + "\n" +
       std::string(20, 'b') + "\nc", 0, 2, "impact", 0.08, true,
       std::string(70, 'a') + "\n" + std::string(9, 'b'), 0.08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    Text t;
    t.text = c.text;
    t.start = c.start;
    t.end = c.end;
    t.style = c.style;
    t.size = c.size;
    p.texts = {t};
    Project n = check(p);
    ASSERT_EQ(n.texts.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(n.texts[0].text, c.want_text);
    EXPECT_DOUBLE_EQ(n.texts[0].size, c.want_size);
  }

  // Numbers out of range go to the nearest end (7 to 1, -1 to 0), while unknown words and a volume
  // that is not a number go to a default. "montage" and "teal" are known values and have to come
  // through unchanged, which shows that the check does not simply reset every field.
  Project p;
  p.focusX = 7;
  p.audio.gameVolume = -1;
  p.aspect = "4:3";
  p.template_ = "montage";
  p.transition = "Fade";
  p.look = "teal";
  Music m;
  m.file = "song.mp3";
  m.volume = nan;
  p.audio.music = m;
  Project n = check(p);
  EXPECT_EQ(n.focusX, 1);
  EXPECT_EQ(n.audio.gameVolume, 0);
  EXPECT_EQ(n.aspect, "16:9");
  EXPECT_EQ(n.template_, "montage");
  EXPECT_EQ(n.transition, "quickfade");
  EXPECT_EQ(n.look, "teal");
  // Guards the line below, which would otherwise read through an empty optional.
  ASSERT_TRUE(n.audio.music);
  EXPECT_EQ(n.audio.music->volume, 0.6);
}

// The table only asks whether the music survives. What the check makes of each field is looked at
// afterwards, separately for library tracks and imported files.
TEST_F(StudioData, Music) {
  // The tempo and the untidy beat grid are set on purpose: the check has to drop the first for a
  // library track and tidy the second.
  auto library = [](std::string id, std::string licence) {
    Music m;
    m.source = "library";
    m.trackId = std::move(id);
    m.licenseType = std::move(licence);
    m.title = "Song";
    m.artist = "Band";
    m.bpm = 120;
    m.beatGrid = {900, -5, 300, 300};
    return m;
  };
  // The title and track id belong to library tracks. They are filled in here so that the test can
  // see them cleared from an imported file.
  auto imported = [](std::string file, std::optional<double> bpm) {
    Music m;
    m.file = std::move(file);
    m.bpm = bpm;
    m.title = "left over";
    m.trackId = "trk";
    return m;
  };
  struct Case {
    const char* what;
    Music in;
    bool kept;
  };
  Music no_id = library("x", "CC0");
  no_id.trackId.reset();
  // Spaces around a licence, track id or file name are trimmed, but the licence's case has to
  // match. A library track that is not in the cache is kept and marked missing, while an imported
  // file that is not there is dropped.
  const Case cases[] = {
      {"CC0 with spaces around it", library(" trk-cached ", " CC0 "), true},
      {"cc0 in lower case", library("trk-cached", "cc0"), false},
      {"no track id", no_id, false},
      {"an id that is not an id", library("../x", "CC-BY"), false},
      {"not in the cache: kept, missing", library("trk-other", "CC-BY"), true},
      {"an imported file", imported(" song.mp3", 120.5), true},
      {"bpm 20", imported("song.mp3", 20), true},
      {"bpm 400", imported("song.mp3", 400), true},
      {"an imported file that is not there", imported("other.mp3", 120), false},
      {"a path out of the audio folder", imported("../../clips/a.mp4", 120), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Project p;
    p.audio.music = c.in;
    Project n = check(p);
    ASSERT_EQ(n.audio.music.has_value(), c.kept);
  }

  Project p;
  p.audio.music = library(" trk-cached ", " CC0 ");
  Project n = check(p);
  const Music& lib = *n.audio.music;
  EXPECT_EQ(lib.licenseType, "CC0");
  EXPECT_EQ(lib.trackId, "trk-cached");
  EXPECT_EQ(lib.file, "trk-cached.m4a");
  EXPECT_EQ(lib.name, "Song — Band");
  EXPECT_FALSE(lib.bpm);
  EXPECT_FALSE(lib.missing);
  // From {900, -5, 300, 300} the negative beat and the repeat are removed and the rest put in
  // ascending order.
  EXPECT_EQ(lib.beatGrid, (std::vector<std::int64_t>{300, 900}));
  EXPECT_EQ(lib.fadeIn, 1.0);
  EXPECT_EQ(lib.fadeOut, 2.0);
  EXPECT_EQ(n.beatSync, true);  // a library track with beats turns beat sync on
  // Beat sync has three states: unset, on and off. Only unset lets the check turn it on, so an
  // explicit false has to survive.
  p.beatSync = false;
  EXPECT_EQ(check(p).beatSync, false);  // unless the user turned it off
  p.audio.music = library("trk-other", "CC-BY");
  EXPECT_TRUE(check(p).audio.music->missing);

  // Both ends of the tempo range are excluded: 20 and 400 lose the tempo, and 120.5 stays. The
  // song itself is kept each time, so reading through the optional below is sound.
  for (auto [bpm, kept] : {std::pair{20.0, false}, {400.0, false}, {120.5, true}}) {
    p.audio.music = imported("song.mp3", bpm);
    const Music file = *check(p).audio.music;
    EXPECT_EQ(file.bpm.has_value(), kept) << bpm;
    EXPECT_EQ(file.name, "song.mp3");
    EXPECT_FALSE(file.trackId);
    EXPECT_EQ(file.title, "");
    EXPECT_EQ(file.fadeIn, 0.0);
    EXPECT_EQ(file.fadeOut, 1.0);
  }

  // Music cuts are checked against the track's length.
  p.audio.music = imported("song.mp3", std::nullopt);
  p.audio.music->durationMs = 10000;
  // A cut may run up to 50 ms past the track's end: 10050 passes for a 10000 ms track. At 10051
  // the whole list is emptied, including the first cut, which was good.
  p.audio.music->cuts = {{0, 1000}, {2000, 10050}};
  EXPECT_EQ(check(p).audio.music->cuts.size(), 2u);
  p.audio.music->cuts = {{0, 1000}, {2000, 10051}};
  EXPECT_TRUE(check(p).audio.music->cuts.empty());
}

TEST_F(StudioData, EffectsEndWithTheVideo) {
  Project p;
  // With no transition there is no overlap to subtract, so the video is exactly as long as its one
  // 4 s piece.
  p.transition = "none";
  p.items = {item_of("a.mp4", {{0, 4}})};
  Fx in, past;
  in.kind = past.kind = "flash";
  in.start = 1;
  in.end = 9;
  past.start = 5;
  past.end = 6;
  // The first effect runs from 1 to 9 s and is shortened to end at 4. The second starts at 5,
  // after the video is over, so it is removed.
  p.effects = {in, past};
  Project n = check(p);
  ASSERT_EQ(n.effects.size(), 1u);
  EXPECT_EQ(n.effects[0].end, 4);
}

// ---- The store ----

TEST_F(StudioData, EmptyAndStrayFiles) {
  // A data folder without a projects folder gives an empty list.
  TempDir bare;
  EXPECT_TRUE(list_projects(bare.path()).empty());

  const fs::path dir = projects_dir(data.path());
  // Only p_empty may be listed. The first three are not project file names (no "p_", capitals, a
  // wrong ending), and p_broken holds an item without a file. p_empty starts with a UTF-8 byte
  // order mark and holds an array, and it still reads as a project with nothing in it.
  write_text(dir / "notes.json", "[]");
  write_text(dir / "p_ABC.json", "[]");
  write_text(dir / "p_abc.json.tmp", "[]");
  write_text(dir / "p_broken.json", "{\"items\": [{}]}");
  write_text(dir / "p_empty.json", "\xEF\xBB\xBF[]");
  auto list = list_projects(data.path());
  ASSERT_EQ(list.size(), 1u);
  // Compares the exact text, so the order of the keys and the "0.0" form count too. The time is
  // taken from the result because the file holds none.
  EXPECT_EQ(summary_to_value(list[0]).dump(),
            "{\"id\":\"p_empty\",\"name\":\"Untitled project\",\"updatedMs\":" +
                std::to_string(list[0].updatedMs) +
                ",\"clipCount\":0,\"durationS\":0.0,\"aspect\":\"16:9\",\"template\":\"none\","
                "\"firstFile\":null,\"missing\":0}");

  EXPECT_EQ(load_project(data.path(), "p_broken").error().message(),
            "That project file could not be read");
  // Failing to read a damaged project leaves its file untouched.
  EXPECT_EQ(read_text(dir / "p_broken.json"), "{\"items\": [{}]}");
  // "p_abc" is a well-formed id, but only p_abc.json.tmp exists, and that does not count as the
  // project.
  EXPECT_EQ(load_project(data.path(), "p_abc").error().message(), "That project is gone.");
  // A project file that is a link to a project outside the data folder is neither read nor listed.
  TempDir outside;
  // The link points to a real, readable project, so the refusal below can only come from where it
  // leads and not from damaged content.
  auto far = save_project(outside.path(), Project{});
  ASSERT_TRUE(far.has_value());
  fs::create_symlink(projects_dir(outside.path()) / (far->id + ".json"), dir / "p_link.json");
  EXPECT_EQ(load_project(data.path(), "p_link").error().message(), "That project is gone.");
  EXPECT_EQ(list_projects(data.path()).size(), 1u);
  // These are turned down for their form, with another message than a project that is gone: path
  // characters, nothing after "p_", no prefix, a capital prefix, and the prefix of a caption.
  for (const char* id : {"p_a/../b", "p_a.b", "p_", "notes", "P_abc", "t_abc"})
    EXPECT_EQ(load_project(data.path(), id).error().message(),
              "That is not a Clip Studio project.")
        << id;
}

// A project file that never finishes reading (a FIFO in its place, as on a drive that stopped
// answering) among readable ones. The list leaves it out after the read bound as it leaves out a
// damaged one, and shows the others, naming it apart; asked again while that read is stuck, it
// does not wait again. Opening it answers with a sentence.
TEST_F(StudioData, AProjectFileThatNeverAnswersIsLeftOutOfTheList) {
  const brenx::test::ReadStall stall(std::chrono::seconds(1));
  // A guard against waiting for ever, far above the bound.
  const auto guard = std::chrono::seconds(30);
  // A set, because two saves can fall in the same millisecond and this test does not care about
  // their order.
  std::set<std::string> saved;
  for (const char* name : {"First", "Second"}) {
    Project p;
    p.name = name;
    auto done = save_project(data.path(), p);
    ASSERT_TRUE(done.has_value());
    saved.insert(done->name);
  }
  // Put in place only after the two saves, so that they finish before any file is stuck.
  const brenx::test::StuckFile stuck(projects_dir(data.path()) / "p_stuck.json");

  // The second round runs while the first round's read is still stuck, and it has to give the same
  // answer.
  for (int round = 0; round < 2; ++round) {
    // There are two layers to the result: the outer one is empty when the guard time ran out, the
    // inner one holds the listing or its error. Both have to be checked before the listing is
    // used.
    auto listing = brenx::test::answered_within(guard, stuck, [&] { return read_project_list(data.path()); });
    ASSERT_TRUE(listing) << "the list waited for the file";
    ASSERT_TRUE(listing->has_value()) << listing->error().full();
    std::set<std::string> names;
    for (const auto& s : (*listing)->projects) names.insert(s.name);
    EXPECT_EQ(names, saved);
    EXPECT_EQ((*listing)->late, std::vector<std::string>{"p_stuck"});
  }
  auto opened = brenx::test::answered_within(guard, stuck, [&] { return load_project(data.path(), "p_stuck"); });
  ASSERT_TRUE(opened) << "opening waited for the file";
  EXPECT_EQ(opened->error().message(), "That project file could not be read in time");
}

// The start's sweep cannot tell which imported song a project that never answers uses: it is
// held only for the read bound and removes no song until the project answers.
TEST_F(StudioData, TheStartsSweepKeepsTheSongsWhileAProjectNeverAnswers) {
  const brenx::test::ReadStall stall(std::chrono::seconds(1));
  const fs::path song = studio_audio_dir(data.path()) / "song.mp3";
  // Makes the song clearly older than `started`, so its age gives the first sweep no reason to
  // keep it.
  fs::last_write_time(song, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // This project has no music, so among the projects that can be read nothing uses the song.
  ASSERT_TRUE(save_project(data.path(), Project{}).has_value());
  // Held in an optional so that the test can end the stall halfway through with reset().
  std::optional<brenx::test::StuckFile> stuck(std::in_place, projects_dir(data.path()) / "p_stuck.json");

  const auto started = fs::file_time_type::clock::now();
  ASSERT_TRUE(brenx::test::answered_within(std::chrono::seconds(30), *stuck, [&] {
    sweep_studio_leftovers(data.path(), started);
    return true;
  })) << "the sweep waited for the file";
  EXPECT_TRUE(exists_at(song));
  stuck.reset();
  // The same call with the same start time now removes the song, which shows that the stuck
  // project alone had held it back.
  sweep_studio_leftovers(data.path(), started);
  EXPECT_FALSE(exists_at(song));
}

TEST_F(StudioData, SaveLoadDelete) {
  Project p;
  p.name = "  Ace   day ";
  p.branding.outro = true;
  // The missing clip comes first on purpose, to show that the summary's first file skips it. The
  // 2.04 s piece gives a total that needs rounding.
  p.items = {item_of("gone.mp4", {{0, 3}}), item_of("a.mp4", {{0, 2.04}}),
             item_of("b.mp4", {{1, 5}})};
  auto saved = save_project(data.path(), p);
  ASSERT_TRUE(saved.has_value()) << saved.error().full();
  EXPECT_TRUE(valid_project_id(saved->id, 'p'));
  EXPECT_EQ(saved->name, "Ace day");
  EXPECT_GE(saved->updatedMs, saved->createdMs);
  const fs::path file = projects_dir(data.path()) / (saved->id + ".json");
  // What save returns is exactly what was written, so a caller can carry on with the returned
  // project without loading it again.
  EXPECT_EQ(read_text(file), project_to_pretty_json(*saved));

  // Saved again under its id: the same file, nothing beside it.
  saved->name = "Renamed";
  auto again = save_project(data.path(), *saved);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, saved->id);
  std::size_t files = 0;
  // Counts every entry in the folder, so a temporary file left behind would show up as a second
  // one.
  for (auto& e : fs::directory_iterator(projects_dir(data.path()))) files += e.exists();
  EXPECT_EQ(files, 1u);

  auto loaded = load_project(data.path(), saved->id);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, *again);

  auto list = list_projects(data.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Renamed");
  // The missing clip is included in this count and reported again in `missing`.
  EXPECT_EQ(list[0].clipCount, 3u);
  EXPECT_EQ(list[0].missing, 1u);
  EXPECT_EQ(list[0].firstFile, (data.path() / "clips" / "a.mp4").string());
  // 3 + 2.04 + 4 less two quick fades of 0.25 s, plus the outro (1.25 s): 9.79 s, shown 9.8.
  EXPECT_EQ(list[0].durationS, 9.8);

  // The file's name is its identity, whatever id it holds.
  fs::copy_file(file, projects_dir(data.path()) / "p_copy.json");
  EXPECT_EQ(load_project(data.path(), "p_copy")->id, "p_copy");

  EXPECT_TRUE(delete_project(data.path(), saved->id).has_value());
  // Deleting a project that is already gone counts as success, so a repeated request does no harm.
  EXPECT_TRUE(delete_project(data.path(), saved->id).has_value());
  EXPECT_FALSE(exists_at(file));
  EXPECT_EQ(delete_project(data.path(), "p_../x").error().message(),
            "That is not a Clip Studio project.");
}

TEST_F(StudioData, SaveTimes) {
  Project future;
  // 86,400,000 ms is one day, so the project claims to have been made tomorrow. Saving must not
  // date the update before the creation, so it raises the update time to match.
  future.createdMs = now_ms() + 86'400'000;
  auto saved = save_project(data.path(), future);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->updatedMs, saved->createdMs);

  // Three projects saved at one millisecond keep the folder's listing order.
  for (const char* id : {"p_one", "p_two", "p_three"}) {
    Project p;
    p.id = id;
    p.createdMs = p.updatedMs = 5000;
    // Written straight to disk because a save would set its own update time, and the three need
    // equal ones.
    write_text(projects_dir(data.path()) / (std::string(id) + ".json"), project_to_pretty_json(p));
  }
  std::vector<std::string> listed;
  // The order in which a folder is read is not alphabetical or otherwise fixed, so the expected
  // order is taken from the folder itself. The list's sort has to leave equal times in that order.
  for (auto& e : fs::directory_iterator(projects_dir(data.path())))
    if (e.path().stem() != saved->id) listed.push_back(e.path().stem().string());
  std::vector<std::string> got;
  for (auto& s : list_projects(data.path())) got.push_back(s.id);
  ASSERT_EQ(got.size(), 4u);
  // The newest update comes first: tomorrow's date against 5000 ms after the epoch.
  EXPECT_EQ(got[0], saved->id);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), listed);
}

TEST_F(StudioData, SaveFailures) {
  Project p;
  p.id = "p_fails";
  p.name = "Old";
  ASSERT_TRUE(save_project(data.path(), p).has_value());
  const fs::path file = projects_dir(data.path()) / "p_fails.json";
  const std::string old = read_text(file);

  {
    // Lives in its own block so that files can grow again before the rest of the test writes more.
    brenx::test::NoFileGrowth full;
    p.name = "New";
    auto r = save_project(data.path(), p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "writing the project");
  }
  // The failed save must leave the earlier version whole, which would not hold if it wrote over
  // the project file directly.
  EXPECT_EQ(read_text(file), old);

  // A folder where the file should be: the move fails, and no temporary file stays behind.
  Project q;
  q.id = "p_blocked";
  // Creates a folder called p_blocked.json with a file in it. A file cannot be moved over a folder
  // that is not empty, so the save gets through its write and fails at the last step.
  write_text(projects_dir(data.path()) / "p_blocked.json" / "inside", "x");
  auto r = save_project(data.path(), q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "saving the project");
  for (auto& e : fs::directory_iterator(projects_dir(data.path())))
    EXPECT_FALSE(is_atomic_temp_name(e.path().filename().string())) << e.path();

  TempDir other;
  // A plain file called "studio" makes it impossible to create any folder below it.
  write_text(other.path() / "studio", "a file where the folder should be");
  EXPECT_EQ(save_project(other.path(), p).error().message(), "making the projects folder");
}

// Two saves of one project at once (the UI saving as the user edits while a montage or an
// explicit save writes the same project): the file always reads as one of the two, whole.
TEST_F(StudioData, TwoSaversOfOneProject) {
  // Two savers write under one id while a third thread keeps loading it. Each project has one name
  // and one clip file throughout, and they differ in size.
  Project a, b;
  a.id = b.id = "p_shared";
  a.name = "First";
  b.name = "Second";
  // Files of some size, so that two writes of one file would interleave (clips that are not in
  // the library, so the check itself stays quick).
  for (int i = 0; i < 40; ++i) {
    a.items.push_back(item_of("gone-a.mp4", {{0, 1}, {2, 3}, {4, 5}}));
    b.items.push_back(item_of("gone-b.mp4", {{0, 1}}));
  }
  // Saved once before the threads start, so the reader does not find the project absent at the
  // beginning.
  ASSERT_TRUE(save_project(data.path(), a).has_value());
  constexpr int kRounds = 200;
  // Atomic because both savers add to it. The reader's own counters and set are plain, since the
  // main thread touches them only after joining it.
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  auto saver = [&](const Project& p) {
    for (int i = 0; i < kRounds; ++i)
      if (!save_project(data.path(), p)) ++failures;
  };
  // std::thread copies its arguments, so each saver works on its own project.
  std::thread ta(saver, a), tb(saver, b);
  int reads = 0, unreadable = 0;
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!done) {
      auto got = load_project(data.path(), "p_shared");
      ++reads;
      if (!got)
        ++unreadable;
      else
        seen.insert(got->name);
    }
  });
  ta.join();
  tb.join();
  // Set only after both savers are done, so the reader covers the whole overlap. It has to come
  // before the join, because the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(unreadable, 0) << "of " << reads << " reads";
  // Seeing one name is enough, as timing may keep the reader from ever catching the other.
  EXPECT_TRUE(seen.size() >= 1 && seen.size() <= 2);
  for (const auto& name : seen) EXPECT_TRUE(name == "First" || name == "Second") << name;
  auto last = load_project(data.path(), "p_shared");
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->name == "First" || last->name == "Second");
  // After 401 saves the folder holds the project file and nothing else.
  for (auto& e : fs::directory_iterator(projects_dir(data.path())))
    EXPECT_EQ(e.path().filename(), "p_shared.json");
}

// ---- The beat-sync preview ----

TEST_F(StudioData, BeatSyncPreview) {
  Project p;
  p.id = "p_synced";
  p.transition = "none";
  p.beatSync = true;
  p.items = {item_of("a.mp4", {{0, 4}}), item_of("b.mp4", {{0, 3}})};
  Music m;
  m.file = "song.mp3";
  // Beats are in milliseconds and pieces in seconds: 4300 is the 4.3 s expected below.
  m.beatGrid = {4300};
  p.audio.music = m;
  // The preview takes the project as JSON, so it goes through the same text form that is stored.
  const Json given = Json::parse(project_to_json(p));

  // a.mp4 is 10 s long by its sidecar, so the cut at 4 s may move on to the beat at 4.3 s.
  auto out = beat_sync_preview(data.path(), given, std::nullopt);
  ASSERT_TRUE(out.has_value()) << out.error().full();
  EXPECT_EQ((*out)["synced"], true);
  ASSERT_EQ((*out)["cuts"].size(), 1u);
  EXPECT_EQ((*out)["cuts"][0]["synced"], true);
  EXPECT_NEAR((*out)["project"]["items"][0]["segments"][0]["end"].get<double>(), 4.3, 1e-6);
  // The fixture makes studio/audio but no projects folder, so finding none here shows that the
  // preview saved nothing.
  EXPECT_FALSE(exists_at(projects_dir(data.path())));

  // Only the id: the stored project; both: the given one.
  Project stored = p;
  // The stored copy differs from the given one only in having beat sync off, so `synced` tells
  // which of the two was used.
  stored.beatSync = false;
  ASSERT_TRUE(save_project(data.path(), stored).has_value());
  const std::string before = read_text(projects_dir(data.path()) / "p_synced.json");
  auto by_id = beat_sync_preview(data.path(), std::nullopt, "p_synced");
  ASSERT_TRUE(by_id.has_value());
  EXPECT_EQ((*by_id)["synced"], false);
  EXPECT_TRUE((*by_id)["cuts"].empty());
  auto both = beat_sync_preview(data.path(), given, "p_synced");
  EXPECT_EQ((*both)["synced"], true);
  // With an id as well as a project, the preview still leaves the stored file as it was.
  EXPECT_EQ(read_text(projects_dir(data.path()) / "p_synced.json"), before);

  EXPECT_EQ(beat_sync_preview(data.path(), std::nullopt, std::nullopt).error().message(),
            "No project to preview.");
  EXPECT_EQ(beat_sync_preview(data.path(), std::nullopt, "p_nothing").error().message(),
            "That project is gone.");
  // Only the start of the message is compared, because the reader's own detail follows it.
  auto bad = beat_sync_preview(data.path(), Json::parse(R"({"items":[{}]})"), std::nullopt);
  EXPECT_TRUE(bad.error().message().starts_with("That project could not be read: ")) <<
      bad.error().message();

  // Clips that are gone: no sidecars, and the cut between them is "missing".
  p.items = {item_of("gone1.mp4", {{0, 4}}), item_of("gone2.mp4", {{0, 3}})};
  auto gone = beat_sync_preview(data.path(), Json::parse(project_to_json(p)), std::nullopt);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ((*gone)["cuts"][0]["reason"], "missing");
}

}  // namespace
}  // namespace brenx::studio
