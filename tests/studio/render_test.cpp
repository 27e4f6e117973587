// The export render: the shot graphs and the render's small rules as tables, then renders with the
// real ffmpeg (a project with a slow-motion shot, a preview, a hardware encoder that is not there)
// and with stand-ins of ffmpeg for what the real one will not do on demand (a flood of errors, a
// file too small, a render that waits to be cancelled or released).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "clips/sidecar.hpp"
#include "edit/edit_kit.hpp"
#include "edit/probe.hpp"
#include "edit/ramp.hpp"
#include "edit/render.hpp"
#include "render_kit.hpp"
#include "studio/normalize.hpp"
#include "studio/slowmo.hpp"
#include "studio/store.hpp"
#include "studio/velocity.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;
using test::StudioFolder;

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

SlowmoShot shot_of(std::vector<SpeedKey> ramp, bool sound = true,
                   std::optional<Freeze> freeze = std::nullopt,
                   std::string picture = "crop=320:180:0:0,scale=960:540") {
  SlowmoShot s;
  s.ramp = std::move(ramp);
  s.start = 0.5;
  s.end = 1.5;
  s.freeze = freeze;
  s.picture = std::move(picture);
  s.has_audio = sound;
  s.input = "/clips/a.mp4";
  return s;
}

TEST(ShotGraph, EachRampShape) {
  std::vector<ScriptFile> scripts;
  // Never below 0.7: one line, blended.
  auto fast = shot_graph(shot_of({{0, 1}, {1, 0.8}}, false), 30, scripts);
  EXPECT_EQ(fast.find(";\n[v]"), std::string::npos);
  EXPECT_TRUE(has(fast, "tmix=frames=2:weights='1 1':scale=0.5"));
  EXPECT_FALSE(has(fast, "minterpolate"));
  EXPECT_TRUE(has(fast, "[0:v]trim=start=0.500:end=1.500,setpts=PTS-STARTPTS,crop=320:180:0:0,"));
  EXPECT_TRUE(scripts.empty());

  // Slow from the start: interpolated, no split.
  auto slow = shot_graph(shot_of({{0, 0.4}, {1, 0.4}}, false), 30, scripts);
  EXPECT_TRUE(has(slow, "minterpolate=fps=30:mi_mode=mci"));
  EXPECT_FALSE(has(slow, "split"));

  // Slowing halfway: four video lines, the split on a frame, interpolation from 0.2 s before.
  auto half = shot_graph(shot_of({{0, 1}, {0.5, 1}, {0.5001, 0.3}, {1, 0.3}}, false), 30, scripts);
  EXPECT_TRUE(has(half, "split=2[fa][sa]"));
  EXPECT_TRUE(has(half, "trim=end=0.5000,setpts=PTS-STARTPTS[f]"));
  EXPECT_TRUE(has(half, "trim=start=0.3000,minterpolate"));
  EXPECT_TRUE(has(half, "trim=start=0.5000,setpts=PTS-STARTPTS[s]"));
  EXPECT_TRUE(has(half, "[f][s]concat=n=2:v=1:a=0[j]"));

  // No sound: nothing of sound at all.
  auto args = shot_args(shot_of({{0, 1}, {1, 0.5}}, false), "/w/shot.mkv");
  EXPECT_EQ(std::find(args.begin(), args.end(), "[a]"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), "-c:a"), args.end());
  EXPECT_FALSE(has(slow, "[0:a]"));
  EXPECT_TRUE(scripts.empty());

  // A freeze: held video and sound, the hold in the total.
  auto frozen = shot_of({{0, 1}, {1, 0.5}}, true, Freeze{1.0, 0.5});
  auto held = shot_graph(frozen, 30, scripts);
  EXPECT_TRUE(has(held, "[jz]tpad=stop_mode=clone"));
  EXPECT_TRUE(has(held, "[az]apad,atrim=end="));
  EXPECT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].name, "tempo-0.txt");
  EXPECT_NEAR(shot_total(frozen), ramped_duration(frozen.ramp, 1.0) + 0.5, 1e-9);
  EXPECT_TRUE(has(held, fmt::format("trim=end={}", fixed(shot_total(frozen), 4))));
  auto sound_args = shot_args(frozen, "/w/shot.mkv");
  EXPECT_NE(std::find(sound_args.begin(), sound_args.end(), "pcm_s16le"), sound_args.end());

  // A picture without scale: all of it after the smoothing.
  auto bare = shot_of({{0, 1}, {1, 0.8}}, false, {}, "crop=100:100:0:0");
  auto plain = shot_graph(bare, 30, scripts);
  EXPECT_TRUE(has(plain, "setpts=PTS-STARTPTS,tmix"));
  EXPECT_TRUE(has(plain, fmt::format("trim=end={},crop=100:100:0:0,fps=30",
                                     fixed(shot_total(bare), 4))));
}

TEST(RenderRules, WorkersNamesLengthsAndCredits) {
  EXPECT_EQ(slowmo_worker_count(4u, 5), 2u);
  EXPECT_EQ(slowmo_worker_count(2u, 5), 1u);
  EXPECT_EQ(slowmo_worker_count(std::nullopt, 5), 2u);
  EXPECT_EQ(slowmo_worker_count(std::nullopt, 1), 1u);
  EXPECT_EQ(slowmo_worker_count(16u, 3), 3u);

  struct Name {
    std::optional<std::string> filename;
    std::string project;
    std::string base;
  };
  for (const auto& c : std::vector<Name>{{"  My Clip.mp4 ", "P", "My Clip"},
                                         {"a/b:c?.MP4", "P", "a b c"},
                                         {"Ünïcode", "P", "n code"},
                                         {"   ", "", "Clip Studio"},
                                         {std::nullopt, " Best of day ", "Best of day"},
                                         {std::string(80, 'x'), "", std::string(60, 'x')}})
    EXPECT_EQ(export_base_name(c.filename, c.project), c.base) << c.project;

  EXPECT_DOUBLE_EQ(preview_length(8, 7.8, 6), 0.5);
  EXPECT_DOUBLE_EQ(preview_length(30, 10, 6), 6);

  Music m;
  m.source = "library";
  m.trackId = "t1";
  m.title = " Tune ";
  m.artist = "Someone";
  m.licenseType = "CC-BY";
  m.licenseVersion = "4.0";
  auto by = music_credit(m);
  EXPECT_EQ(by.credit, "Music: Tune by Someone (CC BY 4.0)");
  EXPECT_TRUE(by.required);
  EXPECT_EQ(by.title, " Tune ");
  m.licenseType = "CC0";
  m.attribution = " Thanks to Someone ";
  auto zero = music_credit(m);
  EXPECT_EQ(zero.credit, "Thanks to Someone");
  EXPECT_FALSE(zero.required);
}

TEST(RenderRules, ArgumentsOfExportsAndPreviews) {
  RenderInputs in;
  in.render_dir = "/w/x_1";
  in.data_dir = "/d";
  ExportGraph graph;
  graph.has_sound = true;
  auto a = export_args(in, {"/c/a.mp4"}, graph, 12.3, "libx264", false);
  auto after = [&](const std::vector<std::string>& v, const std::string& k) {
    auto it = std::find(v.begin(), v.end(), k);
    return it == v.end() || it + 1 == v.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(after(a, "-t"), "12.350");
  EXPECT_EQ(after(a, "-ac"), "2");
  EXPECT_EQ(after(a, "-crf"), "26");
  EXPECT_EQ(after(a, "-filter_complex_script"), "graph.txt");
  // The sound graph is the input after the clips and the mark, and its stream the sound out.
  EXPECT_EQ(after(a, "-graph_file"), "sound.txt");
  const bool mark = in.project.branding.outro || in.project.branding.watermark;
  const auto second_map = std::find(std::find(a.begin(), a.end(), "-map") + 1, a.end(), "-map");
  ASSERT_NE(second_map, a.end());
  EXPECT_EQ(*(second_map + 1), mark ? "2:a" : "1:a");
  graph.has_sound = false;
  auto silent = export_args(in, {"/c/a.mp4"}, graph, 12.3, "libx264", false);
  EXPECT_EQ(std::find(silent.begin(), silent.end(), "lavfi"), silent.end());
  EXPECT_EQ(std::count(silent.begin(), silent.end(), "-map"), 1);
  EXPECT_NE(std::find(silent.begin(), silent.end(), "-an"), silent.end());
  graph.has_sound = true;
  in.settings.preview = PreviewWindow{10, 6, 540};
  auto p = export_args(in, {"/c/a.mp4"}, graph, 6, "h264_nvenc", true);
  EXPECT_EQ(after(p, "-ss"), "10.000");
  EXPECT_EQ(after(p, "-t"), "6.000");
  EXPECT_EQ(after(p, "-c:v"), "libx264");
}

TEST(RenderRules, SharedSourceFieldsAndFreeNames) {
  StudioFolder folder;
  const auto media = test::wide_silent_clip(1);
  std::vector<Item> items;
  for (int i = 0; i < 4; ++i) {
    Item it;
    it.file = folder.add_clip(media, fmt::format("c{}.mp4", i), "Ascent");
    items.push_back(it);
  }
  EXPECT_EQ(common_source_value(items, folder.clips(), "map"), "Ascent");
  EXPECT_EQ(common_source_value(items, folder.clips(), "match_id"), "m1");
  ClipMeta none;
  none.file = (folder.clips() / "c3.mp4").string();
  ASSERT_TRUE(write_clip_meta(none));
  EXPECT_EQ(common_source_value(items, folder.clips(), "map"), std::nullopt);
  EXPECT_EQ(common_source_value(items, folder.clips(), "match_id"), std::nullopt);

  // A leftover sidecar without its video holds its name too.
  test::write_text(folder.clips() / "Clip Studio.mp4", "v");
  test::write_text(folder.clips() / "Clip Studio (2).json", "{}");
  test::write_text(folder.data() / "out.mp4", "new");
  auto moved = move_to_free_name(folder.data() / "out.mp4", folder.clips(), "Clip Studio");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->filename(), "Clip Studio (3).mp4");
  EXPECT_EQ(test::read_text(folder.clips() / "Clip Studio.mp4"), "v");

  for (int n = 2; n <= 999; ++n) test::write_text(folder.clips() / fmt::format("Full ({}).mp4", n), "");
  test::write_text(folder.clips() / "Full.mp4", "");
  test::write_text(folder.data() / "out.mp4", "new");
  auto full = move_to_free_name(folder.data() / "out.mp4", folder.clips(), "Full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "Too many videos with that name.");
}

// One flow piece that slows to 0.4, then a silent wide clip.
Project flow_project(StudioFolder& folder) {
  Project p;
  p.id = "p_render";
  p.name = "Flow test";
  p.transition = "quickfade";
  Item a;
  a.id = "i_a";
  a.file = folder.add_clip(test::small_sound_clip(2), "small.mp4");
  Segment s;
  s.start = 0.2;
  s.end = 1.4;
  s.ramp = {{0, 1}, {0.4, 0.4}, {1, 0.4}};
  s.smooth = "flow";
  a.segments = {s};
  Item b;
  b.id = "i_b";
  b.file = folder.add_clip(test::wide_silent_clip(2), "wide.mp4");
  Segment w;
  w.start = 0;
  w.end = 1.5;
  b.segments = {w};
  p.items = {a, b};
  return p;
}

struct Report {
  double pct;
  std::string stage;
};

TEST(RenderExport, FlowPieceToTheClipLibrary) {
  StudioFolder folder;
  const Project project = flow_project(folder);
  auto in = folder.inputs(project, "x_flowexport01");
  std::vector<Report> reports;
  in.progress = [&](double pct, const std::string& stage) { reports.push_back({pct, stage}); };
  auto r = render_export(in);
  ASSERT_TRUE(r) << r.error().message();

  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front().stage, "smoothing slow-mo");
  auto first_render = std::find_if(reports.begin(), reports.end(),
                                   [](const Report& x) { return x.stage == "rendering"; });
  ASSERT_NE(first_render, reports.end());
  EXPECT_EQ(first_render->pct, 1);
  if (first_render + 1 != reports.end() && (first_render + 1)->stage == "rendering") {
    EXPECT_GE((first_render + 1)->pct, 35);
  }
  EXPECT_EQ(reports.back().stage, "done");
  EXPECT_EQ(reports.back().pct, 100);
  // Each stage rises; "rendering" starts again at 1 after the shots' 35.
  for (std::size_t i = 1; i < reports.size(); ++i)
    if (reports[i].stage == reports[i - 1].stage) {
      EXPECT_GE(reports[i].pct, reports[i - 1].pct);
    }
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const Report& x) { return x.stage == "finishing"; }),
            1);

  const fs::path clip = folder.clips() / "Flow test.mp4";
  EXPECT_EQ(r->clip.file, clip.string());
  auto meta = read_clip_meta(clip);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->kind, "studio");
  EXPECT_EQ(meta->label, "Flow test");
  EXPECT_EQ(meta->map, "Ascent");
  EXPECT_EQ(meta->match_id, "m1");
  EXPECT_EQ(meta->width, 960u);
  EXPECT_EQ(meta->height, 540u);
  EXPECT_TRUE(fs::exists(plain_thumbnail_path(clip)));

  auto probed = test::probe_output(clip);
  EXPECT_EQ(probed.width, 960);
  EXPECT_EQ(probed.height, 540);
  EXPECT_TRUE(probed.sound);
  EXPECT_NEAR(probed.duration, project_duration(project), 1.0 / 30 + 0.03);
  EXPECT_NEAR(meta->duration_ms / 1000.0, probed.duration, 0.002);
  EXPECT_TRUE(fs::exists(in.render_dir / "shot-0" / "shot.mkv"));
}

// A project of one item, `pieces` times the first 1.5 s of the clip `file`, under an imported
// song; its inputs, with the song copied to `song`.
RenderInputs clip_under_song(StudioFolder& folder, const std::string& file, std::size_t pieces,
                             const fs::path& song, const std::string& render_id) {
  Project p;
  p.id = "p_song";
  p.name = "Song";
  Item a;
  a.id = "i_a";
  a.file = folder.add_clip(test::small_sound_clip(2), file);
  Segment s;
  s.end = 1.5;
  a.segments.assign(pieces, s);
  p.items = {a};
  Music m;
  m.source = "file";
  m.file = "song.m4a";
  m.durationMs = 2000;
  p.audio.music = m;
  auto in = folder.inputs(p, render_id);
  fs::create_directories(song.parent_path());
  in.music_path = song;
  fs::copy_file(test::small_sound_clip(2), song);
  return in;
}

// A clip and an imported track whose names hold quotes, colons, commas, brackets and a
// semicolon: the sound graph reads both through links of its own naming, and the video has
// the clip's sound mixed with the music, at the project's length.
TEST(RenderExport, SoundOfFilesWithHostileNames) {
  StudioFolder folder;
  auto in = clip_under_song(folder, "it's: a, [b]; c.mp4", 2,
                            folder.data() / "it's: x, [y]" / "song's, [1]; loud.m4a",
                            "x_names000001");
  auto r = render_export(in);
  ASSERT_TRUE(r) << r.error().message();
  const std::string sound = test::read_text(in.render_dir / "sound.txt");
  EXPECT_NE(sound.find("amovie=clip-0.mp4:"), std::string::npos) << sound;
  EXPECT_NE(sound.find("amovie=music.m4a:"), std::string::npos) << sound;
  EXPECT_EQ(sound.find("it's"), std::string::npos) << sound;
  EXPECT_EQ(sound.find("song"), std::string::npos) << sound;
  auto probed = test::probe_output(r->clip.file);
  EXPECT_TRUE(probed.sound);
  EXPECT_NEAR(probed.duration, project_duration(in.project), 1.0 / 30 + 0.03);
}

// A clip whose container says 10 s but whose data stops at 30 % of its bytes: ffmpeg renders
// the 3 s it holds and ends with success. The export is refused with both lengths, reports
// neither "finishing" nor "done", and leaves no video in the clips folder or the render folder.
TEST(RenderExport, ClipCutShortIsNotSaved) {
  StudioFolder folder;
  const fs::path whole = test::media_file(
      "studio-ten-seconds.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=10[out0];sine=f=440:d=10[out1]", "-c:v",
       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags",
       "+faststart"});
  const fs::path cut = folder.data() / "cut.mp4";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(cut) * 3 / 10);
  Project p;
  p.id = "p_cutshort";
  p.name = "Cut short";
  Item a;
  a.id = "i_a";
  a.file = folder.add_clip(cut, "cut.mp4");
  a.segments = {Segment{}};
  a.segments[0].end = 10;
  p.items = {a};
  auto in = folder.inputs(p, "x_cutshort0001");
  ASSERT_NEAR(in.probes.at(0).duration, 10, 0.1);  // the container still says 10 s
  std::set<std::string> stages;
  in.progress = [&](double, const std::string& stage) { stages.insert(stage); };
  auto r = render_export(in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::regex_match(
      r.error().message(),
      std::regex("The video came out [2-4]\\.[0-9] s long instead of 10\\.0 s, so it was not "
                 "saved\\. A clip in this project may be damaged or cut short\\.")))
      << r.error().message();
  EXPECT_FALSE(stages.contains("finishing"));
  EXPECT_FALSE(stages.contains("done"));
  EXPECT_FALSE(fs::exists(in.render_dir / "out.mp4"));
  std::set<std::string> kept;
  for (const auto& e : fs::directory_iterator(folder.clips())) kept.insert(e.path().filename());
  EXPECT_EQ(kept, (std::set<std::string>{"cut.mp4", "cut.json"}));

  // The same clip whole exports at its length.
  fs::copy_file(whole, folder.clips() / "cut.mp4", fs::copy_options::overwrite_existing);
  auto full = render_export(folder.inputs(p, "x_cutshort0002"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_NEAR(test::probe_output(full->clip.file).duration, 10, 0.1);
}

// A data folder whose file system makes no symbolic links (exFAT), and none of any kind: the
// sound graph's files are hard links, else copies, and the export keeps its sound. When no way
// works the export says so.
TEST(RenderExport, SoundFilesWithoutSymbolicLinks) {
  const LinkStep refused = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::operation_not_permitted);
  };
  const auto real = sound_link_steps();
  struct Case {
    std::string name;
    std::vector<LinkStep> steps;
    std::uintmax_t links;  // of the clip's file in the render folder; 0: the export fails
  };
  const Case cases[] = {
      {"hard link", {refused, real[1], real[2]}, 2},
      {"copy", {refused, refused, real[2]}, 1},
      {"nothing", {refused, refused, refused}, 0},
  };
  for (const auto& c : cases) {
    StudioFolder folder;
    auto in = clip_under_song(folder, "clip.mp4", 1, folder.data() / "song.m4a", "x_links0000001");
    in.link_steps = c.steps;
    auto r = render_export(in);
    if (c.links == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), "preparing the sound");
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    for (const char* name : {"clip-0.mp4", "music.m4a"}) {
      EXPECT_FALSE(fs::is_symlink(in.render_dir / name)) << c.name;
      EXPECT_EQ(fs::hard_link_count(in.render_dir / name), c.links) << c.name;
    }
    auto probed = test::probe_output(r->clip.file);
    EXPECT_TRUE(probed.sound) << c.name;
    EXPECT_NEAR(probed.duration, project_duration(in.project), 1.0 / 30 + 0.03) << c.name;
  }
}

TEST(RenderExport, PreviewKeepsTheWindowInWork) {
  StudioFolder folder;
  const Project project = flow_project(folder);
  auto in = folder.inputs(project, "x_preview00001");
  in.settings.preview = PreviewWindow{0.5, 1.5, 540};
  auto r = render_export(in);
  ASSERT_TRUE(r) << r.error().message();
  const fs::path kept = studio_work_dir(folder.data()) / "preview-preview00001.mp4";
  EXPECT_EQ(r->clip.file, kept.string());
  EXPECT_EQ(r->clip.kind, "preview");
  auto probed = test::probe_output(kept);
  EXPECT_EQ(probed.width, 960);
  EXPECT_EQ(probed.height, 540);
  EXPECT_NEAR(probed.duration, 1.5, 1.0 / 30 + 0.03);
  EXPECT_TRUE(fs::is_empty(folder.clips()) || !fs::exists(folder.clips() / "Flow test.mp4"));
}

// A hardware encoder that this machine lacks: the export and the clip edit both run once more
// in software and succeed.
TEST(RenderExport, MissingHardwareEncoderFallsBackToSoftware) {
  StudioFolder folder;
  Project project = flow_project(folder);
  project.items[0].segments[0].smooth = "blend";
  auto in = folder.inputs(project, "x_hardware0001");
  in.encoder = "h264_nvenc";
  in.hardware = true;
  auto r = render_export(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(test::probe_output(r->clip.file).width, 960);

  const auto clip = test::colour_clip();
  auto info = probe_clip("ffmpeg", clip);
  ASSERT_TRUE(info);
  Edit e;
  e.segments = {test::piece(0, 1)};
  test::TempDir dir;
  auto size = render_edit("ffmpeg", "h264_nvenc", true, clip, *info, e, dir / "edit.mp4",
                          dir / "work", {});
  ASSERT_TRUE(size) << size.error().message();
  EXPECT_NEAR(test::probed_length(dir / "edit.mp4"), 1.0, 0.08);
}

// An ffmpeg stand-in: a shell script with the given body; OUT is its last argument.
fs::path fake_ffmpeg(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  test::write_text(p, "#!/bin/sh\nfor a; do OUT=\"$a\"; done\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(SlowmoWorker, ErrorFloodGivesItsLastLine) {
  test::TempDir dir;
  auto ffmpeg = fake_ffmpeg(dir.path(), "flood",
                            "head -c 1000000 /dev/zero | tr '\\0' 'e' >&2\n"
                            "printf '\\nfirst words\\nits last line\\n\\n' >&2\nexit 1\n");
  std::mutex mu;
  std::vector<SlowmoShot> shots{shot_of({{0, 1}, {1, 0.5}}, false)};
  ShotResults results;
  results.live = 1;
  SlowmoContext ctx{&mu, &shots, &results, [] { return false; }, ffmpeg, dir.path(), 960, 540, 30};
  std::thread worker([&] {
    run_slowmo_worker(ctx);
    results.worker_ended();
  });
  auto m = results.receive();
  worker.join();
  ASSERT_TRUE(m);
  ASSERT_FALSE(*m);
  EXPECT_EQ(m->error().message(), "smoothing a slow-mo failed: its last line");
  EXPECT_FALSE(results.receive());
}

TEST(RenderExport, CancelWhileAShotRunsKillsItsFfmpeg) {
  StudioFolder folder;
  const Project project = flow_project(folder);
  auto in = folder.inputs(project, "x_cancelshot01");
  const fs::path pid_file = folder.data() / "shot.pid";
  in.ffmpeg = fake_ffmpeg(folder.data(), "slow",
                          fmt::format("echo $$ > '{}'\nexec sleep 60\n", pid_file.string()));
  auto done = std::async(std::launch::async, [&] { return render_export(in); });
  for (int i = 0; i < 400 && !fs::exists(pid_file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(pid_file));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int pid = std::stoi(test::read_text(pid_file));
  cancel_job(*in.job);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Export cancelled.");
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(RenderExport, StandInFailures) {
  StudioFolder folder;
  Project project = flow_project(folder);
  project.items[0].segments[0].smooth = "blend";

  // Success with a file one byte short of the floor.
  auto in = folder.inputs(project, "x_smallfile001");
  in.ffmpeg = fake_ffmpeg(folder.data(), "small",
                          "echo 'one line' >&2\necho 'the last line' >&2\n"
                          "head -c 9999 /dev/zero > \"$OUT\"\nexit 0\n");
  auto small = render_export(in);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "ffmpeg could not render the video: the last line");

  // A cancel that comes before ffmpeg has started is acted on once the child is registered.
  auto early = folder.inputs(project, "x_earlycancel1");
  early.ffmpeg = fake_ffmpeg(folder.data(), "sleeper", "exec sleep 60\n");
  cancel_job(*early.job);
  auto t0 = std::chrono::steady_clock::now();
  auto cancelled = render_export(early);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Export cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  EXPECT_TRUE(fs::is_empty(folder.clips() / ".") || !fs::exists(folder.clips() / "Flow test.mp4"));
}

// Two renders of one name whose ffmpeg ends at the same moment: neither replaces the other.
TEST(RenderExport, TwoRendersOfOneNameKeepBoth) {
  StudioFolder folder;
  Project project = flow_project(folder);
  project.items[0].segments[0].smooth = "blend";
  const fs::path release = folder.data() / "release";
  auto ffmpeg = fake_ffmpeg(folder.data(), "together",
                            fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done\n"
                                        "head -c 20000 /dev/urandom > \"$OUT\"\nexit 0\n",
                                        release.string()));
  auto a = folder.inputs(project, "x_together0001");
  auto b = folder.inputs(project, "x_together0002");
  a.ffmpeg = b.ffmpeg = ffmpeg;
  auto ra = std::async(std::launch::async, [&] { return render_export(a); });
  auto rb = std::async(std::launch::async, [&] { return render_export(b); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::write_text(release, "");
  auto x = ra.get();
  auto y = rb.get();
  ASSERT_TRUE(x) << x.error().message();
  ASSERT_TRUE(y) << y.error().message();
  std::set<std::string> names{fs::path(x->clip.file).filename().string(),
                              fs::path(y->clip.file).filename().string()};
  EXPECT_EQ(names, (std::set<std::string>{"Flow test.mp4", "Flow test (2).mp4"}));
  EXPECT_NE(test::read_text(x->clip.file), test::read_text(y->clip.file));
}

// A sidecar that cannot be written: the clip is saved, and the result says its details are not.
// The clips folder is made append-only, so new files appear in it but none can be renamed there.
TEST(RenderExport, UnwrittenSidecarWarns) {
  StudioFolder folder;
  Project project = flow_project(folder);
  project.items[0].segments[0].smooth = "blend";
  auto in = folder.inputs(project, "x_nosidecar001");
  in.ffmpeg = fake_ffmpeg(folder.data(), "quick", "head -c 20000 /dev/urandom > \"$OUT\"\n");
  std::vector<std::string> warnings;
  in.warning = [&](const std::string& w) { warnings.push_back(w); };
  const std::string clips = folder.clips().string();
  if (std::system(("chattr +a '" + clips + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this file system cannot make a folder append-only";
  auto r = render_export(in);
  std::system(("chattr -a '" + clips + "'").c_str());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(folder.clips() / "Flow test.mp4"));
  EXPECT_FALSE(fs::exists(folder.clips() / "Flow test.json"));
  const std::string warning = "The video was saved, but its details could not be written.";
  EXPECT_EQ(r->warnings, std::vector<std::string>{warning});
  EXPECT_EQ(warnings, std::vector<std::string>{warning});
}

// A velocity edit of lavfi clips (flow pieces, freezes, "smoothzoom" joins and its effects)
// renders whole through the export render.
TEST(RenderExport, VelocityEditRendersToItsLength) {
  StudioFolder folder;
  std::vector<ClipMeta> clips;
  for (const char* name : {"v1.mp4", "v2.mp4"}) {
    folder.add_clip(test::small_sound_clip(2), name);
    ClipMeta m;
    m.file = name;
    m.duration_ms = 2000;
    m.kills = {1000};
    m.heads = {1000};
    m.created_ms = 1700000000000;
    clips.push_back(m);
  }
  Project project = build_velocity_edit(clips, "16:9", 7, {}, {});
  ASSERT_FALSE(project.items.empty());
  project.name = "Velocity";
  auto in = folder.inputs(project, "x_velocity0001");
  auto r = render_export(in);
  ASSERT_TRUE(r) << r.error().message();
  auto probed = test::probe_output(r->clip.file);
  EXPECT_EQ(probed.width, 960);
  EXPECT_EQ(probed.height, 540);
  EXPECT_NEAR(probed.duration, project_duration(project), 1.0 / 30 + 0.03);
}

}  // namespace
}  // namespace brenx::studio
