#include "edit/clip_save.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "clips/kill_marks.hpp"
#include "clips/library.hpp"
#include "clips/thumbnail.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "edit/looks.hpp"
#include "edit/normalize.hpp"
#include "edit/probe.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"
#include "edit/job_folder.hpp"

namespace brenx {

namespace fs = std::filesystem;

std::vector<KillMark> map_marks_through_edit(const Edit& edit, std::span<const KillMark> marks,
                                             std::int64_t new_length_ms) {
  std::vector<KillMark> out;
  for (const auto& m : marks) {
    const std::int64_t t[] = {m.ms};
    auto mapped = map_times_through_edit(edit, t, new_length_ms);
    if (!mapped.empty()) out.push_back({mapped.front(), m.head});
  }
  sort_kill_marks(out);
  return out;
}

namespace {

struct Prepared {
  ClipInfo info;
  Edit edit;
};

Result<Prepared> prepare(const ClipSave& save) {
  auto info = probe_clip(save.ffmpeg.ffmpeg, save.clip);
  if (!info) return fail(std::move(info.error()));
  auto edit = normalize_edit(save.edit, info->duration);
  if (!edit) return fail(std::move(edit.error()));
  return Prepared{*info, std::move(*edit)};
}

RenderOptions full_render(const ClipSave& save) {
  RenderOptions o;
  o.job = save.job;
  o.progress = save.progress;
  return o;
}

// The rendered clip's length: its probe, else the edit's own length.
std::int64_t rendered_ms(const Result<ClipInfo>& probe, const Edit& edit) {
  return round_ms(probe ? probe->duration : edit_output_length(edit));
}

}  // namespace

Error original_unchanged(const Error& render_error) {
  return Error(fmt::format("{}. Your original clip is unchanged.", render_error.message()));
}

Error cancelled_save(bool in_place) {
  const Error cancelled = render_failed(kExportCancelled);
  return in_place ? original_unchanged(cancelled) : cancelled;
}

Result<ClipMeta> render_edit_to_new_clip(const ClipSave& save) {
  auto prepared = prepare(save);
  if (!prepared) return fail(std::move(prepared.error()));
  const auto& [info, edit] = *prepared;
  auto output = reserve_new_edit_path(save.clip);
  if (!output) return fail(std::move(output.error()));
  std::error_code ec;
  // The name was reserved with an empty file: a save that fails gives it back.
  auto give_back = [&] { fs::remove(*output, ec); };
  auto work = JobFolder::make(save.data_dir / "edit-scratch");
  if (!work) {
    give_back();
    return fail(std::move(work.error()));
  }
  // The render is named as the clip it becomes: a start after a crash between the sidecar and
  // the move finds it by that name (finish_interrupted_saves).
  const fs::path rendered = work->path() / output->filename();
  auto bytes = render_edit(save.ffmpeg.ffmpeg, save.ffmpeg.codec, save.ffmpeg.hardware, save.clip,
                           info, edit, rendered, work->path(), full_render(save));
  if (!bytes) {
    give_back();
    return fail(std::move(bytes.error()));
  }

  const auto [w, h] = output_size(edit.aspect, info.width, info.height);
  const ClipMeta& old = save.old;
  ClipMeta meta;
  meta.file = lossy_utf8(output->string());
  meta.kind = old.kind;
  meta.label = old.label;
  meta.round = old.round;
  meta.map = old.map;
  meta.agent = old.agent;
  meta.queue = old.queue;
  meta.match_id = old.match_id;
  meta.created_ms = save.now_ms;
  meta.duration_ms = rendered_ms(probe_clip(save.ffmpeg.ffmpeg, rendered), edit);
  meta.bytes = *bytes;
  meta.score = old.score;
  meta.marks = map_marks_through_edit(edit, old.marks, meta.duration_ms);
  meta.marks_checked = true;
  meta.width = w;
  meta.height = h;
  meta.edited_from = old.file;
  // The sidecar first, then the clip under its name: the library lists only clips with a
  // sidecar, so a clip put in place without one would be lost to the user. Once the sidecar is
  // written the save is made; a crash before the move is finished at the next start.
  if (auto written = write_clip_meta(meta); !written) {
    give_back();
    return fail(std::move(written.error()).context("saving the edit"));
  }
  if (auto moved = move_into_place(rendered, *output, system_swap_ops())) {
    fs::remove(clip_meta_path(*output), ec);
    give_back();
    return fail(Error(moved.message()).context("saving the edit"));
  }
  return meta;
}

namespace {

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::set<fs::path> finish_interrupted_saves(const fs::path& data_dir, fs::file_time_type started,
                                            const SweepLog& log) {
  return finish_interrupted_saves_in(data_dir, data_dir / "edit-scratch", data_dir / "clips",
                                     started, log);
}

namespace {

// The copies that moves of `target` onto another drive left when they were cut short.
void remove_beside_copies(const fs::path& target, fs::file_time_type started) {
  const std::string prefix = target.filename().string() + ".new-";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code e2;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !is_abandoned_beside_copy(name)) continue;
    if (it->is_symlink(e2) || !it->is_regular_file(e2) || it->last_write_time(e2) >= started || e2)
      continue;
    fs::remove(it->path(), e2);
  }
}

}  // namespace

std::set<fs::path> finish_interrupted_saves_in(const fs::path& data_dir, const fs::path& jobs,
                                               const fs::path& clips, fs::file_time_type started,
                                               const SweepLog& log) {
  std::set<fs::path> kept;
  if (!reached_as_built(data_dir, jobs)) return kept;
  std::error_code ec;
  for (fs::directory_iterator job(jobs, ec), end; !ec && job != end; job.increment(ec)) {
    std::error_code e2;
    if (job->is_symlink(e2) || !job->is_directory(e2) || job->last_write_time(e2) >= started ||
        e2)
      continue;
    bool finished = false, keep = false;
    for (fs::directory_iterator it(job->path(), e2); !e2 && it != end; it.increment(e2)) {
      std::error_code e3;
      const fs::path& rendered = it->path();
      if (rendered.extension() != ".mp4" || it->is_symlink(e3) || !it->is_regular_file(e3))
        continue;
      const fs::path target = clips / rendered.filename();
      // Only a save whose sidecar was written, naming this very file, and whose render is whole.
      // The sidecar's `bytes` is the size of this very render, which both savers measure before
      // the move: a render of that size is whole, and so is a clip of that size. The sidecar
      // lies in the clips folder, which may be on a drive that stopped answering: a sidecar that
      // does not answer in time may still name this render, which then stays for a later start.
      auto read = read_clip_meta_in_time(target);
      if (!read) {
        keep = true;
        if (log)
          log(fmt::format("Clips: the clip record \"{}\" could not be read in time, so the save of its "
                          "clip is finished at a later start.",
                          lossy_utf8(clip_meta_path(target).filename().string())));
        continue;
      }
      const std::optional<ClipMeta>& meta = *read;
      if (!meta || resolved(meta->file) != resolved(target)) continue;
      if (fs::file_size(rendered, e3) != meta->bytes || e3) continue;
      const auto standing = fs::symlink_status(target, e3);
      if (fs::exists(standing) && !fs::is_regular_file(standing)) continue;  // not ours to replace
      remove_beside_copies(target, started);
      const bool there = fs::exists(standing);
      if (there && fs::file_size(target, e3) == meta->bytes && !e3) continue;  // whole already
      // What stands under the name is the empty placeholder of a new clip, or part of a copy
      // that an older build made straight onto the name: the whole render takes its place.
      auto moved = move_file(rendered, target, there);
      if (moved && *moved)
        finished = true;
      else
        keep = true;  // the render is the only whole copy: it stays for the next start
    }
    if (keep)
      kept.insert(job->path());
    else if (finished)  // the move changed the folder, which would then look like one of this run's
      fs::remove_all(job->path(), e2);
  }
  return kept;
}

Result<ClipMeta> render_edit_in_place(const ClipSave& save, const SwapOps& ops) {
  auto prepared = prepare(save);
  if (!prepared) return fail(std::move(prepared.error()));
  const auto& [info, edit] = *prepared;
  auto work = JobFolder::make(save.data_dir / "edit-scratch");
  if (!work) return fail(std::move(work.error()));
  const std::string stem =
      save.clip.has_filename() ? lossy_utf8(save.clip.stem().string()) : "clip";
  const fs::path scratch = work->path() / fmt::format("replace-{}.mp4", stem);

  auto rendered = render_edit(save.ffmpeg.ffmpeg, save.ffmpeg.codec, save.ffmpeg.hardware,
                              save.clip, info, edit, scratch, work->path(), full_render(save));
  if (!rendered) return fail(original_unchanged(rendered.error()));
  const auto probe = probe_clip(save.ffmpeg.ffmpeg, scratch);
  if (auto placed = put_in_place(scratch, save.clip, ops); !placed)
    return fail(std::move(placed.error()));

  const std::int64_t duration_ms = rendered_ms(probe, edit);
  std::error_code ec;
  const auto size = fs::file_size(save.clip, ec);
  const auto [ow, oh] = output_size(edit.aspect, info.width, info.height);
  auto change = [&](ClipMeta& m) {
    m.duration_ms = duration_ms;
    m.bytes = ec ? 0 : size;
    m.width = probe ? probe->width : ow;
    m.height = probe ? probe->height : oh;
    m.kills = map_times_through_edit(edit, m.kills, duration_ms);
    m.heads = map_times_through_edit(edit, m.heads, duration_ms);
    m.marks = map_marks_through_edit(edit, m.marks, duration_ms);
    if (!m.edited_from) m.edited_from = m.file;
  };
  // Under the sidecar lock: marks the user set while the render ran survive.
  auto updated = update_clip_meta(save.clip, change);
  ClipMeta meta = updated ? *updated : save.old;
  if (!updated) change(meta);
  remove_clip_images(save.clip);
  (void)make_thumbnail(save.ffmpeg.ffmpeg, save.clip, meta.duration_ms, meta.kills);
  return meta;
}

}  // namespace brenx
