/*
 * Works out which stretches of a recording belong to a match's lost and won fights, picks the won
 * fights worth keeping, and finds the moment in a fight that a picture or preview should show. It
 * also names the resulting files and builds the ffmpeg argument lists, which run_quiet executes.
 * Times in the report and the review are on the match's own scale, while a PreviewSpan is relative
 * to the start of the cut clip. Missing or wrongly typed fields lead to a default or drop that
 * fight.
 */
#include "film/fights.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "clips/cut.hpp"
#include "common/config.hpp"
#include "common/ffmpeg_run.hpp"
#include "common/json_path.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "film/job.hpp"
#include "film/store.hpp"

namespace brenx::film {

namespace {

// Times come from outside (reports, reviews): sums and differences are taken wide and brought
// back into range, so that an extreme value can never wrap around.
using Wide = __int128;
constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
// Defaults such as death + 2000 pass through here: near the top of the 64-bit range they stop at
// the largest value instead of becoming negative.
std::int64_t narrow(Wide v) { return static_cast<std::int64_t>(std::clamp(v, kMin, kMax)); }

// Maps a review's lead tag to the kind of note that explains it. Several tags may share a kind, as
// "no_finish" and "whiff" do. The array size must grow with the entries: a size too large would
// leave an empty pair that matches an empty tag.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kLeadTags{{
    {"facing_away", "facing"},       {"no_return_fire", "no_return_fire"},
    {"empty", "empty"},              {"not_ready", "weapon_out"},
    {"reload", "reload"},            {"low_hp", "low_hp"},
    {"held_angle", "held_angle"},    {"early_shot", "early_shot"},
    {"placement", "placement"},      {"head_height", "height"},
    {"wasted_travel", "travel"},     {"hesitated", "hesitated"},
    {"slow_answer", "shot_first"},   {"wrong_range", "range"},
    {"spray", "spray"},              {"opened_spray", "opened_spray"},
    {"tap_gap", "tap_gap"},          {"moving", "moving"},
    {"stood_still", "stood_still"},  {"never_stopped", "stop"},
    {"crouch_spray", "crouch"},      {"untradeable", "trade"},
    {"no_finish", "result"},         {"whiff", "result"},
    {"opening", "opening"},          {"one_hit", "one_hit"},
}};

// Shared start of the argument lists. With -nostdin ffmpeg cannot ask before replacing a file, so
// -y is needed for an existing output to be overwritten.
const std::vector<std::string> kQuiet{"-y", "-hide_banner", "-loglevel", "error", "-nostdin"};

}  // namespace

// The second won fight of life 3 is "w3-2". The "w" keeps its files apart from those of the lost
// fight of life 3, which use the bare number.
std::string WonFight::name() const { return fmt::format("w{}-{}", life, number); }

std::vector<FightWindow> fight_windows(const Json& report) {
  std::vector<FightWindow> out;
  const Json* fights = json_at(report, {"fights"});
  if (!fights || !fights->is_array()) return out;
  for (const Json& f : *fights) {
    auto life = int_at(f, {"life"});
    auto death = int_at(f, {"death_ms"});
    if (!life || !death) continue;
    auto from = int_at(f, {"clip", "from_ms"});
    auto to = int_at(f, {"clip", "to_ms"});
    // Without a stated clip the window runs from 9 s before the death to 2 s after it, cut off at
    // the recording's start: a death at 5000 gives 0 to 7000.
    std::int64_t from_ms = std::max<std::int64_t>(from.value_or(narrow(Wide(*death) - 9000)), 0);
    std::int64_t to_ms = to.value_or(narrow(Wide(*death) + 2000));
    // Drops windows shorter than a second, which includes those that end before they start.
    if (Wide(to_ms) - from_ms < 1000) continue;
    out.push_back({*life, from_ms, to_ms, *death});
  }
  return out;
}

// The result points into the report, so it is valid while the report lives unchanged. The first
// fight of that life wins; null when there is none.
const Json* fight_of_life(const Json& report, std::int64_t life) {
  if (const Json* fights = array_at(report, {"fights"}))
    for (const Json& f : *fights)
      if (int_at(f, {"life"}) == life) return &f;
  return nullptr;
}

// Reads the report's won fights and, when a review is given, adds its word on whether the enemy
// was killed. The killed field stays unset where the review says nothing usable, which pick_fights
// relies on.
std::vector<WonFight> won_fights(const Json& report, const Json* review) {
  std::vector<WonFight> out;
  const Json* won = json_at(report, {"won"});
  if (!won || !won->is_array()) return out;
  const Json* said = review ? json_at(*review, {"wonFights"}) : nullptr;
  if (said && !said->is_array()) said = nullptr;
  for (const Json& f : *won) {
    auto life = int_at(f, {"life"});
    auto start = int_at(f, {"start_ms"});
    if (!life || !start) continue;
    WonFight w;
    w.life = *life;
    w.start_ms = *start;
    auto end = int_at(f, {"end_ms"});
    // An end that is missing or not after the start is replaced by the start, so the default
    // window below still makes sense.
    w.end_ms = end && *end > *start ? *end : *start;
    auto from = int_at(f, {"clip", "from_ms"});
    auto to = int_at(f, {"clip", "to_ms"});
    w.from_ms = std::max<std::int64_t>(from.value_or(narrow(Wide(*start) - 5000)), 0);
    w.to_ms = to.value_or(narrow(Wide(w.end_ms) + 2000));
    if (Wide(w.to_ms) - w.from_ms < 1000) continue;
    const Json* bullets = json_at(f, {"bullets"});
    w.bullets = bullets && bullets->is_array() ? bullets->size() : 0;
    const Json* sight = json_at(f, {"sight"});
    w.has_sight = sight && sight->is_object();
    Wide moment = *start;
    auto seen = int_at(f, {"sight", "enemy_seen_ms"});
    auto reaction = int_at(f, {"sight", "reaction_ms"});
    // The moment is the reaction to the enemy, else the first bullet, else the start: seen at
    // 20000 with a reaction of 350 gives 20350. The clamp below needs a window whose end is not
    // before its start, which the one-second check above ensures.
    if (seen && reaction) moment = Wide(*seen) + *reaction;
    else if (auto first = int_at(f, {"first_bullet_ms"})) moment = *first;
    w.moment_ms = narrow(std::clamp(moment, Wide(w.from_ms), Wide(w.to_ms)));
    if (said) {
      for (const Json& r : *said) {
        auto rl = int_at(r, {"life"});
        auto rs = int_at(r, {"startMs"});
        if (!rl || !rs || *rl != w.life) continue;
        Wide gap = Wide(*rs) - w.start_ms;
        // The two sides may state the start slightly differently: for a fight starting at 20000, a
        // review entry at 20040 matches and one at 20060 does not. The first match ends the
        // search, even if it lacks a usable killed value.
        if (gap < -50 || gap > 50) continue;
        const Json* killed = json_at(r, {"killed"});
        if (killed && killed->is_boolean()) w.killed = killed->get<bool>();
        break;
      }
    }
    out.push_back(std::move(w));
  }
  // The numbering below compares neighbours, so fights of one life must stand together and in time
  // order. With starts at 40000 and 25000 in life 3, the one at 25000 becomes w3-1. Fights dropped
  // above take no number.
  std::stable_sort(out.begin(), out.end(), [](const WonFight& a, const WonFight& b) {
    return std::pair(a.life, a.start_ms) < std::pair(b.life, b.start_ms);
  });
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i].number = i > 0 && out[i - 1].life == out[i].life ? out[i - 1].number + 1 : 1;
  return out;
}

std::vector<WonFight> pick_fights(const Json& report, const Json* review) {
  std::vector<WonFight> all = won_fights(report, review);
  // One stated killed value, true or false, is enough to count as reviewed. From then on just the
  // confirmed kills are kept; before that, the fights with sight data stand in.
  bool reviewed = std::any_of(all.begin(), all.end(), [](const WonFight& w) { return w.killed.has_value(); });
  std::vector<WonFight> kept;
  for (auto& w : all)
    if (reviewed ? w.killed == true : w.has_sight) kept.push_back(std::move(w));
  std::stable_sort(kept.begin(), kept.end(), [](const WonFight& a, const WonFight& b) {
    bool ka = a.killed == true, kb = b.killed == true;
    if (ka != kb) return ka;
    // More bullets rank higher, then the earlier start. The numbers given by won_fights are not
    // redone, so names stay the same after picking.
    if (a.bullets != b.bullets) return a.bullets > b.bullets;
    return a.start_ms < b.start_ms;
  });
  // Cut after sorting, so the lowest-ranked fights are the ones that go.
  if (kept.size() > kMaxPickedFights) kept.resize(kMaxPickedFights);
  return kept;
}

std::optional<std::string_view> lead_note_kind(std::string_view lead) {
  for (const auto& [tag, kind] : kLeadTags)
    if (tag == lead) return kind;
  return std::nullopt;
}

// Finds the time of the note behind the review's lead and falls back to the death whenever a step
// fails. A lead of "head_height" looks for the kind "height" and takes the time of the first such
// note with the tone "watch".
std::int64_t lost_fight_moment(const FightWindow& w, const Json* review) {
  const Json* fights = review ? json_at(*review, {"fights"}) : nullptr;
  if (!fights || !fights->is_array()) return w.death_ms;
  for (const Json& f : *fights) {
    // The first review entry for this life decides; a later one for the same life is not tried.
    if (int_at(f, {"life"}) != w.life) continue;
    const Json* lead = json_at(f, {"lead"});
    if (!lead || !lead->is_string()) return w.death_ms;
    auto kind = lead_note_kind(lead->get_ref<const std::string&>());
    const Json* notes = json_at(f, {"notes"});
    if (!kind || !notes || !notes->is_array()) return w.death_ms;
    for (const Json& n : *notes) {
      const Json* tone = json_at(n, {"tone"});
      const Json* nk = json_at(n, {"kind"});
      if (!tone || !nk || *tone != "watch" || !nk->is_string() || nk->get_ref<const std::string&>() != *kind) continue;
      return int_at(n, {"tMs"}).value_or(w.death_ms);
    }
    return w.death_ms;
  }
  return w.death_ms;
}

// Places up to 3 s so that the moment comes 1.8 s in, where the window allows. For a window of
// 10000 to 21000 and a moment at 19000, the preview starts 7200 ms into the clip.
std::optional<PreviewSpan> preview_span(std::int64_t from_ms, std::int64_t to_ms, std::int64_t moment_ms) {
  Wide window = Wide(to_ms) - from_ms;
  if (window < 500) return std::nullopt;
  Wide dur = std::min<Wide>(window, 3000);
  Wide lead = Wide(moment_ms) - 1800;
  // The latest start that still leaves the full length: in that window a moment at 20500 would
  // start at 18700 and is pulled back to 18000, which is 8000 in the clip. A window shorter than 3
  // s is used whole, from 0.
  Wide latest = std::max<Wide>(Wide(to_ms) - dur, from_ms);
  Wide start = lead < from_ms ? 0 : std::max<Wide>(std::min(lead, latest) - from_ms, 0);
  return PreviewSpan{narrow(start), narrow(dur)};
}

fs::path fight_clip_path(const fs::path& data, std::string_view key, std::int64_t life) {
  return film_dir(data, key) / fmt::format("fight-{}.mp4", life);
}
fs::path fight_image_path(const fs::path& data, std::string_view key, std::int64_t life) {
  return film_dir(data, key) / fmt::format("fight-{}.jpg", life);
}
fs::path named_fight_clip_path(const fs::path& data, std::string_view key, std::string_view name) {
  return film_dir(data, key) / fmt::format("fight-{}.mp4", name);
}
fs::path named_fight_image_path(const fs::path& data, std::string_view key, std::string_view name) {
  return film_dir(data, key) / fmt::format("fight-{}.jpg", name);
}
// remove_previews in exchange.cpp recognises these files by the "fight-" start and the "-p.mp4"
// end, so both patterns must change together.
fs::path preview_clip_path(const fs::path& data, std::string_view key, std::string_view name) {
  return film_dir(data, key) / fmt::format("fight-{}-p.mp4", name);
}
fs::path seen_image_path(const fs::path& data, std::string_view key, std::int64_t life) {
  return film_dir(data, key) / fmt::format("fight-{}-seen.jpg", life);
}
// One fixed name per match, so two cuts for the same match would write to the same file.
fs::path part_path(const fs::path& data, std::string_view key) { return film_dir(data, key) / "part.mp4"; }

std::vector<std::string> cut_fight_clip(const std::string& recording, std::int64_t start_ms, std::int64_t length_ms,
                                        const FilmTool& tool, const fs::path& out) {
  std::vector<std::string> a = kQuiet;
  // The seek stands before the input, so ffmpeg jumps there instead of decoding everything up to
  // it. The scale caps the height at 1080 without enlarging smaller video and keeps the width
  // even: 2560x1440 becomes 1920x1080, while 1280x720 stays.
  a.insert(a.end(), {"-ss", seconds_text(start_ms), "-i", recording, "-t", seconds_text(length_ms), "-an", "-vf",
                     "scale=-2:'min(1080,ih)'", "-c:v", tool.codec});
  // The two encoder families take different options: the hardware one aims at a bitrate, the
  // software one at a constant quality, with the same cap on the peak rate.
  if (tool.hardware)
    a.insert(a.end(), {"-preset", "p6", "-rc", "vbr", "-b:v", "4M", "-maxrate", "6M", "-bufsize", "8M"});
  else
    a.insert(a.end(),
             {"-preset", "veryfast", "-crf", "27", "-maxrate", "6M", "-bufsize", "8M", "-pix_fmt", "yuv420p"});
  // A keyframe at least every 30 frames keeps later seeks into this clip short, as the thumbnail
  // and the preview both make them. The output path has to come after the options that apply to
  // it.
  a.insert(a.end(), {"-g", "30", "-movflags", "+faststart", out.string()});
  return a;
}

// The time counts from the start of the clip, not of the recording; a negative one takes the first
// frame.
std::vector<std::string> fight_thumbnail(const fs::path& clip, std::int64_t at_ms, const fs::path& out) {
  std::vector<std::string> a = kQuiet;
  a.insert(a.end(), {"-ss", seconds_text(std::max<std::int64_t>(at_ms, 0)), "-i", clip.string(), "-frames:v", "1",
                     "-vf", "scale=640:-2", "-q:v", "4", out.string()});
  return a;
}

// Reads the finished clip, so the span from preview_span fits as it is. It encodes in software
// whatever tool made the clip.
std::vector<std::string> fight_preview(const fs::path& clip, const PreviewSpan& span, const fs::path& out) {
  std::vector<std::string> a = kQuiet;
  a.insert(a.end(), {"-ss", seconds_text(span.start_ms), "-i", clip.string(), "-t", seconds_text(span.length_ms),
                     "-an", "-vf", "scale=-2:480,fps=30", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30",
                     "-pix_fmt", "yuv420p", "-movflags", "+faststart", out.string()});
  return a;
}

QuietRun run_quiet(const std::string& program, const std::vector<std::string>& args) {
  Command cmd;
  cmd.program = program;
  // ffmpeg's progress report, on the standard error that the runner reads and drops: a run
  // that works shows it moving.
  cmd.args = {"-progress", "pipe:2"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  RunOptions opts;
  opts.capture_stdout = false;
  opts.stderr_tail_bytes = 0;
  // Both limits come from the configuration and are raised to at least 1 ms, so a zero or negative
  // setting does not reach the runner.
  opts.stall_timeout_ms = std::max<std::int64_t>(config().film_run_floor_ms, 1);
  opts.spin_cpu_ms = std::max<std::int64_t>(config().film_spin_cpu_ms, 1);
  FfmpegReport report;
  // Captures the local report by reference, which has to stay alive for as long as the run can
  // call back.
  opts.report_moved = [&report](std::string_view piece) { return report.moved(piece); };
  auto run = run_process(cmd, opts);
  // Spinning is checked before the timeout, so a run marked as both is reported as Spun. No result
  // at all from the runner ends up as Failed.
  if (run && run->spun) return QuietRun::Spun;
  if (run && run->timed_out) return QuietRun::TimedOut;
  return run && run->ok() ? QuietRun::Ok : QuietRun::Failed;
}

}  // namespace brenx::film
