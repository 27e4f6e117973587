/*
 * Gathers what a render needs before it starts: the normalised project, a probe per clip, the
 * music path, beat-synced cuts, the output's shape and rate, and the font and mark files on disk.
 * prepare_render drives the rest and returns at the first failure. Its order matters: clips are
 * counted as present before they are probed, the probed durations feed the segments and the beat
 * plan, and the assets are written last, so a project refused earlier leaves them untouched. Apart
 * from those files, the functions keep no state between calls.
 */
#include "studio/export.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "clips/sidecar.hpp"
#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "edit/fonts.hpp"
#include "edit/probe.hpp"
#include "studio/audio.hpp"
#include "studio/music_cache.hpp"
#include "studio/normalize.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

// Copies the font once: into a file of this copy's own first, so a render that reads the target
// meanwhile, or a second render copying the same face, never meets half a font.
Result<void> copy_font_once(const fs::path& source, const fs::path& target) {
  // A target that exists is kept as it stands. An error while looking counts as absent, so the
  // copy is then tried and reports its own failure.
  std::error_code ec;
  if (fs::exists(target, ec)) return {};
  const fs::path tmp = unique_temp_name(target.string() + ".tmp");
  // Both failing steps return through one lambda, so a single place below removes the temporary
  // file.
  auto copied = [&]() -> Result<void> {
    if (!fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec) || ec)
      return fail(ec.message());
    fs::rename(tmp, target, ec);
    if (ec) return fail(ec.message());
    return {};
  }();
  if (!copied) {
    // The message was already taken from ec, so reusing it here loses nothing, and a failed
    // removal does not hide the copy's error.
    fs::remove(tmp, ec);
    return fail(std::move(copied.error()).context("copying " + source.string()));
  }
  return {};
}

// The library track's title, else its name, as the missing-track sentence shows it.
std::string track_title(const Music& music) { return music.title.empty() ? music.name : music.title; }

}  // namespace

fs::path studio_assets_dir(const fs::path& data) { return data / "studio" / "assets"; }

Result<void> write_asset_file(const fs::path& folder, std::string_view name,
                              std::string_view bytes) {
  const fs::path target = folder / name;
  std::error_code ec;
  const auto size = fs::file_size(target, ec);
  // The length stands in for the content: a missing file sets ec and one cut short differs in
  // size, so both are written again.
  if (!ec && size == bytes.size()) return {};
  // Renders that run together write the same bytes; each write is whole before it lands.
  if (auto r = write_file_atomic(target, bytes, {}, 0644); !r)
    return fail(std::move(r.error()).context(fmt::format("writing {}", name)));
  return {};
}

std::string deleted_clips_message(std::size_t n, bool preview) {
  const char* doing = preview ? "previewing" : "exporting";
  if (n == 1)
    return fmt::format(
        "1 clip in this project was deleted from your library. Remove it before {}.", doing);
  return fmt::format(
      "{} clips in this project were deleted from your library. Remove them before {}.", n,
      doing);
}

// Case does not matter, so "TikTok" gives 9:16. A preset not named here leaves the project's own
// aspect.
std::string export_aspect(std::string_view preset, std::string_view project_aspect) {
  const std::string p = ascii_lower(preset);
  if (p == "wide" || p == "youtube") return "16:9";
  if (p == "reels" || p == "tiktok" || p == "shorts" || p == "vertical") return "9:16";
  if (p == "square") return "1:1";
  return std::string(project_aspect);
}

std::pair<std::uint32_t, std::uint32_t> export_size(std::string_view aspect,
                                                    std::uint32_t resolution) {
  // The resolution is the short side; 0 or 2160, like other values not listed, becomes 1080.
  const std::uint32_t s = resolution == 720 || resolution == 540 ? resolution : 1080;
  // Multiplying first keeps the integer division exact: 720 * 16 / 9 = 1280, while 16 / 9 alone
  // would be 1.
  const std::uint32_t l = s * 16 / 9;
  if (aspect == "1:1") return {s, s};
  if (aspect == "9:16") return {s, l};
  return {l, s};
}

// One fast clip decides: rates of 30 and 50 give 60. With no probes the answer is 30.
std::uint8_t export_fps(std::span<const ClipProbe> probes) {
  return std::any_of(probes.begin(), probes.end(), [](const ClipProbe& p) { return p.fps >= 50; })
             ? 60
             : 30;
}

Result<void> complete_studio_assets(const fs::path& data) {
  const fs::path assets = studio_assets_dir(data);
  std::error_code ec;
  fs::create_directories(assets, ec);
  if (ec) return fail(Error(ec.message()).context("making the studio assets folder"));
  if (auto r = write_asset_file(assets, "mark.png", mark_png_bytes()); !r) return r;
  if (auto r = write_asset_file(assets, "display.ttf", display_font_bytes()); !r) return r;
  // Despite its name, the result is used as a font file, the one copied to bold.ttf.
  const auto bold = fonts_dir();
  if (!bold) return fail(kNoSystemFont);
  // Without a semibold face the bold one is copied under both names, so both files exist after
  // success.
  const fs::path semibold = semibold_font().value_or(*bold);
  if (auto r = copy_font_once(*bold, assets / "bold.ttf"); !r) return r;
  return copy_font_once(semibold, assets / "semibold.ttf");
}

Result<PreparedRender> prepare_render(const fs::path& data, const fs::path& ffmpeg,
                                      const Project& project, std::string_view preset,
                                      std::uint32_t resolution, const RenderJob& job,
                                      bool preview) {
  PreparedRender out;
  out.project = normalize_project(data, project);
  Project& p = out.project;
  if (p.items.empty()) return fail(preview ? kNoClipsToPreview : kNoClips);

  const fs::path clips = data / "clips";
  // Counts instead of stopping at the first, since the message gives the number. A clip whose
  // lookup fails counts as gone too.
  const auto gone = std::count_if(p.items.begin(), p.items.end(), [&](const Item& item) {
    std::error_code ec;
    return item.missing || !fs::exists(clips / item.file, ec);
  });
  if (gone > 0) return fail(deleted_clips_message(static_cast<std::size_t>(gone), preview));

  for (Item& item : p.items) {
    auto probe = probe_clip(ffmpeg, clips / item.file);
    // A clip that stops answering is named with why: "reading {file}" alone would hide it.
    if (!probe && is_not_read_in_time(probe.error())) return fail(not_read_in_time(item.file));
    if (!probe) return fail(std::move(probe.error()).context("reading " + item.file));
    item.segments = normalize_item_segments(std::move(item.segments), true, probe->duration);
    if (item.segments.empty())
      return fail(fmt::format("{} is too short to keep anything of.", item.file));
    // One probe per item, in item order; the lengths passed to the beat plan below rely on it.
    out.probes.push_back(*probe);
  }
  if (job.cancelled()) return fail(export_cancelled());

  if (p.audio.music) {
    const Music& music = *p.audio.music;
    if (music::is_library_source(music)) {
      if (!music::track_is_cached(data, *music.trackId))
        return fail(fmt::format(
            "The music \"{}\" is not downloaded on this PC. Add it again from the music library.",
            track_title(music)));
      out.music = music::track_audio_path(data, *music.trackId);
      // A track that does not probe still plays; the graph then goes without its length.
      if (auto length = probe_audio(ffmpeg, *out.music); length && *length > 0)
        out.track_length = *length;
    } else {
      out.music = studio_audio_dir(data) / music.file;
    }
  }

  if (p.beatSync == true && !music_beat_times(p).empty()) {
    std::vector<ClipMeta> sidecars;
    // Clips without a readable sidecar are skipped, so this list may be shorter than the items and
    // its indexes need not match theirs.
    for (const Item& item : p.items)
      if (auto meta = read_clip_meta(clips / item.file)) sidecars.push_back(std::move(*meta));
    std::vector<double> lengths;
    for (const ClipProbe& probe : out.probes) lengths.push_back(probe.duration);
    auto [synced, cuts] = beat_sync_plan(p, sidecars, lengths);
    // p refers to out.project, so this replaces the project being returned, and the aspect below
    // is read from the synced one.
    p = std::move(synced);
    out.cuts = std::move(cuts);
  }

  out.output.aspect = export_aspect(preset, p.aspect);
  std::tie(out.output.width, out.output.height) = export_size(out.output.aspect, resolution);
  out.output.fps = export_fps(out.probes);

  if (auto r = complete_studio_assets(data); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace brenx::studio
