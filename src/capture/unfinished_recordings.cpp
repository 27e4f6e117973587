#include "capture/unfinished_recordings.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "app/paths.hpp"
#include "capture/match_recorder.hpp"
#include "capture/pending_recordings.hpp"
#include "common/files.hpp"

namespace brenx {

namespace {

std::filesystem::path journal_entry(const std::filesystem::path& video) {
  return unfinished_journal_dir() / (video.stem().string() + ".json");
}

}  // namespace

std::filesystem::path unfinished_journal_dir() { return data_dir() / "recordings-in-progress"; }

void note_unfinished_recording(const Pending& p) {
  std::error_code ec;
  std::filesystem::create_directories(unfinished_journal_dir(), ec);
  // A journal that cannot be written only costs the recording's adoption after a crash.
  (void)write_json_atomic(journal_entry(p.file), to_json(p));
}

void forget_unfinished_recording(const std::filesystem::path& video) {
  std::error_code ec;
  std::filesystem::remove(journal_entry(video), ec);
}

std::size_t adopt_unfinished_recordings(UiState& ui) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (const auto& e : std::filesystem::directory_iterator(unfinished_journal_dir(), ec))
    if (e.path().extension() == ".json") entries.push_back(e.path());
  std::size_t adopted = 0;
  for (const std::filesystem::path& entry : entries) {
    auto json = read_json_file(entry);
    auto p = json ? read_pending(*json) : Result<Pending>(fail("unreadable"));
    if (p && !p->file.empty()) {
      struct stat st {};
      if (!is_match_recording(p->file)) {
        // A recording made by hand stays where it is, as one stopped by hand does: it belongs
        // to no match, so it never waits for clips and is never removed with a match's.
        if (::stat(p->file.c_str(), &st) == 0 && st.st_size > 0) {
          ui.log_line(fmt::format("Kept the recording that stopped when Brenx did: {}",
                                  p->file));
          ++adopted;
        }
      } else if (::stat(p->file.c_str(), &st) == 0 && st.st_size > 0) {
        p->stopped_at_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                           st.st_mtim.tv_nsec / 1'000'000;
        p->adopted = true;
        const State s = load_state();
        // Stored already when the program stopped between keeping it and this entry's removal.
        const bool listed = std::any_of(s.pendingClips.begin(), s.pendingClips.end(),
                                        [&](const Pending& q) { return q.file == p->file; });
        if (!listed) {
          ui.log_line(fmt::format(
              "Kept {:.0f} MB of a match recorded before Brenx stopped unexpectedly; its clips are "
              "cut once the match syncs.",
              static_cast<double>(st.st_size) / 1048576.0));
          // Not kept: the entry stays for the next start.
          if (!store_pending_recording(ui, std::move(*p))) continue;
          ++adopted;
        }
      }
    }
    // Only after the recording is pending: a start that dies here adopts it again next time.
    std::filesystem::remove(entry, ec);
  }
  return adopted;
}

}  // namespace brenx
