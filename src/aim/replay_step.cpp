#include "aim/replay_step.hpp"

#include <fmt/format.h>

#include <system_error>

#include "aim/store/files.hpp"
#include "app/busy.hpp"
#include "app/state.hpp"
#include "common/text.hpp"
#include "vrf/decompress.hpp"
#include "vrf/replays.hpp"

namespace brenx::aim {

namespace {

constexpr std::string_view kTurnEnding = ".turn.json";

// The aim files' helpers take a recording and cut its last extension to get the stem; a stem
// found in the aim folder may itself hold dots ("Match 1.2"), so it travels with an extension
// that the helpers cut again.
std::string recording_of(std::string_view stem) { return std::string(stem) + ".mp4"; }

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Whether the report still lacks what the replay gives, for the match the link names.
bool needs_replay(const AimReport& r, const MatchNote& link) {
  const bool missing = !r.replay || r.version < kAimVersion || !r.crosshair_height;
  return missing && r.match_id == link.match_id;
}

template <class F>
void take_replay_facts(F& into, const F& from) {
  into.movement = from.movement;
  into.crouch = from.crouch;
  into.crouch_source = from.crouch_source;
  into.preaim = from.preaim;
}

}  // namespace

std::optional<ReplayCandidate> find_replay_candidate(const fs::path& data, std::string_view decoder_builds) {
  std::error_code ec;
  fs::directory_iterator it(aim_dir(data), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = lossy_utf8(it->path().filename().string());
    if (!name.ends_with(kTurnEnding) || name.size() == kTurnEnding.size()) continue;
    const std::string stem = name.substr(0, name.size() - kTurnEnding.size());
    const std::string rec = recording_of(stem);
    auto link = read_match_note(match_link_path(data, rec));
    if (!link) continue;
    if (!replay_attempt_due(*link, read_replay_note(replay_note_path(data, rec)), decoder_builds, rec)) continue;
    // The id's form is checked before it names a file.
    auto replay = vrf::replay_path_for_match(link->match_id);
    if (!replay || !present(*replay)) continue;
    // Set aside for this run: none of its data decompressed, try after try.
    if (vrf::undecodable_replay_set_aside(ascii_lower(link->match_id))) continue;
    if (!present(aim_report_path(data, rec))) continue;
    return ReplayCandidate{stem, std::move(*link), std::move(*replay)};
  }
  return std::nullopt;
}

Result<void> save_replay_facts(const fs::path& data, std::string_view stem, const AimReport& changed,
                               std::string_view match_id, bool whole) {
  const std::string rec = recording_of(stem);
  auto lock = lock_aim_report(rec);
  auto now = read_aim_report(aim_report_path(data, rec));
  if (!now) return fail("the report could not be read again");
  if (now->match_id != match_id) return fail("the recording was tied to another match while its replay was read");
  if (whole && (now->fights.size() != changed.fights.size() || now->won.size() != changed.won.size()))
    return fail("the report's fights changed while the replay was read");
  now->crosshair_height = changed.crosshair_height;
  if (whole) {
    now->replay = changed.replay;
    for (std::size_t i = 0; i < now->fights.size(); ++i) take_replay_facts(now->fights[i], changed.fights[i]);
    for (std::size_t i = 0; i < now->won.size(); ++i) take_replay_facts(now->won[i], changed.won[i]);
  }
  if (auto w = write_aim_report_locked(data, rec, *now); !w) return std::unexpected(std::move(w.error()));
  return {};
}

void replay_step(const fs::path& data, const AimLog& log, const ReplayAligner& align) {
  if (in_match()) return;
  const State state = load_state();
  if (!state.aimAnalysis.value_or(false) || !state.boundPuuid || state.boundPuuid->empty()) return;
  if (!vrf::replays_dir()) return;
  const std::string builds = vrf::known_replay_builds();
  const auto candidate = find_replay_candidate(data, builds);
  if (!candidate) return;
  const std::string rec = recording_of(candidate->stem);
  const std::string& match_id = candidate->link.match_id;
  auto finish = [&](std::string_view outcome, std::optional<std::string> detail, bool saved = true) {
    finish_replay_attempt(match_id, builds, data, rec, outcome, std::move(detail), saved);
  };

  const auto turn = read_turn_file(data, rec);
  const auto report = read_aim_report(aim_report_path(data, rec));
  if (!turn || !report) {
    finish("refused", "the facts or the turn could not be read");
    return;
  }
  if (!needs_replay(*report, candidate->link)) {
    finish("applied", std::nullopt);
    return;
  }

  // The alignment works on a copy; only what it changed is brought into the report on disk.
  AimReport changed = *report;
  auto answer = align(changed, *turn, candidate->replay, *state.boundPuuid);
  if (!answer) {
    const std::string text = answer.error().error.full();
    if (answer.error().nothing_decompressed) {
      // Not a verdict on the replay (a broken decompressor fails every replay this way): no note,
      // so it is tried again, and after a few tries in this run it waits for the next one.
      (void)vrf::retry_undecodable_replay(ascii_lower(match_id));
      log("Aim: the replay for this match could not be read: " + text);
    } else if (answer.error().unknown_build) {
      finish("unreadable", text);
    } else {
      finish("refused", text);
      log("Aim: the replay for this match could not be read: " + text);
    }
    return;
  }
  if (!*answer) {
    if (changed.crosshair_height) (void)save_replay_facts(data, candidate->stem, changed, match_id, false);
    finish("not_aligned", std::nullopt);
    log("Aim: your replay could not be lined up with the match recording, so movement stays as it was.");
    return;
  }
  const ReplayAlignment& a = **answer;
  auto saved = save_replay_facts(data, candidate->stem, changed, match_id, true);
  if (!saved) {
    log("Aim: could not save the replay's movement: " + saved.error().full());
  } else {
    log(fmt::format(
        "Aim: lined your replay up with the match recording ({} of {} fight windows agree, to {} ms); crouches and "
        "movement now come from it.",
        a.windows_agreeing, a.windows, a.error_ms ? fmt::format("{:.0f}", *a.error_ms) : std::string("?")));
  }
  // A report that could not be saved leaves no note, so the recording is tried again.
  finish("applied", std::nullopt, saved.has_value());
}

void replay_step(const fs::path& data, const AimLog& log) {
  if (!vrf::replay_reading_available()) return;
  replay_step(data, log, [](AimReport& report, const Turn& turn, const fs::path& replay, std::string_view account) {
    return align_replay(report, turn, replay, account);
  });
}

}  // namespace brenx::aim
