// Fuzz entry point for Film's readers of outside text: each input (kit/fuzz_main.hpp), read as
// Film links (whole, and line by line as a second launch hands them over), as a recording name's
// date and time stamp, as a film.json, and, read as JSON the way the program reads the service's
// answers and its files (with the readers' depth limit), as the service's review (and as a
// report) of the fights Film cuts and previews, of the notes it writes of each lost fight, and as
// the service's answer to the exchange: whether it is a review, the rules version it raises, and
// the version read back from a stored review file. Built with afl-g++ (docs/fuzzing.md); the
// readers must refuse damaged input, never crash or run without bound.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/film_link.hpp"
#include "common/files.hpp"
#include "common/json_path.hpp"
#include "common/json_value.hpp"
#include "common/text.hpp"
#include "film/entries.hpp"
#include "film/facts.hpp"
#include "film/fights.hpp"
#include "film/previews.hpp"
#include "film/reviews.hpp"
#include "film/store.hpp"
#include "kit/fuzz_main.hpp"

namespace {

void read_one(const std::string& input) {
  using namespace brenx;
  // The newest rules version is the process's; one input's must not carry over to the next.
  film::newest_rules_version().store(0);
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
  // The service's answers and the files are read with the readers' depth limit: what reads here
  // is what the exchange and the review files can hand on.
  const std::optional<Json> read = parse_json_value(input);
  // The same text stored as a review: read back as the exchange reads it.
  std::string folder_name = (std::filesystem::temp_directory_path() / "fuzz-film-XXXXXX").string();
  if (::mkdtemp(folder_name.data())) {
    const std::filesystem::path data = folder_name;
    std::filesystem::create_directories(data / "aim");
    { std::ofstream(film::review_path(data, "k"), std::ios::binary) << input; }
    film::Entry e;
    e.key = "k";
    e.uploaded = true;
    auto versions = film::review_rule_versions({e}, data);
    auto stored = read_json_file(film::review_path(data, "k"));
    auto version = stored ? film::review_rules_version(*stored) : std::nullopt;
    if (versions.size() != (version ? 1u : 0u)) std::abort();
    if (version && versions[0].second != *version) std::abort();
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
  if (read) {
    const Json& value = *read;
    auto answer = film::review_from_reply(value);
    if (answer.has_value() != film::is_review(value) || (answer && *answer != value)) std::abort();
    const std::int64_t before = film::newest_rules_version().load();
    film::raise_rules_version(value);
    const std::int64_t after = film::newest_rules_version().load();
    if (after < before) std::abort();
    if (auto v = value.is_object() ? int_at(value, {"rulesVersion"}) : std::nullopt; v && after < *v) std::abort();
    // Reviews and reports come from outside: any time in them places a preview inside its clip.
    static const Json report = Json::parse(R"({"fights":[{"life":1,"death_ms":9000},{"life":2,"death_ms":30000}],
      "won":[{"life":1,"start_ms":4000,"sight":{}},{"life":2,"start_ms":20000,"bullets":[1]}]})");
    for (const Json* r : {&report, &value}) {
      const Json* review = r == &value ? nullptr : &value;
      auto windows = film::fight_windows(*r);
      auto won = film::won_fights(*r, review);
      if (film::pick_fights(*r, review).size() > film::kMaxPickedFights) std::abort();
      auto check = [](std::int64_t from, std::int64_t to, std::int64_t moment) {
        auto span = film::preview_span(from, to, moment);
        if (!span) return;
        if (span->start_ms < 0 || span->length_ms <= 0 || span->length_ms > 3000) std::abort();
        if (static_cast<__int128>(span->start_ms) + span->length_ms > static_cast<__int128>(to) - from) std::abort();
      };
      for (const auto& w : windows) check(w.from_ms, w.to_ms, film::lost_fight_moment(w, review));
      for (const auto& w : won) {
        if (w.number < 1 || w.moment_ms < w.from_ms || w.moment_ms > w.to_ms) std::abort();
        check(w.from_ms, w.to_ms, w.moment_ms);
      }
    }
    // The input as one fight and as a report: notes numbered from 1 in time order, and a headline.
    std::vector<Json> facts{film::fight_facts(value, value)};
    if (const Json* fights = array_at(value, {"fights"}))
      for (const Json& f : *fights) facts.push_back(film::fight_facts(value, f));
    for (const Json& f : facts) {
      const Json& notes = f["notes"];
      for (std::size_t i = 0; i < notes.size(); ++i)
        if (notes[i]["n"] != i + 1 || (i > 0 && notes[i]["tMs"] < notes[i - 1]["tMs"])) std::abort();
      if (!f["verdict"].is_string() || f["verdict"].get_ref<const std::string&>().empty()) std::abort();
    }
  }
}

}  // namespace

int main() { return brenx::test::fuzz_inputs(read_one); }
