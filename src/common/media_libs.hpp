#pragma once
// The media libraries (libavformat, libavcodec, libavfilter, libswscale, libavutil and the
// hundred and more libraries they pull in) are loaded when media work starts and let go a while
// after the last of it ends. The program mostly waits: linked at start, they would weigh on it
// the whole time, their relocated tables from the start and the code a recording ran after it.
//
// Code that calls them takes a hold first and keeps it for as long as it calls them or keeps
// anything they made; their functions are reached through common/media_calls.hpp.
#include <atomic>
#include <chrono>
#include <functional>
#include <utility>

#include "common/error.hpp"

namespace brenx {

class MediaLibs {
 public:
  // Loads the libraries unless they are loaded; they stay loaded while any hold lives. The error
  // says which library could not be loaded.
  static Result<MediaLibs> hold();

  MediaLibs() = default;  // holds nothing
  // Another hold on the libraries this one holds.
  MediaLibs share() const;
  MediaLibs(MediaLibs&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  MediaLibs& operator=(MediaLibs&& o) noexcept;
  MediaLibs(const MediaLibs&) = delete;
  MediaLibs& operator=(const MediaLibs&) = delete;
  ~MediaLibs();

 private:
  void release();
  bool held_ = false;
};

// Whether the libraries are in the process now.
bool media_libs_loaded();

// How long the libraries stay after the last hold ends (15 s unless set).
void set_media_libs_linger(std::chrono::milliseconds linger);

// A function of the libraries or of one they pulled in (x265_cleanup), looked up by name: null
// when none has it. Only while a hold lives.
void* media_symbol(const char* name);

// Runs `work` on the thread that loads the media libraries, at the program's own priority, and
// waits for it. For work that loads or lets go of a library itself (a hardware decoder's driver,
// a decompressor): that holds the dynamic loader's lock, which every thread start of the program
// waits for, so it must never wait for the processor on a background thread. `work` must not wait
// for anything its caller holds.
void at_program_priority(const std::function<void()>& work);

namespace media_detail {

// The place of one library function, filled on its first call after each load.
struct Slot {
  const char* name;
  std::atomic<void*> fn{nullptr};
  bool listed = false;  // known to the loader, which empties it when the libraries go
};

void* resolve(Slot& slot);

}  // namespace media_detail

}  // namespace brenx
