#include "capture/encoders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <thread>

#include "capture/frames.hpp"
#include "common/config.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

struct CodecRow {
  std::string_view codec;
  std::string_view vendor;
};

// The probing order, which is also the order working ffmpeg encoders are offered in.
constexpr std::array<CodecRow, 4> kCodecTable{{
    {"h264_nvenc", "NVIDIA NVENC"},
    {"h264_amf", "AMD AMF"},
    {"h264_qsv", "Intel Quick Sync"},
    {"libx264", "CPU (x264)"},
}};

constexpr std::string_view kProgram = "ffmpeg";

// A trial that ended by a signal: its row's reason, and what the gate says when no trial worked.
constexpr std::string_view kCrashed = "crashed";

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> own_program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// Runs the PATH search on a thread of its own so that a hung folder (a dead network mount)
// cannot hold the caller past the bound; a search that overruns is left to finish alone.
std::optional<fs::path> bounded_path_search(const CaptureEnvironment& env) {
  auto search = env.path_search ? env.path_search
                                : [](std::string_view n) { return find_on_path(n); };
  auto task = std::make_shared<std::packaged_task<std::optional<fs::path>()>>(
      [search] { return search(kProgram); });
  auto result = task->get_future();
  if (!start_detached("the search for ffmpeg", [task] { (*task)(); })) return std::nullopt;
  if (result.wait_for(std::chrono::milliseconds(env.probe_timeout_ms)) != std::future_status::ready)
    return std::nullopt;
  auto found = result.get();
  if (found && !file_exists(*found)) return std::nullopt;
  return found;
}

std::optional<fs::path> search_ffmpeg(const CaptureEnvironment& env) {
  auto dir = env.program_dir ? env.program_dir : own_program_dir();
  if (dir) {
    for (const fs::path& cand : {*dir / kProgram, *dir / "resources" / kProgram})
      if (file_exists(cand)) return cand;
  }
  return bounded_path_search(env);
}

// One trial encode of two black frames. Its child runs at the program's own priority whoever
// asked: a background worker that asks first (Film, the mark filler) would otherwise hand the
// trials its nice 19, and on a busy machine they would run out of time while every command gated
// on them waits.
EncoderProbe probe_codec(const fs::path& ffmpeg, const CodecRow& row, std::int64_t bound_ms) {
  EncoderProbe p;
  p.id = std::string(row.codec);
  p.label = std::string(row.vendor);
  p.hardware = row.codec != "libx264";
  Command cmd;
  cmd.program = ffmpeg.string();
  cmd.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              "color=c=black:s=640x360:r=30", "-frames:v", "2", "-c:v", std::string(row.codec),
              "-f", "null", "-"};
  cmd.program_priority = true;
  ChildOptions opts;
  opts.stderr_max_bytes = 1 << 16;
  opts.stderr_keep_bytes = 1 << 16;
  auto child = Child::start(cmd, opts);
  if (!child) {
    p.reason = child.error().message();
    p.end = EncoderProbe::End::NotStarted;
    return p;
  }
  auto st = (*child)->wait_for(bound_ms);
  if (!st) {
    (*child)->kill();
    (*child)->wait();
    p.reason = "timed out";
    p.end = EncoderProbe::End::TimedOut;
    return p;
  }
  if (st->success()) return p.usable = true, p;
  if (st->signal != 0) {
    // Its error output says what it was doing, not that it crashed.
    p.reason = fmt::format("{} (signal {})", kCrashed, st->signal);
    p.end = EncoderProbe::End::Crashed;
    return p;
  }
  (*child)->join_stderr();
  p.reason = probe_failure_reason((*child)->stderr_tail()->text());
  return p;
}

bool contains_any(std::string_view line, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return line.find(w) != line.npos; });
}

}  // namespace

std::string probe_failure_reason(std::string_view text) {
  const auto lines = split_lines(text);
  std::optional<std::string_view> pick;
  for (auto l : lines)
    if (!pick && contains_any(l, {"driver", "Driver", "not supported", "Cannot load"})) pick = l;
  for (auto l : lines)
    if (!pick && contains_any(l, {"Error", "error"})) pick = l;
  std::string_view reason = trim_space(pick.value_or("could not open"));
  if (auto at = reason.find("] "); at != reason.npos) reason = trim_space(reason.substr(at + 2));
  return std::string(reason);
}

namespace {

std::optional<fs::path> find_ffmpeg_in(CaptureState& st) {
  if (auto cached = st.ffmpeg_path.get()) return cached;
  auto found = search_ffmpeg(st.env);
  if (found) st.ffmpeg_path.set(found);
  return found;
}

// The four trials, one after another on the calling thread; nothing without ffmpeg.
std::optional<std::vector<EncoderProbe>> run_trials(CaptureState& st) {
  auto ffmpeg = find_ffmpeg_in(st);
  if (!ffmpeg) return std::nullopt;
  std::vector<EncoderProbe> rows;
  for (const auto& row : kCodecTable) rows.push_back(probe_codec(*ffmpeg, row, st.env.probe_timeout_ms));
  return rows;
}

}  // namespace

std::optional<fs::path> find_ffmpeg(Capture& cap) { return find_ffmpeg_in(capture_state(cap)); }

std::vector<EncoderProbe> probe_ffmpeg_encoders(Capture& cap) {
  CaptureState& st = capture_state(cap);
  return st.encoder_probes.obtain([&st] { return run_trials(st); }).value_or(std::vector<EncoderProbe>{});
}

void after_encoder_check(Capture& cap, std::function<void()> then) {
  capture_state(cap);
  // The trials' thread holds the state, never the handle.
  std::shared_ptr<CaptureState> st = cap.state;
  st->encoder_probes.when_ready([st] { return run_trials(*st); },
                                [then = std::move(then)](const auto&) { then(); });
}

std::function<void(std::function<void()>)> encoder_gate(std::shared_ptr<Capture> cap) {
  return [cap = std::move(cap)](std::function<void()> go) { after_encoder_check(*cap, std::move(go)); };
}

std::optional<EncoderProbe> first_working_encoder(Capture& cap) {
  for (auto& row : probe_ffmpeg_encoders(cap))
    if (row.usable) return row;
  return std::nullopt;
}

namespace {

// The gate's answer over one set of rows: ffmpeg with the first usable encoder, else why not.
Result<FfmpegChoice> choose(const fs::path& ffmpeg, const std::vector<EncoderProbe>& rows) {
  for (const auto& row : rows)
    if (row.usable) return FfmpegChoice{ffmpeg, row.id, row.hardware};
  if (std::ranges::any_of(rows, [](const EncoderProbe& r) { return r.end == EncoderProbe::End::TimedOut; }))
    return fail(std::string(kEncoderTestTimedOut));
  // "ffmpeg crashed in its encoder test (signal 11)": a killed ffmpeg is not a missing one.
  for (const auto& row : rows)
    if (row.end == EncoderProbe::End::Crashed && row.reason)
      return fail(fmt::format("ffmpeg {} in its encoder test{}", kCrashed,
                              std::string_view(*row.reason).substr(kCrashed.size())));
  return fail(std::string(kFfmpegNotAvailable));
}

}  // namespace

std::optional<FfmpegChoice> ffmpeg_and_encoder(Capture& cap) {
  auto choice = require_ffmpeg(cap);
  if (!choice) return std::nullopt;
  return *choice;
}

std::optional<std::int64_t> trial_rows_keep_ms(const std::vector<EncoderProbe>& rows) {
  const bool worked = std::ranges::any_of(rows, &EncoderProbe::usable);
  // A trial ended by a signal (killed for memory at a busy start, or crashed) says nothing
  // lasting of the encoder either.
  const bool undecided = std::ranges::any_of(rows, [](const EncoderProbe& r) {
    return r.end != EncoderProbe::End::Exited;
  });
  if (worked || !undecided) return std::nullopt;
  return config().encoder_check_retry_ms;
}

Result<FfmpegChoice> require_ffmpeg(Capture& cap) {
  auto ffmpeg = find_ffmpeg(cap);
  if (!ffmpeg) return fail(std::string(kFfmpegNotAvailable));
  return choose(*ffmpeg, probe_ffmpeg_encoders(cap));
}

bool encoder_failure_order(const std::map<std::string, std::uint32_t>& failures, const Encoder& a,
                           const Encoder& b) {
  auto count = [&](const Encoder& e) {
    auto it = failures.find(encoder_id(e));
    return it == failures.end() ? 0u : it->second;
  };
  return count(a) < 2 && count(b) >= 2;
}

std::vector<Encoder> encoder_candidates(Capture& cap, const std::vector<std::string>& excluded) {
  const bool have_ffmpeg = find_ffmpeg(cap).has_value();
  std::vector<EncoderProbe> rows;
  if (have_ffmpeg) rows = probe_ffmpeg_encoders(cap);
  const auto failures = capture_state(cap).encoder_failures.get();

  // The built-in encoder offers only what it can record in real time here (H.265 needs VA-API
  // or a passed trial), so a start never waits for a verdict or meets a known refusal.
  std::vector<Encoder> list;
  for (auto kind : {Encoder::Kind::MfHevc, Encoder::Kind::MfH264})
    if (builtin_encoder_offered(kind)) list.push_back({kind, ""});
  if (have_ffmpeg) {
    for (const auto& row : rows)
      if (row.usable) list.push_back({Encoder::Kind::Ffmpeg, row.id});
    // x264 is offered whenever ffmpeg exists, even when its own trial failed.
    const Encoder x264{Encoder::Kind::Ffmpeg, "libx264"};
    if (std::ranges::find(list, x264) == list.end()) list.push_back(x264);
  }
  std::erase_if(list, [&](const Encoder& e) {
    return std::ranges::find(excluded, encoder_id(e)) != excluded.end();
  });
  std::ranges::stable_sort(list, [&](const Encoder& a, const Encoder& b) {
    return encoder_failure_order(failures, a, b);
  });
  return list;
}

void note_encoder_failure(Capture& cap, const Encoder& e) {
  capture_state(cap).encoder_failures.with([&](auto& m) { ++m[encoder_id(e)]; });
}

void clear_encoder_probe_cache(Capture& cap) { capture_state(cap).encoder_probes.set(std::nullopt); }

}  // namespace brenx
