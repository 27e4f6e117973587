/*
 * Moves the cuts of a project onto the beats of its music by changing where the piece before each
 * cut ends. The beat grid is first turned into times on the video; the plan then goes through the
 * cuts from left to right on a copy of the project, tries the beats in reach of each and measures
 * every try on a freshly built timeline. A move that is kept shifts what follows, so the order of
 * the cuts matters. The preview loads a project and its clips' sidecars, runs the same plan and
 * returns the result as JSON.
 */
#include "studio/beat_sync.hpp"

#include <algorithm>
#include <cmath>

#include "studio/music_cache.hpp"
#include "studio/normalize.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

// The video a looping imported track is laid under lasts at most this long.
constexpr double kLoopSeconds = 600;
constexpr double kOnBeat = 0.0005;        // a cut this close to a beat is on it
constexpr double kCloseEnough = 0.002;    // a moved cut this close to its beat is accepted
constexpr double kShortestKept = 0.2;     // source seconds a shortened piece keeps (at speed 1)
constexpr double kKillGuard = 0.3;        // output seconds kept after a kill

// JSON has no NaN or infinity, so such a time becomes null.
OJson number_or_null(double v) { return std::isfinite(v) ? OJson(v) : OJson(nullptr); }

// The middle of the transition into item c: where the eye sees the cut.
double cut_time(const Project& p, std::size_t c) {
  // The whole timeline is built anew on each call, so a changed piece counts at once. An item
  // starting at 9.5 with an overlap of 1.0 has its cut at 10.0.
  auto t = project_timeline(p);
  return t.items[c].start + t.items[c].overlap / 2;
}

// Length and kills are in seconds of the clip itself, not of the video. Without known, length must
// not be used as a limit.
struct ClipFacts {
  bool known = false;
  double length = 0;
  std::vector<double> kills;
};

ClipFacts clip_facts(const Item& item, std::size_t index, std::span<const ClipMeta> clips,
                     std::span<const double> lengths) {
  ClipFacts f;
  const ClipMeta* clip = nullptr;
  for (const ClipMeta& c : clips) {
    if (clip_file_name(c.file) == item.file) {
      clip = &c;
      break;
    }
  }
  // A given length wins over the sidecar even when it is 0; the length then counts as unknown.
  bool given = index < lengths.size();
  if (given)
    f.length = lengths[index];
  else if (clip)
    f.length = static_cast<double>(clip->duration_ms) / 1000.0;
  f.known = f.length > 0 && (given || clip);
  if (clip)
    for (std::int64_t k : clip->kills) f.kills.push_back(static_cast<double>(k) / 1000.0);
  return f;
}

SyncReport unsynced(std::size_t c, double before, const char* reason) {
  return SyncReport{c, before, before, std::nullopt, false, reason};
}

}  // namespace

OJson sync_report_to_value(const SyncReport& r) {
  OJson o = OJson::object();
  o["item"] = r.item;
  o["before"] = number_or_null(r.before);
  o["after"] = number_or_null(r.after);
  o["beat"] = r.beat ? number_or_null(*r.beat) : OJson(nullptr);
  o["synced"] = r.synced;
  if (r.reason) o["reason"] = *r.reason;
  return o;
}

OJson sync_reports_to_value(std::span<const SyncReport> reports) {
  OJson out = OJson::array();
  for (const SyncReport& r : reports) out.push_back(sync_report_to_value(r));
  return out;
}

std::vector<double> beats_through_cuts(std::span<const MusicCut> cuts,
                                       std::span<const std::int64_t> beats_ms) {
  std::vector<double> out;
  std::int64_t played = 0;
  for (const MusicCut& cut : cuts) {
    // The end of a cut is exclusive, so a beat on the border of two adjoining cuts counts once.
    // With cuts 1000-3000 and 5000-6000, a beat at 5500 lands at 5500 - 5000 + 2000 = 2500 ms, or
    // 2.5 s.
    for (std::int64_t b : beats_ms)
      if (cut[0] <= b && b < cut[1])
        out.push_back(static_cast<double>(b - cut[0] + played) / 1000.0);
    played += cut[1] - cut[0];
  }
  return out;
}

std::vector<double> music_beat_times(const Project& project) {
  const auto& music = project.audio.music;
  if (!music || music->beatGrid.empty()) return {};
  // Cuts take the place of both the start offset and the looping below.
  if (!music->cuts.empty()) return beats_through_cuts(music->cuts, music->beatGrid);
  std::vector<double> out;
  const double offset = static_cast<double>(music->startOffsetMs) / 1000.0;
  for (std::int64_t g : music->beatGrid)
    if (g >= music->startOffsetMs)
      out.push_back(static_cast<double>(g - music->startOffsetMs) / 1000.0);
  // An imported track plays again from its start while the video lasts.
  if (!music::is_library_source(*music) && music->durationMs > 1000) {
    // A 180 s track with offset 20 starts again at 160, 340 and 520 s; the next start, 700, is
    // past the limit. Both limits are checked only between rounds, so the last round is added
    // whole and may run over them.
    const double track = static_cast<double>(music->durationMs) / 1000.0;
    for (int r = 1; r * track - offset < kLoopSeconds && out.size() < kMostBeats; ++r) {
      for (std::int64_t g : music->beatGrid) {
        // With an offset longer than the track, a repeated beat can still fall before the video
        // starts; those are dropped.
        double t = static_cast<double>(g) / 1000.0 + r * track - offset;
        if (t >= 0) out.push_back(t);
      }
    }
  }
  return out;
}

std::pair<Project, std::vector<SyncReport>> beat_sync_plan(const Project& project,
                                                           std::span<const ClipMeta> clips,
                                                           std::span<const double> lengths) {
  std::vector<SyncReport> reports;
  if (project.beatSync != true) return {project, reports};
  const std::vector<double> beats = music_beat_times(project);
  if (beats.empty()) return {project, reports};

  Project work = project;
  // How far, in seconds of the video, a beat may lie from the cut to be tried.
  const double window = project.montageStyle == "tight" ? 0.35 : 1.5;
  for (std::size_t c = 1; c < work.items.size(); ++c) {
    // Measured on work, which holds the earlier moves, so this is where those left the cut.
    const double before = cut_time(work, c);
    const Item& prev = work.items[c - 1];
    if (prev.missing || work.items[c].missing || prev.segments.empty()) {
      reports.push_back(unsynced(c, before, "missing"));
      continue;
    }
    const Segment piece = prev.segments.back();
    // Speed turns video seconds into clip seconds; the floor keeps it above zero.
    const double speed = std::max(piece.speed, 0.01);
    const ClipFacts facts = clip_facts(prev, c - 1, clips, lengths);

    // The piece may not end before its shortest length, nor cut a kill's moment short.
    double earliest = piece.start + kShortestKept * std::max(speed, 1.0);
    // The guard is in video seconds. At speed 2 without a fade, a kill at 12.0 keeps the piece
    // running to 12.0 + 0.3 * 2 = 12.6. A fade adds its length, since the picture is already going
    // during it.
    double guard = kKillGuard;
    if (auto x = xfade_for_transition(work.items[c].transition.value_or(work.transition)))
      guard += x->length;
    // The limit is capped at the present end: a kill that already sits too close to it forbids
    // shortening but does not demand a longer piece.
    for (double k : facts.kills)
      if (piece.start <= k && k <= piece.end)
        earliest = std::max(earliest, std::min(k + guard * speed, piece.end));
    // With an unknown length the piece can only get shorter. A length below the present end does
    // not force it back.
    const double latest = facts.known ? std::max(facts.length, piece.end) : piece.end;

    // The beats in reach: the nearest first, then the later ones, then the earlier going back.
    std::vector<double> near;
    for (double b : beats)
      if (std::abs(b - before) <= window) near.push_back(b);
    if (near.empty()) {
      reports.push_back(unsynced(c, before, "no-beat"));
      continue;
    }
    // On a tie the beat that comes first in the list wins. For a cut at 10.0 and beats at 9.5,
    // 10.1 and 10.6 the order becomes 10.1, 10.6, 9.5.
    std::size_t nearest = 0;
    for (std::size_t i = 1; i < near.size(); ++i)
      if (std::abs(near[i] - before) < std::abs(near[nearest] - before)) nearest = i;
    std::vector<double> order;
    for (std::size_t i = nearest; i < near.size(); ++i) order.push_back(near[i]);
    for (std::size_t i = nearest; i-- > 0;) order.push_back(near[i]);

    // This report stands unless one of the beats below is accepted.
    SyncReport report = unsynced(c, before, "no-room");
    for (double beat : order) {
      if (std::abs(beat - before) <= kOnBeat) {
        report = SyncReport{c, before, before, beat, true, std::nullopt};
        break;
      }
      // Each beat is tried on a new copy, so a refused one leaves nothing behind in work.
      Project trial = work;
      Segment& end_piece = trial.items[c - 1].segments.back();
      // The first guess: moving the cut by 0.4 s at speed 1.5 takes 0.6 s of clip.
      double new_end = piece.end + (beat - before) * speed;
      // The cut need not move by just as much as the guess assumed, so each step measures the miss
      // that is left and corrects the end by it.
      for (int step = 0; step < 6; ++step) {
        end_piece.end = new_end;
        double t = cut_time(trial, c);
        if (std::abs(t - beat) < 1e-6) break;
        new_end += (beat - t) * speed;
      }
      // After six steps new_end holds a correction not yet applied, so it is set and measured once
      // more before the verdict.
      end_piece.end = new_end;
      double t = cut_time(trial, c);
      // The limits are checked only on the final end; the tiny slack lets an end that lies on a
      // limit pass despite rounding.
      if (std::abs(t - beat) <= kCloseEnough && new_end >= earliest - 1e-9 &&
          new_end <= latest + 1e-9) {
        work.items[c - 1].segments.back().end = new_end;
        report = SyncReport{c, before, t, beat, true, std::nullopt};
        break;
      }
    }
    reports.push_back(std::move(report));
  }
  return {std::move(work), std::move(reports)};
}

Result<OJson> beat_sync_preview(const std::filesystem::path& data,
                                const std::optional<Json>& given,
                                const std::optional<std::string>& id) {
  Project project;
  if (given) {
    // A project handed in wins over an id, and is normalized before use.
    auto read = project_from_value(*given);
    if (!read) return fail("That project could not be read: " + read.error().message());
    project = normalize_project(data, std::move(*read));
  } else if (id) {
    auto loaded = load_project(data, *id);
    if (!loaded) return fail(std::move(loaded.error()));
    project = std::move(*loaded);
  } else {
    return fail("No project to preview.");
  }
  // The sidecars as one piece of bounded work: one that does not answer in time counts as one
  // that cannot be read, and its cuts are planned without the clip's facts.
  std::vector<fs::path> files;
  for (const Item& item : project.items) files.push_back(data / "clips" / item.file);
  std::vector<ClipMeta> clips;
  // Unread sidecars are left out, so positions here no longer match the items; clip_facts finds
  // clips by file name instead.
  for (auto& meta : read_clip_metas_in_time(std::move(files)))
    if (meta && *meta) clips.push_back(std::move(**meta));
  // The same two conditions under which the plan does any work: true says that it ran, even if no
  // cut found a beat.
  const bool synced = project.beatSync == true && !music_beat_times(project).empty();
  auto [planned, cuts] = beat_sync_plan(project, clips);
  OJson out = OJson::object();
  out["project"] = project_to_value(planned);
  out["cuts"] = sync_reports_to_value(cuts);
  out["synced"] = synced;
  return out;
}

}  // namespace brenx::studio
