#include "edit/leftovers.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_read.hpp"
#include "common/files.hpp"
#include "edit/clip_save.hpp"
#include "edit/job_folder.hpp"

namespace brenx {

namespace fs = std::filesystem;

namespace {

// "{base}-edit-{n}.mp4", as reserve_new_edit_path names a new clip.
bool new_edit_name(std::string_view name) {
  if (!name.ends_with(".mp4")) return false;
  name.remove_suffix(4);
  const auto digits = name.find_last_not_of("0123456789");
  if (digits == std::string_view::npos || digits + 1 == name.size()) return false;
  return name.substr(0, digits + 1).ends_with("-edit-");
}

// The copy that a move across file systems makes beside a clip ("{clip}.new-{pid}-{n}").
bool move_copy_name(std::string_view name) {
  return is_beside_copy_name(name) && name.find(".mp4.new-") != std::string_view::npos;
}

// The clips folder is the program's wherever the player keeps it: one moved to another drive
// behind a link is listed as the program named it, and no link inside it is followed. A copy
// that a move onto the clips' drive left there goes once the process named in it is gone: the
// name says the copy is the program's own. An empty name reserved for a new clip says nothing of
// whose it is, and goes only from a clips folder reached without links. The folder may lie on a
// drive that stopped answering: it is listed as bounded work, and when it does not answer in
// time its leftovers wait for a later start.
std::vector<fs::path> reserved_names_in(const fs::path& clips, bool plain, fs::file_time_type started) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(clips, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    if (it->last_write_time(e2) >= started || e2) continue;
    const bool placeholder = plain && new_edit_name(name) && it->file_size(e2) == 0 && !e2;
    if (placeholder || (move_copy_name(name) && is_abandoned_beside_copy(name))) out.push_back(it->path());
  }
  return out;
}

void remove_reserved_names(const fs::path& data_dir, const fs::path& clips, fs::file_time_type started,
                           const SweepLog& log) {
  if (!is_named_inside(data_dir, clips)) return;
  const bool plain = reached_without_links(data_dir, clips);
  auto found = read_bounded<std::vector<fs::path>>("The clips folder", read_key(clips), [clips, plain, started] {
    return Result<std::vector<fs::path>>(reserved_names_in(clips, plain, started));
  });
  if (!found) {
    if (log) log(fmt::format("Clips: {}, so what a killed save left in it is cleared at a later start.",
                             found.error().message()));
    return;
  }
  std::error_code ec;
  for (const fs::path& leftover : *found) fs::remove(leftover, ec);
}

}  // namespace

void sweep_render_leftovers(const fs::path& data_dir, fs::file_time_type started, const SweepLog& log) {
  // Finishing comes first: it takes its renders out of the job folders that the sweep removes.
  // A folder holding the only whole copy of a clip not yet in place stays.
  const auto kept = finish_interrupted_saves(data_dir, started, log);
  sweep_job_folders(data_dir, data_dir / "edit-scratch", started, kept);
  sweep_job_folders(data_dir, data_dir / "gif-scratch", started);
  remove_reserved_names(data_dir, data_dir / "clips", started, log);
}

}  // namespace brenx
