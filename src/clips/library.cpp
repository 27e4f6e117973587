#include "clips/library.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_set>

#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"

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

// What one look at the folder found.
struct FolderLook {
  std::vector<Candidate> candidates;
  std::vector<fs::path> sidecars;
  // The listing's regular files (its type comes with the entry, no stat needed).
  std::unordered_set<std::string> plain_files;
  // The folder held open for the sidecars' reads, which may outlive the listing.
  std::shared_ptr<const FolderHandle> dir;
};

FolderLook look_at(const fs::path& folder) {
  FolderLook out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    note_read_progress();
    const fs::path& p = it->path();
    const auto ext = p.extension();
    std::error_code type_ec;
    if (ext == ".mp4") {
      out.candidates.push_back({p, std::nullopt});
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec))
        out.plain_files.insert(p.filename().native());
    } else if (ext == ".json") {
      out.sidecars.push_back(p);
    } else if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) {
      out.plain_files.insert(p.filename().native());
    }
  }
  out.dir = std::make_shared<const FolderHandle>(folder);
  return out;
}

}  // namespace

std::vector<ClipMeta> list_clips(const fs::path& folder) { return read_clip_listing(folder).clips; }

ClipListing read_clip_listing(const fs::path& folder_in) {
  // Records name their files with the folder as it was given to the program; compare alike.
  fs::path folder = folder_in.lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();
  ClipListing listing;
  auto looked = read_bounded<FolderLook>("The clips folder", read_key(folder),
                                         [folder] { return Result<FolderLook>(look_at(folder)); });
  if (!looked) {
    listing.folder_late = is_not_read_in_time(looked.error());
    return listing;
  }
  auto look = std::make_shared<const FolderLook>(std::move(*looked));
  const std::vector<fs::path>& sidecars = look->sidecars;
  // Reading and parsing the sidecars is most of the work: spread it over a few threads, each
  // with its own stretch, so that the listing keeps the folder's order. A stretch's bytes are
  // read as one piece of bounded work: a thread of its own pays for them all, and only a sidecar
  // that stops answering costs another.
  std::vector<std::optional<Found>> read(sidecars.size());
  std::vector<char> late(sidecars.size(), 0);
  auto read_range = [&](std::size_t from, std::size_t to) {
    auto texts = read_each_bounded<std::string>(
        to - from, "The clip", [look, from](std::size_t i) { return read_key(look->sidecars[from + i]); },
        [look, from](std::size_t i) -> Result<std::string> {
          auto text = read_in(look->dir->get(), look->sidecars[from + i]);
          if (!text) return fail("unreadable");
          return std::move(*text);
        });
    for (std::size_t i = from; i < to; ++i) {
      const auto& text = texts[i - from];
      if (!text) {
        late[i] = is_not_read_in_time(text.error());
        continue;
      }
      auto meta = parse_clip_meta(*text);
      if (!meta) continue;
      // A record naming a file outside the folder is never renamed, written or listed.
      const Placement at = place(folder, look->plain_files, fs::path(meta->file));
      if (!at.inside) continue;
      read[i] = Found{std::move(*meta), sidecars[i], at.present};
    }
  };
  const std::size_t workers = std::clamp<std::size_t>(
      std::min<std::size_t>(std::thread::hardware_concurrency(), sidecars.size() / 64), 1, 4);
  {
    std::vector<std::jthread> threads;
    const std::size_t step = (sidecars.size() + workers - 1) / workers;
    for (std::size_t w = 1; w < workers; ++w) {
      const std::size_t from = std::min(w * step, sidecars.size()), to = std::min((w + 1) * step, sidecars.size());
      // A range without a thread of its own is read here, after the first.
      if (auto t = make_thread<std::jthread>("a reader of clip records", read_range, from, to))
        threads.push_back(std::move(*t));
      else
        read_range(from, to);
    }
    read_range(0, std::min(step, sidecars.size()));
  }
  for (std::size_t i = 0; i < sidecars.size(); ++i)
    if (late[i]) listing.late.push_back(sidecars[i]);
  std::vector<Candidate> candidates = look->candidates;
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
  listing.clips.reserve(kept.size());
  for (auto i : kept) listing.clips.push_back(std::move(read[i]->meta));
  return listing;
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

}  // namespace brenx
