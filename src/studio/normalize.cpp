/*
 * Brings a project into a state the rest of the studio can rely on, and works out where each item
 * lies on the output timeline. normalize_project takes the plain fields first, then the items
 * against the clips folder and their sidecars, then captions and music, and the effects last,
 * because they are fitted to project_duration, which depends on the items and transitions that
 * were kept. A value that does not hold is clamped, replaced by a default or dropped, and no error
 * is returned. The helpers for names, pieces and cuts follow the same habit, with an empty result
 * where nothing usable is left.
 */
#include "studio/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/paths.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "edit/normalize.hpp"
#include "edit/ramp.hpp"
#include "studio/music_cache.hpp"
#include "studio/names.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

// These tables are matched exactly, case included. Taking a name out of one makes a stored project
// that uses it fall back to the default when it is next normalized.
constexpr std::string_view kAspects[] = {"16:9", "9:16", "1:1"};
constexpr std::string_view kTemplates[] = {"none",        "highlights", "clutch",  "ace",
                                           "best-of-day", "montage",    "velocity"};
// A new name that should crossfade also needs a line in xfade_for_transition; without one the
// timeline treats it as a cut.
constexpr std::string_view kTransitions[] = {"none", "soft",     "fade",  "quickfade", "slide",
                                             "whip", "zoomblur", "flash", "glitch",    "smoothzoom"};
constexpr std::string_view kLooks[] = {"none", "vivid", "cinematic", "mono",
                                       "punch", "neon", "teal",      "crush"};
constexpr std::string_view kTextStyles[] = {"impact", "clean", "tag", "caption", "lyric"};
constexpr std::string_view kTextAnims[] = {"none",  "pop",     "slam",   "shake",
                                           "rise",  "flicker", "glitch", "fade"};
constexpr std::string_view kMusicSources[] = {"file", "library"};

// Needed before std::clamp, which hands a NaN back unchanged because its comparisons with the
// bounds are false.
double finite_or(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// Beat times that can be used: none before the track's start, ascending, each once, at most
// 5000.
std::vector<std::int64_t> clean_beat_grid(std::vector<std::int64_t> grid) {
  std::erase_if(grid, [](std::int64_t ms) { return ms < 0; });
  std::sort(grid.begin(), grid.end());
  // std::unique removes only neighbours that are equal, so the sort has to come first. The cap
  // comes last, so duplicates and negative times do not use up room: {500, -20, 0, 500} becomes
  // {0, 500}.
  grid.erase(std::unique(grid.begin(), grid.end()), grid.end());
  if (grid.size() > kMostBeats) grid.resize(kMostBeats);
  return grid;
}

// A fade that is absent or not finite takes the fallback, while a finite one is held to 0 to 10 s:
// 12 becomes 10 and -1 becomes 0.
double fade_seconds(std::optional<double> v, double fallback) {
  double s = v && std::isfinite(*v) ? *v : fallback;
  return std::clamp(s, 0.0, 10.0);
}

// A library track's music, or none when it cannot be used.
std::optional<Music> normalize_library_music(const fs::path& data, Music m) {
  // The track id is what the cache is asked for and what the file name is built from, so music
  // without a valid one is given up.
  if (!m.trackId) return std::nullopt;
  std::string id(trim_unicode_space(*m.trackId));
  if (!music::valid_track_id(id)) return std::nullopt;
  std::string licence(trim_unicode_space(m.licenseType));
  if (licence != "CC0" && licence != "CC-BY") return std::nullopt;
  m.trackId = id;
  m.licenseType = licence;
  // The file name always comes from the checked id; whatever name the project carried is
  // overwritten.
  m.file = id + ".m4a";
  m.title = cut_chars(m.title, 120);
  m.artist = cut_chars(m.artist, 120);
  m.name = cut_chars(m.name, 80);
  if (m.name.empty())
    m.name = m.artist.empty() ? m.title : cut_chars(m.title + " — " + m.artist, 80);
  m.durationMs = std::max<std::int64_t>(m.durationMs, 0);
  // A duration of 0 stands for a length that is not known, so the offset then has no upper bound:
  // 5000 stays 5000, but in a track of 3000 ms it becomes 3000.
  m.startOffsetMs = m.durationMs > 0 ? std::clamp<std::int64_t>(m.startOffsetMs, 0, m.durationMs)
                                     : std::max<std::int64_t>(m.startOffsetMs, 0);
  m.beatGrid = clean_beat_grid(std::move(m.beatGrid));
  m.bpm.reset();
  if (m.dropMs && *m.dropMs < 0) m.dropMs.reset();
  m.licenseVersion = cut_chars(m.licenseVersion, 12);
  m.attribution = cut_chars(m.attribution, 400);
  // Uses durationMs after it was raised to at least 0, since a 0 turns off the check against the
  // track's end.
  m.cuts = valid_music_cuts(std::move(m.cuts), m.durationMs);
  m.fadeIn = fade_seconds(m.fadeIn, 1);
  m.fadeOut = fade_seconds(m.fadeOut, 2);
  // Worked out anew each time. A library track that is not in the cache stays in the project with
  // this flag set, whereas an imported file that is not found takes its music out of the project.
  m.missing = !music::track_is_cached(data, id);
  return m;
}

// An imported file's music, or none when the file is not in the imported-audio folder.
std::optional<Music> normalize_file_music(const fs::path& data, const Music& in) {
  auto file = studio_audio_name(in.file);
  if (!file || !exists_at(studio_audio_dir(data) / *file)) return std::nullopt;
  // Starts from a fresh record and copies only what an imported file uses, so a track id, licence
  // or attribution in the input does not carry over.
  Music m;
  m.source = "file";
  m.file = *file;
  m.name = cut_chars(in.name, 80);
  if (m.name.empty()) m.name = *file;
  m.volume = in.volume;
  m.beatGrid = clean_beat_grid(in.beatGrid);
  // Both bounds are exclusive: 20 and 400 are themselves dropped.
  if (in.bpm && std::isfinite(*in.bpm) && *in.bpm > 20 && *in.bpm < 400) m.bpm = in.bpm;
  if (in.dropMs && *in.dropMs >= 0) m.dropMs = in.dropMs;
  m.durationMs = std::max<std::int64_t>(in.durationMs, 0);
  m.startOffsetMs = std::max<std::int64_t>(in.startOffsetMs, 0);
  m.cuts = valid_music_cuts(in.cuts, m.durationMs);
  m.fadeIn = fade_seconds(in.fadeIn, 0);
  m.fadeOut = fade_seconds(in.fadeOut, 1);
  return m;
}

// A caption's text: line by line cleaned, empty lines skipped, at most three lines and 80
// characters in all.
std::string caption_text(std::string_view raw) {
  // Turns "\r\n" and a lone "\r" into "\n" before the split. This has to happen before cut_chars,
  // which would turn the line breaks into spaces.
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      text.push_back(raw[i]);
    }
  }
  std::string out;
  std::size_t lines = 0;
  for (std::string_view line : split_lines(text)) {
    std::string clean = cut_chars(line, kCaptionChars);
    if (clean.empty()) continue;
    // Counts only the lines that were kept, so empty ones do not use up the three; the break goes
    // before each kept line but the first.
    if (lines++) out.push_back('\n');
    out += clean;
    if (lines == kMostCaptionLines) break;
  }
  // Three lines of 80 characters and two breaks can reach 242, so the joined text is cut once
  // more. The trim removes a space or line break that the cut may leave at the end.
  if (scalar_count(out) > kCaptionChars)
    out = std::string(trim_unicode_space(first_scalars(out, kCaptionChars)));
  return out;
}

}  // namespace

std::optional<Xfade> xfade_for_transition(std::string_view transition) {
  if (transition == "fade") return Xfade{"fade", 0.5};
  if (transition == "soft") return Xfade{"fade", 0.12};
  if (transition == "slide") return Xfade{"slideleft", 0.4};
  if (transition == "quickfade") return Xfade{"dissolve", 0.25};
  if (transition == "smoothzoom") return Xfade{"fade", 0.12};
  // The names "none", "whip", "zoomblur", "flash" and "glitch" end here, so items joined by them
  // meet without an overlap.
  return std::nullopt;
}

ProjectTimeline project_timeline(const Project& project) {
  ProjectTimeline out;
  out.items.reserve(project.items.size());
  for (const Item& item : project.items) {
    TimelineItem t;
    for (const Segment& piece : item.segments) t.length += segment_duration(piece);
    if (out.items.empty()) {
      t.start = 0;
      out.total = t.length;
    } else {
      // An item's own transition describes the way into it and wins over the project's.
      t.xfade = xfade_for_transition(item.transition.value_or(project.transition));
      // Half of each neighbour is the most an overlap may take, so the crossfades at the two ends
      // of a short item cannot together exceed its length.
      if (t.xfade)
        t.overlap = std::min({t.xfade->length, 0.5 * out.items.back().length, 0.5 * t.length});
      t.start = out.total - t.overlap;
      out.total += t.length - t.overlap;
    }
    out.items.push_back(t);
  }
  return out;
}

// The card's fade overlaps the video by at most 0.25 s, and by half of a very short one: 10 s
// gives 11.25 s and 0.4 s gives 1.7 s. An empty timeline stays at 0, with or without the outro.
double project_duration(const Project& project) {
  double total = project_timeline(project).total;
  // The outro card lasts 1.5 s and fades in over the end of the video.
  if (total > 0 && project.branding.outro) total += 1.5 - std::min(0.5 * total, 0.25);
  return total;
}

// The file fallback keeps clips without a match id from all falling into one group under an empty
// key.
std::string clip_match_key(const ClipMeta& clip) {
  if (!clip.match_id.empty()) return clip.match_id;
  return "~" + clip.file;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // A control character may take more than one byte in UTF-8, so the whole length is skipped for
    // a single space.
    if (std::size_t len = control_char_length(text, i)) {
      spaced.push_back(' ');
      i += len;
    } else {
      spaced.push_back(text[i++]);
    }
  }
  // Collapsing comes before the cut, so a run of white space counts as one character towards n.
  return std::string(first_scalars(collapse_unicode_space(spaced), n));
}

std::string pick_value(std::string_view text, std::span<const std::string_view> table,
                       std::string_view fallback) {
  for (std::string_view v : table)
    if (v == text) return std::string(text);
  return std::string(fallback);
}

std::optional<std::string> clip_file_name(std::string_view text) {
  std::string_view name = trim_unicode_space(text);
  // Either kind of slash ends a folder part: "C:\clips\Ace.MP4" and "clips/Ace.MP4" both give
  // "Ace.MP4". A text that ends in a slash leaves an empty name, refused below.
  auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  if (name.size() < 4 || ascii_lower(name.substr(name.size() - 4)) != ".mp4") return std::nullopt;
  if (name.front() == '.' || name.size() > 200 || has_control_char(name)) return std::nullopt;
  return std::string(name);
}

std::vector<Segment> normalize_item_segments(std::vector<Segment> pieces, bool length_known,
                                             double length) {
  const double limit = length_known ? length : std::numeric_limits<double>::infinity();
  std::vector<Segment> out;
  for (Segment& p : pieces) {
    if (!std::isfinite(p.start) || !std::isfinite(p.end)) continue;
    Segment clean = normalize_segment(std::move(p), limit);
    // Measured after the fit to the clip and in clip seconds, not output seconds: in a 10 s clip,
    // a piece from 9.9 to 12 shrinks to 0.1 s and is dropped.
    if (clean.end - clean.start >= kShortestPiece) out.push_back(std::move(clean));
  }
  // Sorting before the cap keeps the 24 earliest pieces, and the stable sort leaves pieces with
  // the same start in their given order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Segment& a, const Segment& b) { return a.start < b.start; });
  if (out.size() > kMostPieces) out.resize(kMostPieces);
  // With an unknown length there is no end to give a whole-clip piece, so the result stays empty
  // and the caller decides about the item.
  if (length_known && out.empty() && length >= kShortestPiece) {
    Segment whole;
    whole.end = length;
    out.push_back(std::move(whole));
  }
  return out;
}

// One bad pair discards the whole list. A track_ms of 0 means the length is not known and skips
// the end check; for 180000 ms, a cut may end at 180050 but not at 180051.
std::vector<MusicCut> valid_music_cuts(std::vector<MusicCut> cuts, std::int64_t track_ms) {
  if (cuts.size() > kMostMusicCuts) return {};
  for (const MusicCut& c : cuts) {
    if (c[0] < 0 || c[0] >= c[1]) return {};
    if (track_ms != 0 && c[1] > track_ms + 50) return {};
  }
  return cuts;
}

Project normalize_project(const fs::path& data, Project p) {
  return normalize_project(data, std::move(p), read_clip_metas_in_time);
}

Project normalize_project(const fs::path& data, Project p, const ReadSidecars& read_sidecars) {
  p.version = 1;
  if (!valid_project_id(p.id, 'p')) p.id = new_id('p');
  p.name = cut_chars(p.name, 80);
  if (p.name.empty()) p.name = "Untitled project";
  // Settled before updatedMs, which falls back to it.
  if (p.createdMs < 1) p.createdMs = now_ms();
  if (p.updatedMs < 1) p.updatedMs = p.createdMs;
  p.aspect = pick_value(p.aspect, kAspects, "16:9");
  p.template_ = pick_value(p.template_, kTemplates, "none");
  p.transition = pick_value(p.transition, kTransitions, "quickfade");
  p.look = pick_value(p.look, kLooks, "none");
  p.focusX = std::clamp(finite_or(p.focusX, 0.5), 0.0, 1.0);

  const fs::path clips = data / "clips";
  std::vector<Item> items;
  std::vector<std::string> used_ids;
  // The items in stretches of as many as could still be kept, each stretch's sidecars read as one
  // piece of bounded work: the clips folder may lie on a drive that stopped answering.
  for (std::size_t next = 0; next < p.items.size() && items.size() < kMostItems;) {
    // The stretch is as long as the room left. Of 100 items the first 40 are read; if 10 of them
    // are dropped, the next stretch is the following 10.
    const std::size_t end = std::min(p.items.size(), next + (kMostItems - items.size()));
    struct Named {
      std::optional<std::string> file;
      std::optional<std::size_t> sidecar;  // its place among the sidecars read: the clip is there
    };
    std::vector<Named> named;
    std::vector<fs::path> there;
    for (std::size_t i = next; i < end; ++i) {
      Named n{clip_file_name(p.items[i].file), std::nullopt};
      // Only clips that exist get a place in the list of sidecars to read, so the index in named
      // and the one in there can differ.
      if (n.file && exists_at(clips / *n.file)) {
        n.sidecar = there.size();
        there.push_back(clips / *n.file);
      }
      named.push_back(std::move(n));
    }
    const auto sidecars = read_sidecars(std::move(there));
    for (std::size_t i = next; i < end; ++i) {
      Item& item = p.items[i];
      auto& file = named[i - next].file;
      if (!file) continue;
      const auto at = named[i - next].sidecar;
      const bool found = at.has_value();
      bool known = false;
      double length = 0;
      // Tells apart a read that failed, a read that found no metadata, and metadata. Only the last
      // with a duration above 0 gives a known length; 12500 ms becomes 12.5 s.
      if (found && sidecars[*at] && *sidecars[*at]) {
        length = static_cast<double>((*sidecars[*at])->duration_ms) / 1000.0;
        known = length > 0;
      }
      item.segments = normalize_item_segments(std::move(item.segments), known, length);
      // An item with nothing left of its clip goes, but not for a sidecar that did not answer in
      // time: the clip is not gone, and a save must not lose it.
      if (found && item.segments.empty() && sidecars[*at]) continue;
      item.file = std::move(*file);
      // An item whose clip is not in the folder is kept and marked, even with no pieces.
      item.missing = !found;
      // Ids must be unique among the kept items: the first holder keeps its id and a later
      // duplicate gets a fresh one.
      if (!valid_project_id(item.id, 'i') ||
          std::find(used_ids.begin(), used_ids.end(), item.id) != used_ids.end())
        item.id = new_id('i');
      used_ids.push_back(item.id);
      // An unknown override is removed, not replaced, so the item follows the project's transition
      // again.
      if (item.transition &&
          std::find(std::begin(kTransitions), std::end(kTransitions), *item.transition) ==
              std::end(kTransitions))
        item.transition.reset();
      items.push_back(std::move(item));
    }
    next = end;
  }
  p.items = std::move(items);

  std::vector<Text> texts;
  for (Text& t : p.texts) {
    if (texts.size() == kMostCaptions) break;
    t.text = caption_text(t.text);
    // A start or end that is not finite becomes 0, so a caption with an infinite end fails the
    // order test below and is dropped.
    t.start = std::max(finite_or(t.start, 0), 0.0);
    t.end = std::max(finite_or(t.end, 0), 0.0);
    if (t.text.empty() || !(t.start < t.end)) continue;
    if (!valid_project_id(t.id, 't')) t.id = new_id('t');
    t.style = pick_value(t.style, kTextStyles, "impact");
    t.anim = pick_value(t.anim, kTextAnims, "none");
    t.x = std::clamp(finite_or(t.x, 0.5), 0.0, 1.0);
    t.y = std::clamp(finite_or(t.y, 0.15), 0.0, 1.0);
    // Depends on the style already picked above: a size of 0.3 stays for "lyric" but becomes 0.2
    // for the others.
    t.size = std::clamp(finite_or(t.size, 0.08), 0.03, t.style == "lyric" ? 0.4 : 0.2);
    texts.push_back(std::move(t));
  }
  p.texts = std::move(texts);

  p.audio.gameVolume = std::clamp(finite_or(p.audio.gameVolume, 1.0), 0.0, 2.0);
  // Source and volume are settled first because the source picks the helper and both helpers carry
  // the volume over. An empty result from either removes the music.
  if (auto& music = p.audio.music) {
    music->source = pick_value(music->source, kMusicSources, "file");
    music->volume = std::clamp(finite_or(music->volume, 0.6), 0.0, 2.0);
    music = music->source == "library" ? normalize_library_music(data, std::move(*music))
                                       : normalize_file_music(data, *music);
  }
  const auto& music = p.audio.music;
  // Turns beat sync on only where the project has no setting of its own; an explicit false is left
  // alone.
  if (!p.beatSync && music && music->source == "library" && music->trackId &&
      !music->beatGrid.empty())
    p.beatSync = true;

  p.effects = normalize_effects(std::move(p.effects), project_duration(p));
  return p;
}

}  // namespace brenx::studio
