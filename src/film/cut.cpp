#include "film/cut.hpp"

#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/busy.hpp"
#include "common/files.hpp"
#include "film/fights.hpp"

namespace brenx::film {

namespace {

using Wide = __int128;

// Times from the report may lie anywhere; a thumbnail time outside the clip is brought in.
std::int64_t clip_offset(std::int64_t at_ms, std::int64_t from_ms, std::int64_t less = 0) {
  Wide v = Wide(at_ms) - from_ms - less;
  return v < 0 ? 0 : v > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                                                                   : static_cast<std::int64_t>(v);
}

std::optional<std::uint64_t> file_bytes(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

// One window through part.mp4 into `clip`: Ok when a usable clip came of it; otherwise nothing
// new is left behind, and TimedOut or Spun says that the run was killed by its bounds.
QuietRun cut_window(const std::string& recording, std::int64_t from_ms, std::int64_t to_ms, const FilmTool& tool,
                    const fs::path& part, const fs::path& clip) {
  std::int64_t length = static_cast<std::int64_t>(Wide(to_ms) - from_ms);
  QuietRun ran = QuietRun::Failed;
  auto attempt = [&](const FilmTool& t) {
    ran = run_quiet(t.ffmpeg, cut_fight_clip(recording, from_ms, length, t, part));
    auto size = file_bytes(part);
    return ran == QuietRun::Ok && size && *size > kMinClipBytes;
  };
  bool made = attempt(tool);
  // A hardware encoder that cannot run here (no driver, or options it refuses) leaves nothing;
  // the software encoder always can. A run that stalled or spun is no fault of the encoder: a
  // second one would wait as long on the recording, or loop as long on its damage.
  if (!made && tool.hardware && !stopped(ran)) made = attempt(FilmTool{tool.ffmpeg, "libx264", false});
  std::error_code ec;
  if (made) {
    fs::rename(part, clip, ec);
    if (!ec) return QuietRun::Ok;
  }
  fs::remove(part, ec);
  return stopped(ran) ? ran : QuietRun::Failed;
}

struct Cut {
  fs::path clip;
  fs::path image;
  std::int64_t from_ms;
  std::int64_t to_ms;
  std::int64_t thumb_ms;  // into the clip
};

bool clip_made(const fs::path& clip) {
  auto size = file_bytes(clip);
  return size && *size > kMinClipBytes;
}

}  // namespace

CutOutcome cut_film_entry(const fs::path& data, const Entry& entry, const Json& report, const FilmTool& tool) {
  const std::string& key = entry.key;
  const fs::path recording = film_recording(entry);
  if (film_entry_deleted(data, key)) return {};
  std::error_code ec;
  fs::create_directories(film_dir(data, key), ec);

  std::optional<Json> review = read_json_file(review_path(data, key));
  const Json* said = review ? &*review : nullptr;
  std::vector<Cut> cuts;
  std::vector<FightWindow> lost = fight_windows(report);
  for (const auto& w : lost)
    cuts.push_back({fight_clip_path(data, key, w.life), fight_image_path(data, key, w.life), w.from_ms, w.to_ms,
                    clip_offset(w.death_ms, w.from_ms, 500)});
  for (const auto& w : pick_fights(report, said))
    cuts.push_back({named_fight_clip_path(data, key, w.name()), named_fight_image_path(data, key, w.name()),
                    w.from_ms, w.to_ms, clip_offset(w.moment_ms, w.from_ms)});

  fs::path part = part_path(data, key);
  int failures = 0;
  CutOutcome out;
  for (const Cut& c : cuts) {
    if (in_match() || film_entry_deleted(data, key)) return {};
    if (!clip_made(c.clip)) {
      const QuietRun cut = cut_window(recording.string(), c.from_ms, c.to_ms, tool, part, c.clip);
      if (cut != QuietRun::Ok) {
        ++failures;
        // A recording that cannot be read in time (a drive that stopped answering), or that
        // ffmpeg loops on, would hold every window as long: the entry counts one failed
        // attempt, and the job goes on.
        out.spun = cut == QuietRun::Spun;
        if (stopped(cut)) break;
        continue;
      }
    }
    if (!exists_at(c.image)) (void)run_quiet(tool.ffmpeg, fight_thumbnail(c.clip, c.thumb_ms, c.image));
  }
  film_job_services().make_seen_images(data, key, report, tool);
  if (film_entry_deleted(data, key)) return {};

  out.end = failures > 0 ? CutOutcome::End::Failed : CutOutcome::End::Done;
  for (const auto& w : lost)
    if (exists_at(fight_clip_path(data, key, w.life))) ++out.lost;
  // Every won fight whose clip is there counts, picked this time or not.
  for (const auto& w : won_fights(report, said))
    if (exists_at(named_fight_clip_path(data, key, w.name()))) ++out.won;
  return out;
}

void remove_interrupted_parts(const fs::path& data, fs::file_time_type started) {
  if (!reached_without_links(data, film_root(data))) return;
  std::error_code ec;
  for (fs::directory_iterator it(film_root(data), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Match folders only: a link is not followed out of the Film folder.
    if (it->is_symlink(e2) || !it->is_directory(e2)) continue;
    const fs::path part = part_path(data, it->path().filename().string());
    const auto status = fs::symlink_status(part, e2);
    if (e2 || status.type() != fs::file_type::regular) continue;
    if (fs::last_write_time(part, e2) < started && !e2) fs::remove(part, e2);
  }
}

}  // namespace brenx::film
