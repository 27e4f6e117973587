#include "clips/library_commands.hpp"

#include <fmt/format.h>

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
#include "common/bounded_read.hpp"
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

// The clips_list answer: the clips, the storage the cap covers, and the clip settings. A sidecar
// that could not be read in time is left out, as a damaged one is; the log says which, once
// while it stays stuck, since its clip is not gone and shows again once its drive answers.
OJson clips_list_answer(UiState* ui) {
  const State s = load_state();
  const fs::path data = data_dir();
  const fs::path folder = clips_dir();
  ClipListing listing = read_clip_listing(folder);
  if (ui) {
    if (listing.folder_late && first_to_tell_stuck(read_key(folder)))
      ui->log_line("Clips: the clips folder could not be read in time, so no clip is listed.");
    for (const fs::path& sidecar : listing.late)
      if (first_to_tell_stuck(read_key(sidecar)))
        ui->log_line(fmt::format("Clips: the clip record \"{}\" could not be read in time and is left out of the list.",
                                 lossy_utf8(sidecar.filename().string())));
  }
  OJson clips = OJson::array();
  std::uint64_t bytes = 0;
  for (const auto& c : listing.clips) {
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

  // These read the folder and its sidecars, and clips_thumbnail the clip, which may lie on a
  // drive that stopped answering: each runs on a thread of its own with its reads bounded, never
  // on the window's thread nor holding one of the pool that other commands need.
  add_reading(d, "clips_list", [ui] { return clips_list_answer(ui.get()); });

  add_async(d, "clips_delete", {"file"}, [](const std::string& file) -> Result<void> {
    auto clip = check_clip_path(file);
    if (!clip) return std::unexpected(clip.error());
    return with_cause(delete_clip(*clip));
  });

  add_reading(d, "clips_favorite", {"file", "on"}, [](const std::string& file, bool on) {
    return set_mark(file, &ClipMeta::favorite, on);
  });
  add_reading(d, "clips_keep", {"file", "keep"}, [](const std::string& file, bool keep) {
    return set_mark(file, &ClipMeta::kept, keep);
  });

  add_reading_after(d, "clips_thumbnail", {"file"}, encoder_gate(app.cap),
            [cap = app.cap](const std::string& file) -> Result<std::string> {
              auto clip = check_clip_path(file);
              if (!clip) return std::unexpected(clip.error());
              auto meta = read_clip_meta_in_time(*clip);
              if (!meta) return fail(std::move(meta.error()));
              if (!*meta) return fail("That clip has no metadata.");
              if (auto present = check_existing_clip(file); !present)
                return std::unexpected(present.error());
              auto tools = require_ffmpeg(*cap);
              if (!tools) return fail(std::move(tools.error()));
              auto image = with_cause(
                  make_thumbnail(tools->ffmpeg, *clip, (*meta)->duration_ms, (*meta)->kills));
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

  // Enforcing a smaller cap lists the clips and deletes files, which may take a while: on a
  // thread of its own, as the list.
  add_reading(d, "set_clip_cap", {"gb"}, [](std::uint64_t gb) {
    const std::uint64_t cap = gb == 0 ? kGiB : std::min<std::uint64_t>(gb, 100) * kGiB;
    update_state([&](State& s) { s.clipCapBytes = cap; });
    sync_services().storage->enforce_storage_cap(data_dir(), cap);
  });
}

}  // namespace brenx
