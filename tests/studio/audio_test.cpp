// Imported audio on real folders: the names an import gives, its limits, what it leaves behind,
// and the measuring and beat finding through the real ffmpeg.
#include "studio/audio.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>

#include "common/process.hpp"
#include "common/unicode.hpp"
#include "kit/temp_dir.hpp"
#include "studio/beat_media.hpp"
#include "studio/music_cache.hpp"

namespace brenx::studio {
namespace {

// Set by the build and outside every TempDir, so what made_audio leaves here serves later runs as
// well; tests read from it and import copies into their own folders.
const fs::path kCache = BRENX_STUDIO_MEDIA;

// With no ffmpeg on the path the bare name is still handed on, so a test that calls this never
// passes the nullopt that stands for importing without ffmpeg.
fs::path ffmpeg() { return find_on_path("ffmpeg").value_or("ffmpeg"); }

// A file that cannot be opened reads as an empty string, not as an error, so a missing fixture
// shows up only in the import that is given its bytes.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Counts the direct entries. A folder that was never made counts as 0, because directory_iterator
// would throw on it; a refusal that comes before the folder exists can then be checked in the same
// way.
std::size_t files_in(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(ImportedAudio, DisplayAndStoredNames) {
  struct Case {
    std::string picked;
    std::optional<std::string> display;
    std::string stem;
  };
  const std::string long_stem(96, 'a');  // with ".wav": 100 characters
  // Each row gives the picked name, the display name (nullopt when refused) and the stem for
  // storage. Folders are dropped at either kind of slash and runs of white space become one space.
  // In the stem, a run of other characters becomes one hyphen, with none left at the end: "café
  // über" gives "caf-ber", where é, the space and ü share one. When nothing is left, as with
  // "!!!", the stem is "track".
  const Case cases[] = {
      {"My Song (Live).MP3", "My Song (Live).MP3", "My-Song-Live"},
      {"!!!.wav", "!!!.wav", "track"},
      {"C:\\Users\\me\\Music\\drop.ogg", "drop.ogg", "drop"},
      {"/home/me/a  b\tc.aac", "a b c.aac", "a-b-c"},
      {"caf\u00e9 \u00fcber.m4a", "caf\u00e9 \u00fcber.m4a", "caf-ber"},
      {"notes.txt", std::nullopt, ""},
      {"noextension", std::nullopt, ""},
      {".mp3", std::nullopt, ""},
      {"folder/", std::nullopt, ""},
      {long_stem + ".wav", std::string(75, 'a') + "\u2026.wav", std::string(40, 'a')},
  };
  for (const auto& c : cases) {
    auto names = imported_audio_names(c.picked);
    // Only presence is compared here, and it must be an ASSERT: a mismatch would otherwise reach
    // the dereferences below with one side empty.
    ASSERT_EQ(names.has_value(), c.display.has_value()) << c.picked;
    if (!names) continue;
    EXPECT_EQ(names->display, *c.display) << c.picked;
    // The stem is made from the display name, so the folders are already gone and a long name is
    // already cut; the 75 letters left of the long one then shrink to 40.
    EXPECT_EQ(stored_audio_stem(names->display), c.stem) << c.picked;
  }
  // A cut that ends in white space loses it.
  auto spaced = imported_audio_names(std::string(74, 'b') + " " + std::string(30, 'c') + ".mp3");
  ASSERT_TRUE(spaced);
  // The cut keeps 75 characters before the ellipsis. Here the 75th is the space, so 74 letters,
  // the ellipsis and ".mp3" remain, 79 characters in all.
  EXPECT_EQ(spaced->display, std::string(74, 'b') + "\u2026.mp3");
  // 75 letters, one ellipsis and four characters of extension make 80. The count is of Unicode
  // scalars; size() would say 82, since the ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(scalar_count(imported_audio_names(long_stem + ".wav")->display), 80u);
}

TEST(ImportedAudio, PayloadLimitAndDecoding) {
  EXPECT_EQ(*decode_audio_payload("data:audio/mpeg;base64,aGVsbG8="), "hello");
  EXPECT_EQ(*decode_audio_payload("  aGVsbG8=\n"), "hello");
  EXPECT_EQ(decode_audio_payload("not base64!").error().message(), "That file could not be read.");
  // The limit is on the text, before decoding: one character more is too big even as junk.
  EXPECT_EQ(decode_audio_payload(std::string(41'943'049, '!')).error().message(),
            "That file is over 30 MB.");
  // The prefix up to the comma is not counted: the whole text is two characters over the limit,
  // yet it gets as far as decoding. The limit of 41,943,048 is 8 more than the 41,943,040 base64
  // characters that a file of 31,457,280 bytes takes.
  EXPECT_EQ(decode_audio_payload("x," + std::string(41'943'048, '!')).error().message(),
            "That file could not be read.");
}

TEST(ImportedAudio, WithoutFfmpegTheFileIsStoredUnmeasured) {
  test::TempDir data;
  const fs::path folder = studio_audio_dir(data.path());
  auto music = import_audio(data.path(), std::nullopt, "My Song (Live).MP3", "some bytes");
  ASSERT_TRUE(music.has_value()) << music.error().full();
  // The stored name is the stem, a hyphen, six characters that differ between imports, and the
  // extension in lower case, whatever case was picked.
  EXPECT_TRUE(std::regex_match(music->file, std::regex("My-Song-Live-[0-9a-z]{6}\\.mp3")))
      << music->file;
  EXPECT_EQ(music->name, "My Song (Live).MP3");
  EXPECT_EQ(music->source, "file");
  EXPECT_EQ(music->volume, 0.6);
  EXPECT_EQ(music->durationMs, 0);
  EXPECT_TRUE(music->beatGrid.empty());
  EXPECT_FALSE(music->bpm || music->dropMs);
  EXPECT_EQ(read_all(folder / music->file), "some bytes");
  // The whole text is compared, so key order counts. Unset fades are written as null, while the
  // length, tempo, drop and beats of an unmeasured file are left out altogether.
  EXPECT_EQ(dump_compact(write_music(*music)),
            R"({"source":"file","file":")" + music->file +
                R"(","name":"My Song (Live).MP3","volume":0.6,"startOffsetMs":0,"fadeIn":null,"fadeOut":null,"missing":false})");
  // Each import stores its own copy.
  auto again = import_audio(data.path(), std::nullopt, "My Song (Live).MP3", "some bytes");
  ASSERT_TRUE(again);
  EXPECT_NE(again->file, music->file);
  EXPECT_EQ(files_in(folder), 2u);
}

TEST(ImportedAudio, RefusedFilesLeaveNothing) {
  test::TempDir data;
  // 30 * 1024 * 1024 bytes, the largest size accepted; the case with one byte more is refused and
  // the import at the end of the test takes exactly this many.
  const std::string limit(31'457'280, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"notes.txt", "bytes", "Clip Studio takes mp3, m4a, wav, ogg or aac files."},
      {"song", "bytes", "Clip Studio takes mp3, m4a, wav, ogg or aac files."},
      {"song.wav", "", "That file is empty."},
      {"song.wav", limit + "x", "That file is over 30 MB."},
  };
  for (const auto& c : cases) {
    auto r = import_audio(data.path(), std::nullopt, c.name, c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(files_in(studio_audio_dir(data.path())), 0u);
  auto at_limit = import_audio(data.path(), std::nullopt, "song.wav", limit);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(fs::file_size(studio_audio_dir(data.path()) / at_limit->file), limit.size());
}

TEST(ImportedAudio, AudioFolderThatCannotBeMade) {
  test::TempDir data;
  // The temporary stream closes at the end of the statement, so a plain file already holds the
  // name when the import tries to make a folder there.
  std::ofstream(data.path() / "studio") << "a file where the folder should be";
  auto r = import_audio(data.path(), std::nullopt, "song.wav", "bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "making the audio folder");
}

TEST(ImportedAudio, WithFfmpegTheFileIsMeasuredAndItsBeatsFound) {
  test::TempDir data;
  const auto drums = test::drum_pattern(kCache, 100, 0);
  auto music = import_audio(data.path(), ffmpeg(), "drums.WAV", read_all(drums.file));
  ASSERT_TRUE(music.has_value()) << music.error().full();
  EXPECT_TRUE(music->file.ends_with(".wav"));
  EXPECT_EQ(music->durationMs, 40000);
  ASSERT_TRUE(music->bpm);
  EXPECT_NEAR(*music->bpm, 100, 1);
  // 40 seconds at 100 beats a minute hold about 66 beats, so a few may be missed.
  EXPECT_GE(music->beatGrid.size(), 60u);
  EXPECT_TRUE(music->dropMs.has_value());

  // Too short for beats: still imported, measured, without beats.
  auto tone = import_audio(data.path(), ffmpeg(), "tone.wav", read_all(test::tone_wav(kCache, 1.5)));
  ASSERT_TRUE(tone.has_value()) << tone.error().full();
  EXPECT_EQ(tone->durationMs, 1500);
  EXPECT_TRUE(tone->beatGrid.empty());
  EXPECT_FALSE(tone->bpm.has_value());

  // Bytes ffmpeg cannot read are refused and their file removed.
  const auto before = files_in(studio_audio_dir(data.path()));
  auto junk = import_audio(data.path(), ffmpeg(), "junk.mp3", "these bytes are no audio at all");
  ASSERT_FALSE(junk.has_value());
  EXPECT_EQ(junk.error().message(), "That file has no sound ffmpeg can read.");
  // The two good imports above are still in the folder, so the count is compared with the one
  // taken before, not with 0.
  EXPECT_EQ(files_in(studio_audio_dir(data.path())), before);
}

// A file made by ffmpeg from lavfi sources with `args`, kept in the media cache.
fs::path made_audio(const std::string& name, const std::vector<std::string>& args) {
  const fs::path out = kCache / name;
  // The name is the only key: changed arguments under an old name still return the old file, so a
  // changed recipe needs a new name.
  if (fs::exists(out)) return out;
  fs::create_directories(kCache);
  // The process id keeps test programs running side by side from writing to one file. The
  // extension is repeated at the end because ffmpeg picks the container from it, as in
  // "a.mp3.part.123.mp3".
  const fs::path tmp = kCache / (name + ".part." + std::to_string(::getpid()) + out.extension().string());
  Command cmd{ffmpeg().string(), {"-y", "-hide_banner", "-loglevel", "error"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.args.push_back(tmp.string());
  auto run = run_process(cmd);
  // An ASSERT cannot be used here, since it returns without a value and this function returns a
  // path.
  EXPECT_TRUE(run && run->ok()) << name;
  // A rename within one folder is atomic, so another process finds either no file or a whole one.
  fs::rename(tmp, out);
  return out;
}

// The length comes from the container, never from ffmpeg's printed description: a title that
// reads "Duration: 10:00:00.00" is printed before the real length and changes nothing. Bytes
// that only pass for an MP3 stream (no channels, no length) and text are refused with the
// sentence for a file without sound, and the import keeps nothing of them.
TEST(ImportedAudio, LengthFromTheContainerAndFilesWithoutSound) {
  const fs::path titled = made_audio(
      "titled-3.03s.mp3", {"-f", "lavfi", "-i", "sine=f=440:d=3.03", "-metadata",
                           "title=Duration: 10:00:00.00", "-c:a", "libmp3lame"});
  test::TempDir data;
  auto song = import_audio(data.path(), ffmpeg(), "titled.mp3", read_all(titled));
  ASSERT_TRUE(song.has_value()) << song.error().full();
  // MP3 stores whole frames, so the length may be slightly off 3030 ms. Had the title been
  // believed, it would be 36,000,000.
  EXPECT_NEAR(song->durationMs, 3030, 60);
  auto tone = probe_audio(ffmpeg(), test::tone_wav(kCache, 3));
  ASSERT_TRUE(tone.has_value()) << tone.error().full();
  EXPECT_NEAR(*tone, 3.0, 0.01);

  std::string noise(200'000, '\0');
  // The seed is fixed and the standard defines this generator's output, so the noise is the same
  // on each run.
  std::mt19937 random(68);
  for (char& c : noise) c = static_cast<char>(random());
  const std::string picture = read_all(made_audio(
      "picture-only.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:d=1", "-c:v", "libx264",
                           "-preset", "ultrafast"}));
  const auto before = files_in(studio_audio_dir(data.path()));
  // The picture is an MP4 with a video stream only; its m4a name gets it past the check on
  // extensions, so it is ffmpeg's reading that refuses it.
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"noise.mp3", noise},
           {"junk.mp3", "these bytes are no audio at all"},
           {"picture.m4a", picture}}) {
    auto r = import_audio(data.path(), ffmpeg(), name, bytes);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "That file has no sound ffmpeg can read.") << name;
  }
  EXPECT_EQ(files_in(studio_audio_dir(data.path())), before);
}

TEST(ImportedAudio, PathsOfMusicFiles) {
  test::TempDir data;
  const fs::path audio = studio_audio_dir(data.path());
  const fs::path cache = music::music_cache_dir(data.path());
  fs::create_directories(audio);
  fs::create_directories(cache);
  std::ofstream(audio / "t-1.m4a") << "imported";
  std::ofstream(cache / "t-1.m4a") << "cached";
  std::ofstream(audio / "mine-abc123.mp3") << "imported";
  // This name lies in both folders and the cached file wins; the next one is only among the
  // imports and is found there.
  EXPECT_EQ(*studio_audio_path(data.path(), "t-1.m4a"), cache / "t-1.m4a");
  EXPECT_EQ(*studio_audio_path(data.path(), "mine-abc123.mp3"), audio / "mine-abc123.mp3");
  for (std::string bad : {"", "a/b", "a\\b", "..", "x..mp3"})
    EXPECT_EQ(studio_audio_path(data.path(), bad).error().message(), "That is not a Clip Studio track.")
        << bad;
  // A well-formed name with no file behind it gets a sentence of its own, apart from the one for
  // names that are refused outright.
  EXPECT_EQ(studio_audio_path(data.path(), "t-2.m4a").error().message(), "That track is gone.");
}

TEST(ImportedAudio, BeatsOfAStoredFile) {
  test::TempDir data;
  const fs::path audio = studio_audio_dir(data.path());
  fs::create_directories(audio);
  fs::copy_file(test::click_track(kCache, 120).file, audio / "clicks-abc123.wav");
  // No such file exists either, so this answer shows that the name is judged before the file is
  // looked for.
  EXPECT_EQ(detect_studio_beats(data.path(), ffmpeg(), "notes.txt").error().message(),
            "That is not a Clip Studio track.");
  EXPECT_EQ(detect_studio_beats(data.path(), std::nullopt, "clicks-abc123.wav").error().message(),
            "ffmpeg is not available.");
  EXPECT_EQ(detect_studio_beats(data.path(), ffmpeg(), "other-abc123.wav").error().message(),
            "That track is gone.");
  auto a = detect_studio_beats(data.path(), ffmpeg(), "clicks-abc123.wav");
  ASSERT_TRUE(a.has_value()) << a.error().full();
  EXPECT_NEAR(a->bpm, 120, 1);
}

}  // namespace
}  // namespace brenx::studio
