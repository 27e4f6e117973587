#include "capture/redact.hpp"

#include <cstdlib>

namespace brenx {

std::string redact_user_paths(std::string_view text) {
  // $HOME first: its last part is the user's folder wherever the home folders live.
  std::string work(text);
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::string h(home);
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    auto cut = h.rfind('/');
    if (cut != std::string::npos && cut + 1 < h.size()) {
      const std::string redacted = h.substr(0, cut + 1) + "<user>";
      std::string out;
      // A match is the whole of $HOME, followed by the end of the text or by what ends a
      // folder's name; the character after it is looked at only once the match fits.
      auto ends_at = [&](std::size_t at) {
        return at == work.size() || work[at] == '/' || work[at] == '\\' || work[at] == '"' ||
               work[at] == '\'';
      };
      for (std::size_t i = 0; i < work.size();) {
        if (work.compare(i, h.size(), h) == 0 && ends_at(i + h.size())) {
          out += redacted;
          i += h.size();
        } else {
          out += work[i++];
        }
      }
      work = std::move(out);
    }
  }

  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  auto starts = [&](std::size_t i, std::string_view word, bool fold) {
    if (i + word.size() > work.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      char c = fold ? lower(work[i + k]) : work[i + k];
      if (c != word[k]) return false;
    }
    return true;
  };
  auto stop = [](char c) { return c == '"' || c == '\'' || c == '/' || c == '\\'; };
  std::string out;
  for (std::size_t i = 0; i < work.size();) {
    const bool at_folder = i == 0 || work[i - 1] == '/' || work[i - 1] == '\\';
    std::size_t word = 0;
    if (at_folder && (starts(i, "users\\", true) || starts(i, "users/", true))) word = 6;
    else if (i > 0 && work[i - 1] == '/' && starts(i, "home/", false)) word = 5;
    if (word == 0) {
      out += work[i++];
      continue;
    }
    out.append(work, i, word);
    i += word;
    std::size_t from = i;
    while (i < work.size() && !stop(work[i])) ++i;
    if (i > from) out += "<user>";
  }
  return out;
}

}  // namespace brenx
