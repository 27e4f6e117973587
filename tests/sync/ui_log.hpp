#pragma once
// The UI log's lines without the time of day that log_line puts in front of each.
#include <string>
#include <vector>

#include "app/ui_state.hpp"

namespace brenx::test {

inline std::vector<std::string> ui_log(const UiState& ui) {
  std::vector<std::string> out;
  for (const std::string& line : ui.read().log) {
    // "HH:MM:SS  text"
    bool stamped =
        line.size() >= 10 && line[2] == ':' && line[5] == ':' && line.compare(8, 2, "  ") == 0;
    out.push_back(stamped ? line.substr(10) : line);
  }
  return out;
}

}  // namespace brenx::test
