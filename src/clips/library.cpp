#include "clips/library.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_set>

#include "app/commands.hpp"
#include "app/paths.hpp"
#include "app/state.hpp"
#include "app/wrappers.hpp"
#include "capture/encoders.hpp"
#include "clips/cut.hpp"
#include "clips/raw.hpp"
#include "common/files.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "sync/services.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

struct Candidate {
  fs::path path;
  std::optional<std::uint64_t> bytes;  // read when first needed: adoption is rare
};

struct Found {
  ClipMeta meta;
  fs::path sidecar;
  bool present = false;
};

// Whether a record's `file` may be acted on, and whether it is there. The usual case, a plain
// file directly in the folder that the listing showed, costs nothing more; a name the listing
// did not show costs one lstat; anything else (a link, a sub-folder) takes the full check with
// links followed.
struct Placement {
  bool inside = false;
  bool present = false;
};
Placement place(const fs::path& folder, const std::unordered_set<std::string>& plain_files,
                const fs::path& file) {
  std::error_code ec;
  const bool direct = file.has_filename() && file.filename() != ".." &&
                      file.filename() != "." && file.parent_path() == folder;
  if (direct) {
    if (plain_files.contains(file.filename().native())) return {true, true};
    const auto st = fs::symlink_status(file, ec);
    if (st.type() == fs::file_type::not_found) return {true, false};
    if (!ec && st.type() != fs::file_type::symlink) return {true, true};
  }
  if (!is_inside(folder, file)) return {};
  return {true, exists_at(file)};
}

// The folder held open while its sidecars are read, so that each is opened by its name alone.
class FolderHandle {
 public:
  explicit FolderHandle(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A sidecar's text, read by its name in the open folder (or by its path without one).
std::optional<std::string> read_in(int dir, const fs::path& sidecar) {
  if (dir < 0) {
    auto text = read_file(sidecar);
    return text ? std::optional(std::move(*text)) : std::nullopt;
  }
  const int fd = ::openat(dir, sidecar.filename().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Points a lost record at the one unclaimed MP4 of its size: the sidecar moves beside it.
bool adopt(Found& f, std::vector<Candidate>& candidates, std::vector<fs::path>& claimed) {
  const Candidate* match = nullptr;
  for (auto& c : candidates) {
    if (!c.bytes) {
      std::error_code ec;
      auto size = fs::file_size(c.path, ec);
      c.bytes = ec ? std::numeric_limits<std::uint64_t>::max() : size;
    }
    if (*c.bytes != f.meta.bytes) continue;
    if (std::find(claimed.begin(), claimed.end(), c.path) != claimed.end()) continue;
    if (match) return false;  // two of that size: leave it to the user
    match = &c;
  }
  if (!match) return false;
  f.meta.file = lossy_utf8(match->path.string());
  claimed.push_back(match->path);
  (void)write_clip_meta(f.meta);
  if (clip_meta_path(match->path) != f.sidecar) {
    std::error_code ec;
    fs::remove(f.sidecar, ec);
  }
  return true;
}

}  // namespace

std::vector<ClipMeta> list_clips(const fs::path& folder_in) {
  // Records name their files with the folder as it was given to the program; compare alike.
  fs::path folder = folder_in.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  std::vector<Candidate> candidates;
  std::vector<fs::path> sidecars;
  // The listing's regular files (its type comes with the entry, no stat needed).
  std::unordered_set<std::string> plain_files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const auto ext = p.extension();
    std::error_code type_ec;
    if (ext == ".mp4") {
      candidates.push_back({p, std::nullopt});
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec))
        plain_files.insert(p.filename().native());
    } else if (ext == ".json") {
      sidecars.push_back(p);
    } else if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) {
      plain_files.insert(p.filename().native());
    }
  }

  const FolderHandle dir(folder);
  // Reading and parsing the sidecars is most of the work: spread it over a few threads, each
  // with its own stretch, so that the listing keeps the folder's order.
  std::vector<std::optional<Found>> read(sidecars.size());
  auto read_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      auto text = read_in(dir.get(), sidecars[i]);
      if (!text) continue;
      auto meta = parse_clip_meta(*text);
      if (!meta) continue;
      // A record naming a file outside the folder is never renamed, written or listed.
      const Placement at = place(folder, plain_files, fs::path(meta->file));
      if (!at.inside) continue;
      read[i] = Found{std::move(*meta), sidecars[i], at.present};
    }
  };
  const std::size_t workers = std::clamp<std::size_t>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), sidecars.size() / 64), 1, 4);
  {
    std::vector<std::jthread> threads;
    const std::size_t step = (sidecars.size() + workers - 1) / workers;
    for (std::size_t w = 1; w < workers; ++w)
      threads.emplace_back(read_range, std::min(w * step, sidecars.size()),
                           std::min((w + 1) * step, sidecars.size()));
    read_range(0, std::min(step, sidecars.size()));
  }
  // The records stay where they were read; only their places are sorted, so each record is
  // moved once, into the answer.
  std::vector<fs::path> claimed;
  for (const auto& f : read)
    if (f && f->present) claimed.emplace_back(f->meta.file);

  std::vector<std::size_t> kept;
  kept.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    if (!read[i]) continue;
    Found& f = *read[i];
    bool keep = f.present;
    if (!keep) {
      std::error_code rename_ec;
      const fs::path backup = replacing_path(f.meta.file);
      if (exists_at(backup)) {
        fs::rename(backup, f.meta.file, rename_ec);
        keep = !rename_ec;
      } else {
        keep = adopt(f, candidates, claimed);
      }
    }
    if (keep) kept.push_back(i);
  }
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) {
    return read[a]->meta.created_ms > read[b]->meta.created_ms;
  });
  std::vector<ClipMeta> out;
  out.reserve(kept.size());
  for (auto i : kept) out.push_back(std::move(read[i]->meta));
  return out;
}

Result<void> delete_clip(const fs::path& clip) {
  // The MP4 goes first: while it stays, so does the sidecar that lists it and counts its bytes.
  std::error_code ec;
  bool removed = fs::remove(clip, ec);
  if (ec) return std::unexpected(Error(ec.message()).context("deleting the clip"));
  std::error_code ignored;
  fs::remove(clip_meta_path(clip), ignored);
  remove_clip_images(clip);
  if (!removed)
    return std::unexpected(Error("No such file or directory").context("deleting the clip"));
  return {};
}

ThumbnailMoment thumbnail_moment(std::int64_t duration_ms, std::span<const std::int64_t> kills) {
  std::optional<std::int64_t> last;
  for (auto k : kills)
    if (k >= 0 && k <= duration_ms && (!last || k > *last)) last = k;
  if (last)
    return {std::min(std::max<std::int64_t>(duration_ms - 200, 0),
                     std::max<std::int64_t>(*last - 100, 0)),
            true};
  return {std::max<std::int64_t>(duration_ms / 3, 500), false};
}

Result<fs::path> make_thumbnail(const fs::path& ffmpeg, const fs::path& clip,
                                std::int64_t duration_ms, std::span<const std::int64_t> kills) {
  const ThumbnailMoment at = thumbnail_moment(duration_ms, kills);
  const fs::path image = at.kill ? kill_thumbnail_path(clip) : plain_thumbnail_path(clip);
  std::error_code ec;
  if (auto size = fs::file_size(image, ec); !ec && size > 1000) return image;

  Command cmd{ffmpeg.string(),
              {"-y", "-hide_banner", "-loglevel", "error", "-ss", seconds_text(at.ms), "-i",
               clip.string(), "-frames:v", "1", "-vf", "scale=640:-2", "-q:v", "4",
               image.string()}};
  RunOptions opts;
  opts.capture_stdout = false;
  auto run = run_process(cmd, opts);
  if (!run) return std::unexpected(std::move(run.error()).context("making a thumbnail"));
  if (!run->ok() || !exists_at(image)) return fail("ffmpeg could not make a thumbnail");
  if (at.kill) fs::remove(plain_thumbnail_path(clip), ec);
  return image;
}

Result<fs::path> check_existing_clip(std::string_view file) {
  auto p = check_clip_path(file);
  if (p && !exists_at(*p)) return fail("The clip file is gone.");
  return p;
}

std::uint64_t film_folder_bytes(const fs::path& data) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(data / "film", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    auto size = it->file_size(size_ec);
    if (!size_ec) total += size;
  }
  return total;
}

namespace {

constexpr std::string_view kNotInFolder = "That file is not in the Brenx clips folder.";
constexpr std::uint64_t kGiB = 1073741824ULL;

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
  bytes += raw_recordings_bytes(folder) + film_folder_bytes(data);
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
  if (!check_clip_path(file)) return fail(std::string(kNotInFolder));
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
  // Each reads the whole folder (and clips_thumbnail may run ffmpeg), so they run as tasks and
  // the window never waits for them.
  add_async(d, "clips_list", [] { return clips_list_answer(); });

  add_async(d, "clips_delete", {"file"}, [](const std::string& file) -> Result<void> {
    if (!check_clip_path(file)) return fail(std::string(kNotInFolder));
    return delete_clip(file);
  });

  add_async(d, "clips_favorite", {"file", "on"}, [](const std::string& file, bool on) {
    return set_mark(file, &ClipMeta::favorite, on);
  });
  add_async(d, "clips_keep", {"file", "keep"}, [](const std::string& file, bool keep) {
    return set_mark(file, &ClipMeta::kept, keep);
  });

  add_async(d, "clips_thumbnail", {"file"},
            [cap = app.cap](const std::string& file) -> Result<std::string> {
              if (!check_clip_path(file)) return fail(std::string(kNotInFolder));
              auto meta = read_clip_meta(file);
              if (!meta) return fail("That clip has no metadata.");
              if (!exists_at(file)) return fail("The clip file is gone.");
              auto tools = ffmpeg_and_encoder(*cap);
              if (!tools) return fail(std::string(kFfmpegNotAvailable));
              auto image = make_thumbnail(tools->ffmpeg, file, meta->duration_ms, meta->kills);
              if (!image) return std::unexpected(image.error());
              return lossy_utf8(image->string());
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
