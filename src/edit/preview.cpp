#include "edit/preview.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "edit/normalize.hpp"
#include "edit/probe.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"

namespace brenx {

namespace fs = std::filesystem;

PreviewWindow preview_window(double total, double from, double seconds) {
  PreviewWindow w;
  w.start = std::isfinite(from) ? std::clamp(from, 0.0, std::max(total - 0.5, 0.0)) : 0.0;
  const double wanted = std::isfinite(seconds) ? std::clamp(seconds, 1.0, 12.0) : 6.0;
  const double rest = total - w.start;
  w.length = std::max(std::isnan(rest) ? wanted : std::min(wanted, rest), 0.5);
  return w;
}

fs::path prune_previews(const fs::path& data_dir) {
  const fs::path folder = data_dir / "previews";
  std::error_code ec;
  fs::create_directories(folder, ec);
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    auto t = it->last_write_time(e2);
    if (!e2) entries.push_back({it->path(), t});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (size_t i = 3; i < entries.size(); ++i)
    if (fs::is_regular_file(entries[i].path, ec)) fs::remove(entries[i].path, ec);
  return folder;
}

Result<fs::path> reserve_output(const fs::path& folder, const std::string& stem) {
  for (int n = 0; n < 1000; ++n) {
    fs::path p = folder / (n == 0 ? stem + ".mp4" : fmt::format("{}-{}.mp4", stem, n));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      return p;
    }
    if (errno != EEXIST) return fail(os_error_text(errno));
  }
  return fail("every output name is taken");
}

Result<std::string> render_edit_preview(const FfmpegChoice& ffmpeg, const fs::path& clip,
                                        const Edit& edit, double from, double seconds,
                                        std::shared_ptr<RenderJob> job, const fs::path& data_dir,
                                        std::function<void(double)> progress) {
  auto info = probe_clip(ffmpeg.ffmpeg, clip);
  if (!info) return fail(std::move(info.error()));
  auto cleaned = normalize_edit(edit, info->duration);
  if (!cleaned) return fail(std::move(cleaned.error()));
  const PreviewWindow window = preview_window(edit_output_length(*cleaned), from, seconds);

  const fs::path folder = prune_previews(data_dir);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto output = reserve_output(folder, fmt::format("edit-{}", now));
  if (!output) return fail(std::move(output.error()).context("making the preview file"));
  auto work = JobFolder::make(data_dir / "edit-scratch");
  if (!work) return fail(std::move(work.error()));

  RenderOptions options;
  options.preview = true;
  options.from = window.start;
  options.seconds = window.length;
  options.height = 540;
  options.job = std::move(job);
  options.progress = std::move(progress);
  auto r = render_edit(ffmpeg.ffmpeg, ffmpeg.codec, ffmpeg.hardware, clip, *info, *cleaned,
                       *output, work->path(), options);
  if (!r) return fail(std::move(r.error()));
  return lossy_utf8(output->string());
}

}  // namespace brenx
