#pragma once
// ffmpeg's arguments for one render: input, graph, maps, encoder and rate set, output.
#include <filesystem>
#include <string>
#include <vector>

#include "edit/edit_graph.hpp"
#include "edit/render_options.hpp"

namespace brenx {

// ffmpeg's arguments for a render of `graph` (read from "graph.txt" in its working folder).
std::vector<std::string> render_args(const EditGraph& graph, const std::string& codec,
                                     bool hardware, const std::filesystem::path& clip,
                                     const std::filesystem::path& output,
                                     const RenderOptions& options);

}  // namespace brenx
