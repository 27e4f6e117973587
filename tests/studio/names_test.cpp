/*
 * Checks that generated ids keep their shape and stay distinct when several threads make them, and
 * that project ids and audio file names are accepted or refused by rule. The id test passes the
 * generator's results to the validator, so the two must agree on the form. The other tests walk
 * tables of input and expected result, with entries on both sides of the length limits.
 */
#include "studio/names.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace brenx::studio {
namespace {

TEST(StudioNames, FreshIdsHaveTheShapeAndDoNotRepeatAcrossThreads) {
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own list, so no lock is needed here. The lambdas hold references
  // into `got`, which must not grow while they run.
  for (auto& list : got)
    threads.emplace_back([&list] {
      for (int i = 0; i < 5000; ++i) list.push_back(new_id('p'));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& list : got)
    for (auto& id : list) {
      // The letter, the "_" and 12 more characters make 14.
      ASSERT_EQ(id.size(), 14u) << id;
      ASSERT_TRUE(valid_project_id(id, 'p')) << id;
      all.insert(id);
    }
  // 4 threads times 5000 ids; a single repeat would leave the set smaller.
  EXPECT_EQ(all.size(), 20000u);
  EXPECT_EQ(new_id('x').substr(0, 2), "x_");
}

TEST(StudioNames, ProjectIds) {
  struct Case { const char* text; char letter; bool ok; };
  const Case cases[] = {
      {"p_a", 'p', true},
      {"p_0123456789abcdefghijklmnopqrstuv", 'p', true},   // 32 after the "_"
      {"p_0123456789abcdefghijklmnopqrstuvw", 'p', false}, // 33
      {"p_", 'p', false},
      {"i_abc", 'p', false},
      {"p_ABC", 'p', false},
      {"p_a/../b", 'p', false},
      {"p-abc", 'p', false},
      {"", 'p', false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_project_id(c.text, c.letter), c.ok) << c.text;
}

TEST(StudioNames, AudioNames) {
  struct Case { std::string text; std::optional<std::string> want; };
  // The part after the last slash of either kind counts, trimmed and with its case kept. The limit
  // includes the extension: 117 + 4 = 121 bytes is refused.
  const Case cases[] = {
      {"song.mp3", "song.mp3"},
      {"  Song.OGG \n", "Song.OGG"},
      {"music/a/b.wav", "b.wav"},
      {"C:\\Music\\b.aac", "b.aac"},
      {"b.M4A", "b.M4A"},
      {".hidden.mp3", std::nullopt},
      {"song.txt", std::nullopt},
      {"song", std::nullopt},
      {"so\tng.mp3", std::nullopt},
      {"so\xc2\x85ng.mp3", std::nullopt},   // U+0085, a control character
      {"sö ng.mp3", "sö ng.mp3"},
      {"bad\xff.mp3", std::nullopt},
      {std::string(116, 'a') + ".mp3", std::string(116, 'a') + ".mp3"},   // 120 bytes
      {std::string(117, 'a') + ".mp3", std::nullopt},
      {"", std::nullopt},
      {"dir/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(studio_audio_name(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace brenx::studio
