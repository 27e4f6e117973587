#include "clips/library_commands.hpp"

#include <algorithm>

#include "app/commands.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/ui_state.hpp"
#include "app/wrappers.hpp"
#include "capture/encoders.hpp"
#include "clips/clip_path.hpp"
#include "clips/library.hpp"
#include "clips/raw.hpp"
#include "clips/thumbnail.hpp"
#include "common/text.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGiB = 1073741824ULL;

// A refusal that keeps its cause: "deleting the clip: Permission denied", not the outer words
// alone, so the user can tell what stood in the way.
template <class T>
Result<T> with_cause(Result<T> r) {
  if (!r) return fail(r.error().full());
  return r;
}

// "more" and "fewer" stay; every other text counts as "standard".
std::string normalise_sensitivity(const std::string& level) {
  return level == "more" || level == "fewer" ? level : "standard";
}

std::string_view sensitivity_line(const std::string& level) {
  if (level == "more") return "Clipping: more clips — every 2K round and clutch attempt too.";
  if (level == "fewer")
    return "Clipping: fewer clips — aces, 4Ks and won clutches, the best three a match.";
  return "Clipping: standard — triple kills and up, clutches and clutch attempts.";
}

// The clips_list answer: the clips, the storage the cap covers, and the clip settings.
OJson clips_list_answer() {
  const State s = load_state();
  const fs::path data = data_dir();
  const fs::path folder = clips_dir();
  OJson clips = OJson::array();
  std::uint64_t bytes = 0;
  for (const auto& c : list_clips(folder)) {
    bytes += c.bytes;
    clips.push_back(clip_meta_json(c));
  }
  // Film's share is what the cap counts of it: a folder Film keeps but does not list (a damaged
  // or copied film.json) is nothing the cap or the pages can free.
  bytes += raw_recordings_bytes(folder) + sync_services().storage->film_folder_bytes(data);
  OJson o = OJson::object();
  o["clips"] = std::move(clips);
  o["bytes"] = bytes;
  o["cap_bytes"] = s.clipCapBytes.value_or(kDefaultClipCapBytes);
  o["auto_clip"] = s.autoClip.value_or(false);
  o["sensitivity"] = s.clipSensitivity.value_or("standard");
  return o;
}

// Sets one of the user's marks on the listed clip named exactly `file`.
Result<void> set_mark(const std::string& file, bool ClipMeta::*mark, bool on) {
  if (auto checked = check_clip_path(file); !checked) return std::unexpected(checked.error());
  auto clips = list_clips(clips_dir());
  auto it = std::find_if(clips.begin(), clips.end(),
                         [&](const ClipMeta& c) { return c.file == file; });
  if (it == clips.end()) return fail("No such clip.");
  // Under the sidecar lock, so a slow writer of the same sidecar cannot undo the mark.
  auto changed = update_clip_meta(file, [&](ClipMeta& m) { m.*mark = on; });
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace

void register_clip_commands(Dispatcher& d, const App& app) {
  auto ui = app.ui;
  auto shell = app.shell;

  // Each reads the whole folder (and clips_thumbnail may run ffmpeg), so they run as tasks and
  // the window never waits for them.
  add_async(d, "clips_list", [] { return clips_list_answer(); });

  add_async(d, "clips_delete", {"file"}, [](const std::string& file) -> Result<void> {
    auto clip = check_clip_path(file);
    if (!clip) return std::unexpected(clip.error());
    return with_cause(delete_clip(*clip));
  });

  add_async(d, "clips_favorite", {"file", "on"}, [](const std::string& file, bool on) {
    return set_mark(file, &ClipMeta::favorite, on);
  });
  add_async(d, "clips_keep", {"file", "keep"}, [](const std::string& file, bool keep) {
    return set_mark(file, &ClipMeta::kept, keep);
  });

  add_async_after(d, "clips_thumbnail", {"file"}, encoder_gate(app.cap),
            [cap = app.cap](const std::string& file) -> Result<std::string> {
              auto clip = check_clip_path(file);
              if (!clip) return std::unexpected(clip.error());
              auto meta = read_clip_meta(*clip);
              if (!meta) return fail("That clip has no metadata.");
              if (auto present = check_existing_clip(file); !present)
                return std::unexpected(present.error());
              auto tools = require_ffmpeg(*cap);
              if (!tools) return fail(std::move(tools.error()));
              auto image = with_cause(
                  make_thumbnail(tools->ffmpeg, *clip, meta->duration_ms, meta->kills));
              if (!image) return std::unexpected(image.error());
              return lossy_utf8(image->string());
            });

  // The file manager may take a moment to answer: a task, so the window never waits. A path
  // outside the folder is ignored; the desktop's error is the answer when nothing could be shown.
  add_async(d, "clips_reveal", {"file"}, [shell](const std::string& file) -> Result<void> {
    if (!check_clip_path(file)) return {};
    return shell->reveal(file);
  });

  add_sync(d, "set_clip_sensitivity", {"level"}, [ui](const std::string& level) {
    std::string normal = normalise_sensitivity(level);
    update_state([&](State& s) { s.clipSensitivity = normal; });
    ui->log_line(sensitivity_line(normal));
  });

  // Enforcing a smaller cap deletes files, which may take a while: a task, not the window's
  // thread.
  add_async(d, "set_clip_cap", {"gb"}, [](std::uint64_t gb) {
    const std::uint64_t cap = gb == 0 ? kGiB : std::min<std::uint64_t>(gb, 100) * kGiB;
    update_state([&](State& s) { s.clipCapBytes = cap; });
    sync_services().storage->enforce_storage_cap(data_dir(), cap);
  });
}

}  // namespace brenx
