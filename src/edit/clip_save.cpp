#include "edit/clip_save.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "clips/kill_marks.hpp"
#include "clips/library.hpp"
#include "common/text.hpp"
#include "edit/looks.hpp"
#include "edit/normalize.hpp"
#include "edit/probe.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"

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

Result<ClipMeta> render_edit_to_new_clip(const ClipSave& save) {
  auto prepared = prepare(save);
  if (!prepared) return fail(std::move(prepared.error()));
  const auto& [info, edit] = *prepared;
  auto output = reserve_new_edit_path(save.clip);
  if (!output) return fail(std::move(output.error()));
  auto work = JobFolder::make(save.data_dir / "edit-scratch");
  Result<std::uint64_t> bytes = work ? render_edit(save.ffmpeg.ffmpeg, save.ffmpeg.codec,
                                                   save.ffmpeg.hardware, save.clip, info, edit,
                                                   *output, work->path(), full_render(save))
                                     : Result<std::uint64_t>(fail(std::move(work.error())));
  if (!bytes) {
    // The name was reserved with an empty file: give it back.
    std::error_code ec;
    fs::remove(*output, ec);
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
  meta.duration_ms = rendered_ms(probe_clip(save.ffmpeg.ffmpeg, *output), edit);
  meta.bytes = *bytes;
  meta.score = old.score;
  meta.marks = map_marks_through_edit(edit, old.marks, meta.duration_ms);
  meta.marks_checked = true;
  meta.width = w;
  meta.height = h;
  meta.edited_from = old.file;
  // The new clip stands without its sidecar too; the listing shows it as a plain clip then.
  (void)write_clip_meta(meta);
  return meta;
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
  if (!rendered)
    return fail(fmt::format("{}. Your original clip is unchanged.", rendered.error().message()));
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
