// The auto montage against a real data folder: the song edit over made-up bar levels, the song
// analysis through ffmpeg, and whole montages built from clips with sidecars, their highlights
// from a fake service and, for a velocity montage, kill feeds painted into real videos.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>

#include "clips/feed_paint.hpp"
#include "common/process.hpp"
#include "kit/service_fixture.hpp"
#include "studio/beat_media.hpp"
#include "studio/beats.hpp"
#include "studio/montage.hpp"
#include "studio/montage_beats.hpp"
#include "studio/normalize.hpp"
#include "studio/song_edit.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;

fs::path ffmpeg() { return find_on_path("ffmpeg").value(); }
fs::path media() { return BRENX_STUDIO_MEDIA; }

void put_song(const fs::path& data) {
  fs::create_directories(studio_audio_dir(data));
  std::ofstream(studio_audio_dir(data) / "song.wav") << "RIFF";
}

// A song of `beats` grid beats 500 ms apart whose bars in `weak` are quiet and without bass.
struct Song {
  Project project;
  SongLevels levels;
};

Song song(std::size_t beats, std::int64_t drop_ms, std::set<std::size_t> weak_bars = {},
          std::size_t bar_origin = 0, std::int64_t start = 0) {
  Song s;
  Music m;
  m.file = "song.wav";
  for (std::size_t i = 0; i < beats; ++i) m.beatGrid.push_back(static_cast<std::int64_t>(i) * 500);
  m.dropMs = drop_ms;
  m.durationMs = static_cast<std::int64_t>(beats) * 500;
  m.startOffsetMs = start;
  s.project.id = "p_song";
  s.project.name = "Song";
  s.project.createdMs = 77;
  s.project.audio.music = m;
  for (std::size_t i = 0; i + 1 < beats; ++i) {
    const bool weak = i >= bar_origin && weak_bars.contains((i - bar_origin) / 4);
    s.levels.full.push_back(weak ? -30 : -10);
    s.levels.low.push_back(weak ? -60 : -20);
  }
  return s;
}

std::vector<MusicCut> planned_cuts(const fs::path& data, const Song& s) {
  SongEditContext context{s.levels, data, {}, 1};
  auto out = plan_song_edit(context, s.project);
  EXPECT_TRUE(out);
  if (!out || !out->audio.music) return {};
  EXPECT_EQ(out->id, "p_song");
  EXPECT_EQ(out->name, "Song");
  EXPECT_EQ(out->createdMs, 77);
  return out->audio.music->cuts;
}

std::int64_t played(const std::vector<MusicCut>& cuts) {
  std::int64_t sum = 0;
  for (const auto& c : cuts) sum += c[1] - c[0];
  return sum;
}

class SongEdit : public testing::Test {
 protected:
  SongEdit() { put_song(data_.path()); }
  test::TempDir data_;
};

TEST_F(SongEdit, TheSongIsCutOnlyWithADropLevelsAndSeventeenBeats) {
  EXPECT_TRUE(planned_cuts(data_.path(), song(16, 0)).empty());
  EXPECT_FALSE(planned_cuts(data_.path(), song(17, 0)).empty());
  Song short_levels = song(17, 0);
  short_levels.levels.low.pop_back();
  EXPECT_TRUE(planned_cuts(data_.path(), short_levels).empty());
  Song no_drop = song(17, 0);
  no_drop.project.audio.music->dropMs.reset();
  EXPECT_TRUE(planned_cuts(data_.path(), no_drop).empty());
  // Without any beat there is no edit at all.
  Song silent = song(17, 0);
  silent.project.audio.music->beatGrid.clear();
  EXPECT_FALSE(plan_song_edit({silent.levels, data_.path(), {}, 1}, silent.project));
}

TEST_F(SongEdit, AnAllStrongSongPlaysThroughThenRepeatsTheDropSection) {
  // 39 beats: bars start on beats 0, 4, ... 32; the drop bar starts on beat 4 (2 s) and the
  // eight bars from it end on beat 36 (18 s), a phrase end.
  auto cuts = planned_cuts(data_.path(), song(39, 2000));
  ASSERT_EQ(cuts.size(), 15u);
  EXPECT_EQ(cuts[0], (MusicCut{0, 18000}));
  for (std::size_t i = 1; i + 1 < cuts.size(); ++i) EXPECT_EQ(cuts[i], (MusicCut{2000, 18000}));
  EXPECT_EQ(cuts.back(), (MusicCut{2000, 16000})) << "the walk stops once 240 s are reached";
  EXPECT_EQ(played(cuts), 240000);
  // The start offset begins the song, up to the drop at most.
  EXPECT_EQ(planned_cuts(data_.path(), song(39, 2000, {}, 0, 1000))[0], (MusicCut{1000, 18000}));
  EXPECT_EQ(planned_cuts(data_.path(), song(39, 2000, {}, 0, 5000))[0], (MusicCut{2000, 18000}));
}

TEST_F(SongEdit, APassEndsOnAPhraseEnd) {
  // Six bars from the drop: the last two are given back so each pass is one whole phrase.
  auto cuts = planned_cuts(data_.path(), song(25, 0));
  ASSERT_GE(cuts.size(), 2u);
  EXPECT_EQ(cuts[0], (MusicCut{0, 8000}));
  EXPECT_EQ(cuts[1], (MusicCut{0, 8000}));
}

TEST_F(SongEdit, ADropBetweenTwoBeatsTakesTheEarlier) {
  // Beat 2 (1 s): its bars end on beat 18 (9 s); beat 3 would end them on beat 19.
  auto cuts = planned_cuts(data_.path(), song(21, 1250));
  ASSERT_GE(cuts.size(), 2u);
  EXPECT_EQ(cuts[0], (MusicCut{0, 9000}));
  EXPECT_EQ(cuts[1], (MusicCut{1000, 9000}));
}

TEST_F(SongEdit, OneWeakBarIsKeptTwoAreSkippedAPhraseOn) {
  // Twelve bars from the drop at 0; bar 2 is weak alone, bars 5 and 6 together: 0-4 play, then
  // the strong bar four on from 5, bar 9, to the end.
  auto cuts = planned_cuts(data_.path(), song(49, 0, {2, 5, 6}));
  ASSERT_EQ(cuts.size(), 30u);
  EXPECT_EQ(cuts[0], (MusicCut{0, 10000}));
  EXPECT_EQ(cuts[1], (MusicCut{18000, 24000}));
  EXPECT_EQ(cuts[2], (MusicCut{0, 10000}));
  EXPECT_EQ(played(cuts), 240000);
}

TEST_F(SongEdit, BarsAreWrittenToStandardErrorOnlyWhenAsked) {
  const Song s = song(39, 2000);
  unsetenv("SONG_EDIT_DEBUG");
  testing::internal::CaptureStderr();
  (void)plan_song_edit({s.levels, data_.path(), {}, 1}, s.project);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  setenv("SONG_EDIT_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  (void)plan_song_edit({s.levels, data_.path(), {}, 1}, s.project);
  const std::string out = testing::internal::GetCapturedStderr();
  unsetenv("SONG_EDIT_DEBUG");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9);
  EXPECT_TRUE(out.starts_with("bar   0 at      0 ms  loud  -10.0 (ref  -10.0)  bass on 4/4  strong\n"))
      << out;
}

TEST(MontageBeats, LevelsAndDropOfASong) {
  const auto fixture = test::breakdown_song(media(), 120);
  const fs::path junk = media() / "not-audio.wav";
  std::ofstream(junk) << "not audio at all";
  struct Case {
    const char* what;
    fs::path file;
    std::vector<std::int64_t> beats;
    bool find_drop;
    std::optional<std::size_t> levels;  // entries in each list
  };
  const std::vector<Case> cases = {
      {"one beat gives two empty lists", fixture.file, {1000}, false, 0},
      {"no beats give no levels", fixture.file, {}, false, std::nullopt},
      {"beats give one level a pair", fixture.file, {0, 500, 1000, 20000}, false, 3},
      {"audio that does not decode gives none", junk, {0, 500}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SongAnalysis a = montage_beats_task(ffmpeg(), c.file, c.beats, c.find_drop);
    EXPECT_FALSE(a.drop);
    ASSERT_EQ(a.levels.has_value(), c.levels.has_value());
    if (!c.levels) continue;
    EXPECT_EQ(a.levels->full.size(), *c.levels);
    EXPECT_EQ(a.levels->low.size(), *c.levels);
  }
  // The drop is the detector's; the bass stops in the breakdown, the full band does not.
  std::vector<std::int64_t> beats;
  for (double b : fixture.beats_s) beats.push_back(static_cast<std::int64_t>(std::llround(b * 1000)));
  const SongAnalysis a = montage_beats_task(ffmpeg(), fixture.file, beats, true);
  EXPECT_EQ(a.drop, detect_beats(ffmpeg(), fixture.file)->drop);
  ASSERT_TRUE(a.drop && a.levels);
  EXPECT_LT(a.levels->low[40], a.levels->low[10] - 20);
  EXPECT_LT(a.levels->low[40], a.levels->low[70] - 20);
  EXPECT_GT(a.levels->full[40], -60);
}

// Clips in the data folder's clips folder, the fake service answering highlights.
class AutoMontage : public test::ServiceTest {
 protected:
  AutoMontage() {
    sign_in_as("a1");
    fs::create_directories(clips());
    put_song(data_.path());
    brenx.on("POST", "/api/kelvane/highlights", [this](const test::Received& r) {
      auto it = highlights.find(r.json().value("matchId", ""));
      return it == highlights.end() ? test::Reply::json({{"error", "No such match"}}, 404)
                                    : test::Reply::json(it->second);
    });
    saved_tz_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~AutoMontage() override {
    if (saved_tz_)
      setenv("TZ", saved_tz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  fs::path clips() const { return data_.path() / "clips"; }

  ClipMeta put(const std::string& name, ClipMeta m, std::optional<fs::path> video = {}) {
    m.file = (clips() / name).string();
    if (video)
      fs::copy_file(*video, m.file);
    else
      std::ofstream(m.file) << "mp4";
    EXPECT_TRUE(write_clip_meta(m));
    return m;
  }
  std::size_t highlight_requests() const {
    return brenx.requests("POST", "/api/kelvane/highlights").size();
  }
  std::vector<fs::path> stored() const {
    std::vector<fs::path> out;
    if (fs::exists(projects_dir(data_.path())))
      for (const auto& e : fs::directory_iterator(projects_dir(data_.path()))) out.push_back(e.path());
    return out;
  }
  Result<Project> build(AutoMontageArgs args) {
    return build_auto_montage(data_.path(), [] { return find_on_path("ffmpeg"); }, args);
  }

  // Two clips of a later match, the ace with the best score, and a manual clip of an earlier one.
  void three_clips() {
    ClipMeta a;
    a.kind = "ace";
    a.match_id = "m-2";
    a.round = 3;
    a.created_ms = 1759140000000;  // 29 September, 10:00
    a.duration_ms = 10000;
    a.score = 50;
    a.kills = {2000, 2400};
    a.kills_exact = true;
    put("a.mp4", a);
    ClipMeta b;
    b.kind = "clutch";
    b.label = "Clutch 1v4";
    b.match_id = "m-2";
    b.round = 1;
    b.created_ms = 1759089600000;  // 28 September, 20:00
    b.duration_ms = 8000;
    b.score = 10;
    b.map = "Ascent";
    b.agent = " Jett ";
    b.kills = {3000};
    put("b.mp4", b);
    ClipMeta c;
    c.kind = "manual";
    c.match_id = "m-1";
    c.created_ms = 1759147200000;  // 29 September, 12:00
    c.duration_ms = 10000;
    c.score = 5;
    put("c.mp4", c);
  }

  std::map<std::string, Json> highlights;

 private:
  std::optional<std::string> saved_tz_;
};

std::vector<std::string> item_files(const Project& p) {
  std::vector<std::string> out;
  for (const Item& i : p.items) out.push_back(i.file);
  return out;
}

TEST_F(AutoMontage, TemplatesSetNameAspectTransitionAndTitle) {
  three_clips();
  struct Case {
    std::optional<std::string> tmpl, aspect;
    std::string name, want_aspect, transition;
    std::optional<std::string> text;
    std::size_t text_item;  // the item the title starts on
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "Montage \u2014 auto", "16:9", "quickfade", std::nullopt, 0},
      {"bogus", "4:3", "Montage \u2014 auto", "16:9", "quickfade", std::nullopt, 0},
      {"highlights", std::nullopt, "Highlights \u2014 auto", "16:9", "quickfade",
       "ASCENT \u2022 JETT", 0},
      {"clutch", std::nullopt, "Clutch \u2014 auto", "9:16", "fade", "1V4 CLUTCH", 0},
      {"ace", std::nullopt, "Ace \u2014 auto", "9:16", "quickfade", "ACE", 2},
      {"ace", "1:1", "Ace \u2014 auto", "1:1", "quickfade", "ACE", 2},
      {"best-of-day", std::nullopt, "Best of the day \u2014 auto", "9:16", "quickfade",
       "BEST OF SEP 28 \u2013 SEP 29", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl.value_or("(none)"));
    auto p = build({.files = {"a.mp4", "b.mp4", "c.mp4"}, .template_ = c.tmpl, .aspect = c.aspect});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->name, c.name);
    EXPECT_EQ(p->aspect, c.want_aspect);
    EXPECT_EQ(p->transition, c.transition);
    EXPECT_FALSE(p->montageStyle);
    // The earlier match first, by round within a match, the best score last.
    EXPECT_EQ(item_files(*p), (std::vector<std::string>{"b.mp4", "c.mp4", "a.mp4"}));
    ASSERT_EQ(p->texts.size(), c.text ? 1u : 0u);
    if (c.text) {
      const Text& t = p->texts[0];
      EXPECT_EQ(t.text, *c.text);
      const auto timeline = project_timeline(*p);
      const bool tag = c.tmpl == "highlights" || c.tmpl == "best-of-day";
      EXPECT_EQ(t.style, tag ? "tag" : "impact");
      EXPECT_NEAR(t.start, tag ? 0 : timeline.items[c.text_item].start, 1e-9);
      EXPECT_NEAR(t.end - t.start, std::min(2.5, timeline.items[c.text_item].length), 1e-9);
    }
    EXPECT_EQ(load_project(data_.path(), p->id), *p);
  }
  // b: its one estimated kill; c: the middle 8 s; a: both exact kills in one window.
  auto p = build({.files = {"a.mp4", "b.mp4", "c.mp4"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->items[0].segments.size(), 1u);
  EXPECT_NEAR(p->items[0].segments[0].start, 1, 1e-9);
  EXPECT_NEAR(p->items[0].segments[0].end, 4.5, 1e-9);
  EXPECT_NEAR(p->items[1].segments[0].start, 1, 1e-9);
  EXPECT_NEAR(p->items[2].segments[0].end, 3.9, 1e-9);
  EXPECT_EQ(highlight_requests(), 0u) << "clips with kills and manual clips ask nothing";
}

TEST_F(AutoMontage, ARebuildKeepsIdNameCreationAndMusic) {
  three_clips();
  auto first = build({.files = {"a.mp4", "b.mp4"},
                      .template_ = "ace",
                      .music = Json{{"source", "file"}, {"file", "song.wav"}, {"name", "Song"}}});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->audio.music);

  auto tight = build({.files = {"c.mp4", "a.mp4"},
                      .template_ = "none",
                      .music = Json("not music"),
                      .id = first->id,
                      .style = "tight"});
  ASSERT_TRUE(tight) << tight.error().message();
  EXPECT_EQ(tight->id, first->id);
  EXPECT_EQ(tight->name, "Ace \u2014 auto");
  EXPECT_EQ(tight->createdMs, first->createdMs);
  EXPECT_EQ(tight->transition, "none");
  EXPECT_EQ(tight->montageStyle, "tight");
  EXPECT_EQ(tight->audio.music, first->audio.music) << "music that does not read is ignored";
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(load_project(data_.path(), first->id), *tight);
  // Tight windows: a's two exact kills in one window.
  EXPECT_NEAR(tight->items.back().segments[0].start, 0.9, 1e-9);
  EXPECT_NEAR(tight->items.back().segments[0].end, 3.0, 1e-9);

  // Without a style, a tight project stays tight.
  auto again = build({.files = {"a.mp4"}, .template_ = "none", .id = first->id});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->montageStyle, "tight");

  auto fresh = build({.files = {"a.mp4"}, .template_ = "none", .id = "p_unknown"});
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, first->id);
  EXPECT_NE(fresh->id, "p_unknown");
  EXPECT_EQ(fresh->name, "Montage \u2014 auto");
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(AutoMontage, HighlightsAreAskedOncePerMatch) {
  auto event = [](std::int64_t round, std::vector<std::int64_t> kills) {
    return Json{{"kind", "multikill"}, {"label", "2K"}, {"round", round}, {"startMs", 60000},
                {"endMs", 66000}, {"score", 10}, {"kills", kills}, {"killsExact", true},
                {"heads", Json::array()}};
  };
  highlights["m-3"] = {{"events", {event(2, {61000, 62000}), event(4, {64000})}}};
  for (auto [name, round] : {std::pair{"d.mp4", 2}, std::pair{"e.mp4", 4}}) {
    ClipMeta m;
    m.kind = "multikill";
    m.match_id = "m-3";
    m.round = round;
    m.duration_ms = 6000;
    put(name, m);
  }
  auto p = build({.files = {"d.mp4", "e.mp4"}, .style = "tight"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(highlight_requests(), 1u);
  // d's kills at 1 s and 2 s, e's at 4 s: the tight moments around them.
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_NEAR(p->items[0].segments[0].start, 0, 1e-9);
  EXPECT_NEAR(p->items[0].segments[0].end, 2.6, 1e-9);
  EXPECT_NEAR(p->items[1].segments[0].start, 2.9, 1e-9);
  EXPECT_EQ(read_clip_meta(clips() / "d.mp4")->kills, (std::vector<std::int64_t>{1000, 2000}));
}

TEST_F(AutoMontage, BadInputGetsItsSentenceAndSavesNothing) {
  // A sidecar in the clips folder that names a video elsewhere is not followed.
  test::TempDir elsewhere;
  std::ofstream(elsewhere / "x.mp4") << "mp4";
  ClipMeta stray;
  stray.file = (elsewhere / "x.mp4").string();
  stray.duration_ms = 5000;
  ASSERT_TRUE(write_clip_meta(stray));
  fs::copy_file(clip_meta_path(stray.file), clips() / "x.json");
  std::ofstream(clips() / "x.mp4") << "mp4";
  // A sidecar whose video is gone.
  ClipMeta gone;
  gone.duration_ms = 5000;
  put("gone.mp4", gone);
  fs::remove(clips() / "gone.mp4");

  for (const std::vector<std::string>& files :
       {std::vector<std::string>{}, {"nothing.mp4", "notes.txt", ""}, {"x.mp4"}, {"gone.mp4"}}) {
    auto p = build({.files = files});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), kPickAClip);
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(AutoMontage, AVelocityMontageNeedsAHeadshotAfterTheKillFeed) {
  // The feed shows two kills without the headshot icon; the clip's kills are 2 s late.
  const fs::path painted =
      test::feed_clip({{1.0, 60, false}, {2.5, 100, false}}, 6.0, 30);
  ClipMeta m;
  m.kind = "multikill";
  m.match_id = "m-1";
  m.duration_ms = 6000;
  m.kills = {3000, 4500};
  m.kills_exact = true;
  put("v.mp4", m, painted);
  auto p = build({.files = {"v.mp4"}, .template_ = "velocity"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), kNoHeadshots);
  // The kill feed was read: the kills moved onto the feed.
  const auto after = read_clip_meta(clips() / "v.mp4");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kills_refined_ms, 2000);
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace brenx::studio
