/*
 * Turns a sound file the player picks into a project's music choice, and turns stored file names
 * back into paths. The web UI's base64 text is decoded on its own; the import then takes the
 * bytes, checks name and size, writes them to the studio audio folder under a new name and, with
 * ffmpeg at hand, measures length and beats. No state is shared in memory: the stored name is the
 * link, which the later lookups join to the same folder.
 */
#include "studio/audio.hpp"

#include <array>
#include <cmath>

#include "common/bounded_read.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/media_probe.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "platform/protect.hpp"
#include "studio/music_cache.hpp"
#include "studio/names.hpp"
#include "studio/normalize.hpp"

namespace brenx::studio {
namespace {

constexpr std::size_t kDisplayMax = 80;
constexpr std::size_t kStoredStemMax = 40;

// The part before the last dot, and after it; a name that starts with its only dot has no
// extension.
std::pair<std::string_view, std::string_view> split_ext(std::string_view name) {
  // "song.mp3" gives "song" and "mp3"; "song." and ".mp3" both give an empty extension, which an
  // import refuses.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}


}  // namespace


Music new_file_source(std::string file, std::string name, double volume) {
  Music m;
  m.source = "file";
  m.file = std::move(file);
  m.name = std::move(name);
  m.volume = volume;
  return m;
}

Result<double> probe_audio(const fs::path&, const fs::path& file) {
  auto probed = probe_media(file, "That file");
  // A file that stops answering is said as it is: "reading the audio" alone would hide why.
  if (!probed && is_not_read_in_time(probed.error())) return std::unexpected(std::move(probed.error()));
  if (!probed) return fail(std::move(probed.error()).context("reading the audio"));
  const auto& media = *probed;
  // Random bytes pass for an MP3 stream without channels and without a length.
  if (!media || !media->has_audio) return fail(kNoSound);
  if (!media->duration_s) return fail("That file has no length.");
  // Written as a negated comparison so that a NaN length is refused along with zero and negative
  // ones.
  if (!(*media->duration_s > 0)) return fail(kNoSound);
  return *media->duration_s;
}

std::optional<AudioNames> imported_audio_names(std::string_view picked) {
  std::string_view last = picked;
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos)
    last = last.substr(slash + 1);
  // An empty name or one that is not valid UTF-8 becomes "track", which has no extension, so it is
  // refused just below.
  std::string display = last.empty() || !is_valid_utf8(last) ? "track" : cut_chars(last, std::string::npos);
  // Both parts are views into display, so display may not change before the last use of stem; ext
  // is a copy for that reason.
  const auto [stem, raw_ext] = split_ext(display);
  if (raw_ext.empty()) return std::nullopt;
  std::string ext = ascii_lower(raw_ext);
  if (!is_studio_audio_type(ext)) return std::nullopt;
  if (scalar_count(display) > kDisplayMax) {
    const std::string_view base = stem.empty() ? std::string_view("track") : stem;
    // The ellipsis and the dot take two of the 80 characters: with "mp3" the stem keeps 80 - 2 - 3
    // = 75.
    std::string_view kept = first_scalars(base, kDisplayMax - 2 - ext.size());
    kept = trim_unicode_space(kept);  // only its end can be white space after the clean-up
    display = std::string(kept) + "\u2026." + ext;
  }
  return AudioNames{std::move(display), std::move(ext)};
}

std::string stored_audio_stem(std::string_view display) {
  const auto [stem, ext] = split_ext(display);
  (void)ext;
  std::string out;
  bool gap = false;
  // Each character other than an ASCII letter, digit or "_" parts two pieces; empty pieces go.
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    if (ascii_word(c)) {
      // The "-" is written only once another kept character follows, so none stands at the start
      // and a run of other characters gives just one: "My Song!! (live).mp3" becomes
      // "My-Song-live".
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  // Only ASCII is left here, so a cut by bytes cannot split a character.
  if (out.size() > kStoredStemMax) out.resize(kStoredStemMax);
  return out.empty() ? "track" : out;
}

Result<Music> import_audio(const fs::path& data, const std::optional<fs::path>& ffmpeg,
                           std::string_view name, std::string_view bytes) {
  auto names = imported_audio_names(name);
  if (!names) return fail("Clip Studio takes mp3, m4a, wav, ogg or aac files.");
  if (bytes.empty()) return fail("That file is empty.");
  if (bytes.size() > kAudioMaxBytes) return fail("That file is over 30 MB.");
  // The six characters from a new id keep two imports of the same song name in separate files.
  const std::string stored =
      stored_audio_stem(names->display) + "-" + new_id('a').substr(2, 6) + "." + names->ext;
  const fs::path folder = studio_audio_dir(data);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context("making the audio folder"));
  const fs::path file = folder / stored;
  if (auto w = write_file_atomic(file, bytes); !w)
    return fail(std::move(w.error()).context("saving the audio"));
  Music music = new_file_source(stored, names->display, 0.6);
  // Without ffmpeg the import still succeeds; length, beats, bpm and drop stay at their defaults.
  if (!ffmpeg) return music;
  auto seconds = probe_audio(*ffmpeg, file);
  if (!seconds) {
    // The file had to be on disk to be probed, so a failed probe must take it away again. An error
    // of the removal itself is dropped, and the caller gets the probe's reason.
    fs::remove(file, ec);
    return fail(std::move(seconds.error()));
  }
  music.durationMs = round_ms(*seconds);
  // A file whose beats cannot be found is still a song to cut to.
  if (auto beats = detect_beats(*ffmpeg, file)) {
    music.beatGrid = std::move(beats->beats);
    music.bpm = beats->bpm;
    music.dropMs = beats->drop;
  }
  return music;
}

Result<std::string> decode_audio_payload(std::string_view base64) {
  std::string_view payload = base64;
  // A comma is no base64 character, so the first one can only end a header.
  if (auto comma = payload.find(','); comma != std::string_view::npos)
    payload = payload.substr(comma + 1);
  // 41,943,048 characters can decode to 31,457,286 bytes, six over the file limit, so
  // import_audio's own check of the byte count is still needed.
  if (payload.size() > kAudioMaxBase64) return fail("That file is over 30 MB.");
  auto bytes = base64_decode(trim_space(payload));
  if (!bytes) return fail("That file could not be read.");
  return bytes;
}

Result<BeatAnalysis> detect_beats_task(const fs::path& ffmpeg, const fs::path& file) {
  auto analysis = detect_beats(ffmpeg, file);
  if (!analysis) return fail(analysis.error().message());
  return analysis;
}

Result<BeatAnalysis> detect_studio_beats(const fs::path& data,
                                         const std::optional<fs::path>& ffmpeg,
                                         std::string_view file) {
  auto name = studio_audio_name(file);
  if (!name) return fail(kNotAStudioTrack);
  if (!ffmpeg) return fail("ffmpeg is not available.");
  const fs::path path = studio_audio_dir(data) / *name;
  std::error_code ec;
  // With an error code exists does not throw: a path that cannot be looked up counts as gone.
  if (!fs::exists(path, ec)) return fail(kTrackGone);
  return detect_beats_task(*ffmpeg, path);
}

Result<fs::path> studio_audio_path(const fs::path& data, std::string_view file) {
  // A ".." is refused anywhere in the name, so "a..b.mp3" is no track either.
  if (file.empty() || file.find_first_of("/\\") != std::string_view::npos ||
      file.find("..") != std::string_view::npos)
    return fail(kNotAStudioTrack);
  std::error_code ec;
  if (file.size() > 4 && file.ends_with(".m4a")) {
    const auto id = file.substr(0, file.size() - 4);
    if (music::valid_track_id(id)) {
      fs::path cached = music::track_audio_path(data, id);
      // A name shaped like a library id but without a cached file falls through to the imported
      // files.
      if (fs::exists(cached, ec)) return cached;
    }
  }
  fs::path imported = studio_audio_dir(data) / std::string(file);
  if (fs::exists(imported, ec)) return imported;
  return fail(kTrackGone);
}

}  // namespace brenx::studio
