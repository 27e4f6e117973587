#pragma once
// The filter graph of a render: the pieces, their joins, look, crop or scale, captions, effects
// and sound of one cleaned edit, as the chains ffmpeg reads from the work file "graph.txt".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "edit/filter_text.hpp"
#include "edit/model.hpp"
#include "edit/probe.hpp"
#include "edit/render_options.hpp"

namespace brenx {

inline constexpr const char* kGraphFile = "graph.txt";

// The motion transitions; "cut" and "fade" are not.
std::optional<std::string> transition_name(std::string_view transition);

struct EditGraph {
  std::vector<std::string> chains;
  std::vector<ScriptFile> scripts;
  std::string video_label;  // "[vout]", or "[vprev]" for a preview
  bool audio = false;
  // The higher rate set: effects or a motion transition make detail that the lower one smears.
  bool high_rate = false;
};

// The whole graph of a render. Caption i reads the work file "text-{i}.txt"; the fonts are the
// work files of edit/fonts.hpp.
EditGraph build_edit_graph(const Edit& edit, const ClipInfo& info, const RenderOptions& options);

}  // namespace brenx
