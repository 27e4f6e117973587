#pragma once
// Which encoders a recording can use and where ffmpeg is: the search for the ffmpeg program, the
// trial encodes that tell which ffmpeg H.264 encoders work on this machine, the order in which
// auto-recording tries encoders, the failure counts, and the gate that every feature needing
// ffmpeg passes first.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/encoder.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"

namespace brenx {

// What features needing ffmpeg answer when the gate gives nothing.
inline constexpr std::string_view kFfmpegNotAvailable = "ffmpeg is not available.";
// What they answer instead when no encoder worked because a trial encode ran out of time.
inline constexpr std::string_view kEncoderTestTimedOut = "ffmpeg did not finish its encoder test in time";

// The ffmpeg program: the cached path, else beside the program, in its "resources" folder, then
// on PATH. A path found is kept for the life of the process; nothing found is searched again.
std::optional<fs::path> find_ffmpeg(Capture& cap);

// The four trial encodes in codec-table order (cached), or nothing without ffmpeg. Callers that
// come while the trials run wait for their rows instead of running them again.
std::vector<EncoderProbe> probe_ffmpeg_encoders(Capture& cap);

// Calls `then` once the trials' rows are known: at once on this thread when they are stored,
// else after the trials on the thread that runs them (one of its own, started here when none
// runs). A command waits for the trials this way without holding a thread of the task pool;
// `then` should only hand its work on.
void after_encoder_check(Capture& cap, std::function<void()> then);

// The task gate of a command whose body needs the trials' rows (add_async_after): its task goes
// to the pool once they are known.
std::function<void(std::function<void()>)> encoder_gate(std::shared_ptr<Capture> cap);

// The first usable probe row, in table order.
std::optional<EncoderProbe> first_working_encoder(Capture& cap);

struct FfmpegChoice {
  fs::path ffmpeg;
  std::string codec;
  bool hardware = false;
};
// The gate: ffmpeg and its first working encoder, or none.
std::optional<FfmpegChoice> ffmpeg_and_encoder(Capture& cap);

// The gate for features that cannot work without ffmpeg: its choice, or the error
// "ffmpeg is not available." ("ffmpeg did not finish its encoder test in time" when a trial
// that ran out of time left no encoder; "ffmpeg crashed in its encoder test (signal 11)" when
// one that ended by a signal did).
Result<FfmpegChoice> require_ffmpeg(Capture& cap);

// The order in which recordings try encoders, without the excluded encoder ids; encoders that
// failed twice or more go last. The built-in kinds are listed only when the installed built-in
// encoder offers them on this machine.
std::vector<Encoder> encoder_candidates(Capture& cap, const std::vector<std::string>& excluded);

void note_encoder_failure(Capture& cap, const Encoder& e);
// The next call probes anew; trials that run meanwhile answer their own callers but store nothing.
void clear_encoder_probe_cache(Capture& cap);

// Whether a sorts before b: a has failed fewer than twice and b at least twice.
bool encoder_failure_order(const std::map<std::string, std::uint32_t>& failures, const Encoder& a,
                           const Encoder& b);

// The reason a failed trial encode gives, picked from its error output.
std::string probe_failure_reason(std::string_view stderr_text);

}  // namespace brenx
