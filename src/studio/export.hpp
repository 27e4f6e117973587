#pragma once
// The first half of every Clip Studio render, export and preview alike: the project checked once
// more against the library, its clips probed, its music found, its cuts put on the beat, the
// output's size and rate decided, and the fonts and the watermark that the filter graph names
// put into studio/assets. Nothing is written before every check has passed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "edit/render_job.hpp"
#include "studio/beat_sync.hpp"
#include "studio/export_graph.hpp"
#include "studio/project.hpp"

namespace brenx {
// The watermark built into the program.
std::string_view mark_png_bytes();
}  // namespace brenx

namespace brenx::studio {

namespace fs = std::filesystem;

inline constexpr const char* kNoClips = "Add at least one clip before exporting.";
inline constexpr const char* kNoClipsToPreview = "Add at least one clip before previewing.";
inline constexpr const char* kNoSystemFont = "no system font was found for the text";

// studio/assets of the data folder: the fonts and the watermark every render names.
fs::path studio_assets_dir(const fs::path& data);

// Writes the bytes to folder/name unless a file of exactly that many bytes is there already.
// Error: "writing <name>".
Result<void> write_asset_file(const fs::path& folder, std::string_view name,
                              std::string_view bytes);

// "1 clip in this project was deleted from your library. Remove it before exporting." and its
// plural; "… before previewing." for a preview.
std::string deleted_clips_message(std::size_t n, bool preview = false);

// The output aspect a preset asks for, compared in lower case ("wide", "youtube" 16:9; "reels",
// "tiktok", "shorts", "vertical" 9:16; "square" 1:1); any other preset keeps the project's own.
std::string export_aspect(std::string_view preset, std::string_view project_aspect);

// Width and height: the short side is 720 or 540 when asked, else 1080; the long side 16/9 of it.
std::pair<std::uint32_t, std::uint32_t> export_size(std::string_view aspect,
                                                    std::uint32_t resolution);

// 60 when any clip runs at 50 frames a second or more, else 30.
std::uint8_t export_fps(std::span<const ClipProbe> probes);

// Completes studio/assets: the watermark and the display face when missing or of another size,
// the bold face (fontconfig's bold sans) and the semibold one (fontconfig's semibold sans, else
// the bold face) copied when missing, never refreshed.
Result<void> complete_studio_assets(const fs::path& data);

// Everything the renderer is handed besides the settings and the job's own things.
struct PreparedRender {
  Project project;                  // normalised, pieces fitted to their clips, beat-synced
  std::vector<ClipProbe> probes;    // one per item
  OutputFormat output;
  std::optional<fs::path> music;    // the music file
  std::optional<double> track_length;  // seconds of a library track's file, when it probes
  std::vector<SyncReport> cuts;     // empty when beat sync did not run
};

// The checks and the preparation up to the render folder, in this order: the project again
// (kNoClips, or kNoClipsToPreview for a preview; deleted clips), each clip probed ("reading <file>", "<file> is too short to keep
// anything of."), the cancel flag ("Export cancelled."), the music ("The music "…" is not
// downloaded on this PC. Add it again from the music library."), beat sync, the format, and
// the assets.
Result<PreparedRender> prepare_render(const fs::path& data, const fs::path& ffmpeg,
                                      const Project& project, std::string_view preset,
                                      std::uint32_t resolution, const RenderJob& job,
                                      bool preview = false);

}  // namespace brenx::studio
