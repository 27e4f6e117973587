/*
 * Renders a project into one video with ffmpeg, as a short preview or as a full export that joins
 * the user's clips. Slow-motion pieces that ask for flow smoothing are rendered first by workers,
 * and their files take the place of the clips; then one ffmpeg run makes the whole graph. The
 * project copy, the probes and the input paths share one index per item, and the shots step
 * changes all three, so file names, inputs and graph are built after it. Texts, scripts, graphs
 * and sound links must lie in the render folder before ffmpeg starts, since it runs there and
 * finds them by bare name. A full export is checked for length, then gets its sidecar and moves to
 * a free name.
 */
#include "studio/render.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/paths.hpp"
#include "clips/sidecar.hpp"
#include "clips/thumbnail.hpp"
#include "common/ffmpeg_run.hpp"
#include "common/files.hpp"
#include "common/media_probe.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/threads.hpp"
#include "edit/probe.hpp"
#include "edit/render_queue.hpp"
#include "studio/music_cache.hpp"
#include "studio/normalize.hpp"
#include "studio/slowmo.hpp"
#include "studio/store.hpp"

namespace brenx::studio {

namespace {

// An ffmpeg run that leaves a smaller file than this counts as failed, even when it exits with
// success.
constexpr std::uint64_t kMinOutputBytes = 10'000;
// The percent of the progress given to the slow-motion shots; the main run fills the rest, or all
// of it when there are no shots.
constexpr double kShotsShare = 35;
// How far an export may fall short of its planned length: the encoder's last frame and the
// graph's rounding take a fraction of a second, a clip that stops early takes more.
constexpr double kLengthSlack = 1.0;

// A clip's empty match id means that it has none, so it is turned into no value here; the other
// three are optional already. An unknown field also gives no value.
std::optional<std::string> source_field(const ClipMeta& meta, std::string_view field) {
  if (field == "map") return meta.map;
  if (field == "agent") return meta.agent;
  if (field == "queue") return meta.queue;
  if (field == "match_id" && !meta.match_id.empty()) return meta.match_id;
  return std::nullopt;
}

void report(const RenderInputs& in, double pct, const std::string& stage) {
  if (in.progress) in.progress(pct, stage);
}

// Describes a finished shot as if it were a probed clip, so the graph builder can treat its file
// like the other inputs.
ClipProbe probe_of_shot(const SmoothedShot& s) {
  ClipProbe p;
  p.fps = s.fps;
  p.duration = s.duration;
  p.width = s.width;
  p.height = s.height;
  p.has_audio = s.has_audio;
  return p;
}

// Renders the shots on the workers and puts each into its item. `progress` only from this thread.
Result<void> render_shots(const RenderInputs& in, Project& project, std::vector<ClipProbe>& probes,
                          std::vector<fs::path>& inputs, std::vector<SlowmoShot> shots) {
  report(in, 1, "smoothing slow-mo");
  const std::size_t total = shots.size();
  // Stays empty when the system reports 0, which means that the number of processors is not known.
  std::optional<unsigned> cpus;
  if (unsigned n = std::thread::hardware_concurrency(); n > 0) cpus = n;
  // The render holds its own place in the render queue, where the first worker runs; a further
  // worker runs only on a place that is idle now, so the shots never wait for places and never
  // add to the renders that the queue allows.
  std::vector<std::optional<RenderQueue::ExtraPlace>> places(1);
  // The first entry is an empty optional that stands for the place the render already holds, so
  // the number of entries is the number of workers. If three are wanted and one extra place is
  // idle, the loop ends with two.
  while (places.size() < slowmo_worker_count(cpus, total)) {
    auto place = render_queue().try_extra_place();
    if (!place) break;
    places.push_back(std::move(place));
  }
  const std::size_t count = places.size();

  std::mutex shots_mu;
  ShotResults results;
  // The full count is set before the first thread starts, so a worker that ends at once is already
  // counted.
  results.live = count;
  SlowmoContext ctx;
  ctx.shots_mu = &shots_mu;
  ctx.shots = &shots;
  ctx.results = &results;
  auto job = in.job;
  ctx.cancelled = [job] { return job && job->cancelled(); };
  ctx.ffmpeg = in.ffmpeg;
  ctx.render_dir = in.render_dir;
  ctx.width = in.output.width;
  ctx.height = in.output.height;
  ctx.fps = in.output.fps;

  // A place whose thread cannot be made is given back; the shots go to the workers that run.
  // With none at all, this thread smooths them all before it collects.
  std::vector<std::thread> workers;
  for (auto& place : places) {
    // The thread uses ctx and results of this stack frame, so nothing may return between here and
    // the joins. The place moves into the lambda and is released with it, also when no thread
    // could be made.
    auto t = make_thread("a slow-motion worker", [&ctx, &results, place = std::move(place)] {
      run_slowmo_worker(ctx);
      results.worker_ended();
    });
    if (t) {
      workers.push_back(std::move(*t));
    } else {
      // Workers started earlier in the loop may be using the results already, so the count changes
      // under their lock.
      std::lock_guard l(results.mu);
      --results.live;
    }
  }
  // Each failed start took one off the live count, so it is 0 here. It is set to 1 for this
  // thread, which needs no lock as no worker exists.
  if (workers.empty()) {
    results.live = 1;
    run_slowmo_worker(ctx);
    results.worker_ended();
  }

  std::vector<SmoothedShot> done;
  std::optional<Error> first_error;
  // Collecting goes on after a failure until no more results come; the first error is kept and
  // returned once the workers are done.
  while (auto m = results.receive()) {
    if (!*m) {
      if (!first_error) first_error = std::move(m->error());
      continue;
    }
    done.push_back(std::move(**m));
    // With 4 shots the second one done gives 2 / 4 * 35 = 17.5 percent. With 100 shots the first
    // would give 0.35, which is raised to the 1 reported at the start.
    report(in, std::max(1.0, static_cast<double>(done.size()) / total * kShotsShare),
           "smoothing slow-mo");
  }
  // Joined before the error return too, since the workers refer to locals of this function.
  for (auto& w : workers) w.join();
  if (first_error) return fail(std::move(*first_error));

  // Shots arrive in the order they finish, so the key says which item each belongs to. The item
  // gets one fresh piece over the whole file: speed, ramp and freeze are already in the shot's
  // picture and would otherwise be applied twice.
  for (const auto& s : done) {
    auto& item = project.items[s.key];
    Segment whole;
    whole.start = 0;
    whole.end = s.duration;
    item.segments = {whole};
    inputs[s.key] = s.path;
    probes[s.key] = probe_of_shot(s);
  }
  return {};
}

std::string three(double x) { return fixed(x, 3); }

// `<stem><extension>`, the extension kept as far as a filter may read it, since it helps
// ffmpeg tell the file's format.
std::string sound_link_name(std::string_view stem, const fs::path& file) {
  return fmt::format("{}{}", stem, filter_safe_path(file.extension().string()));
}

// The length of a rendered file: the shorter of the container's and its picture's, since a
// sound that runs on to the end (a looped song) must not hide a picture that stopped early.
// None when the file does not say.
std::optional<double> rendered_length(const fs::path& file) {
  auto probed = probe_media(file);
  if (!probed || !*probed) return std::nullopt;
  const MediaInfo& media = **probed;
  std::optional<double> length = media.duration_s;
  // A container of 30 s with a picture of 12.4 s gives 12.4. When only one of the two is stated,
  // that one counts.
  if (media.video && media.video->duration_s)
    length = length ? std::min(*length, *media.video->duration_s) : media.video->duration_s;
  return length;
}

}  // namespace

// The ways to make a file appear in the render folder, cheapest first. A symbolic link may need a
// right the user lacks, and a hard link works only within one volume; the copy needs neither but
// costs time and space.
std::vector<LinkStep> sound_link_steps() {
  return {
      [](const fs::path& target, const fs::path& link) {
        std::error_code ec;
        fs::create_symlink(target, link, ec);
        return ec;
      },
      [](const fs::path& target, const fs::path& link) {
        std::error_code ec;
        fs::create_hard_link(target, link, ec);
        return ec;
      },
      [](const fs::path& target, const fs::path& link) {
        std::error_code ec;
        fs::copy_file(target, link, ec);
        return ec;
      },
  };
}

// Tries the steps in order and stops at the first that reports no error. If all fail, the error of
// the last one is returned; an empty list gives "operation not supported".
Result<void> place_sound_file(const fs::path& dir, const std::string& name, const fs::path& target,
                              std::span<const LinkStep> steps) {
  const fs::path link = dir / name;
  std::error_code ec = std::make_error_code(std::errc::operation_not_supported);
  for (const auto& step : steps) {
    std::error_code gone;
    fs::remove(link, gone);  // one left by an earlier run, or by a step that failed half-way
    ec = step(target, link);
    if (!ec) return {};
  }
  return fail(ec.message());
}

// Only a file that is too short fails: planned 30 s, 29.2 s passes and 28.9 s does not. A file
// whose length cannot be read passes, as there is nothing to compare.
Result<void> check_rendered_length(const fs::path& file, double planned) {
  const auto length = rendered_length(file);
  if (!length || *length >= planned - kLengthSlack) return {};
  return fail(fmt::format(
      "The video came out {:.1f} s long instead of {:.1f} s, so it was not saved. A clip in this "
      "project may be damaged or cut short.",
      *length, planned));
}

// Gives the value that the clips of all items share. One clip without a readable sidecar or
// without the value, one that differs, or an empty list gives none. Each call reads the sidecars
// again.
std::optional<std::string> common_source_value(const std::vector<Item>& items,
                                               const fs::path& clips_dir, std::string_view field) {
  std::optional<std::string> shared;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto meta = read_clip_meta(clips_dir / items[i].file);
    std::optional<std::string> value = meta ? source_field(*meta, field) : std::nullopt;
    if (!value) return std::nullopt;
    if (i == 0) {
      shared = std::move(value);
    } else if (*value != *shared) {
      return std::nullopt;
    }
  }
  return shared;
}

// Makes a file name without extension from the wished name, or from the project name when that is
// blank. Each run of characters other than ASCII letters, digits, "-" and "_" becomes one space: "
// My clip!!v2.mp4 " gives "My clip v2". If nothing is left, the name is "Clip Studio".
std::string export_base_name(const std::optional<std::string>& filename,
                             std::string_view project_name) {
  std::string s;
  if (filename) s = trim_space(*filename);
  if (s.empty()) s = trim_space(project_name);
  while (s.ends_with(".mp4")) s.resize(s.size() - 4);
  while (s.ends_with(".MP4")) s.resize(s.size() - 4);
  std::string words;
  std::string word;
  // An empty word is skipped, so several separators in a row add one space and none stands at the
  // start.
  auto flush = [&] {
    if (word.empty()) return;
    if (!words.empty()) words += ' ';
    words += word;
    word.clear();
  };
  // Read as unsigned, since isalnum must not get a negative value; the bytes of a non-ASCII
  // character are 128 or more and end the word.
  for (unsigned char c : s) {
    const bool keep = (c < 128 && std::isalnum(c)) || c == '-' || c == '_';
    if (keep)
      word += static_cast<char>(c);
    else
      flush();
  }
  // The last word has no separator after it.
  flush();
  // Only ASCII is left, so 60 bytes are 60 characters.
  words = std::string(trim_space(std::string_view(words).substr(0, 60)));
  return words.empty() ? "Clip Studio" : words;
}

namespace {

// Held in a function so that it exists at first use. While it is empty, the move goes on without a
// pause.
std::function<void()>& move_pause() {
  static std::function<void()> pause;
  return pause;
}

CopyStep& copy_step() {
  static CopyStep step;
  return step;
}

}  // namespace

// Both hooks are read without a lock of their own, so they are to be set while no export is
// running.
void set_export_move_pause(std::function<void()> pause) { move_pause() = std::move(pause); }
void set_export_copy_step(CopyStep step) { copy_step() = std::move(step); }

// Moves the video to the first free name and returns that path: "Ace.mp4", then "Ace (2).mp4", up
// to 999. `describe` is called with each name before the move is tried; when it returns false the
// video is moved all the same.
Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& clips_dir,
                                   std::string_view base,
                                   const std::function<bool(const fs::path&)>& describe) {
  // Two exports of this program never pick one name between its check and its move.
  static std::mutex naming;
  std::lock_guard lock(naming);
  fs::path file = from;
  for (int n = 1; n <= 999; ++n) {
    fs::path target = clips_dir / (n == 1 ? fmt::format("{}.mp4", base)
                                          : fmt::format("{} ({}).mp4", base, n));
    std::error_code ec;
    // A sidecar without its video also makes a name taken, since describing the new clip would
    // overwrite it.
    if (fs::exists(target, ec) || fs::exists(clip_meta_path(target), ec)) continue;
    // Named as the clip it becomes: a start after a kill finds it by that name.
    const fs::path named = file.parent_path() / target.filename();
    // The rename stays inside the render folder. `file` follows it, because a later round has to
    // start from the name given in the round before.
    if (named != file) {
      fs::rename(file, named, ec);
      if (ec) return fail(Error(ec.message()).context("moving the video into your clips"));
      file = named;
    }
    const bool described = describe && describe(target);
    if (described && move_pause()) move_pause()();
    // An error ends the search, while a plain false means that the name was taken.
    auto moved = move_file(file, target, false, copy_step());
    if (!moved || !*moved) {
      // The sidecar written for this name would otherwise describe a video that did not arrive.
      if (described) fs::remove(clip_meta_path(target), ec);
      if (!moved) return fail(std::move(moved.error()).context("moving the video into your clips"));
      continue;  // taken meanwhile by another writer: the next name
    }
    return target;
  }
  return fail("Too many videos with that name.");
}

// The preview ends with the video but lasts at least half a second, unless less was asked for. For
// a 20 s video and 5 s wanted, a start at 18 gives 2 s and a start at 19.8 gives 0.5 s.
double preview_length(double duration, double from, double seconds) {
  return std::min(seconds, std::max(duration - from, 0.5));
}

// The track's own attribution is used as it stands. Without one the line is built from title and
// artist, and a CC-BY track gets its licence added, as in "Music: Title by Artist (CC BY 4.0)".
MusicCredit music_credit(const Music& music) {
  MusicCredit c;
  c.required = music.licenseType == "CC-BY";
  c.credit = trim_space(music.attribution);
  if (c.credit.empty()) {
    c.credit = fmt::format("Music: {} by {}", trim_space(music.title), trim_space(music.artist));
    if (c.required)
      c.credit += music.licenseVersion.empty() ? " (CC BY)"
                                               : fmt::format(" (CC BY {})", music.licenseVersion);
  }
  c.licenseType = music.licenseType;
  c.trackId = music.trackId;
  c.title = music.title;
  c.artist = music.artist;
  return c;
}

// Builds the ffmpeg arguments. The order of the inputs is a contract with the graph: the clips in
// item order, then the mark image if used, then the sound.
std::vector<std::string> export_args(const RenderInputs& in, const std::vector<fs::path>& inputs,
                                     const ExportGraph& graph, double length,
                                     const std::string& encoder, bool hardware) {
  std::vector<std::string> a{"-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress",
                             "pipe:1"};
  for (const auto& p : inputs) a.insert(a.end(), {"-i", p.string()});
  const auto& b = in.project.branding;
  // Ends as the index of the sound input. Three clips and a watermark make the mark input 3 and
  // the sound "4:a".
  std::size_t count = inputs.size();
  if (b.outro || b.watermark) {
    a.insert(a.end(), {"-i", fs::absolute(in.data_dir / "studio" / "assets" / "mark.png").string()});
    ++count;
  }
  // The sound graph's filters run on this input's own thread (the lavfi device ignores the name
  // after -i when it reads the graph from a file).
  if (graph.has_sound)
    a.insert(a.end(), {"-f", "lavfi", "-graph_file", "sound.txt", "-i", "sound"});
  // ffmpeg 5.1 reads a graph from a file only through -filter_complex_script.
  a.insert(a.end(), {"-filter_complex_script", "graph.txt", "-map", "[vout]"});
  // Without a stated channel count ffmpeg 5.1 cannot settle a layout for the loudness chain.
  if (graph.has_sound)
    a.insert(a.end(),
             {"-map", fmt::format("{}:a", count), "-c:a", "aac", "-b:a", "192k", "-ac", "2"});
  else
    a.push_back("-an");
  // Standing after the inputs, -ss applies to the output: the graph is made from its start and the
  // part before the window is dropped, so the times in the graph need no shift.
  if (in.settings.preview) {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-ss",
                       three(in.settings.preview->from), "-t", three(length)});
  } else {
    // Hardware and software encoding share the rate limits; any quality other than "high" gets the
    // lower ones.
    const bool high = in.settings.quality == "high";
    if (hardware)
      a.insert(a.end(), {"-c:v", encoder, "-preset", "p6", "-rc", "vbr", "-b:v", high ? "8M" : "4M",
                         "-maxrate", high ? "12M" : "6M", "-bufsize", high ? "16M" : "8M"});
    else
      a.insert(a.end(), {"-c:v", encoder, "-preset", "veryfast", "-crf", high ? "21" : "26",
                         "-maxrate", high ? "12M" : "6M", "-bufsize", high ? "16M" : "8M"});
    a.insert(a.end(), {"-t", three(length + 0.05)});
  }
  // faststart puts the file's index at its front, so playing can begin before the whole file is
  // read. The path comes last, since ffmpeg applies the options before it to that output.
  a.insert(a.end(), {"-movflags", "+faststart", (in.render_dir / "out.mp4").string()});
  return a;
}

namespace {

// One ffmpeg run of the whole graph; gives out.mp4's size.
Result<std::uint64_t> run_main(const RenderInputs& in, const std::vector<std::string>& args,
                               double base, double length, std::int64_t spin_cpu_ms) {
  const fs::path out = in.render_dir / "out.mp4";
  std::error_code ec;
  // Without this, a file left by an earlier try could be taken for the result of this one.
  fs::remove(out, ec);
  ChildOptions copts;
  copts.pipe_stdout = true;
  copts.pipe_stderr = true;
  bound_ffmpeg_child(copts, spin_cpu_ms);
  // The render folder is the working directory, which is what makes graph.txt, sound.txt and the
  // files they name resolve.
  auto started = Child::start(Command{in.ffmpeg.string(), args, in.render_dir}, copts);
  if (!started) return fail(std::move(started.error()).context("starting ffmpeg"));
  // Without a job a local one stands in, so the steps below are the same in both cases.
  auto job = in.job ? in.job : std::make_shared<RenderJob>();
  job->store_child(*started);
  report(in, 1, "rendering");
  double last = 1;
  auto& child = **started;
  while (auto line = child.read_line()) {
    auto t = parse_progress_line(*line);
    if (!t) continue;
    // With a base of 35 and a length of 20 s, 10 s done gives 35 + 65 * 0.5 = 67.5, reported as
    // 67. The floor of 0.1 avoids a division by zero, and 100 is left for the end of the export.
    double p = std::clamp(base + (100 - base) * *t / std::max(length, 0.1), 1.0, 99.0);
    // Reports only when at least one whole percent has been gained, not for each line ffmpeg
    // prints.
    if (p >= last + 1) {
      last = std::floor(p);
      report(in, last, "rendering");
    }
  }
  // The job may no longer hold the child; then there is no exit status and the run does not count
  // as a success.
  auto taken = job->take_child();
  std::optional<ExitStatus> status;
  if (taken) status = taken->wait();
  // The error text is read only after its reader has ended, so its last line is there.
  child.join_stderr();
  // Checked before the exit status, since a stopped ffmpeg also looks like a failed one and would
  // give the wrong message.
  if (job->cancelled()) return fail(export_cancelled());
  if (child.spun()) return fail(spun_run_sentence("A clip of the project"));
  const std::string detail = last_error_line(child.stderr_tail()->text());
  auto size = fs::file_size(out, ec);
  if (!status || !status->success() || ec || size < kMinOutputBytes)
    return fail(fmt::format("ffmpeg could not render the video: {}", detail));
  return size;
}

}  // namespace

Result<RenderResult> render_export(const RenderInputs& in) {
  Project project = in.project;
  std::vector<ClipProbe> probes = in.probes;
  // Items without a probe get a default one, so index k is valid in the items, the probes and the
  // inputs.
  probes.resize(project.items.size());
  const auto [num, den] = aspect_ratio(in.output.aspect);
  const auto timeline = project_timeline(project);
  const auto& preview = in.settings.preview;

  std::vector<fs::path> inputs;
  // Made absolute because ffmpeg runs in the render folder and not in this program's directory.
  for (const auto& item : project.items) inputs.push_back(fs::absolute(in.clips_dir / item.file));

  std::vector<SlowmoShot> shots;
  for (std::size_t k = 0; k < project.items.size(); ++k) {
    auto& item = project.items[k];
    // Only an item with exactly one piece can be replaced by one rendered file; the others are
    // left to the main graph.
    if (item.segments.size() != 1) continue;
    auto& piece = item.segments[0];
    if (piece.ramp.size() < 2 || piece.smooth != "flow") continue;
    // A preview skips the costly smoothing of clips it will not show. For a window from 10 to 15
    // s, a clip at 2 to 8 s falls back to "blend", while one at 8 to 12 s is still smoothed.
    if (preview && k < timeline.items.size()) {
      const auto& at = timeline.items[k];
      if (at.start > preview->from + preview->seconds || at.start + at.length < preview->from) {
        piece.smooth = "blend";
        continue;
      }
    }
    SlowmoShot s;
    s.index = k;
    s.freeze = piece.freeze;
    s.ramp = piece.ramp;
    s.start = piece.start;
    s.end = piece.end;
    s.speed = piece.speed;
    s.input = inputs[k];
    s.picture = fit_to_output(probes[k].width, probes[k].height, num, den, project.focusX,
                              in.output.width, in.output.height);
    s.key = k;
    // With the game volume at practically zero the shot is made without sound.
    s.has_audio = probes[k].has_audio && project.audio.gameVolume > 0.001;
    shots.push_back(std::move(s));
  }
  double base = 0;
  if (!shots.empty()) {
    // Changes project, probes and inputs, so what follows must read these copies and not `in`.
    if (auto r = render_shots(in, project, probes, inputs, std::move(shots)); !r)
      return fail(std::move(r.error()));
    base = kShotsShare;
  }

  GraphAssets assets;
  // Texts are handed over in files, so their characters are not parsed as part of the graph.
  for (std::size_t n = 0; n < project.texts.size(); ++n) {
    std::string name = fmt::format("text-{}.txt", n);
    if (auto r = write_file_plain(in.render_dir / name, project.texts[n].text); !r)
      return fail(std::move(r.error()).context("writing a text"));
    assets.text_files.push_back(std::move(name));
  }
  if (in.user_name) {
    std::string name = cut_chars(*in.user_name, 40);
    if (!name.empty() && project.branding.outro) {
      if (auto r = write_file_plain(in.render_dir / "name.txt", name); !r)
        return fail(std::move(r.error()).context("writing the outro name"));
      assets.name_file = "name.txt";
    }
  }
  assets.uses_mark = project.branding.outro || project.branding.watermark;
  // Equals the number of clips, because export_args puts the mark right after them.
  assets.mark_input = static_cast<unsigned>(project.items.size());
  // A project can name music whose file was not found; without a path it is rendered as having
  // none.
  assets.has_music = project.audio.music.has_value() && in.music_path.has_value();
  if (assets.has_music) assets.music_file = sound_link_name("music", *in.music_path);
  assets.music_length = in.music_length;
  for (std::size_t k = 0; k < inputs.size(); ++k)
    assets.clip_files.push_back(sound_link_name(fmt::format("clip-{}", k), inputs[k]));

  std::vector<ScriptFile> scripts;
  const ExportGraph graph = build_export_graph(project, probes, in.output, assets, scripts);
  RenderResult result;
  for (const auto& w : graph.warnings) {
    if (in.warning) in.warning(w);
    result.warnings.push_back(w);
  }
  for (const auto& s : scripts)
    if (auto r = write_file_plain(in.render_dir / s.name, s.text); !r)
      return fail(std::move(r.error()).context("writing an effect script"));
  const double length = preview ? preview_length(graph.duration, preview->from, preview->seconds)
                                : graph.duration;
  if (auto r = write_file_plain(in.render_dir / "graph.txt", graph.text); !r)
    return fail(std::move(r.error()).context("writing the filter graph"));
  if (graph.has_sound) {
    // The sound graph reads its files by names of the render folder: no path of the user
    // enters a graph.
    std::vector<std::pair<fs::path, std::string>> links;
    // Links are made just for the clips whose sound the graph uses; the names come from the same
    // list the graph was built with.
    for (std::size_t k : graph.sound_items) links.emplace_back(inputs[k], assets.clip_files[k]);
    if (assets.has_music) links.emplace_back(fs::absolute(*in.music_path), assets.music_file);
    const auto steps = in.link_steps.empty() ? sound_link_steps() : in.link_steps;
    for (const auto& [target, name] : links)
      if (auto r = place_sound_file(in.render_dir, name, target, steps); !r)
        return fail(std::move(r.error()).context("preparing the sound"));
    if (auto r = write_file_plain(in.render_dir / "sound.txt", graph.sound); !r)
      return fail(std::move(r.error()).context("writing the sound graph"));
  }

  // The report stands still while ffmpeg decodes what comes before a piece of a clip, and for a
  // preview everything before its window, which the graph makes and drops.
  double decoded = preview ? preview->from : 0;
  // A length that is not finite or is negative adds nothing, so one bad probe cannot spoil the sum
  // behind the CPU time limit.
  for (const auto& p : probes) decoded += std::isfinite(p.duration) ? std::max(p.duration, 0.0) : 0.0;
  const std::int64_t spin_ms = ffmpeg_spin_cpu_ms_after(decoded);
  // A preview is encoded with libx264 whatever the encoder, so it does not count as a hardware
  // run. The arguments are built anew for each try, since they depend on the encoder.
  auto size = with_software_retry<std::uint64_t>(
      in.encoder, in.hardware && !preview, in.job.get(),
      [&](const std::string& encoder, bool hardware) {
        return run_main(in, export_args(in, inputs, graph, length, encoder, hardware), base,
                        length, spin_ms);
      });
  if (!size) return fail(std::move(size.error()));
  const fs::path out = in.render_dir / "out.mp4";
  std::error_code ec;

  if (preview) {
    // The first two characters of the render id are left out: "ab12" gives "preview-12.mp4". The
    // minimum keeps substr from throwing on a shorter id.
    const fs::path kept = studio_work_dir(in.data_dir) /
                          fmt::format("preview-{}.mp4", in.render_id.substr(
                                                            std::min<std::size_t>(2, in.render_id.size())));
    fs::rename(out, kept, ec);
    if (ec) return fail(Error(ec.message()).context("keeping the preview"));
    report(in, 100, "done");
    // A preview stays in the work folder and gets no sidecar, no thumbnail and no length check.
    result.clip.file = kept.string();
    result.clip.kind = "preview";
    result.clip.label = project.name;
    result.clip.created_ms = now_ms();
    result.clip.duration_ms = std::llround(length * 1000);
    auto bytes = fs::file_size(kept, ec);
    result.clip.bytes = ec ? 0 : bytes;
    result.clip.width = in.output.width;
    result.clip.height = in.output.height;
    result.cuts = in.cuts;
    return result;
  }

  // ffmpeg ends with success at the end of a clip whose data stops before its stated length.
  if (auto full = check_rendered_length(out, length); !full) {
    fs::remove(out, ec);
    return fail(std::move(full.error()));
  }
  report(in, 99, "finishing");
  // The planned values stand in when the finished file cannot be probed.
  double duration = length;
  std::uint32_t width = in.output.width, height = in.output.height;
  if (auto p = probe_clip(in.ffmpeg, out)) {
    duration = p->duration;
    width = p->width;
    height = p->height;
  }
  auto bytes = fs::file_size(out, ec);
  ClipMeta& meta = result.clip;
  meta.kind = "studio";
  meta.label = project.name;
  // A detail is kept only when all clips agree on it, so a montage from two maps has no map.
  meta.map = common_source_value(project.items, in.clips_dir, "map");
  meta.agent = common_source_value(project.items, in.clips_dir, "agent");
  meta.queue = common_source_value(project.items, in.clips_dir, "queue");
  meta.match_id = common_source_value(project.items, in.clips_dir, "match_id").value_or("");
  meta.created_ms = now_ms();
  meta.duration_ms = std::llround(duration * 1000);
  meta.bytes = ec ? *size : bytes;
  meta.width = width;
  meta.height = height;
  // The sidecar is written before the video takes its name in the clips folder.
  bool described = false;
  fs::create_directories(in.clips_dir, ec);
  // The callback may run for several names. `meta.file` and `described` are set anew each time, so
  // after success they belong to the name that was returned.
  auto target = move_to_free_name(out, in.clips_dir,
                                  export_base_name(in.settings.filename, project.name),
                                  [&](const fs::path& t) {
                                    meta.file = t.string();
                                    described = bool(write_clip_meta(meta));
                                    return described;
                                  });
  if (!target) return fail(std::move(target.error()));
  // The video is already in place, so a missing sidecar is a warning and not a failed export.
  if (!described) {
    std::string w = "The video was saved, but its details could not be written.";
    if (in.warning) in.warning(w);
    result.warnings.push_back(std::move(w));
  }
  (void)make_thumbnail(in.ffmpeg, *target, meta.duration_ms, {});

  const auto& music = project.audio.music;
  // Only a library track with an id is touched and credited; an imported file gives no credit.
  if (music && music->source == "library" && music->trackId) {
    music::touch_track(in.data_dir, *music->trackId);
    report(in, 100, "done");
    result.credit = music_credit(*music);
  } else {
    report(in, 100, "done");
  }
  result.cuts = in.cuts;
  return result;
}

}  // namespace brenx::studio
