/*
 * Gives an encoder its key and its readable name. Both functions look at the kind first and read
 * the codec for ffmpeg alone, since the built-in encoders leave it empty.
 */
#include "app/encoder.hpp"

namespace brenx {

std::string encoder_id(const Encoder& e) {
  switch (e.kind) {
    case Encoder::Kind::MfHevc:
      return "mf-hevc";
    case Encoder::Kind::MfH264:
      return "mf-h264";
    case Encoder::Kind::Ffmpeg:
      break;
  }
  return "ffmpeg-" + e.codec;
}

std::string encoder_label(const Encoder& e) {
  switch (e.kind) {
    case Encoder::Kind::MfHevc:
      return "the built-in video encoder (H.265)";
    case Encoder::Kind::MfH264:
      return "the built-in video encoder (H.264)";
    case Encoder::Kind::Ffmpeg:
      break;
  }
  if (e.codec == "libx264") return "the CPU (x264)";
  if (e.codec == "h264_nvenc") return "NVIDIA NVENC through ffmpeg";
  if (e.codec == "h264_amf") return "AMD AMF through ffmpeg";
  if (e.codec == "h264_qsv") return "Intel Quick Sync through ffmpeg";
  // An unlisted codec still gets a name: "libx265" becomes "ffmpeg libx265".
  return "ffmpeg " + e.codec;
}

}  // namespace brenx
