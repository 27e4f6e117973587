/*
 * Carries one recording from the probe to a report, through a checkpoint that lets a stopped
 * reading go on later. read_recording_hud checks the size, rebuilds the HudReader from the
 * caller's Progress and has Reading decode the rest, one decoder mode after another until one
 * succeeds. The modes share that reader, so a fallback continues at the frame where the one before
 * broke off. The series then goes to the summary, and a readable report on to the window stages.
 * Progress is moved out of the caller's slot and back, and Reading refers to it in between.
 */
#include "aim/hud_read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "aim/hud_probe.hpp"
#include "aim/reader_checkpoint.hpp"
#include "app/busy.hpp"
#include "common/bounded_read.hpp"

namespace brenx::aim {

namespace {

HudReadStages default_stages() {
  HudReadStages s;
  s.summarize_aim = minimal_summary;
  s.sight_stage = [](WindowStageInput&) -> Result<void> { return {}; };
  s.turn_stage = [](WindowStageInput&) -> Result<bool> { return false; };
  return s;
}

// A checkpoint every two minutes of video; the health rule after five.
constexpr std::uint64_t kCheckpointSeconds = 120;
// Tested once, at 300 s of video: at 60 fps that is frame 18000, and fewer than 60 frames with a
// health value by then end the stage as given up.
constexpr std::uint64_t kGiveUpSeconds = 300;
constexpr std::uint64_t kGiveUpHealthReadings = 60;
// A decode counts as whole when it ends within this much of the recording's duration.
constexpr std::uint64_t kEndSlackSeconds = 2;

struct StageDone {
  bool gave_up = false;
};

// The reader's state into the checkpoint. It reads nothing: at the lowest priority on a busy
// machine it is slow, never stuck.
void keep_reader_state(Progress& p, const HudReader& r) {
  ComputingScope computing;
  checkpoint_hud_reader(p, r);
}

class Reading {
 public:
  Reading(const RecordingFacts& rec, const Geometry& g, std::uint32_t fps, std::int64_t duration_ms,
          Progress& p, AimProgressContext& ctx, HudReader& reader, const HudTables& tables)
      : rec_(rec), g_(g), fps_(fps), p_(p), ctx_(ctx), reader_(reader), tables_(tables), base_ms_(p.read_ms) {
    // The frames a full decode should give: 90500 ms at 60 fps makes 5430. It stays 0 for an
    // unknown duration, which turns off the check for an early end.
    if (duration_ms >= 1) expected_ = static_cast<std::uint64_t>(duration_ms) * fps / 1000;
    measurable_ = duration_ms >= 1 && static_cast<std::uint64_t>(duration_ms) * fps >= 1000;
  }

  // Adds to the time the checkpoint held when this object was built, not to p_.read_ms, which is
  // overwritten with this result and would count the same time twice.
  std::uint64_t read_ms() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count();
    return base_ms_ + static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  }
  double hud_fraction() const {
    if (!measurable_ || expected_ == 0) return 0;
    return std::min(static_cast<double>(reader_.obs.size()) / static_cast<double>(expected_), 1.0);
  }
  void live(double fraction) {
    p_.read_ms = read_ms();
    save_aim_progress(ctx_, 0, fraction, p_);
  }
  // The reader's state must go into p_ before the save, since live() updates only the reading time
  // there.
  void checkpoint() {
    keep_reader_state(p_, reader_);
    p_.read_ms = read_ms();
    save_aim_progress(ctx_, kCheckpointMode, 0, p_);
  }

  Result<StageDone> hud_stage();

 private:
  Result<StageDone> decode(DecodeMode mode, std::uint64_t& last_checkpoint);

  const RecordingFacts& rec_;
  const Geometry& g_;
  std::uint32_t fps_;
  Progress& p_;
  AimProgressContext& ctx_;
  HudReader& reader_;
  const HudTables& tables_;
  std::uint64_t base_ms_;
  std::uint64_t expected_ = 0;
  bool measurable_ = false;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  // One buffer serves the whole stage. HudDecoder::next writes the pad columns only into a buffer
  // it has not seen, so nothing else may change this one between calls.
  std::vector<std::uint8_t> stack_ = std::vector<std::uint8_t>(kStackBytes);
};

Result<StageDone> Reading::decode(DecodeMode mode, std::uint64_t& last_checkpoint) {
  // The count of frames already observed is also the next slot to decode. With 7200 frames at 60
  // fps, the seek goes to second 118 and the first frame delivered is slot 7200.
  const std::uint64_t frames_before = reader_.obs.size();
  const std::uint64_t seconds = frames_before / fps_;
  std::optional<std::uint32_t> seek;
  // Resuming starts two seconds early, at the key frame before; the frames up to the resume
  // point are picked by their time and passed over.
  if (seconds >= 3) seek = static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds - 2, 0xffffffffu));
  auto dec = HudDecoder::open(rec_.path, mode, fps_, g_, seek, frames_before);
  if (!dec) return std::unexpected(std::move(dec.error()));
  std::string broke;
  while (true) {
    auto got = (*dec)->next(stack_);
    if (!got) {
      broke = got.error().message();
      break;
    }
    if (!*got) break;
    observe_frame(reader_, stack_, tables_);
    const std::uint64_t n = reader_.obs.size();
    // What follows runs once per second of video, so a match start is noticed at the next full
    // second and not on every frame.
    if (n % fps_ != 0) continue;
    if (n == std::uint64_t{fps_} * kGiveUpSeconds) {
      // Counts over the whole series, frames restored from a checkpoint included. A reading
      // resumed past the 300 s mark does not come through this test again.
      auto health = std::count_if(reader_.obs.begin(), reader_.obs.end(), [](const FrameObs& o) { return o.health.has_value(); });
      if (static_cast<std::uint64_t>(health) < kGiveUpHealthReadings) return StageDone{true};
    }
    // Nothing is saved here: read_recording_hud writes the checkpoint when it sees the cancelled
    // error.
    if (in_match()) return std::unexpected(aim_cancelled());
    // A reading given up as stuck ends here when it wakes: nobody waits for it any more.
    if (read_given_up()) return fail("the reading was given up");
    live(std::min(1.0, kHudShare * hud_fraction()));
    if (n - last_checkpoint >= std::uint64_t{fps_} * kCheckpointSeconds) {
      checkpoint();
      last_checkpoint = n;
    }
  }
  const std::uint64_t n = reader_.obs.size();
  const std::string outcome = broke.empty() ? (*dec)->outcome() : broke;
  // The decode must have come to the end of the recording: a decode that broke off early (a read
  // error, a decoder crash, a bad seek) is a failure to retry, not a finished stage.
  const bool whole = expected_ == 0 || n + std::uint64_t{fps_} * kEndSlackSeconds >= expected_;
  auto short_of_end = [&] {
    return Error(fmt::format("the video of {} ended after {} s of {} s ({})", rec_.path, n / fps_,
                             expected_ / fps_, outcome));
  };
  // Even a decode that broke off with an error counts as done when it came close enough to the
  // end: for 600 s at 60 fps, 35880 of the 36000 frames suffice.
  if (n > frames_before) {
    if (whole) return StageDone{};
    return std::unexpected(short_of_end());
  }
  // No new frame after a resume can mean that the checkpoint already reached the end. Only
  // software decoding, the last mode, is believed on this; a hardware mode reports an error so
  // that the next one is tried.
  if (frames_before > 0) {
    if (mode == DecodeMode::Software && whole) return StageDone{};
    return std::unexpected(Error("no frames"));
  }
  return std::unexpected(Error(fmt::format("ffmpeg produced no frames from {} ({})", rec_.path, outcome)));
}

Result<StageDone> Reading::hud_stage() {
  std::vector<DecodeMode> modes{DecodeMode::Cuda, DecodeMode::Vaapi, DecodeMode::Software};
  if (cuda_failed().load()) modes.erase(modes.begin());
  // Shared by the modes, so a fallback keeps the distance to the last checkpoint instead of
  // starting a new two-minute count.
  std::uint64_t last_checkpoint = reader_.obs.size();
  Error failure("no decoder mode was tried");
  for (DecodeMode mode : modes) {
    auto done = decode(mode, last_checkpoint);
    if (done) return done;
    if (done.error().is_cancelled()) return done;
    // A reading given up as stuck says nothing about the decoder, and tries no other.
    if (read_given_up()) return done;
    // The flag lasts as long as the process. Cancelled and given-up readings have returned above,
    // so they do not set it.
    if (mode == DecodeMode::Cuda) cuda_failed().store(true);
    failure = std::move(done.error());
  }
  return std::unexpected(std::move(failure));
}

}  // namespace

Error aim_cancelled() { return Error(ErrorKind::Cancelled, 0, std::string(kCancelledText)); }

HudReadStages& hud_read_stages() {
  static HudReadStages s = default_stages();
  return s;
}

void reset_hud_read_stages() { hud_read_stages() = default_stages(); }

std::atomic<bool>& cuda_failed() {
  static std::atomic<bool> failed{false};
  return failed;
}

void minimal_summary(AimReport& out, const RecordingFacts& recording, const Geometry& g,
                     const HudSeries& s, SummarySpans& spans) {
  out = new_aim_report(recording, s.fps, g, std::nullopt);
  spans = {};
  Coverage& c = out.coverage;
  c.frames = s.obs.size();
  for (const auto& o : s.obs) {
    c.ammo_read += o.ammo.has_value();
    c.health_read += o.health.has_value();
    c.report_frames += o.report;
    c.spectate_frames += o.spectate;
  }
  if (auto why = coverage_refusal(c, s.gave_up)) {
    out.readable = false;
    out.reason = std::move(why);
  }
}

Result<HudReading> read_recording_hud(const std::string& ffmpeg, const RecordingFacts& recording,
                                      std::optional<Progress>& slot, AimProgressContext& ctx) {
  auto probe = probe_recording(ffmpeg, recording.path);
  if (!probe) return std::unexpected(std::move(probe.error()));
  const std::uint32_t fps = analysis_fps(probe->fps);
  RecordingFacts facts = recording;
  if (facts.duration_ms < 1) facts.duration_ms = probe->duration_ms;
  // This return comes before the slot is touched, so the caller's checkpoint stays as it was.
  if (auto why = size_refusal(probe->width, probe->height))
    return HudReading{new_aim_report(facts, fps, std::nullopt, std::move(why)), std::nullopt};
  // The dereference relies on size_refusal having turned away the sizes without a geometry.
  const Geometry g = *geometry_for(probe->width, probe->height);

  // From here on the checkpoint goes back to the caller on every return.
  const HudReadStages& stages = hud_read_stages();
  const HudTables& tables = stages.tables ? *stages.tables : hud_tables();
  Progress p = accept_aim_progress(std::move(slot), recording.path, fps);
  // A moved-from optional still holds a value, so it is emptied explicitly until give_back fills
  // it again.
  slot.reset();
  HudReader reader = [&] {
    ComputingScope computing;
    return resume_hud_reader(p, fps, tables);
  }();
  Reading reading(facts, g, fps, facts.duration_ms, p, ctx, reader, tables);
  // Moves p away, so it must be the last step of a path: reading and the stage input still refer
  // to p.
  auto give_back = [&](Result<HudReading> r) {
    slot = std::move(p);
    return r;
  };

  if (!p.hud_done) {
    auto done = reading.hud_stage();
    // Done before the result is looked at, so a failed or cancelled decode also hands back the
    // frames it got.
    keep_reader_state(p, reader);
    p.read_ms = reading.read_ms();
    if (!done) {
      if (done.error().is_cancelled()) save_aim_progress(ctx, kCheckpointMode, 0, p);
      return give_back(std::unexpected(std::move(done.error())));
    }
    // Both are kept in the checkpoint, so a later call skips the decode and still passes the same
    // verdict to hud_series.
    p.hud_done = true;
    p.gave_up = done->gave_up;
    save_aim_progress(ctx, kCheckpointMode, 0, p);
  }

  HudReading out;
  SummarySpans spans;
  {
    ComputingScope computing;  // reads nothing, as above
    stages.summarize_aim(out.report, facts, g, hud_series(reader, p.gave_up), spans);
  }
  // Holds references to locals of this call, as does the read_ms callback, so a stage must not
  // keep it after returning.
  WindowStageInput in{ffmpeg, facts, out.report, spans, p, ctx, reading.hud_fraction(),
                      [&reading] { return reading.read_ms(); }, nullptr};
  // With hud_done already set, a retry from this checkpoint goes straight to the summary and the
  // window stages.
  auto stage_failed = [&](Error e) {
    p.read_ms = reading.read_ms();
    save_aim_progress(ctx, kCheckpointMode, 0, p);
    return give_back(std::unexpected(std::move(e)));
  };
  if (out.report.readable) {
    auto sight = stages.sight_stage(in);
    if (!sight) return stage_failed(std::move(sight.error()));
  }
  // The report is tested again because the sight stage can change it through its input. Without
  // fights there are no turns to read.
  if (out.report.readable && !out.report.fights.empty()) {
    auto turn = stages.turn_stage(in);
    if (!turn) return stage_failed(std::move(turn.error()));
    if (*turn) {
      p.read_ms = reading.read_ms();
      save_aim_progress(ctx, kCheckpointMode, 0, p);
      Turn t;
      t.fps = 60;
      // Empty entries are passed over, so the windows in the result can be fewer than those in the
      // checkpoint's list.
      for (const auto& w : p.turn)
        if (w) t.windows.push_back(*w);
      out.turn = std::move(t);
    }
  }
  reading.live(1.0);
  return give_back(std::move(out));
}

}  // namespace brenx::aim
