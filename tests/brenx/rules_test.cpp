// The pure rules of the service client: query building, reading replies, upload time limits and
// the OS label.
#include <gtest/gtest.h>

#include "brenx/account.hpp"
#include "brenx/endpoints.hpp"
#include "brenx/upload.hpp"
#include "common/json_path.hpp"

namespace brenx {
namespace {

// Passes literal inputs to functions that need no fixture or server and compares the results.
// Tables cover the music query, the reading of a match check reply and the upload time limit,
// while the OS label is checked call by call. Unusable input is expected to give a default or a
// shorter result, not an error.
TEST(MusicQuery, PairsFollowTheFixedKeyOrderAndFormEncoding) {
  struct Case {
    const char* name;
    Json params;
    std::string path;
  };
  // Pairs come out as q, mood, genre, bpmMin, bpmMax, energy, page, limit, whatever order the
  // object has. A list is joined with commas before it is encoded, so rock and 7 give rock%2C7.
  // Null, booleans, objects and unknown keys add nothing, and a path without pairs has no question
  // mark.
  const Case cases[] = {
      {"mixed members",
       {{"page", nullptr}, {"bpmMin", 90}, {"genre", {"rock", 7}}, {"q", "lo fi"}},
       "/api/music/tracks?q=lo+fi&genre=rock%2C7&bpmMin=90"},
      {"all keys in order",
       {{"limit", 20},
        {"page", 2},
        {"energy", 0.5},
        {"bpmMax", 140},
        {"bpmMin", 80},
        {"genre", "hip hop"},
        {"mood", "dark"},
        {"q", "a&b=c"}},
       "/api/music/tracks?q=a%26b%3Dc&mood=dark&genre=hip+hop&bpmMin=80&bpmMax=140&energy=0.5&"
       "page=2&limit=20"},
      {"array keeps integers and strings only",
       {{"mood", {1.5, "x", true, nullptr, -3}}},
       "/api/music/tracks?mood=x%2C-3"},
      {"text trimmed, empty text left out",
       {{"q", " beat "}, {"bpmMin", 100}, {"mood", ""}},
       "/api/music/tracks?q=beat&bpmMin=100"},
      {"nothing usable",
       {{"q", ""}, {"mood", true}, {"genre", Json::array()}, {"page", {{"a", 1}}}, {"other", 1}},
       "/api/music/tracks"},
      {"not an object", Json::array({"q"}), "/api/music/tracks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(music_tracks_path(c.params), c.path);
  }
  EXPECT_EQ(form_encode("AZaz09*-._ ~/?\xC3\xA9"), "AZaz09*-._+%7E%2F%3F%C3%A9");
}

TEST(SyncCheckReply, MissingOrMistypedMembersAreEmpty) {
  struct Case {
    const char* name;
    Json reply;
    SyncCheck check;
  };
  // A stored count must be an integer that fits in 64 signed bits: -1 is kept, while 2.5, "3" and
  // 18446744073709551615 leave the default.
  const Case cases[] = {
      {"full",
       {{"unknown", {"a"}}, {"known", {"b", "c"}}, {"stored", 4}, {"replayWanted", {"d"}}},
       {{"a"}, {"b", "c"}, 4, {"d"}}},
      {"stored negative", {{"stored", -1}}, {{}, {}, -1, {}}},
      {"stored fraction", {{"stored", 2.5}}, {}},
      {"stored text", {{"stored", "3"}}, {}},
      {"stored beyond 64 bits", {{"stored", 18446744073709551615ull}}, {}},
      {"lists of other types", {{"unknown", "a"}, {"known", {{"a", 1}}}}, {}},
      {"not an object", Json::array({1}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_sync_check(c.reply), c.check);
  }
  EXPECT_EQ(string_list_at(Json{{"k", {"a", 5, "b"}}}, {"k"}),
            (std::vector<std::string>{"a", "b"}));
}

TEST(UploadTimeLimit, GrowsWithTheFileUpToFifteenMinutes) {
  // One second is added to 60 s for each full 200,000 bytes: 199,999 adds none, 1,000,000 adds 5,
  // and 168,000,000 adds 840, which reaches the cap of 900 s. The largest 64-bit size must land on
  // the cap too and not wrap around.
  const std::pair<std::uint64_t, std::int64_t> cases[] = {
      {0, 60'000},         {199'999, 60'000},      {200'000, 61'000},
      {1'000'000, 65'000}, {168'000'000, 900'000}, {~0ull, 900'000},
  };
  for (auto [bytes, ms] : cases) EXPECT_EQ(upload_timeout_ms(bytes), ms) << bytes;
}

TEST(OsLabel, NamesTheSystemFromOsReleaseAndKernel) {
  EXPECT_EQ(os_label_from("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n"
                          "ID=debian\n",
                          "6.1.0-18-amd64"),
            "linux debian 12 (6.1.0-18-amd64)");
  EXPECT_EQ(os_label_from("ID='arch'\nBUILD_ID=rolling\n", "6.9.1"), "linux arch (6.9.1)");
  // IDX must not be taken for ID, and a version without an ID is left out of the label.
  EXPECT_EQ(os_label_from("IDX=no\nVERSION_ID=3\n", "5.15"), "linux (5.15)");
  EXPECT_EQ(os_label_from("", ""), "linux");
  EXPECT_TRUE(os_label().starts_with("linux"));
}

}  // namespace
}  // namespace brenx
