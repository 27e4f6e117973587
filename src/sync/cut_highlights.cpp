// The clip cutting after a sync: from the service's highlights of a match to clip files cut from
// the pending recording that covers it.
#include <fmt/format.h>

#include <algorithm>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "brenx/endpoints.hpp"
#include "common/files.hpp"
#include "sync/highlights.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace {

// How long the recorder keeps running after a match ends; the estimate of game zero allows it.
constexpr std::int64_t kPostGameMs = 32'000;
// Tries at cutting a recording's clips before it is given up.
constexpr std::uint32_t kMaxCutAttempts = 3;
constexpr std::string_view kNothingWorthClipping =
    "Match synced — nothing worth clipping in that one.";

// The command that installs an ffmpeg build with this system's package manager.
#ifdef _WIN32
constexpr std::string_view kFfmpegInstall = "winget install --id Gyan.FFmpeg -e";
constexpr std::string_view kFfmpegProgram = "ffmpeg.exe";
#else
constexpr std::string_view kFfmpegInstall = "sudo apt install ffmpeg";
constexpr std::string_view kFfmpegProgram = "ffmpeg";
#endif

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

std::string ffmpeg_missing_line(const CaptureFacts& facts) {
  if (!facts.ffmpeg)
    return fmt::format(
        "The match recorded, but clips cannot be cut: ffmpeg was not found. Install it ({}) or "
        "put {} beside the app, then RESTART Brenx Kelvane — a running app keeps the PATH it "
        "started with, so a fresh install is invisible to it until then. Brenx will cut the "
        "match by itself once ffmpeg is there.",
        kFfmpegInstall, kFfmpegProgram);
  std::vector<std::string> tried;
  for (const auto& p : facts.encoders)
    tried.push_back(fmt::format("{} {}", p.codec, p.works ? "ok" : "failed"));
  return fmt::format(
      "The match recorded, but clips cannot be cut: ffmpeg is present ({}) and none of its "
      "encoders would run here. Tried: {}.",
      facts.ffmpeg->string(),
      tried.empty() ? "none reported" : fmt::format("{}", fmt::join(tried, ", ")));
}

// Marks the player's kills on the match's hot-key clips that have none yet; returns the clips
// it marked.
std::vector<ClipFacts> mark_manual_clips(UiState& ui, ClipCutter& clips,
                                         const std::filesystem::path& clips_dir, const Pending& p,
                                         const Highlights& h, const std::string& match_id,
                                         std::int64_t game_zero) {
  std::vector<ClipFacts> marked;
  std::size_t with_kills = 0;
  for (std::size_t i = 0; i < p.manual.size(); ++i) {
    auto meta = clips.read_clip_meta(manual_clip_name(clips_dir, p.manual[i], i));
    if (!meta || !meta->kills.empty()) continue;
    std::int64_t start = std::max<std::int64_t>(0, p.manual[i] - p.started_at_ms - 20'000);
    meta->kills = kill_times_in_recording(h.kills, game_zero, start, meta->duration_ms);
    meta->heads = kill_times_in_recording(h.heads, game_zero, start, meta->duration_ms);
    meta->kills_exact = h.kills_exact;
    meta->match_id = match_id;
    if (!meta->map) meta->map = h.map;
    if (!meta->agent) meta->agent = h.agent;
    if (!meta->queue) meta->queue = h.queue;
    clips.update_clip_meta(*meta);
    if (!meta->kills.empty()) ++with_kills;
    marked.push_back(std::move(*meta));
  }
  if (with_kills > 0)
    ui.log_line(fmt::format("Your kills are marked on {} manual clip{} from that match.",
                            with_kills, plural(with_kills)));
  return marked;
}

// The event's kill or headshot times as ms from its clip's start, where they fall inside it.
std::vector<std::int64_t> times_in_clip(const std::vector<std::int64_t>& times,
                                        std::int64_t start_ms, std::int64_t length_ms) {
  std::vector<std::int64_t> out;
  for (auto t : times)
    if (t - start_ms >= 0 && t - start_ms <= length_ms) out.push_back(t - start_ms);
  return out;
}

// How cutting a match's highlights from its recording went.
struct CutRun {
  std::vector<ClipFacts> cut;
  std::optional<Error> error;
  // The error cannot pass by trying again (the file is gone, the match cannot be placed).
  bool final = false;
};

CutRun cut_events(UiState& ui, ClipCutter& clips, const ClipTools& tools,
                  const std::filesystem::path& clips_dir, const Pending& p, const Highlights& h,
                  const std::string& match_id, std::int64_t game_zero) {
  CutRun run;
  std::error_code ec;
  if (!std::filesystem::exists(p.file, ec)) {
    run.final = true;
    run.error = Error("the recording is gone");
    return run;
  }
  if (h.duration_ms <= 0) {
    run.final = true;
    run.error = Error("the match duration is unknown, so nothing can be placed");
    return run;
  }
  std::int64_t recording_ms =
      clips.probe_duration_ms(tools.ffmpeg, p.file).value_or(p.stopped_at_ms - p.started_at_ms);
  auto audio = clips.recording_audio_track(p);
  for (const Event& e : h.events) {
    std::int64_t start = game_zero + e.startMs;
    std::int64_t length = e.endMs - e.startMs;
    if (length <= 1000) length = 1000;
    if (start < 0 || start + length > recording_ms) continue;
    // The kind comes from the service and names a file: it may only be a plain word.
    auto out = clips_dir / fmt::format("{}-r{}-{}.mp4", e.kind, e.round, match_id.substr(0, 8));
    if (!is_clip_kind(e.kind) || !is_inside(clips_dir, out)) {
      ui.log_line(fmt::format("Skipped a highlight whose kind cannot name a clip file: {}",
                              Json(e.kind).dump(-1, ' ', false, Json::error_handler_t::replace)));
      continue;
    }
    auto made = clips.cut_clip(tools, p.file, audio, start, length, out);
    if (!made) {
      run.error = std::move(made.error());
      return run;
    }
    if (!*made) continue;
    ClipFacts c;
    c.file = out.string();
    c.kind = e.kind;
    c.label = e.label;
    c.round = e.round;
    c.map = h.map;
    c.agent = h.agent;
    c.queue = h.queue;
    c.match_id = match_id;
    c.created_ms = now_ms();
    c.duration_ms = length;
    c.bytes = **made;
    c.score = e.score;
    c.kills = times_in_clip(e.kills, e.startMs, length);
    c.heads = times_in_clip(e.heads, e.startMs, length);
    c.kills_exact = e.killsExact;
    clips.write_new_clip_meta(c);
    run.cut.push_back(std::move(c));
  }
  return run;
}

void log_alignment(UiState& ui, const Pending& p, const Highlights& h, std::int64_t game_zero,
                   bool measured) {
  if (!measured) {
    ui.log_line(fmt::format(
        "Aligned by estimate ({}s post-game allowance) — no score changes to measure from.",
        kPostGameMs / 1000));
    return;
  }
  auto offsets = score_mark_offsets(p, h.anchors);
  auto secs = [](std::int64_t ms) { return static_cast<double>(ms) / 1000.0; };
  ui.log_line(fmt::format(
      "Aligned from {} score changes ({} paired) — game clock starts {:.1f}s into the recording "
      "(earliest agreeing reading; the median was {:.1f}s later, spread {:.1f}s).",
      p.marks.size(), offsets.size(), secs(game_zero),
      secs(offsets[offsets.size() / 2] - game_zero), secs(offsets.back() - offsets.front())));
}

std::optional<std::size_t> find_pending(const State& s, const std::string& file) {
  for (std::size_t i = 0; i < s.pendingClips.size(); ++i)
    if (s.pendingClips[i].file == file) return i;
  return std::nullopt;
}

void release_pending(State& s, const std::string& file) {
  if (auto at = find_pending(s, file))
    s.pendingClips.erase(s.pendingClips.begin() + static_cast<std::ptrdiff_t>(*at));
}

// The highlights of the match, or none after logging why they could not be read.
std::optional<Highlights> read_match_highlights(UiState& ui, const State& s,
                                                const std::string& match_id) {
  auto reply = fetch_highlights(match_id, s.clipSensitivity.value_or("standard"));
  if (!reply) {
    ui.log_line("Could not read highlights for that match: " + reply.error().message());
    return std::nullopt;
  }
  return read_highlights(*reply);
}

// No pending recording covers the match: say so where it helps.
void report_uncovered(UiState& ui, ClipCutter& clips, const ClipTools& tools, const State& s,
                      const Highlights& h, std::int64_t match_start) {
  if (h.events.empty()) {
    ui.log_line(std::string(kNothingWorthClipping));
    clips.refine_kill_times_and_log(ui, tools.ffmpeg, {});
    return;
  }
  bool near = std::any_of(s.pendingClips.begin(), s.pendingClips.end(), [&](const Pending& p) {
    std::int64_t apart = p.started_at_ms - match_start;
    return apart > -86'400'000 && apart < 86'400'000;
  });
  if (!near) return;
  std::vector<std::string> spans;
  for (const auto& p : s.pendingClips)
    spans.push_back(fmt::format("{}..{}", p.started_at_ms, p.stopped_at_ms));
  ui.log_line(
      fmt::format("That match has highlights, but no recording here covers it (match started {}, "
                  "recordings {}). Nothing to cut from — it was not recorded on this PC.",
                  match_start, fmt::join(spans, ", ")));
}

// After a failed cut: the recording stays pending for another try, at most kMaxCutAttempts in
// all, and leaves the list (so the pruner may take it) once trying again cannot help. The
// failure is logged on its first try and when it is given up, not on every pass.
void settle_failed_cut(UiState& ui, State& s, const Pending& p, const CutRun& run) {
  const std::string why = run.error->message();
  if (run.final) {
    release_pending(s, p.file);
    ui.log_line(fmt::format("Could not cut clips: {}.", why));
    return;
  }
  auto at = find_pending(s, p.file);
  if (!at) return;
  std::uint32_t tries = ++s.pendingClips[*at].cut_attempts;
  if (tries >= kMaxCutAttempts) {
    release_pending(s, p.file);
    ui.log_line(fmt::format(
        "Could not cut clips: {}. Gave up after {} tries; the recording is left to the usual "
        "clean-up.",
        why, tries));
  } else if (tries == 1) {
    ui.log_line(
        fmt::format("Could not cut clips: {}. The recording is kept so it can be re-cut.", why));
  }
}

// After a cut that ran through: the log lines and notice of what was cut, and what becomes of
// the raw recording.
void report_cut(UiState& ui, ClipCutter& clips, const ClipTools& tools, const Pending& p,
                const Highlights& h, std::int64_t game_zero, bool measured, const CutRun& run,
                const std::vector<ClipFacts>& manual) {
  // The part a program that stopped mid-match left behind covers only some of the match: it
  // says what came of it rather than blaming the camera.
  constexpr std::string_view kAdoptedPart =
      "The part of this match kept when Brenx stopped unexpectedly";
  if (run.cut.empty() && p.adopted) {
    ui.log_line(fmt::format("{} holds none of its highlights, so nothing was cut from it.",
                            kAdoptedPart));
    return;
  }
  if (run.cut.empty()) {
    auto last = sync_services().capture->capture_facts().last_recording_bytes;
    if (last && *last < 10'000)
      ui.log_line(
          "No clips: the recording was empty, so there was no footage to cut from. This is the "
          "recorder failing, not a quiet match.");
    else
      ui.log_line(
          "Nothing could be cut — the camera missed those moments. The recording is kept so it "
          "can be looked at.");
    return;
  }
  std::vector<ClipFacts> refined = run.cut;
  refined.insert(refined.end(), manual.begin(), manual.end());
  clips.refine_kill_times_and_log(ui, tools.ffmpeg, refined);
  log_alignment(ui, p, h, game_zero, measured);
  std::vector<std::string> labels;
  for (const auto& c : run.cut) labels.push_back(c.label);
  std::string joined = fmt::format("{}", fmt::join(labels, ", "));
  std::size_t n = run.cut.size();
  if (p.adopted)
    ui.log_line(fmt::format("{} gave {} highlight{}: {}.", kAdoptedPart, n, plural(n), joined));
  else
    ui.log_line(fmt::format("Brenx found {} highlight{}: {}.", n, plural(n), joined));
  ui.set_toast(fmt::format("{} highlight{} clipped: {}.", n, plural(n), joined));
  if (measured)
    ui.log_line(clips.remove_match_recording(p.file, "clips are cut"));
  else
    ui.log_line(
        "Keeping the match recording: these clips were placed by estimate, not measured, so if "
        "any of them sit wrong they can still be re-cut.");
}

// The raw recordings beyond the newest two (sparing those still pending), orphaned game sound,
// and the storage cap.
void keep_storage(ClipCutter& clips, const State& s, const std::filesystem::path& data,
                  const std::filesystem::path& clips_dir) {
  std::vector<std::filesystem::path> still_pending;
  for (const auto& q : s.pendingClips) still_pending.emplace_back(q.file);
  clips.prune_raw_recordings(clips_dir, 2, still_pending);
  clips.sweep_orphan_audio(clips_dir);
  sync_services().storage->enforce_storage_cap(data,
                                               s.clipCapBytes.value_or(kDefaultClipCapBytes));
}

}  // namespace

bool cut_match_highlights(UiState& ui, State& s, const std::string& match_id) {
  if (s.pendingClips.empty()) return true;
  ClipCutter& clips = *sync_services().clips;
  CaptureTools& capture = *sync_services().capture;
  auto tools = capture.ffmpeg_and_encoder();
  if (!tools) {
    ui.log_line(ffmpeg_missing_line(capture.capture_facts()));
    return false;
  }

  const auto h = read_match_highlights(ui, s, match_id);
  if (!h || !h->started_at_ms) return true;
  const auto covering = covering_recordings(s.pendingClips, *h->started_at_ms, h->duration_ms);
  if (covering.empty()) {
    report_uncovered(ui, clips, *tools, s, *h, *h->started_at_ms);
    return true;
  }
  // A match whose recording was restarted partway has several recordings, in order; each
  // highlight is cut from the one that holds its moment.
  std::vector<Pending> parts;
  for (std::size_t i : covering) parts.push_back(s.pendingClips[i]);

  // Where the match clock starts, on the wall clock: measured from score marks in any part, or
  // estimated from the last part, which ran until the match ended.
  std::vector<std::optional<std::int64_t>> measured;
  std::optional<std::int64_t> zero_at_ms;
  for (const Pending& p : parts) {
    measured.push_back(estimate_recording_offset(p, h->anchors));
    if (!zero_at_ms && measured.back()) zero_at_ms = p.started_at_ms + *measured.back();
  }
  const bool zero_measured = zero_at_ms.has_value();
  if (!zero_at_ms)
    zero_at_ms = parts.back().stopped_at_ms - h->duration_ms - kPostGameMs;

  const std::filesystem::path data = data_dir();
  const std::filesystem::path clips_dir = data / "clips";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const Pending& p = parts[k];
    const std::int64_t game_zero = measured[k] ? *measured[k] : *zero_at_ms - p.started_at_ms;
    sync_services().aim->save_match_link(data, p.file, match_id, game_zero, !zero_measured);

    auto manual = mark_manual_clips(ui, clips, clips_dir, p, *h, match_id, game_zero);
    if (h->events.empty()) {
      ui.log_line(std::string(kNothingWorthClipping));
      clips.refine_kill_times_and_log(ui, tools->ffmpeg, manual);
      release_pending(s, p.file);
      ui.log_line(clips.remove_match_recording(p.file, "no highlights in it"));
      if (k + 1 == parts.size()) return true;
      continue;
    }
    ClipWorkGuard working;
    CutRun run = cut_events(ui, clips, *tools, clips_dir, p, *h, match_id, game_zero);
    if (run.error) {
      settle_failed_cut(ui, s, p, run);
    } else {
      release_pending(s, p.file);
      report_cut(ui, clips, *tools, p, *h, game_zero, zero_measured, run, manual);
    }
  }
  keep_storage(clips, s, data, clips_dir);
  return true;
}

}  // namespace brenx
