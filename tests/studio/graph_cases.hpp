#pragma once
// The export graph's cases, shared by the golden test (the graph texts) and the ffmpeg test (each
// graph run on small inputs of the kinds its probes describe).
#include <string>
#include <vector>

#include "studio/export_graph.hpp"

namespace brenx::studio::test {

// The clip kinds the cases use; the ffmpeg test makes one file of each.
enum class ClipKind {
  Wide,  // 2 s, 1280 x 720 at 30 fps, with a tone
  Tall,  // 2 s, 1440 x 1080 at 60 fps, silent
  Long,  // 60 s, 320 x 180 at 30 fps, with a tone
};

ClipProbe probe_of(ClipKind kind);

struct GraphCase {
  std::string name;
  Project project;
  std::vector<ClipKind> clips;  // one per item
  OutputFormat output;
  GraphAssets assets;  // filled from the project by graph_case
};

// The case with its assets laid out as the render lays them (the mark after the items; the clips
// and the music linked into the render folder for the sound graph).
GraphCase graph_case(std::string name, Project project, std::vector<ClipKind> clips,
                     OutputFormat output, bool name_on_card = false,
                     std::optional<double> music_length = std::nullopt);

std::vector<GraphCase> graph_cases();

struct BuiltGraph {
  ExportGraph graph;
  std::vector<ScriptFile> scripts;
};

BuiltGraph build(const GraphCase& c);

}  // namespace brenx::studio::test
