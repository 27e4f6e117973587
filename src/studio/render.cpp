#include "studio/render.hpp"

#include "clips/sidecar.hpp"

namespace brenx::studio {

namespace {

std::optional<std::string> source_field(const ClipMeta& meta, std::string_view field) {
  if (field == "map") return meta.map;
  if (field == "agent") return meta.agent;
  if (field == "queue") return meta.queue;
  if (field == "match_id" && !meta.match_id.empty()) return meta.match_id;
  return std::nullopt;
}

}  // namespace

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

Result<RenderResult> render_export(const RenderInputs&) {
  return std::unexpected(Error("the export render is not built yet"));
}

}  // namespace brenx::studio
