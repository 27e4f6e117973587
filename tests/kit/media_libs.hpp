#pragma once
// Whether the media libraries are in this test's process, for the tests that show them leaving
// when the media work ends.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/media_libs.hpp"

namespace brenx::test {

// The media libraries mapped into this process now, by name.
inline std::vector<std::string> mapped_media_libs() {
  std::vector<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    for (const char* lib : {"libavutil.so", "libswscale.so", "libavcodec.so", "libavformat.so", "libavfilter.so"})
      if (line.find(std::string("/") + lib) != std::string::npos &&
          std::find(found.begin(), found.end(), lib) == found.end())
        found.push_back(lib);
  return found;
}

// Waits until the loader has let the libraries go and none is mapped any more. The sanitizer
// build keeps them mapped once loaded (common/media_libs.cpp): there only the loader's letting go
// is seen.
inline bool media_libs_gone_within(std::chrono::seconds limit) {
#ifdef BRENX_MEDIA_LIBS_STAY_LOADED
  auto gone = [] { return !media_libs_loaded(); };
#else
  auto gone = [] { return !media_libs_loaded() && mapped_media_libs().empty(); };
#endif
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!gone() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return gone();
}

}  // namespace brenx::test
