/*
 * Builds small ffmpeg cases from the edit code's filter builders and lets tests check them in two
 * ways. A Fragment holds a builder's bare output, which golden_text prints for comparison as text,
 * and a full graph with its maps and scripts, which run_graph writes into a work folder and gives
 * to ffmpeg. The cases come from builder_cases in a fixed order, or from a whole edit through
 * chained_graph. The remaining helpers make test clips that are kept between runs and read colours
 * and lengths back from finished files.
 */
#include "edit/edit_kit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "common/process.hpp"
#include "edit/camera.hpp"
#include "edit/captions.hpp"
#include "edit/effects.hpp"
#include "edit/looks.hpp"
#include "edit/render.hpp"
#include "edit/edit_graph.hpp"
#include "edit/ramp.hpp"
#include "edit/segments.hpp"
#include "common/unicode.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::test {

namespace {

// Each piece's outputs of segment_filters, mapped as they are.
void add_segment_cases(std::vector<Fragment>& out) {
  // The prefix goes in front of every label, so that several sets of pieces can share a graph;
  // sound decides whether audio labels exist to be mapped.
  struct Case {
    const char* name;
    std::vector<Segment> pieces;
    bool sound;
    const char* prefix;
  };
  // The keys run from 0 to 1 whatever the length of the piece, so the same ramp serves pieces of 1
  // s and of half a second.
  const std::vector<SpeedKey> up = {{0, 0.5}, {0.5, 1}, {1, 2}};
  const Case cases[] = {
      {"constant speeds with sound",
       {piece(0.2, 0.8), piece(0.2, 0.6, 0.5), piece(0.2, 0.5, 0.25), piece(0.2, 1.4, 2)},
       true, ""},
      {"smoothing", {piece(0.2, 1.4, 2, {}, "blend"), piece(0.2, 0.6, 0.5, {}, "flow"),
                     piece(0.2, 0.8, 1.5, {}, "blend")},
       true, ""},
      {"two ramps with sound", {piece(0, 1, 1, up), piece(1, 1.6, 1, {{0, 2}, {1, 0.25}}, "blend")},
       true, ""},
      {"freezes with sound",
       {piece(0.5, 1.5, 0.5, {}, "", Freeze{1, 0.3}), piece(0, 1, 1, up, "", Freeze{0.51, 0.5})},
       true, ""},
      {"no sound", {piece(0.5, 1.5, 1, {}, "", Freeze{1, 0.2}), piece(0, 1, 1, up)}, false, ""},
      {"label prefix", {piece(0.5, 1, 1, up, "", Freeze{0.7, 0.1})}, true, "s1_"},
  };
  for (const auto& c : cases) {
    // The places are builder, name, output, scripts, graph and maps, in that order.
    Fragment f{"segments", c.name, {}, {}, {}, {}};
    // The chains are returned, while any scripts they refer to are added to f.scripts, so both
    // must travel together to run_graph.
    f.output = segment_filters(0, c.pieces, kFps, c.sound, c.prefix, f.scripts);
    f.graph = f.output;
    // Piece 0 under the prefix s1_ gives [s1_v0] and [s1_a0]. Every labelled output has to be
    // mapped, as ffmpeg refuses a graph with one left unconnected.
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      f.maps.push_back(fmt::format("[{}v{}]", c.prefix, i));
      if (c.sound) f.maps.push_back(fmt::format("[{}a{}]", c.prefix, i));
    }
    out.push_back(std::move(f));
  }
  for (const char* mode : {"flow", "blend", ""}) {
    Fragment f{"segments", fmt::format("smooth_filter {}", *mode ? mode : "none"), {}, {}, {}, {}};
    f.output = {smooth_filter(mode, kFps)};
    // Halving the timestamps doubles the speed first, so the smoothing filter gets frames closer
    // together than the output rate and has work to do.
    f.graph = {fmt::format("[0:v]setpts=PTS/2,{}[vout]", f.output[0])};
    f.maps = {"[vout]"};
    out.push_back(std::move(f));
  }
}

// A single video filter applied to input 0.
Fragment video_filter(std::string builder, std::string name, std::string filter) {
  // The output keeps the bare filter for the text comparison; the labels that make it runnable go
  // into the graph only.
  Fragment f{std::move(builder), std::move(name), {filter}, {}, {}, {"[vout]"}};
  f.graph = {fmt::format("[0:v]{}[vout]", filter)};
  return f;
}

void add_look_cases(std::vector<Fragment>& out) {
  // The result is dereferenced at once, so only names that look_filter knows belong in this list.
  for (const char* look : {"vivid", "cinematic", "mono", "punch", "neon", "teal", "crush"})
    out.push_back(video_filter("looks", look, *look_filter(look)));
  // Both ends and the middle of the crop's range. The 108 by 192 target has the same shape as
  // 9:16, each side being twelve times its part.
  for (double x : {0.0, 0.5, 1.0})
    out.push_back(video_filter("looks", fmt::format("crop 9:16 at {}", x),
                               crop_width_filter(9, 16, x, 108, 192)));
}

void add_camera_cases(std::vector<Fragment>& out) {
  struct Case {
    const char* name;
    std::vector<Fx> effects;
    std::vector<TransitionMark> marks;
  };
  const Case cases[] = {
      {"zoom at the centre", {effect("zoom", 0.2, 1.2)}, {}},
      {"zoom off the centre", {effect("zoom", 0.2, 1.2, 0.9, 0.1, 0.8)}, {}},
      {"punch", {effect("punch", 0.1, 0.5, 0.6, 0.5005), effect("punch", 1, 1.06, 1, 0.9, 0.2)}, {}},
      {"shake and glitch", {effect("shake", 0.2, 1.5, 1), effect("glitch", 0.5, 1)}, {}},
      {"transition marks",
       {},
       {{"whip", 0.5}, {"zoomblur", 0.9}, {"smoothzoom", 1.3}, {"glitch", 1.7}, {"flash", 1.9}}},
  };
  for (const auto& c : cases) {
    // Dereferenced without a check, so each case needs at least one effect or mark that moves the
    // camera.
    auto filter = marker_camera_filter({c.effects, c.marks, kFps, kWidth, kHeight});
    out.push_back(video_filter("camera", c.name, *filter));
  }
}

void add_effect_cases(std::vector<Fragment>& out) {
  struct Case {
    // An owned string, unlike in the other tables, because some names here are formatted in a loop
    // and would not outlive it as pointers.
    std::string name;
    std::vector<Fx> effects;
    std::vector<TransitionMark> marks;
  };
  std::vector<Case> cases;
  for (const char* kind : {"punch", "zoom", "shake", "rgb", "glow", "sharpen", "blur", "flash",
                           "glitch", "stutter", "vignette", "fadein", "fadeout"})
    cases.push_back({kind, {effect(kind, 0.3, 1.2)}, {}});
  // The windows overlap here: the sharpens share 0.3 to 0.4 s and the rgb effects 0.3 to 0.5 s, at
  // different strengths, while the flash lasts only 0.02 s.
  cases.push_back({"two sharpens and overlapping rgb",
                   {effect("sharpen", 0.1, 0.4, 0.2), effect("sharpen", 0.3, 0.9, 0.5),
                    effect("rgb", 0.2, 0.6, 0.3), effect("rgb", 0.3, 0.5, 1),
                    effect("flash", 1, 1.02, 1)},
                   {}});
  for (const char* kind : {"whip", "zoomblur", "smoothzoom", "flash", "glitch"})
    cases.push_back({fmt::format("{} marks", kind), {}, {{kind, 0.6}, {kind, 1.4}}});
  cases.push_back({"everything at once",
                   {effect("punch", 0.1, 0.4), effect("zoom", 0.2, 1, 0.5, 0.3, 0.6),
                    effect("shake", 0.5, 0.9), effect("rgb", 0.2, 0.5), effect("glow", 0.1, 1.8),
                    effect("sharpen", 0.4, 0.6), effect("blur", 1.5, 1.7),
                    effect("flash", 0.3, 0.4), effect("glitch", 1.1, 1.3),
                    effect("stutter", 0.8, 1.4), effect("vignette", 0, 2),
                    effect("fadein", 0, 0.2), effect("fadeout", 1.8, 2)},
                   {{"whip", 0.7}, {"smoothzoom", 1.2}, {"glitch", 1.6}}});
  for (auto& c : cases) {
    Fragment f{"effects", c.name, {}, {}, {}, {"[vout]"}};
    f.output = effect_filters("vp", "vout", c.effects, c.marks, kFps, kWidth, kHeight, f.scripts);
    // The effect chains read from [vp], so the null filter passes the input on unchanged under
    // that label.
    f.graph.push_back("[0:v]null[vp]");
    f.graph.insert(f.graph.end(), f.output.begin(), f.output.end());
    out.push_back(std::move(f));
  }
}

void add_caption_cases(std::vector<Fragment>& out) {
  TextOverlay plain = caption("plain", 0.2, 1.5);
  plain.x = 0.25;
  plain.y = 0.8;
  TextOverlay lyric = caption("lyric", 0.2, 1.5, "lyric");
  for (const auto& [name, c, size] :
       {std::tuple{"plain", plain, 76u}, std::tuple{"lyric", lyric, 90u},
        std::tuple{"small", plain, 12u}}) {
    // The font and text names are relative: they are found because run_graph puts files of these
    // names into the folder it runs ffmpeg in.
    std::string filter = caption_drawtext(c, "font.ttf", "display.ttf", "text-0.txt", size);
    // The time window is added here, not by the builder. Its commas are escaped because a bare
    // comma ends a filter in a graph.
    out.push_back(video_filter("captions", fmt::format("drawtext {}", name),
                               fmt::format("{}:enable='between(t\\,{:.3f}\\,{:.3f})'", filter,
                                           c.start, c.end)));
    // Replaces the output set by video_filter, so that the compared text holds the builder's own
    // result without the window.
    out.back().output = {filter};
  }
  std::string drawing =
      caption_drawtext(caption("x", 0, 1), "font.ttf", "display.ttf", "text-0.txt", 24);
  struct Case {
    const char* anim;
    double start, end;
  };
  // The last case has no animation and ends where it starts, so it covers a caption with a window
  // of no length.
  const Case cases[] = {{"pop", 0.3, 1.3},    {"slam", 0.2, 1.6}, {"shake", 0.1, 1.1},
                        {"rise", 0.5, 1.5},   {"glitch", 0.4, 1}, {"fade", 0.3, 0.9},
                        {"flicker", 0.25, 1.25}, {"", 1.2, 1.2}};
  for (const auto& c : cases) {
    CaptionLayer layer{drawing, c.anim, c.start, c.end, 96.5, 20.25};
    // The chain draws the caption as a layer of its own, labelled [tx0]; enable is set only for
    // some layers, and then limits when the overlay shows.
    auto r = text_anim_filters(layer, kWidth, kHeight, kFps, "tx0");
    Fragment f{"captions", fmt::format("layer {}", *c.anim ? c.anim : "none"), {r.chain},
               {}, {}, {"[vout]"}};
    if (r.enable) f.output.push_back("enable=" + *r.enable);
    // With eof_action=pass the video goes on alone once the caption layer has ended; by default
    // overlay would repeat the layer's last frame.
    f.graph = {r.chain, fmt::format("[0:v][tx0]overlay=eof_action=pass:format=auto{}[vout]",
                                    r.enable ? ":enable=" + *r.enable : "")};
    out.push_back(std::move(f));
  }
}

}  // namespace

// Golden files depend on this order and on the order inside each function: a case that moves
// within its builder moves in the text as well.
std::vector<Fragment> builder_cases() {
  std::vector<Fragment> out;
  add_segment_cases(out);
  add_look_cases(out);
  add_camera_cases(out);
  add_effect_cases(out);
  add_caption_cases(out);
  return out;
}

// Fills the fields by name, so the tables above stay short and do not depend on the order in which
// Segment declares them.
Segment piece(double start, double end, double speed, std::vector<SpeedKey> ramp,
              std::string smooth, std::optional<Freeze> freeze) {
  Segment s;
  s.start = start;
  s.end = end;
  s.speed = speed;
  s.ramp = std::move(ramp);
  s.smooth = std::move(smooth);
  s.freeze = freeze;
  return s;
}

Fx effect(std::string kind, double start, double end, double amount, double x, double y) {
  Fx f;
  f.kind = std::move(kind);
  f.start = start;
  f.end = end;
  f.amount = amount;
  f.x = x;
  f.y = y;
  return f;
}

TextOverlay caption(std::string text, double start, double end, std::string style,
                    std::string anim) {
  TextOverlay t;
  t.text = std::move(text);
  t.start = start;
  t.end = end;
  t.style = std::move(style);
  t.anim = std::move(anim);
  return t;
}

// GoogleTest finds this by its name and the namespace of Fragment, and prints the case's name
// instead of the object's raw bytes.
void PrintTo(const Fragment& f, std::ostream* os) { *os << f.builder << ": " << f.name; }

// Joins one builder's cases in their given order. Each has a line with == and its name, its output
// lines, then each script under a line with --, and a blank line at the end.
std::string golden_text(const std::vector<Fragment>& cases, const std::string& builder) {
  std::string text;
  for (const auto& f : cases) {
    if (f.builder != builder) continue;
    text += fmt::format("== {}\n", f.name);
    for (const auto& line : f.output) text += line + "\n";
    // The script's text goes in as it is, with no line break added after it.
    for (const auto& s : f.scripts) text += fmt::format("-- {}\n{}", s.name, s.text);
    text += "\n";
  }
  return text;
}

// Takes only size, rate and sound from the source; the other clip fields and the render options
// keep their defaults. The output stays empty, as this graph is meant to be run and not compared.
Fragment chained_graph(const Edit& edit, const SourceInfo& info) {
  ClipInfo clip;
  clip.width = info.width;
  clip.height = info.height;
  clip.fps = info.fps;
  clip.has_audio = info.has_audio;
  EditGraph built = build_edit_graph(edit, clip, RenderOptions{});
  Fragment g{"chained", "chained", {}, std::move(built.scripts), std::move(built.chains), {}};
  g.maps = {built.video_label};
  // The [aout] label is mapped only if the graph has sound, because ffmpeg fails on a map to a
  // label that does not exist.
  if (built.audio) g.maps.push_back("[aout]");
  return g;
}

// The number in each name is the caption's place in the edit. Call this before run_graph, which
// writes its own text-0.txt when it finds none.
void write_caption_files(const std::filesystem::path& work, const Edit& edit) {
  for (size_t i = 0; i < edit.texts.size(); ++i)
    write_text(work / fmt::format("text-{}.txt", i), edit.texts[i].text);
}

std::filesystem::path test_font() {
  return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
}

// Writes all that the graph refers to into the work folder, then runs ffmpeg there. The output
// arguments must name the output, since nothing else here does.
FfmpegRun run_graph(const std::filesystem::path& work, const Fragment& graph,
                    const std::vector<std::string>& output_args, const std::string& input) {
  std::filesystem::create_directories(work);
  // One font stands in for both names. Files already there are kept, so a folder can be used for
  // several runs without copy_file throwing.
  for (const char* name : {"font.ttf", "display.ttf"})
    std::filesystem::copy_file(test_font(), work / name,
                               std::filesystem::copy_options::skip_existing);
  if (!std::filesystem::exists(work / "text-0.txt")) write_text(work / "text-0.txt", "Ace 5k");
  for (const auto& s : graph.scripts) write_text(work / s.name, s.text);
  // Chains are separated by semicolons, with none before the first: two chains a and b become a;b.
  std::string text;
  for (const auto& c : graph.graph) text += (text.empty() ? "" : ";") + c;
  write_text(work / "graph.txt", text);

  Command cmd;
  cmd.program = "ffmpeg";
  cmd.cwd = work;
  // The generated source has its picture on out0 and its tone on out1, which become the video and
  // audio of input 0. An input passed by the caller is read as lavfi too, so it has to be a filter
  // description and not a plain file name.
  cmd.args = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
              input.empty() ? fmt::format("testsrc2=s={}x{}:r={}:d={}[out0];sine=f=440:d={}[out1]",
                                          kWidth, kHeight, kFps, kSeconds, kSeconds)
                            : input,
              "-filter_complex_script", "graph.txt"};
  for (const auto& m : graph.maps) {
    cmd.args.push_back("-map");
    cmd.args.push_back(m);
  }
  cmd.args.insert(cmd.args.end(), output_args.begin(), output_args.end());
  RunOptions opts;
  opts.timeout_ms = 120000;
  opts.stderr_tail_bytes = 16384;
  auto r = run_process(cmd, opts);
  // A process that could not be run at all and one that ended with an error both give false, but
  // here the text comes from the runner and below from the end of ffmpeg's own messages.
  if (!r) return {false, r.error().full(), ""};
  return {r->ok(), r->err_tail, r->out};
}

}  // namespace brenx::test

namespace brenx::test {

// The file is kept by its name alone: once it exists, the arguments are no longer looked at.
// Changed arguments need a new name or a deleted file before they take effect.
std::filesystem::path media_file(const std::string& name, const std::vector<std::string>& args) {
  const std::filesystem::path dir = BRENX_EDIT_MEDIA;
  const std::filesystem::path out = dir / name;
  std::error_code ec;
  if (std::filesystem::exists(out, ec)) return out;
  std::filesystem::create_directories(dir, ec);
  // Made under a name of this process and renamed, so a test running at once never reads half.
  const auto tmp = dir / fmt::format("{}.{}.part.mp4", name, ::getpid());
  Command cmd{"ffmpeg", {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"}};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // The temporary name still ends in .mp4, because ffmpeg picks the container from the ending.
  cmd.args.push_back(tmp.string());
  auto run = run_process(cmd, {});
  if (!run || !run->ok()) {
    // Marks the test as failed without leaving it; the path is returned all the same, so the
    // caller goes on with a file that is not there.
    ADD_FAILURE() << "making " << name << ": " << (run ? run->err_tail : run.error().message());
    return out;
  }
  // If two processes made the same clip, the later rename replaces a whole file with another whole
  // one.
  std::filesystem::rename(tmp, out, ec);
  return out;
}

// Red from 0 to 2 s, green from 2 to 4 s and blue from 4 to 8 s, so the colour of a rendered frame
// tells which part of the source it came from. At 30 frames a second, a group of 30 puts a key
// frame at least every second.
std::filesystem::path colour_clip() {
  return media_file(
      "colours.mp4",
      {"-f", "lavfi", "-i",
       "color=c=red:s=160x90:r=30:d=2[a];color=c=green:s=160x90:r=30:d=2[b];"
       "color=c=blue:s=160x90:r=30:d=4[c];[a][b][c]concat=n=3,noise=alls=30:allf=t[out0];"
       "sine=f=440:d=8[out1]",
       "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-c:a",
       "aac", "-shortest"});
}

// Averages one frame by scaling it to a single pixel, which comes back as three raw bytes. On
// failure each value is -1, which no real colour can be.
std::array<int, 3> frame_colour(const std::filesystem::path& file, double t) {
  Command cmd{"ffmpeg",
              {"-hide_banner", "-nostdin", "-loglevel", "error", "-ss", fmt::format("{:.3f}", t),
               "-i", file.string(), "-frames:v", "1", "-vf", "scale=1:1:flags=area", "-f",
               "rawvideo", "-pix_fmt", "rgb24", "-"}};
  auto run = run_process(cmd, {});
  // The size is checked as well as the run, because a time past the end can give no frame and so
  // no bytes.
  if (!run || run->out.size() != 3) return {-1, -1, -1};
  // The step through unsigned char keeps bright values positive: where char is signed, 200 would
  // otherwise come out as -56.
  auto b = [&](int i) { return static_cast<int>(static_cast<unsigned char>(run->out[i])); };
  return {b(0), b(1), b(2)};
}

// The length in seconds from the container, or -1 if ffprobe fails or prints no number.
double probed_length(const std::filesystem::path& file) {
  Command cmd{"ffprobe",
              {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}};
  auto run = run_process(cmd, {});
  if (!run || !run->ok()) return -1;
  try {
    // Stops at the line break after the number, and throws on text such as N/A, which the catch
    // turns into -1.
    return std::stod(run->out);
  } catch (...) {
    return -1;
  }
}

// The length is part of the name, so clips of different lengths are kept side by side. Both {0}
// places take the same value, which makes picture and tone equally long.
std::filesystem::path pattern_clip(int seconds) {
  return media_file(fmt::format("pattern-{}.mp4", seconds),
                    {"-f", "lavfi", "-i",
                     fmt::format("testsrc2=s=160x90:r=30:d={0},noise=alls=30:allf=t[out0];"
                                 "sine=f=440:d={0}[out1]",
                                 seconds),
                     "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-shortest"});
}

// Gives the names in whatever order the system lists them, so a caller that compares lists has to
// sort. A folder that is missing or cannot be read gives an empty list.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Stepping with increment(ec) instead of ++ keeps an error from throwing; the loop then ends
  // with the names found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// Moves the file's time one hour back, so that code which goes by a file's age can be tested
// without waiting. The file must exist, or this throws.
void set_old(const std::filesystem::path& p) {
  std::filesystem::last_write_time(
      p, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace brenx::test
