/*
 * Walks the clips folder again and again and reads the kill feed of clips still waiting for it. A
 * pass first collects candidates from the listing, then takes them one by one, reading each
 * sidecar afresh because the wait before a clip can be long. Failures are counted per file in the
 * filler, so passes must share one object for the retry limit to hold.
 */
#include "clips/markfill.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <thread>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/shell_api.hpp"
#include "app/ui_state.hpp"
#include "capture/encoders.hpp"
#include "clips/clip_kill_feed.hpp"
#include "clips/library.hpp"
#include "common/clock.hpp"
#include "common/threads.hpp"
#include "platform/priority.hpp"

namespace brenx {

namespace fs = std::filesystem;

MarkfillCounts MarkFiller::pass() {
  MarkfillCounts counts;
  std::vector<ClipMeta> candidates;
  for (auto& m : list_clips(data_dir() / "clips")) {
    if (m.marks_checked || !clip_wants_kill_feed(m)) continue;
    std::error_code ec;
    if (!fs::exists(m.file, ec)) continue;
    // The count goes up with each failed read: after failures in three passes it stands at 3, and
    // the fourth pass skips the clip.
    if (auto f = failures_.find(m.file); f != failures_.end() && f->second >= kTriesPerRun) continue;
    candidates.push_back(std::move(m));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ClipMeta& a, const ClipMeta& b) { return a.created_ms > b.created_ms; });
  // Asked again before each clip, with no limit on the wait, so a pass can stay here for as long
  // as the program is busy.
  for (const auto& candidate : candidates) {
    while (busy_reason(*app_.ui, *app_.cap)) clock().sleep_ms(30'000);
    const auto ffmpeg = find_ffmpeg(*app_.cap);
    // Ends the walk but not the summary below; the clips left over stay candidates for the next
    // pass.
    if (!ffmpeg) break;
    // Another part of the program may have read or changed the clip meanwhile.
    auto meta = read_clip_meta(candidate.file);
    if (!meta || meta->marks_checked || !clip_wants_kill_feed(*meta)) continue;
    if (auto read = read_clip_kill_feed(*ffmpeg, *meta); !read) {
      // Left unchecked so that a later pass (or run) tries again; said once.
      if (failures_[meta->file]++ == 0)
        app_.ui->log_line(fmt::format("Kill markers: could not read the kill feed of {}: {}",
                                      fs::path(meta->file).filename().string(),
                                      read.error().full()));
      continue;
    }
    // Counts only feeds that were read: three read with kills found in one gives "checked 3
    // earlier clips, 1 with markers".
    ++counts.checked;
    if (!meta->marks.empty()) ++counts.with_marks;
    // Sent for an empty result too.
    if (app_.shell) {
      Json payload = Json::object();
      payload["file"] = meta->file;
      payload["marks"] = kill_marks_to_json(meta->marks);
      app_.shell->emit("clips-marks", payload);
    }
  }
  if (counts.checked > 0)
    app_.ui->log_line(fmt::format("Kill markers: checked {} earlier clip{}, {} with markers.",
                                  counts.checked, counts.checked == 1 ? "" : "s",
                                  counts.with_marks));
  return counts;
}

void start_markfill_thread(const App& app) {
  // Without a thread the earlier clips keep their markers unchecked; the log says why.
  (void)start_detached("the kill markers' check", [app] {
    ::pthread_setname_np(::pthread_self(), "markfill");
    // The game and the UI come first.
    platform::lower_thread_priority();
    // Lives outside the loop so that its failure counts outlast a pass.
    MarkFiller filler(app);
    clock().sleep_ms(60'000);
    for (;;) {
      filler.pass();
      clock().sleep_ms(600'000);
    }
  });
}

}  // namespace brenx
