/*
 * Turns a list of clip names into a stored project. build_auto_montage reads the clips' records,
 * orders the clips, picks windows of time around their kills and makes each clip's windows the
 * pieces of one item; the velocity template gets its items from build_velocity_edit instead and
 * then goes through fit_song. Windows are in seconds of the clip, while kill times and song
 * offsets are in milliseconds. The music must be settled before fit_song runs, since that starts
 * from its drop and beat grid. Normalizing and beat syncing come last, just before the save.
 */
#include "studio/montage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <exception>

#include "app/paths.hpp"
#include "clips/clip_kill_feed.hpp"
#include "clips/marks_commands.hpp"
#include "common/bounded_read.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "edit/ramp.hpp"
#include "studio/beat_sync.hpp"
#include "studio/montage_beats.hpp"
#include "studio/montage_order.hpp"
#include "studio/music_cache.hpp"
#include "studio/names.hpp"
#include "studio/normalize.hpp"
#include "studio/song_edit.hpp"
#include "studio/store.hpp"
#include "studio/velocity.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;

// Counts the clips kept, not the names asked for: names that are skipped use up no place.
constexpr std::size_t kMostCandidates = 40;
constexpr double kLongestTitle = 2.5;  // seconds a title caption shows at most
// Moving the song's start can change the planned cuts and so the headshot's own time; the search
// for a matching offset is therefore repeated, but no more often than this.
constexpr int kDropRounds = 6;
constexpr std::int64_t kOnTheDrop = 25;  // ms: a start offset this close to the last is final

// A negative duration counts as 0, which later gives an empty window and so no piece.
double clip_seconds(const ClipMeta& clip) {
  return static_cast<double>(std::max<std::int64_t>(clip.duration_ms, 0)) / 1000.0;
}

// The clip's kill times in seconds that lie inside it, ascending.
std::vector<double> kill_seconds(const ClipMeta& clip, double length) {
  // Kills outside the clip are dropped, so a clip can have kills on record and still be handled as
  // one without. The sort matters because callers take front() and back() as the first and last
  // kill.
  std::vector<double> out;
  for (std::int64_t k : clip.kills) {
    const double s = static_cast<double>(k) / 1000.0;
    if (s >= 0 && s <= length) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A clip without kill times: the whole of a short clip; of a long manual clip, `span` seconds
// starting `from_end` before its end (the hot key is pressed after the moment); else its middle.
std::vector<Window> without_kills(const ClipMeta& clip, double d, double span, double manual_from,
                                  double from_end) {
  // With tight_windows' values (3, 8, 7.5) a 20 s manual clip gives 12.5 to 15.5 and any other
  // kind 8.5 to 11.5. `manual_from` must not be below `from_end`, or the start would fall before
  // 0.
  if (d <= span) return {{0, d}};
  if (clip.kind == "manual" && d >= manual_from) return {{d - from_end, d - from_end + span}};
  return {{(d - span) / 2, (d - span) / 2 + span}};
}

// Lead and tail around a kill near either end of the clip reach past it; both edges are pulled
// back inside.
Window clamped(Window w, double length) {
  return {std::clamp(w.first, 0.0, length), std::clamp(w.second, 0.0, length)};
}

double total_length(const std::vector<Window>& windows) {
  double sum = 0;
  for (const auto& [a, b] : windows) sum += b - a;
  return sum;
}

// Seconds kept around kills: `lead` before the first, `tail` after the last, `before` and `after`
// on the sides that face another kill.
struct Level {
  double lead, before, after, tail;
};
// Ordered from generous to narrow, since standard_windows stops at the first level that is short
// enough.
constexpr std::array<Level, 4> kStandardLevels = {{
    {2.0, 1.2, 0.8, 1.5},
    {1.2, 0.8, 0.6, 0.9},
    {0.6, 0.5, 0.4, 0.5},
    {0.2, 0.2, 0.2, 0.2},
}};

struct Template {
  std::string_view key;
  std::string_view title;
  std::string_view aspect;
};
// The first entry doubles as the fallback of template_of, so it has to stay first.
constexpr std::array<Template, 7> kTemplates = {{
    {"none", "Montage", "16:9"},
    {"highlights", "Highlights", "16:9"},
    {"clutch", "Clutch", "9:16"},
    {"ace", "Ace", "9:16"},
    {"best-of-day", "Best of the day", "9:16"},
    {"montage", "Montage", "16:9"},
    {"velocity", "", "16:9"},
}};
constexpr std::string_view kAspects[] = {"16:9", "9:16", "1:1"};

// The reference points into a constant table and stays valid for the whole run.
const Template& template_of(std::string_view key) {
  for (const Template& t : kTemplates)
    if (t.key == key) return t;
  return kTemplates[0];
}

// One chosen clip and where its item sits.
struct Chosen {
  // Points into the caller's ordered list, which must outlive this.
  const ClipMeta* clip;
  // Index into the timeline's items, from which the caption's start and length are taken.
  std::size_t item;
};

// Gives a caption for four of the templates and none for the rest, nor when the clip or text it
// needs is missing. "ace" and "clutch" put it over the first clip of that kind, wherever it plays;
// the other two put it at the start of the video.
std::optional<Text> title_text(std::string_view tmpl, const std::vector<Chosen>& chosen,
                               const ProjectTimeline& timeline, bool vertical) {
  const auto item_text = [&](std::string text, const Chosen& c) {
    const TimelineItem& t = timeline.items[c.item];
    return montage_text(std::move(text), "impact", t.start, t.length, vertical);
  };
  const auto first_of_kind = [&](std::string_view kind) -> const Chosen* {
    for (const Chosen& c : chosen)
      if (c.clip->kind == kind) return &c;
    return nullptr;
  };
  if (chosen.empty()) return std::nullopt;
  const double first_length = timeline.items[chosen.front().item].length;
  if (tmpl == "ace") {
    if (const Chosen* c = first_of_kind("ace")) return item_text("ACE", *c);
  } else if (tmpl == "clutch") {
    if (const Chosen* c = first_of_kind("clutch")) return item_text(clutch_title(c->clip->label), *c);
  } else if (tmpl == "highlights") {
    std::vector<std::string> parts;
    // Map and agent come from the clip that plays first; a missing one is left out, and the bullet
    // appears only between two.
    for (const auto& part : {chosen.front().clip->map, chosen.front().clip->agent}) {
      if (!part) continue;
      std::string cut = ascii_upper(cut_chars(*part, 30));
      if (!cut.empty()) parts.push_back(std::move(cut));
    }
    if (!parts.empty())
      return montage_text(join_texts(parts, " \u2022 "), "tag", 0, first_length, vertical);
  } else if (tmpl == "best-of-day") {
    std::vector<std::string> days;
    for (const Chosen& c : chosen) {
      std::string day = best_of_day_label(c.clip->created_ms);
      // Only neighbouring repeats are dropped, which is enough: the label uses just the first and
      // last entry, as in "BEST OF SEP 28 – SEP 29", or one day when they are equal.
      if (days.empty() || days.back() != day) days.push_back(std::move(day));
    }
    const std::string label =
        days.front() == days.back() ? days.front() : days.front() + " \u2013 " + days.back();
    return montage_text("BEST OF " + label, "tag", 0, first_length, vertical);
  }
  return std::nullopt;
}

// The song's file on this PC, when there is one to analyse.
std::optional<fs::path> song_file(const fs::path& data, const Music& music) {
  if (music::is_library_source(music)) {
    // is_library_source has made sure that trackId is set, and track_is_cached checks its form
    // before it becomes part of a path.
    if (!music::track_is_cached(data, *music.trackId)) return std::nullopt;
    return music::track_audio_path(data, *music.trackId);
  }
  // The name passes the music name rule, so no file outside the audio folder is opened.
  auto name = studio_audio_name(music.file);
  if (!name) return std::nullopt;
  return studio_audio_dir(data) / *name;
}

// The velocity montage's song: analysed, cut to its strong bars from the drop on, started so the
// first headshot lands on the drop, and trimmed to the video.
Project fit_song(const fs::path& data, const std::optional<fs::path>& ffmpeg,
                 const std::vector<ClipMeta>& candidates, std::int64_t now, Project project) {
  SongEditContext context{std::nullopt, data, candidates, now};
  // A reference to the member, so it follows each `project = std::move(...)` below, and the
  // trimming at the end works on the cuts of the plan last kept.
  auto& music = project.audio.music;
  if (music) {
    const auto file = song_file(data, *music);
    if (file && ffmpeg) {
      // A drop already stored is kept, and songs that are not from the library are not searched
      // for one.
      const bool want_drop = music::is_library_source(*music) && !music->dropMs;
      SongAnalysis analysis = montage_beats_task(*ffmpeg, *file, music->beatGrid, want_drop);
      if (analysis.drop) music->dropMs = analysis.drop;
      context.levels = std::move(analysis.levels);
    }
    // The song plays at full volume or louder; a volume that is not finite becomes 1, because
    // std::max alone could let a NaN through.
    music->volume = std::isfinite(music->volume) ? std::max(music->volume, 1.0) : 1.0;
    music->fadeIn = 0.0;
    project.audio.gameVolume = 0.25;
    project.audio.duck = false;
  }

  // Without a drop there is nothing to aim at, so one plan is enough; if it fails, the project
  // stays uncut.
  if (!music || !music->dropMs) {
    if (auto planned = plan_song_edit(context, project)) project = std::move(*planned);
  } else {
    const std::int64_t drop = *music->dropMs;
    // Each round plans from this unplanned copy, so cuts of an earlier round do not pile up in the
    // next.
    Project base = project;
    // The first guess puts the drop one second into the video. With a drop at 45000 the offset is
    // 44000; a headshot at 3.2 s then asks for 41800, and if the new plan has it at 3.21 s, the
    // wish for 41790 is only 10 ms away and the search ends.
    std::int64_t offset = std::max<std::int64_t>(drop - 1000, 0);
    for (int round = 0; round < kDropRounds; ++round) {
      base.audio.music->startOffsetMs = offset;
      auto planned = plan_song_edit(context, base);
      // A failed round leaves the project of the round before, or the unplanned one, in place.
      if (!planned) break;
      project = std::move(*planned);
      const auto at = first_headshot_time(project, candidates);
      if (!at) break;
      // A headshot later than the drop would need a start before the song begins, so the offset
      // stops at 0.
      const std::int64_t next = std::max<std::int64_t>(drop - round_ms(*at), 0);
      if (std::llabs(next - offset) < kOnTheDrop) break;
      offset = next;
    }
  }

  if (music && !music->cuts.empty()) {
    // The cuts may cover the video and half a second more. For 20 s the budget is 20500: cuts
    // 40000-52000 and 60000-72000 use 12000 and then 8500, so the second ends at 68500 and later
    // ones are dropped.
    std::int64_t budget = round_ms(project_duration(project) + 0.5);
    std::vector<MusicCut> kept;
    for (const MusicCut& cut : music->cuts) {
      if (budget <= 0) break;
      const std::int64_t to = std::min(cut[0] + budget, cut[1]);
      kept.push_back({cut[0], to});
      budget -= to - cut[0];
    }
    music->cuts = std::move(kept);
    // The start offset has to name the same place as the first cut.
    if (!music->cuts.empty()) music->startOffsetMs = music->cuts.front()[0];
  }
  // Overrides the setting that build_auto_montage took over from a rebuilt project.
  project.beatSync = false;
  return project;
}

}  // namespace

// Exact kill times get a window each, from 1.1 s before to 0.6 s after; inexact ones share a
// single window from the first to the last, because the places between them cannot be relied on.
std::vector<Window> tight_windows(const ClipMeta& clip) {
  const double d = clip_seconds(clip);
  const std::vector<double> kills = kill_seconds(clip, d);
  if (kills.empty()) return without_kills(clip, d, 3, 8, 7.5);
  std::vector<Window> windows;
  if (clip.kills_exact)
    for (double k : kills) windows.push_back(clamped({k - 1.1, k + 0.6}, d));
  else
    windows.push_back(clamped({kills.front() - 1.1, kills.back() + 0.6}, d));
  windows = merge_windows(std::move(windows), 0.25);
  // A moment shorter than 1.5 s grows later first, then earlier, never into its neighbours.
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto& [a, b] = windows[i];
    // An unclamped window is already 1.7 s, so only those cut off by the clip's ends are short. A
    // kill at 0.3 s gives 0 to 0.9, which grows to 1.5; one at 9.9 s of a 10 s clip gives 8.8 to
    // 10, which cannot grow later and so starts at 8.5.
    const double short_by = 1.5 - (b - a);
    if (short_by <= 0) continue;
    const double next = i + 1 < windows.size() ? windows[i + 1].first : d;
    b = std::max(b, std::min(b + short_by, next));
    const double prev = i > 0 ? windows[i - 1].second : 0.0;
    a = std::min(a, std::max(a - (1.5 - (b - a)), prev));
  }
  // A grown window may now end exactly where its neighbour begins, hence a second merge.
  return merge_windows(std::move(windows), 0);
}

// Tries the levels until the windows add up to 12 s or less. Six exact kills ten seconds apart
// take 13.5 s at the first level (2.8 + 4 × 2.0 + 2.7) and 9.1 s at the second, which is used. The
// last level is returned even when it is still longer.
std::vector<Window> standard_windows(const ClipMeta& clip) {
  const double d = clip_seconds(clip);
  const std::vector<double> kills = kill_seconds(clip, d);
  if (kills.empty()) return without_kills(clip, d, 8, 12, 12);
  std::vector<Window> windows;
  for (std::size_t level = 0; level < kStandardLevels.size(); ++level) {
    const Level& l = kStandardLevels[level];
    windows.clear();
    if (clip.kills_exact) {
      for (std::size_t i = 0; i < kills.size(); ++i) {
        // A single kill is both first and last, so it gets the lead and the tail.
        const double before = i == 0 ? l.lead : l.before;
        const double after = i + 1 == kills.size() ? l.tail : l.after;
        windows.push_back(clamped({kills[i] - before, kills[i] + after}, d));
      }
      windows = merge_windows(std::move(windows), 0.8);
    } else {
      windows = merge_windows({clamped({kills.front() - l.lead, kills.back() + l.tail}, d)}, 0.5);
    }
    if (total_length(windows) <= 12) break;
  }
  return windows;
}

std::vector<Segment> windows_to_segments(double length, const std::vector<Window>& windows) {
  std::vector<Segment> out;
  for (const Window& w : windows) {
    const auto [a, b] = clamped(w, length);
    // Windows cut down by the clip's ends can be too short to play; a clip that loses all its
    // windows here gets no item.
    if (b - a < kShortestPiece) continue;
    Segment piece;
    piece.start = a;
    piece.end = b;
    out.push_back(std::move(piece));
  }
  return out;
}

// Looks in timeline order and passes over items without a ramped first piece, or whose first piece
// holds none of the clip's headshots.
std::optional<double> first_headshot_time(const Project& project,
                                          const std::vector<ClipMeta>& candidates) {
  const ProjectTimeline timeline = project_timeline(project);
  for (std::size_t i = 0; i < project.items.size(); ++i) {
    const Item& item = project.items[i];
    if (item.segments.empty() || item.segments.front().ramp.empty()) continue;
    const Segment& piece = item.segments.front();
    const auto clip = std::find_if(candidates.begin(), candidates.end(), [&](const ClipMeta& c) {
      return clip_file_name(c.file) == item.file;
    });
    if (clip == candidates.end()) return std::nullopt;
    for (std::int64_t h : clip->heads) {
      const double at = static_cast<double>(h) / 1000.0;
      if (at < piece.start || at > piece.end) continue;
      // The ramp changes the speed inside the piece, so the headshot's distance from the piece's
      // start has to be converted to playing time before the item's start is added.
      return timeline.items[i].start +
             ramped_time_at(piece.ramp, piece.end - piece.start, at - piece.start);
    }
  }
  return std::nullopt;
}

Text montage_text(std::string text, std::string style, double start, double length, bool vertical) {
  Text t;
  t.id = new_id('t');
  t.text = std::move(text);
  t.anim = "none";
  t.start = start;
  // An item at 4 s that lasts 6 s shows its title until 6.5; one that lasts 1.8 s, until 5.8, so
  // the title never runs into the next clip.
  t.end = start + std::min(length, kLongestTitle);
  if (style == "tag") {
    t.x = 0.06;
    t.y = 0.07;
    t.size = vertical ? 0.035 : 0.045;
  } else {
    t.x = 0.5;
    t.y = vertical ? 0.22 : 0.15;
    t.size = vertical ? 0.075 : 0.11;
  }
  // Moved last because the placement above still reads it.
  t.style = std::move(style);
  return t;
}

std::string clutch_title(std::string_view label) {
  const std::string lower = ascii_lower(label);
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Written as i + 2 < size because size - 2 would wrap round for labels shorter than two
  // characters.
  for (std::size_t i = 0; i + 2 < lower.size(); ++i) {
    if (lower[i] != '1' || lower[i + 1] != 'v') continue;
    const char digit = lower[i + 2];
    if (digit < '0' || digit > '9') continue;
    // Keeps "11v4" from being read as "1v4".
    if (i > 0 && alnum(lower[i - 1])) continue;
    return std::string("1V") + digit + " CLUTCH";
  }
  return "CLUTCH";
}

std::string best_of_day_label(std::int64_t created_ms) {
  // The C locale's month abbreviations, so the tag reads the same on every system.
  static constexpr std::array<const char*, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // Division rounds towards 0, so times before 1970 need one second less: -500 ms belongs to
  // second -1, not 0.
  const auto seconds = static_cast<std::time_t>(created_ms / 1000 - (created_ms % 1000 < 0 ? 1 : 0));
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return "";
  return std::string(kMonths[static_cast<std::size_t>(local.tm_mon) % 12]) + " " +
         std::to_string(local.tm_mday);
}

// Works in a fixed order: read and filter the clips, refuse early when none is usable, build the
// items, take over what a rebuilt project keeps, fit the song, then normalize and save. Nothing is
// stored when an earlier step fails.
Result<Project> build_auto_montage(const fs::path& data, const FfmpegLookup& ffmpeg,
                                   const AutoMontageArgs& args,
                                   const std::function<void(const std::string&)>& log) {
  const std::int64_t now = now_ms();
  const fs::path clips_dir = data / "clips";
  std::vector<fs::path> named;
  // An entry that yields no clip name is skipped without an error. The name is joined to the clips
  // folder here.
  for (const std::string& entry : args.files)
    if (const auto name = clip_file_name(entry)) named.push_back(clips_dir / *name);
  std::vector<ClipMeta> candidates;
  // The sidecars are read together as one piece of bounded work, as the clip list reads them:
  // the clips may lie on a drive that stopped answering, and its sidecars then cost the montage
  // one bound together, however many there are. Read a stretch at a time instead, each stretch
  // with a stuck record would cost a bound of its own. The clips are taken in their order until
  // enough are kept. One that does not answer in time is left out, as the clip list leaves it
  // out, and said once while it stays stuck.
  auto read = read_clip_metas_in_time(named);
  for (std::size_t i = 0; i < named.size() && candidates.size() < kMostCandidates; ++i) {
    if (!read[i]) {
      const fs::path sidecar = clip_meta_path(named[i]);
      // `log` is tested first, so that a call without one does not use up the single telling.
      if (log && first_to_tell_stuck(read_key(sidecar)))
        log(fmt::format("Clip Studio: the clip record \"{}\" could not be read in time and is left out of the montage.",
                        lossy_utf8(sidecar.filename().string())));
      continue;
    }
    // Two layers: the outer value says that the read answered in time, the inner one that it gave
    // a usable record.
    auto& meta = *read[i];
    // A sidecar naming a video outside the clips folder is not followed: the kill-feed reading
    // would run ffmpeg on whatever file it names.
    std::error_code ec;
    if (!meta || !is_inside(clips_dir, meta->file) || !fs::exists(meta->file, ec)) continue;
    candidates.push_back(std::move(*meta));
  }
  HighlightCache highlights;
  for (ClipMeta& clip : candidates) refresh_clip_from_highlights(clip, highlights);
  if (candidates.empty()) return fail(kPickAClip);

  // Unknown template names become "none" here, and that is what the project stores.
  const std::string tmpl(template_of(args.template_.value_or("none")).key);
  const bool velocity = tmpl == "velocity";
  std::optional<fs::path> ffmpeg_path;
  if (velocity) {
    ffmpeg_path = ffmpeg();
    if (ffmpeg_path) {
      try {
        candidates = montage_kill_feed_task(*ffmpeg_path, std::move(candidates));
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }
    // Checked after the kill feed was read, which may change the headshots. When ffmpeg is not
    // available, those already recorded decide.
    if (std::none_of(candidates.begin(), candidates.end(),
                     [](const ClipMeta& c) { return !c.heads.empty(); }))
      return fail(kNoHeadshots);
  }

  std::optional<Project> loaded;
  // An id that does not load is no error: the montage is then built as a new project.
  if (args.id)
    if (auto p = load_project(data, *args.id)) loaded = std::move(*p);
  // A style that is given wins over the stored one, and anything but "tight" means standard.
  const bool tight = args.style ? *args.style == "tight"
                                : loaded && loaded->montageStyle == "tight";
  const Template& t = template_of(tmpl);
  const std::string aspect = pick_value(args.aspect.value_or(""), kAspects, t.aspect);

  Project project;
  if (velocity) {
    project = build_velocity_edit(candidates, aspect, now, {}, {});
  } else {
    std::vector<Item> items;
    std::vector<const ClipMeta*> chosen_clips;
    // chosen_clips points into this list, so it must not be changed or go out of scope before the
    // title is made.
    const std::vector<ClipMeta> ordered = order_montage_clips(candidates);
    for (const ClipMeta& clip : ordered) {
      const auto name = clip_file_name(clip.file);
      if (!name) continue;
      auto segments = windows_to_segments(clip_seconds(clip),
                                          tight ? tight_windows(clip) : standard_windows(clip));
      if (segments.empty()) continue;
      Item item;
      item.id = new_id('i');
      item.file = *name;
      item.segments = std::move(segments);
      items.push_back(std::move(item));
      // Pushed together with the item, so that index i means the same clip in both lists, even
      // after skipped ones.
      chosen_clips.push_back(&clip);
    }
    project.id = new_id('p');
    project.name = std::string(t.title) + " \u2014 auto";
    project.createdMs = now;
    project.updatedMs = now;
    project.aspect = aspect;
    project.template_ = tmpl;
    project.transition = tight ? "none" : tmpl == "clutch" ? "fade" : "quickfade";
    project.items = std::move(items);
    if (tight) project.montageStyle = "tight";
    std::vector<Chosen> chosen;
    for (std::size_t i = 0; i < chosen_clips.size(); ++i) chosen.push_back({chosen_clips[i], i});
    // The title needs the items' places on the timeline, so it comes after items and transition
    // are set.
    if (auto text = title_text(tmpl, chosen, project_timeline(project), aspect == "9:16"))
      project.texts.push_back(std::move(*text));
  }

  // A music value that does not read counts as none given.
  std::optional<Music> music;
  if (args.music)
    if (auto m = music_from_value(*args.music)) music = std::move(*m);
  const bool music_given = music.has_value();
  if (music) project.audio.music = std::move(music);
  // A rebuild keeps the identity, name, creation time and beat sync setting, and the old song
  // unless a readable new one was given; items, texts, aspect and template are the new ones. The
  // kept id makes the save replace the old project.
  if (loaded) {
    project.id = loaded->id;
    project.name = loaded->name;
    project.createdMs = loaded->createdMs;
    project.beatSync = loaded->beatSync;
    if (!music_given) project.audio.music = loaded->audio.music;
  }
  if (project.template_ == "velocity")
    project = fit_song(data, ffmpeg_path, candidates, now, std::move(project));

  project = normalize_project(data, std::move(project));
  project = beat_sync_plan(project, candidates).first;
  return save_project(data, std::move(project));
}

}  // namespace brenx::studio
