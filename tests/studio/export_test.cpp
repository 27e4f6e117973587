// The export's preparation against a real data folder: clips made by ffmpeg with their sidecars,
// the music cache, the assets folder and fontconfig as they are on this machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"
#include "studio/export.hpp"
#include "studio/export_media.hpp"
#include "studio/pieces.hpp"
#include "studio/music_cache.hpp"
#include "edit/fonts.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;
using brenx::test::read_text;
using brenx::test::write_text;

// Cache folder named by the build. studio_clip and tone_m4a return a file already in it without
// running ffmpeg, and its name holds only the helper's parameters. Changed encoder arguments
// therefore take effect only once the old files are removed.
const fs::path kMedia = BRENX_EXPORT_MEDIA;

// Each row runs export_aspect, then feeds its answer to export_size. A known preset wins over the
// project's aspect whatever its letter case, while an unknown or empty one leaves the aspect
// alone. The resolution is the shorter side, so 720 at 9:16 gives 720x1280; 2160 and 0 both come
// out at the 1080 size.
TEST(ExportFormat, PresetsAndSizes) {
  struct Case {
    const char* preset;
    const char* aspect;
    std::uint32_t resolution;
    const char* want_aspect;
    std::uint32_t w, h;
  } cases[] = {
      {"Vertical", "16:9", 1080, "9:16", 1080, 1920},
      {"vERTICAL", "1:1", 720, "9:16", 720, 1280},
      {"TikTok", "16:9", 540, "9:16", 540, 960},
      {"youtube", "9:16", 1080, "16:9", 1920, 1080},
      {"Square", "16:9", 1080, "1:1", 1080, 1080},
      {"cinema", "9:16", 1080, "9:16", 1080, 1920},
      {"", "1:1", 720, "1:1", 720, 720},
      {"", "16:9", 2160, "16:9", 1920, 1080},
      {"", "16:9", 0, "16:9", 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + c.aspect + " " + std::to_string(c.resolution));
    const std::string aspect = export_aspect(c.preset, c.aspect);
    EXPECT_EQ(aspect, c.want_aspect);
    EXPECT_EQ(export_size(aspect, c.resolution), std::make_pair(c.w, c.h));
  }
}

// GoogleTest builds a new fixture for each test, so the data folder and the job start afresh and a
// cancelled job does not reach the next test. Only the generated clips are shared, and tests work
// on copies of them.
class ExportPrep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two clips differ in both frame rate and sound, which lets one test tell their probes
    // apart.
    clip30 = test::studio_clip(kMedia, "320x180", "30", 2, true);
    clip60 = test::studio_clip(kMedia, "320x180", "60000/1001", 2, false);
  }

  fs::path clips() const { return data.path() / "clips"; }
  fs::path assets() const { return studio_assets_dir(data.path()); }

  // The single segment ends at 1.5 s, inside the two-second clips, so preparation has nothing to
  // trim unless a test replaces it.
  Item item(const std::string& file) const {
    Item i;
    i.file = file;
    i.segments = {test::piece(0, 1.5)};
    return i;
  }

  // A library track in the cache, its record naming `audio`'s size.
  void cache_track(const std::string& id, const std::string& audio) {
    const fs::path cache = music::music_cache_dir(data.path());
    write_text(cache / (id + ".m4a"), audio);
    music::Sidecar record{id, std::string(64, '0'), audio.size(), 1000, 1000, Json(nullptr)};
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(music::write_track_record(cache, record).has_value());
  }

  // Describes a track without putting its audio in the cache. The file name matches what
  // cache_track writes for the same id, so calling this alone stands for a track that is not
  // downloaded.
  Music library_music(const std::string& id) const {
    Music m;
    m.source = "library";
    m.trackId = id;
    m.file = id + ".m4a";
    m.title = "Night Drive";
    m.artist = "Mira";
    m.licenseType = "CC0";
    return m;
  }

  // Every call in a test passes the same job, so a cancel also affects the calls after it.
  Result<PreparedRender> prepare(const Project& p, std::string_view preset = "",
                                 std::uint32_t resolution = 1080) {
    return prepare_render(data.path(), "ffmpeg", p, preset, resolution, job);
  }

  brenx::test::DataDir data;
  RenderJob job;
  fs::path clip30, clip60;
};

TEST_F(ExportPrep, ProbesFitsAndSizesTheRender) {
  test::place_studio_clip(clips(), clip30, "a.mp4", 2000);
  test::place_studio_clip(clips(), clip60, "b.mp4", 2000);
  Project p;
  p.aspect = "16:9";
  p.items = {item("a.mp4"), item("b.mp4"), item("a.mp4")};
  p.items[1].segments = {test::piece(0.5, 9)};  // past the clip's end

  auto r = prepare(p, "Vertical", 720);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->output.aspect, "9:16");
  EXPECT_EQ(r->output.width, 720u);
  EXPECT_EQ(r->output.height, 1280u);
  EXPECT_EQ(r->output.fps, 60) << "one clip at 59.94 among clips at 30";
  // There is one probe per item, not per file: a.mp4 is used twice and still gives two entries,
  // which keeps probe and item indexes in step.
  ASSERT_EQ(r->probes.size(), 3u);
  EXPECT_TRUE(r->probes[0].has_audio);
  EXPECT_FALSE(r->probes[1].has_audio);
  ASSERT_EQ(r->project.items[1].segments.size(), 1u);
  EXPECT_NEAR(r->project.items[1].segments[0].end, 2.0, 0.01);
  EXPECT_LE(r->project.items[1].segments[0].end, r->probes[1].duration);
  EXPECT_FALSE(r->music);
  EXPECT_TRUE(r->cuts.empty());

  // Without the 59.94 clip the rate falls back to 30, and the unknown preset keeps the project's
  // 16:9.
  p.items = {item("a.mp4")};
  r = prepare(p, "cinema", 1080);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->output.aspect, "16:9");
  EXPECT_EQ(r->output.fps, 30);
}

TEST_F(ExportPrep, RefusesBeforeWritingAnything) {
  test::place_studio_clip(clips(), clip30, "a.mp4", 2000);
  // Turns success into a word of its own, so a project that is wrongly accepted shows up as a
  // readable mismatch.
  const auto sentence = [&](const Project& p) {
    auto r = prepare(p);
    return r ? std::string("prepared") : r.error().message();
  };
  Project p;
  EXPECT_EQ(sentence(p), "Add at least one clip before exporting.");

  p.items = {item("a.mp4"), item("gone.mp4")};
  EXPECT_EQ(sentence(p),
            "1 clip in this project was deleted from your library. Remove it before exporting.");
  p.items.push_back(item("also-gone.mp4"));
  EXPECT_EQ(sentence(p),
            "2 clips in this project were deleted from your library. Remove them before exporting.");

  // A clip whose sidecar is there but whose video does not read.
  write_text(clips() / "broken.mp4", "not a video");
  p.items = {item("broken.mp4")};
  EXPECT_EQ(sentence(p), "reading broken.mp4");

  // A clip on a drive that stopped answering (a FIFO in its place) is given up after the bound
  // and named with why.
  const fs::path stuck = clips() / "stuck.mp4";
  brenx::test::make_stuck_file(stuck);
  p.items = {item("stuck.mp4")};
  {
    brenx::test::ReadStall stall(std::chrono::milliseconds(300));
    // The call runs on its own thread so that the test can time it. Without launch::async the task
    // might be deferred, and wait_for would then not wait for it at all.
    auto refused = std::async(std::launch::async, [&] { return sentence(p); });
    const bool answered = refused.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The future's destructor waits for its task. The file must be released before the ASSERT
    // below returns, or a stuck read would hang the test there.
    if (!answered) brenx::test::release_stuck_file(stuck);
    ASSERT_TRUE(answered) << "the preparation waited on the clip for ever";
    EXPECT_EQ(refused.get(), "stuck.mp4 could not be read in time");
  }
  brenx::test::release_stuck_file(stuck);

  p.items = {item("a.mp4")};
  p.audio.music = library_music("trk-night");
  EXPECT_EQ(sentence(p),
            "The music \"Night Drive\" is not downloaded on this PC. Add it again from the music "
            "library.");
  // The title is preferred in the message; with it empty, the name is used.
  p.audio.music->title.clear();
  p.audio.music->name = "My mix";
  EXPECT_EQ(sentence(p),
            "The music \"My mix\" is not downloaded on this PC. Add it again from the music "
            "library.");

  // The project still has its missing music here, so the answer shows which check comes first.
  // Keep this last, as the job stays cancelled.
  job.cancel();
  EXPECT_EQ(sentence(p), "Export cancelled.") << "the cancel is seen before the music";
  EXPECT_FALSE(fs::exists(data.path() / "studio")) << "nothing is written before the assets";
}

TEST_F(ExportPrep, LibraryMusicWithAndWithoutALength) {
  test::place_studio_clip(clips(), clip30, "a.mp4", 2000);
  Project p;
  p.items = {item("a.mp4")};

  // Cached, but not audio ffmpeg can read: the render goes on without the track's length.
  cache_track("trk-bad", "not really m4a");
  p.audio.music = library_music("trk-bad");
  auto r = prepare(p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->music, music::track_audio_path(data.path(), "trk-bad"));
  EXPECT_FALSE(r->track_length);

  fs::path tone = test::tone_m4a(kMedia, 3);
  cache_track("trk-tone", read_text(tone));
  p.audio.music = library_music("trk-tone");
  r = prepare(p);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_TRUE(r->track_length);
  // The tolerance is needed because AAC stores sound in whole frames, so the length is rarely
  // exactly three seconds.
  EXPECT_NEAR(*r->track_length, 3.0, 0.1);

  // An imported file is taken from studio/audio as it stands.
  write_text(data.path() / "studio" / "audio" / "song.mp3", "ID3");
  Music file;
  file.file = "song.mp3";
  p.audio.music = file;
  r = prepare(p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(r->music, data.path() / "studio" / "audio" / "song.mp3");
  EXPECT_FALSE(r->track_length);
}

TEST_F(ExportPrep, BeatSync) {
  test::place_studio_clip(clips(), clip30, "a.mp4", 2000);
  test::place_studio_clip(clips(), clip30, "b.mp4", 2000);
  cache_track("trk-beat", "audio");
  Project p;
  // With no transition the cut falls exactly at the end of the first item, 1.5 s.
  p.transition = "none";
  p.beatSync = true;
  p.items = {item("a.mp4"), item("b.mp4")};
  p.audio.music = library_music("trk-beat");

  auto r = prepare(p);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_TRUE(r->cuts.empty()) << "a track without beats syncs nothing";

  // Read as milliseconds, the beats around the 1.5 s cut are 1.25 s and 1.6 s, the later being
  // nearer.
  p.audio.music->beatGrid = {0, 500, 1000, 1250, 1600, 2000};
  r = prepare(p);
  ASSERT_TRUE(r) << r.error().full();
  ASSERT_EQ(r->cuts.size(), 1u);
  EXPECT_EQ(r->cuts[0].item, 1u);
  EXPECT_NEAR(r->cuts[0].before, 1.5, 1e-9);
  ASSERT_TRUE(r->cuts[0].synced);
  // The first segment starts at 0, so its end in the clip equals the cut's time in the project and
  // can be compared with the beat directly.
  EXPECT_NEAR(r->project.items[0].segments[0].end, *r->cuts[0].beat, 1e-6);
}

TEST_F(ExportPrep, AssetsAreCompletedNeverRefreshed) {
  // The built-in display face replaces a file of another size, while bold.ttf, already present, is
  // kept whatever it holds.
  write_text(assets() / "display.ttf", "an older face");
  write_text(assets() / "bold.ttf", "a face the user put there");
  ASSERT_TRUE(complete_studio_assets(data.path()));
  EXPECT_EQ(read_text(assets() / "display.ttf"), std::string(display_font_bytes()));
  EXPECT_EQ(read_text(assets() / "mark.png"), std::string(mark_png_bytes()));
  EXPECT_EQ(read_text(assets() / "bold.ttf"), "a face the user put there");
  const fs::path semibold = semibold_font().value_or(*fonts_dir());
  EXPECT_EQ(read_text(assets() / "semibold.ttf"), read_text(semibold));
  EXPECT_TRUE(mark_png_bytes().starts_with("\x89PNG"));

  // A file of the right size is left as it is.
  std::string same(mark_png_bytes().size(), 'm');
  // Same length but different bytes: the file is judged by size alone, so a new built-in asset of
  // equal length would not replace the old one.
  write_text(assets() / "mark.png", same);
  ASSERT_TRUE(write_asset_file(assets(), "mark.png", mark_png_bytes()));
  EXPECT_EQ(read_text(assets() / "mark.png"), same);

  // The folder must go first, since a file cannot be written where a directory stands.
  fs::remove_all(assets());
  write_text(assets(), "a file where the folder goes");
  auto r = complete_studio_assets(data.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "making the studio assets folder");
}

// fontconfig reads its configuration once per process, so the check without fonts runs in a
// fresh process of its own, given a configuration that names no font folder.
TEST_F(ExportPrep, NoSystemFont) {
  // The threadsafe style starts the test program again for the child, which repeats this test from
  // SetUp. A plain fork would inherit any fontconfig state loaded by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path conf = data.path() / "fonts.conf";
  write_text(conf, "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n");
  // The variables must be set before the first fontconfig use in the child. Exit code 0 means the
  // expected error came back; the empty pattern accepts any stderr output.
  EXPECT_EXIT(
      {
        ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
        ::setenv("FONTCONFIG_PATH", data.path().c_str(), 1);
        auto r = complete_studio_assets(data.path());
        std::_Exit(!r && r.error().message() == kNoSystemFont ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brenx::studio
