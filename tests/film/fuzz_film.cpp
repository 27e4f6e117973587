// Fuzz entry point for Film's readers of outside text: one input from standard input, read as
// Film links (whole, and line by line as a second launch hands them over), as a recording name's
// date and time stamp, and as a film.json. Built with afl-g++ in classic mode (docs/fuzzing.md);
// the readers must refuse damaged input, never crash or run without bound.
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "app/film_link.hpp"
#include "common/text.hpp"
#include "film/entries.hpp"
#include "film/store.hpp"

int main() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  using namespace brenx;
  if (auto link = film_link_of(input)) {
    // A link read back from its own parts reads the same.
    std::string again = "brenx-kelvane://film?key=" + link->key;
    if (link->life) again += "&life=" + std::to_string(*link->life);
    if (film_link_of(again) != link) std::abort();
  }
  std::vector<std::string> lines;
  for (auto line : split_lines(input)) lines.emplace_back(line);
  (void)parse_film_link(lines);
  (void)take_pending_film_link();
  (void)film::parse_stem_stamp(input);
  if (auto e = film::parse_film_entry(input)) {
    auto back = film::parse_film_entry(film::serialize_film_entry(*e));
    if (!back || *back != *e) std::abort();
  }
  return 0;
}
