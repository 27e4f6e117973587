/*
 * Builds a fixed set of small projects, each with the clips, output format and assets its export
 * graph needs, and turns any one of them into that graph. A case is put together from a project
 * and a list of clip kinds, with the asset names and input numbers worked out from the project.
 * Building maps the kinds to probes and hands everything to the graph builder. Clip kinds must
 * stand in the same order as the project's items, since both are matched by index.
 */
#include "graph_cases.hpp"

#include <fmt/format.h>

#include "pieces.hpp"

namespace brenx::studio::test {

ClipProbe probe_of(ClipKind kind) {
  switch (kind) {
    case ClipKind::Wide:
      return {30, 2, 1280, 720, true};
    case ClipKind::Tall:
      return {60, 2, 1440, 1080, false};
    case ClipKind::Long:
      return {30, 60, 320, 180, true};
  }
  return {};
}

GraphCase graph_case(std::string name, Project project, std::vector<ClipKind> clips,
                     OutputFormat output, bool name_on_card, std::optional<double> music_length) {
  GraphCase c{std::move(name), std::move(project), std::move(clips), output, {}};
  // Counted from the case's own project, because the parameter has been moved from by now.
  const unsigned n = static_cast<unsigned>(c.project.items.size());
  GraphAssets& a = c.assets;
  // The outro and the watermark share one mark input. It follows the items, so with five clips at
  // inputs 0 to 4 the mark is input 5.
  a.uses_mark = c.project.branding.outro || c.project.branding.watermark;
  a.mark_input = n;
  a.has_music = c.project.audio.music.has_value();
  if (a.has_music) a.music_file = "music.m4a";
  a.music_length = music_length;
  // Named by item index, not by source, so two items that use the same clip still get separate
  // names, clip-0.mp4 and clip-1.mp4.
  for (unsigned k = 0; k < n; ++k) a.clip_files.push_back(fmt::format("clip-{}.mp4", k));
  for (std::size_t i = 0; i < c.project.texts.size(); ++i)
    a.text_files.push_back(fmt::format("text-{}.txt", i));
  if (name_on_card) a.name_file = "name.txt";
  return c;
}

namespace {

Item item(std::vector<Segment> pieces, std::optional<std::string> transition = std::nullopt) {
  Item i;
  i.id = "i_a";
  i.file = "a.mp4";
  i.segments = std::move(pieces);
  i.transition = std::move(transition);
  return i;
}

// The times 0.2 to 1.6 lie inside the 2 s pieces these captions are laid over, so every caption
// both appears and ends within the video.
Text caption(std::string words, std::string style, double size, std::string anim = "none") {
  Text t;
  t.id = "t_a";
  t.text = std::move(words);
  t.style = std::move(style);
  t.start = 0.2;
  t.end = 1.6;
  t.x = 0.5;
  t.y = 0.25;
  t.size = size;
  t.anim = std::move(anim);
  return t;
}

// The 20000 ms here must agree with the 20.0 s passed to graph_case by the cases that use this
// track.
Music library_track() {
  Music m;
  m.source = "library";
  m.file = "trk1.m4a";
  m.name = "Night Drive";
  m.title = "Night Drive";
  m.trackId = "trk1";
  m.volume = 0.6;
  m.durationMs = 20000;
  m.fadeIn = 1;
  m.fadeOut = 2;
  return m;
}

constexpr OutputFormat kFull{"16:9", 1920, 1080, 30};
constexpr OutputFormat kSmall{"16:9", 640, 360, 30};

}  // namespace

// Case names must stay unique, also once everything but letters and digits becomes an underscore,
// since they name the parameterised tests. Some tests also look cases up by their exact name.
std::vector<GraphCase> graph_cases() {
  std::vector<GraphCase> out;
  using K = ClipKind;
  {
    Project p;
    p.items = {item({piece(0, 2)})};
    out.push_back(graph_case("one clip, plain scale of 1280x720", p, {K::Wide}, kFull));
    // Each case takes its own copy of the project, so changing it here leaves the case already
    // added as it was.
    p.audio.gameVolume = 0;
    out.push_back(graph_case("game volume 0, no music", p, {K::Wide}, kFull));
    p.audio.gameVolume = 1;
    p.aspect = "9:16";
    p.focusX = 0.5;
    // A 9:16 window over the full 720 lines is 405 pixels wide, so most of the 1280 is cropped
    // away.
    out.push_back(graph_case("width crop to 9:16", p, {K::Wide}, {"9:16", 1080, 1920, 30}));
  }
  {
    Project p;
    p.items = {item({piece(0, 1.5)})};
    // At 16:9 the 1440 width keeps 810 of the 1080 lines, 135 going from the top and 135 from the
    // bottom.
    out.push_back(graph_case("silent 1440x1080 clip, centred height crop", p, {K::Tall}, kFull));
  }
  {
    Project p;
    p.transition = "soft";
    // The first piece is shorter than a usual fade: the fade test expects 0.1 s starting at 0.1 s,
    // half of the piece.
    p.items = {item({piece(0, 0.2)}), item({piece(0, 2)})};
    out.push_back(graph_case("soft join after a 0.2 s piece", p, {K::Wide, K::Wide}, kFull));
  }
  {
    Project p;
    p.items = {item({piece(0, 2)})};
    p.look = "cinematic";
    p.texts = {caption("GG", "tag", 0.08), caption("clean", "clean", 20.0 / 1080),
               caption("ACE", "impact", 0.08), caption("boxed", "caption", 0.05)};
    out.push_back(graph_case("fixed captions of every style, with a look", p, {K::Wide}, kFull));
  }
  {
    Project p;
    p.items = {item({piece(0, 2)})};
    p.texts = {caption("0123456789\nabcdefghijklmn", "clean", 0.1, "pop"),
               caption("flick", "impact", 0.08, "flicker"), caption("still", "tag", 0.06)};
    out.push_back(graph_case("animated two-line caption", p, {K::Wide}, kFull));
  }
  {
    Project p;
    p.items = {item({piece(0, 2)})};
    p.branding.watermark = true;
    out.push_back(graph_case("watermark", p, {K::Wide}, kFull));
  }
  {
    Project p;
    p.transition = "none";
    for (int i = 0; i < 5; ++i) p.items.push_back(item({piece(0, 2)}));
    p.branding = {true, true};
    out.push_back(graph_case("outro with a name after 10 s", p,
                             {K::Wide, K::Wide, K::Wide, K::Wide, K::Wide}, kFull, true));
  }
  {
    Project p;
    p.items = {item({piece(0, 0.3)})};
    p.branding.outro = true;
    out.push_back(graph_case("outro after 0.3 s", p, {K::Wide}, kFull));
  }
  {
    Project p;
    p.items = {item({piece(0, 60)})};
    p.audio.music = library_track();
    // Starting 5 s into a 20 s track leaves 15 s of music for 60 s of video.
    p.audio.music->startOffsetMs = 5000;
    out.push_back(
        graph_case("library track running out under 60 s", p, {K::Long}, kSmall, false, 20.0));
  }
  {
    Project p;
    p.items = {item({piece(0, 12)})};
    p.audio.music = library_track();
    p.audio.music->cuts = {MusicCut{0, 4000}, MusicCut{10000, 16000}};
    p.audio.duck = false;
    out.push_back(graph_case("music cuts, no ducking", p, {K::Long}, kSmall, false, 20.0));
  }
  {
    Project p;
    p.items = {item({piece(0, 2)}), item({piece(0.5, 2)})};
    p.audio.gameVolume = 0;
    Music m;
    m.source = "file";
    m.file = "song.m4a";
    m.name = "song";
    m.volume = 0.8;
    m.startOffsetMs = 1500;
    m.fadeIn = 0;
    m.fadeOut = 1;
    p.audio.music = m;
    out.push_back(graph_case("imported track, looped, music only", p, {K::Wide, K::Tall}, kFull));
  }
  {
    Project p;
    p.transition = "none";
    // The join's transition sits on the later item and overrides the project's "none".
    p.items = {item({piece(0, 2)}), item({piece(0, 2)}, "smoothzoom")};
    out.push_back(graph_case("only a smoothzoom join", p, {K::Wide, K::Wide}, kSmall));
  }
  return out;
}

BuiltGraph build(const GraphCase& c) {
  BuiltGraph b;
  std::vector<ClipProbe> probes;
  for (ClipKind k : c.clips) probes.push_back(probe_of(k));
  b.graph = build_export_graph(c.project, probes, c.output, c.assets, b.scripts);
  return b;
}

}  // namespace brenx::studio::test
