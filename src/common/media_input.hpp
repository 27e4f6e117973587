#pragma once
// Opening a media file for reading in process. A file on a drive that stopped answering blocks
// the reads in the kernel, so such reading runs as bounded work (common/bounded_read.hpp): the
// input opened here counts each read as that work's progress, and once the work has been given
// up every later read fails at once, so a read that wakes at last ends the decode instead of
// going on for nobody. Needs the media libraries held (common/media_libs.hpp).
#include "common/media_calls.hpp"

namespace brenx {

// As avformat_open_input(out, url, nullptr, nullptr), on a context tied to the bounded work this
// thread runs (none outside one), which must close it before it ends. Its status; `*out` is null
// when it failed.
int open_media_input(AVFormatContext** out, const char* url);

}  // namespace brenx
