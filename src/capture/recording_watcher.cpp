/*
 * Runs the recording side of each watcher turn and looks after finished recordings.
 * watch_recording compares the current presence with the one in LastPresence: entering a match
 * phase starts a recording, and leaving it stops the recording, passes it to hand_on_recording and
 * posts the recording report. After that it posts the presence and, once that succeeds, refreshes
 * the game fields in UiState. hand_on_recording cuts the hot-key clips, attaches the score marks
 * and puts the recording on the persisted pending list, which store_pending_recording keeps short.
 * adopt_unfinished_recordings feeds that same list from leftover journal entries.
 */
#include "capture/recording_watcher.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/services.hpp"
#include "app/ui_state.hpp"
#include "brenx/client.hpp"
#include "capture/recorder.hpp"
#include "common/unicode.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/version.hpp"
#include "sync/highlights.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace {

constexpr std::size_t kMaxFallbacks = 12;
constexpr std::size_t kMaxErrorChars = 300;
constexpr std::size_t kMaxQueueChars = 40;
constexpr std::size_t kKeptPending = 3;
// 24 hours: 24 x 3,600,000 ms.
constexpr std::int64_t kPendingMaxAgeMs = 86'400'000;
constexpr std::int64_t kPresenceRepeatS = 60;
// The run of spaces that two of the log's long lines carry in their middle.
const std::string kGap(30, ' ');

bool in_match_phase(const Presence& p) { return p.phase == "ingame" || p.phase == "pregame"; }

// Two absent presences are equal, an absent and a present one are not. The four fields compared
// here decide what watch_recording treats as a change, so a difference in anything else waits for
// the periodic repeat.
bool same_presence(const std::optional<Presence>& a, const std::optional<Presence>& b) {
  if (!a || !b) return !a && !b;
  return a->product == b->product && a->phase == b->phase && a->map == b->map &&
         a->queue_id == b->queue_id;
}

// "/a/b/Name" gives "Name"; a text without a slash comes back whole, and one that ends in a slash
// gives an empty string.
std::string last_segment(const std::string& path) {
  auto at = path.rfind('/');
  return at == std::string::npos ? path : path.substr(at + 1);
}

// Returns only the ending, not the word: plural(1, "es") is empty, plural(2, "es") is "es". Zero
// takes the ending too.
std::string plural(std::size_t n, std::string_view many) { return n == 1 ? "" : std::string(many); }

std::string status_line(const std::optional<Presence>& p) {
  if (!p) return "Game closed.";
  if (p->phase == "queue") return "In queue.";
  if (in_match_phase(*p))
    return p->map ? fmt::format("In a match on {}.", last_segment(*p->map)) : "In a match.";
  return fmt::format("{} is open.", p->product == "league" ? "League of Legends" : "VALORANT");
}

// Rebuilds the game fields from scratch, so a map or queue of the previous presence cannot linger;
// without a presence they all return to their defaults.
void update_game_fields(UiState& ui, const std::optional<Presence>& p) {
  const std::int64_t now_s = now_unix_secs();
  ui.update([&](UiInner& in) {
    if (!p) {
      in.game = GameFacts{};
      return;
    }
    // Read from the old fields before they are replaced below. It lets the step from "pregame" to
    // "ingame" keep the first start time, so the match's clock does not restart when play begins.
    const bool was_match =
        in.game.game_state && (*in.game.game_state == "ingame" || *in.game.game_state == "pregame");
    GameFacts g;
    g.game = p->product;
    g.game_state = p->phase;
    if (p->map) g.game_map = last_segment(*p->map);
    g.game_queue = p->queue_id;
    if (in_match_phase(*p)) g.game_since = was_match ? in.game.game_since : now_s;
    in.game = std::move(g);
  });
}

}  // namespace

void hand_on_recording(UiState& ui, Pending p, std::vector<ScoreMark> marks, bool empty,
                       HotKeyClips when) {
  // Cutting needs only the recording's file, times and presses, so it can run before the score
  // marks are attached.
  if (when == HotKeyClips::First && !p.manual.empty()) cut_hotkey_clips(ui, p);
  // The first mark goes before the emptiness check below: a list with a single mark counts as no
  // score change and gets the log line about estimated clips.
  if (!marks.empty()) marks.erase(marks.begin());
  if (marks.empty())
    ui.log_line("No score changes were seen, so the clips are placed by estimate" + kGap +
                "rather than measurement — they may sit a few seconds off.");
  p.marks = std::move(marks);
  // Only an explicit true queues the recording. The queue is handed p here because the marks are
  // already in it and it is moved away further down.
  if (load_state().aimAnalysis == true && !empty) {
    if (auto& enqueue = core_services().enqueue_recording) enqueue(data_dir(), p);
  }
  // A copy, since p is moved into the pending list on the next line and the late cut still needs
  // the file, the times and the presses.
  const Pending kept = p;
  store_pending_recording(ui, std::move(p));
  if (when == HotKeyClips::AfterKeeping && !kept.manual.empty()) cut_hotkey_clips(ui, kept);
}

// The list and the poll time are reset under one lock, so whoever holds marks.mu sees either the
// old match's marks or a fresh start, not a mixture.
std::vector<ScoreMark> take_score_marks(ScoreMarks& marks) {
  std::lock_guard l(marks.mu);
  marks.last_poll_ms.store(0);
  return std::exchange(marks.list, {});
}

std::string redact_user_paths(std::string_view text) {
  // $HOME first: its last part is the user's folder wherever the home folders live.
  std::string work(text);
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::string h(home);
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    auto cut = h.rfind('/');
    // Skips a $HOME with no last part to hide: "/" stays one character long, so cut + 1 equals its
    // size. For "/data/anna" the replacement is "/data/<user>".
    if (cut != std::string::npos && cut + 1 < h.size()) {
      const std::string redacted = h.substr(0, cut + 1) + "<user>";
      std::string out;
      for (std::size_t i = 0; i < work.size();) {
        const bool ends = i + h.size() == work.size() || work[i + h.size()] == '/' ||
                          work[i + h.size()] == '\\' || work[i + h.size()] == '"' ||
                          work[i + h.size()] == '\'';
        if (work.compare(i, h.size(), h) == 0 && ends) {
          out += redacted;
          i += h.size();
        } else {
          out += work[i++];
        }
      }
      work = std::move(out);
    }
  }

  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto starts = [&](std::size_t i, std::string_view word, bool fold) {
    if (i + word.size() > work.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = fold ? lower(work[i + k]) : work[i + k];
      if (c != word[k]) return false;
    }
    return true;
  };
  // A space does not end a name, so a folder such as "Anna Lee" is replaced whole. In unquoted
  // text the words after the name go as well, up to the next quote or slash.
  auto stop = [](char c) { return c == '"' || c == '\'' || c == '/' || c == '\\'; };
  std::string out;
  for (std::size_t i = 0; i < work.size();) {
    // The word must begin a path part, so "superusers/x" is left alone. "users" matches in any
    // letter case and also at the very start of the text, while "home/" must be lower case and
    // follow a slash.
    const bool at_folder = i == 0 || work[i - 1] == '/' || work[i - 1] == '\\';
    std::size_t word = 0;
    if (at_folder && (starts(i, "users\\", true) || starts(i, "users/", true))) word = 6;
    else if (i > 0 && work[i - 1] == '/' && starts(i, "home/", false)) word = 5;
    if (word == 0) {
      out += work[i++];
      continue;
    }
    // The folder word is copied from the text itself, which keeps its letter case:
    // "C:\Users\Anna\x" becomes "C:\Users\<user>\x". A "<user>" left by the $HOME pass is simply
    // replaced by itself.
    out.append(work, i, word);
    i += word;
    std::size_t from = i;
    while (i < work.size() && !stop(work[i])) ++i;
    // An empty name, as in "/home//x", gets no placeholder.
    if (i > from) out += "<user>";
  }
  return out;
}

// Sends the map's full path, whereas the status line and the UiState fields show only its last
// segment. Absent map and queue are sent as null rather than left out.
Json presence_report(const std::optional<Presence>& p) {
  if (!p) return Json{{"state", "offline"}};
  return Json{{"game", p->product},
              {"state", p->phase},
              {"mapId", p->map ? Json(*p->map) : Json(nullptr)},
              {"queue", p->queue_id ? Json(*p->queue_id) : Json(nullptr)}};
}

Json recording_report(const MatchRecordingState& st, const std::optional<CaptureStatus>& stopped) {
  bool started = false;
  Json reason = nullptr;
  Json error = nullptr;
  // Three cases: stopped without an error means it was recorded, with "late_start" as a remark if
  // it began late; stopped with an error means nothing usable, told apart by whether frames
  // arrived; no final status means the reason and error come from the match's own state.
  if (stopped && !stopped->error) {
    started = true;
    if (st.started_late) reason = "late_start";
  } else if (stopped) {
    // A missing frame count is treated as zero, giving "no_frames".
    reason = stopped->frames.value_or(0) > 0 ? "no_output" : "no_frames";
    error = *stopped->error;
  } else {
    reason = st.reason.value_or("start_failed");
    if (st.last_error) error = *st.last_error;
  }
  if (error.is_string())
    error = std::string(first_scalars(redact_user_paths(error.get_ref<const std::string&>()), kMaxErrorChars));

  Json fallbacks = Json::array();
  for (std::size_t i = 0; i < st.items.size() && i < kMaxFallbacks; ++i)
    fallbacks.push_back(Json{{"encoder", st.items[i].encoder}, {"code", st.items[i].code}});

  Json duration = 0;
  if (stopped && stopped->seconds) {
    // Rounds to tenths: 12.34 becomes 123.4, then 123, then 12.3. A value that is not finite is
    // sent as null, since JSON has no form for it.
    double s = std::round(*stopped->seconds * 10.0) / 10.0;
    duration = std::isfinite(s) ? Json(s) : Json(nullptr);
  }
  return Json{{"matchId", nullptr},
              {"started", started},
              {"reason", reason},
              {"lateStart", st.started_late},
              {"encoder", stopped && stopped->backend ? Json(*stopped->backend) : Json(nullptr)},
              {"fallbacks", std::move(fallbacks)},
              {"bytes", stopped ? stopped->bytes.value_or(0) : 0},
              {"durationS", duration},
              {"error", error},
              {"version", std::string(kAppVersion)},
              {"queue", st.queue ? Json(std::string(first_scalars(*st.queue, kMaxQueueChars))) : Json(nullptr)}};
}

void store_pending_recording(UiState& ui, Pending p) {
  std::vector<Pending> removed;
  {
    // Held from load to save, so that another change made under the same lock is not overwritten
    // by this older copy. The files are removed after it is released.
    std::lock_guard l(state_lock());
    State s = load_state();
    s.pendingClips.push_back(std::move(p));
    const std::int64_t oldest = clock().now_ms() - kPendingMaxAgeMs;
    std::vector<Pending> kept;
    for (std::size_t i = 0; i < s.pendingClips.size(); ++i) {
      Pending& q = s.pendingClips[i];
      // With five entries, i = 0 and 1 fall out (1 + 3 < 5) and i = 2 to 4 stay. The new recording
      // was appended last, so it counts as one of the three; the age limit applies to those as
      // well.
      const bool among_last = i + kKeptPending >= s.pendingClips.size();
      if (!among_last || q.stopped_at_ms < oldest)
        removed.push_back(std::move(q));
      else
        kept.push_back(std::move(q));
    }
    s.pendingClips = std::move(kept);
    if (auto r = save_state(s); !r)
      ui.log_line(fmt::format("Could not save the pending recording: {}", r.error().message()));
  }
  for (const Pending& q : removed)
    ui.log_line(sync_services().clips->remove_match_recording(q.file, "its match never synced"));
}

std::size_t adopt_unfinished_recordings(UiState& ui) {
  std::error_code ec;
  // Paths are gathered before any work, so entries are not deleted from a folder still being
  // iterated. If the folder cannot be opened the list is empty and nothing is adopted.
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(unfinished_journal_dir(), ec))
    if (e.path().extension() == ".json") entries.push_back(e.path());
  std::size_t adopted = 0;
  for (const fs::path& entry : entries) {
    auto json = read_json_file(entry);
    auto p = json ? read_pending(*json) : Result<Pending>(fail("unreadable"));
    if (p && !p->file.empty()) {
      struct stat st {};
      if (::stat(p->file.c_str(), &st) == 0 && st.st_size > 0) {
        // Seconds and nanoseconds joined into Unix ms: 1,000 s and 250,000,000 ns give 1,000,250.
        p->stopped_at_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                           st.st_mtim.tv_nsec / 1'000'000;
        const State s = load_state();
        // The recording may have reached the pending list before its journal entry was removed;
        // adding it again would list the same file twice.
        const bool listed = std::any_of(s.pendingClips.begin(), s.pendingClips.end(),
                                        [&](const Pending& q) { return q.file == p->file; });
        if (!listed) {
          store_pending_recording(ui, std::move(*p));
          ++adopted;
        }
      }
    }
    // Runs for every entry, adopted or not, so an unreadable one is not tried again at each start.
    fs::remove(entry, ec);
  }
  return adopted;
}

// The one place that cuts hot-key clips: the clip library's cutter does the cutting and writes
// the sidecars.
void cut_hotkey_clips(UiState& ui, const Pending& p) {
  ClipCutter& clips = *sync_services().clips;
  auto tools = sync_services().capture->ffmpeg_and_encoder();
  if (!tools) {
    ui.log_line(
        "The clip key was pressed, but clips cannot be cut without ffmpeg — see the Clips tab.");
    return;
  }
  std::size_t cut = 0;
  Result<void> outcome;
  {
    ClipWorkGuard work;
    const fs::path recording(p.file);
    const fs::path clips_dir = data_dir() / "clips";
    std::error_code ec;
    if (!fs::exists(recording, ec)) {
      outcome = fail("the recording is gone");
    } else {
      fs::create_directories(clips_dir, ec);
      // If the file's length cannot be probed, the time between start and stop stands in for it.
      const std::int64_t duration =
          clips.probe_duration_ms(tools->ffmpeg, recording).value_or(p.stopped_at_ms - p.started_at_ms);
      const auto audio = clips.recording_audio_track(p);
      for (std::size_t i = 0; i < p.manual.size(); ++i) {
        // Presses are Unix ms, so this is the offset into the recording. The clip runs from 20 s
        // before it to 5 s after, held within the recording: a press at 12 s gives 0 to 17 s, and
        // one at 60 s of a 62 s recording gives 40 to 62 s.
        const std::int64_t t = p.manual[i] - p.started_at_ms;
        const std::int64_t start = std::max<std::int64_t>(t - 20'000, 0);
        const std::int64_t end = std::min<std::int64_t>(t + 5'000, duration);
        const std::int64_t length = end - start;
        // Also drops presses well outside the recording, whose length comes out short or negative:
        // a press at 80 s of 62 s gives 60 to 62 s, only 2 s.
        if (length < 3'000) continue;
        const fs::path out = manual_clip_name(clips_dir, p.manual[i], i);
        auto made = clips.cut_clip(*tools, recording, audio, start, length, out);
        // A failed cut ends the loop, but clips made before it stay and are counted. A result
        // without a size is passed over and the next press is tried.
        if (!made) {
          outcome = std::unexpected(std::move(made.error()));
          break;
        }
        if (!*made) continue;
        ClipFacts meta;
        meta.file = out.string();
        meta.kind = "manual";
        meta.label = "Clipped";
        meta.created_ms = clock().now_ms();
        meta.duration_ms = length;
        meta.bytes = **made;
        clips.write_new_clip_meta(meta);
        ++cut;
      }
    }
  }
  if (!outcome)
    ui.log_line(fmt::format("Could not cut your manual clips: {}", outcome.error().message()));
  if (cut == 0) {
    ui.log_line("The clip key was pressed, but nothing could be cut at those moments.");
    return;
  }
  const std::size_t presses = p.manual.size();
  ui.log_line(fmt::format("Saved {} manual clip{} from your {} press{}.", cut, plural(cut, "s"),
                          presses, plural(presses, "es")));
  ui.set_toast(fmt::format("{} clip{} saved.", cut, plural(cut, "s")));
}

void watch_recording(WatcherContext& ctx, ScoreMarks& marks, LastPresence& last,
                     const std::optional<Presence>& presence) {
  UiState& ui = *ctx.ui;
  Capture& cap = *ctx.cap;
  // The first turn counts as changed even when no game is open, so the service gets an initial
  // report.
  const bool changed = !last.known || !same_presence(presence, last.presence);
  const std::int64_t now_s = now_unix_secs();
  // An unchanged presence is reported again at most once a minute; an unchanged absence only
  // until one report of it went through.
  if (!changed) {
    if (!presence && last.sent_at_s != 0) return;
    if (presence && now_s - last.sent_at_s < kPresenceRepeatS) return;
  }

  // "pregame" and "ingame" both count as in a match, so moving between them neither stops nor
  // restarts the recording. A phase change always makes `changed` true, so the early returns above
  // cannot skip a start or an end.
  const bool in_game = presence && in_match_phase(*presence);
  const bool was_in_game = last.presence && in_match_phase(*last.presence);
  set_in_match(in_game);

  if (in_game && !was_in_game) {
    {
      std::lock_guard l(ctx.match_mu);
      ctx.match_state = new_match_recording_state(presence->queue_id);
    }
    start_match_recording(ctx, marks, presence->phase);
  } else if (was_in_game && !in_game) {
    std::optional<CaptureStatus> stopped;
    // The slot's lock is released again before stop_recording is called.
    if (capture_state(cap).active_recording.with([](auto& a) { return a.has_value(); })) {
      auto r = stop_recording(cap);
      if (!r) {
        ui.log_line(fmt::format("Could not stop recording: {}", r.error().message()));
      } else {
        stopped = *r;
        if (!r->error) {
          ui.log_line(fmt::format("Match over — {:.0f} MB recorded, waiting for the match to sync.",
                                  static_cast<double>(r->bytes.value_or(0)) / 1048576.0));
        } else {
          ui.log_line(fmt::format("Match over — NOTHING WAS RECORDED. {}", *r->error));
          ui.log_line("The screen recorder could not capture this display. Clips need it," +
                      kGap + "so none will be cut.");
        }
        // Taking the recording empties the slot, so it is handed on only once. A recording that
        // ended with an error is passed as empty, which keeps it out of aim reading.
        if (auto p = capture_state(cap).last_finished.take())
          hand_on_recording(ui, std::move(*p), take_score_marks(marks), r->error.has_value());
      }
    }

    MatchRecordingState st;
    {
      std::lock_guard l(ctx.match_mu);
      // Moved out under the lock, so the request below runs without holding match_mu, and the next
      // match does not inherit this one's state.
      st = std::exchange(ctx.match_state, MatchRecordingState{});
    }
    if (st.present) {
      auto sent = authorized_request(
          {"/api/kelvane/recording-report", recording_report(st, stopped), Method::Post});
      if (!sent)
        ui.log_line(fmt::format("Could not send the recording report to Brenx: {}",
                                sent.error().message()));
    }
  }

  auto sent = authorized_request({"/api/kelvane/presence", presence_report(presence), Method::Post});
  // Stored even when the report failed; otherwise the next turn would see the same phase change
  // again and start or end the match twice.
  last.presence = presence;
  last.known = true;
  if (!sent) {
    if (changed)
      ui.log_line(fmt::format("Could not update your status on Brenx: {}", sent.error().message()));
    // Zero makes the next turn retry at once, both for a presence and for an absence. The game
    // fields stay as they were until a report succeeds.
    last.sent_at_s = 0;
    return;
  }
  if (changed) ui.log_line(status_line(presence));
  update_game_fields(ui, presence);
  last.sent_at_s = now_s;
}

}  // namespace brenx
