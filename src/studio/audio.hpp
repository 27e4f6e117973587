#pragma once
// The player's own audio files in Clip Studio: stored under a safe name of their own in
// studio/audio of the data folder, measured, and their beats found, so that cuts can follow them
// as they follow the library's tracks; and the way back from a music file name to a path.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "studio/beats.hpp"
#include "studio/project.hpp"
#include "studio/store.hpp"

namespace brenx::studio {

namespace fs = std::filesystem;

// 30 MiB of file, and the most base64 text that can hold it.
inline constexpr std::size_t kAudioMaxBytes = 31'457'280;
inline constexpr std::size_t kAudioMaxBase64 = 41'943'048;

inline constexpr const char* kNotAStudioTrack = "That is not a Clip Studio track.";
inline constexpr const char* kTrackGone = "That track is gone.";

// An imported file's music choice: source "file", every other field at its empty default.
Music new_file_source(std::string file, std::string name, double volume);

inline constexpr const char* kNoSound = "That file has no sound ffmpeg can read.";

// The audio's length in seconds from the file's container (the shared media probe; `ffmpeg` is
// taken for the same calling shape as the other media tools). Errors: kNoSound when there is no
// sound stream with channels or the length is 0, "That file has no length." when the container
// states none, "That file could not be read in time" when it stops answering, and the probe's
// other sentences under "reading the audio".
Result<double> probe_audio(const fs::path& ffmpeg, const fs::path& file);

// The display name an import gives a picked file name (last path component, cleaned, at most
// 80 characters) and its lower-cased extension; none when the extension is not an audio type.
struct AudioNames {
  std::string display;
  std::string ext;
};
std::optional<AudioNames> imported_audio_names(std::string_view picked);
// The stored file's stem: the display stem in ASCII letters, digits, "_" and single "-", at most
// 40 characters, "track" when nothing is left.
std::string stored_audio_stem(std::string_view display);

// Checks, stores and measures a picked file (`ffmpeg` none: stored unmeasured). A refused file
// leaves nothing behind; so does one that ffmpeg cannot read.
Result<Music> import_audio(const fs::path& data, const std::optional<fs::path>& ffmpeg,
                           std::string_view name, std::string_view bytes);

// The file's bytes from the web UI's base64 text (a data-URL header before the first "," is
// skipped). The size is checked on the text before anything is decoded. Errors: "That file is
// over 30 MB.", "That file could not be read.".
Result<std::string> decode_audio_payload(std::string_view base64);

// The analysis of a stored file; a failure keeps only its outermost message.
Result<BeatAnalysis> detect_beats_task(const fs::path& ffmpeg, const fs::path& file);

// The analysis of a file of the audio folder named as a project names it. `ffmpeg` none:
// "ffmpeg is not available.".
Result<BeatAnalysis> detect_studio_beats(const fs::path& data,
                                         const std::optional<fs::path>& ffmpeg,
                                         std::string_view file);

// The full path of a music file: a cached library track ("<id>.m4a") first, else an imported
// file. Errors: kNotAStudioTrack for an empty name or one with a separator or "..", kTrackGone.
Result<fs::path> studio_audio_path(const fs::path& data, std::string_view file);

}  // namespace brenx::studio
