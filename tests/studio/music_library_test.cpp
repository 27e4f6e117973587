// The music library's commands and the track download against a fake of the service and a fake
// audio host ("media.brenx.gg") on loopback, with the music cache in a real temp folder.
#include "studio/music_library.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include "kit/fake_shell.hpp"
#include "kit/service_fixture.hpp"
#include "kit/stuck_file.hpp"
#include "studio/music_cache.hpp"

namespace brenx::studio::music {
namespace {

using test::FakeHttpsServer;
using test::FakeShell;
using test::read_text;
using test::Received;
using test::Reply;
using test::write_text;

// Expected download errors are this prefix followed by the failing step, so the tests pin the
// whole message and not just its end.
constexpr const char* kDownloadPrefix = "The track could not be downloaded: ";
// Stands where the step would, after kDownloadPrefix, although it is a full sentence of its own.
constexpr const char* kMismatch =
    "The downloaded track did not match Brenx's checksum, so it was deleted. Try adding it again.";

// Gives the checksum as hex text, the form in which the fake service sends it and the cache record
// stores it. The tests compare it with stored records character by character, so the case of its
// letters matters.
std::string sha_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return hex_digest(*sha.finish());
}

// Keys in `extra` replace the defaults or join them. A null there does not remove a key:
// {"licenseType", nullptr} gives a track whose licence is present but null.
Json track_object(const std::string& id, Json extra = Json::object()) {
  Json t = {{"id", id}, {"title", "Night Drive"}, {"artist", "Mira"}, {"licenseType", "CC0"}};
  t.update(extra);
  return t;
}

// Two separate servers stand for the service (`brenx`) and the audio host (`media`), so a test can
// count the requests to each and tell a link that was asked for from audio that was fetched.
class MusicLibrary : public test::ServiceTest {
 protected:
  // The token given here is the one the search test expects back as "Bearer a1".
  void SetUp() override { sign_in_as("a1"); }

  FakeHttpsServer media{{"media.brenx.gg"}};
  FakeShell shell;
  // Must stay above `cache`, since members are initialised in order of declaration and the cache
  // path is derived from this one.
  fs::path data = data_.path();
  fs::path cache = music_cache_dir(data);

  // The service hands out a signed link to `audio` on the audio host with its checksum, and the
  // audio host serves it shaped by `shape` (its body is set here).
  void offer(const std::string& id, const std::string& audio, Reply shape = {},
             std::optional<std::string> sha = std::nullopt) {
    // The "s3cret" in the query marks the signed link, so a test can look for that word in errors
    // and shell calls to show that the link did not leak.
    const Json link = {{"url", media.url("/a/" + id + "?sig=s3cret", "media.brenx.gg")},
                       {"sha256", sha.value_or(sha_of(audio))}};
    // The link is captured by value because the handler runs after this function has returned.
    brenx.on("GET", "/api/music/tracks/" + id + "/download",
             [link](const Received&) { return Reply::json(link); });
    // Shared, so that a large body is copied once per request and not with every handler.
    auto served = std::make_shared<Reply>(std::move(shape));
    // Any body set in `shape` is overwritten. Its status, headers, chunking, pace and cut-off
    // point stay, which is how a test turns good audio into a failed download.
    served->body = audio;
    served->content_type = "audio/mp4";
    media.on("GET", "/a/" + id, [served](const Received&) { return *served; });
  }

  // The payloads of every studio-music-progress event so far.
  std::vector<Json> progress() const {
    std::vector<Json> out;
    // The fake shell keeps its calls as lines of text. Those with this prefix carry the event's
    // JSON after it, and the others are skipped.
    const std::string prefix = "emit studio-music-progress ";
    for (const auto& line : shell.calls)
      if (line.starts_with(prefix)) out.push_back(Json::parse(line.substr(prefix.size())));
    return out;
  }
  std::vector<double> percentages() const {
    std::vector<double> out;
    for (const auto& p : progress()) out.push_back(p["pct"].get<double>());
    return out;
  }

  // Lists the names of unfinished downloads in the cache folder. An empty list means that nothing
  // was left behind.
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    // With an error code, a cache folder that does not exist yet gives an empty list instead of an
    // exception.
    std::error_code ec;
    for (fs::directory_iterator it(cache, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      if (it->path().filename().string().find(".part") != std::string::npos)
        out.push_back(it->path().filename().string());
    return out;
  }

  // A track placed in the cache as a verified download leaves it.
  void put_cached(const std::string& id, const std::string& audio, Json track = nullptr,
                  std::int64_t last_used = 1000) {
    // The audio and its record must agree in checksum and size, or the copy would not count as
    // verified. With the default null `track` the record holds no description, so an add has to
    // find one elsewhere.
    write_text(track_audio_path(data, id), audio);
    // In a helper, ASSERT_TRUE leaves only the helper and the test body carries on, though the
    // failure is still recorded.
    ASSERT_TRUE(write_track_record(
        cache, {id, sha_of(audio), audio.size(), 1000, last_used, std::move(track)}));
  }

  // The service and the audio host can no longer be reached.
  void go_offline() {
    brenx.stop();
    media.stop();
  }
};

// `per_track` changes the text only for a 404, where it tells a lost track from a missing library.
// A 401 reads the same with either value, and a status without a wording of its own, such as 429,
// passes the service's message on.
TEST(MusicHttpError, BySituation) {
  struct Case {
    const char* name;
    Error error;
    bool per_track;
    std::string message;
  };
  // In the last case the message holds only the outer context, "reaching Brenx". The inner text
  // with the URL stays out of what the user reads.
  const Case cases[] = {
      {"401", api_error(401, "expired"), true, "Sign in to Brenx again to use the music library."},
      {"not signed in", api_error(401, "Not signed in"), false,
       "Sign in to Brenx again to use the music library."},
      {"404 of a track", api_error(404, "gone"), true,
       "That track is not in the music library any more."},
      {"404 of the library", api_error(404, "gone"), false, "The music library is not available."},
      {"503", api_error(503, "down"), true, "The music library is not available right now."},
      {"another status", api_error(429, "Slow down."), true, "Slow down."},
      {"no answer", Error(ErrorKind::Unreachable, 0, "https://brenx.gg: could not connect")
                        .context("reaching Brenx"),
       true, "Could not reach Brenx: reaching Brenx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(music_http_error(c.error, c.per_track), c.message);
  }
}

TEST_F(MusicLibrary, SearchHandsTheReplyOnAndMapsFailures) {
  // The "extra" key is unknown to the search, and must still come back, since the reply is handed
  // on whole.
  const Json reply = {{"tracks", {track_object("t1")}}, {"page", 1}, {"extra", {{"k", true}}}};
  brenx.reply("GET", "/api/music/tracks", Reply::json(reply));
  // Covers three kinds of parameter: text is trimmed, so " beat " becomes "beat", a number is
  // written as it is, and an empty text is left out of the query altogether.
  auto r = studio_music_search({{"q", " beat "}, {"bpmMin", 100}, {"mood", ""}});
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, reply);
  EXPECT_EQ(brenx.last().query, "q=beat&bpmMin=100");
  EXPECT_EQ(brenx.last().header("authorization"), "Bearer a1");

  brenx.reply("GET", "/api/music/tracks", Reply::json({{"error", "x"}}, 404));
  EXPECT_EQ(studio_music_search(Json::object()).error().message(),
            "The music library is not available.");
  // Without parameters the query stays empty: no page or limit is added on the search's own
  // account.
  EXPECT_EQ(brenx.last().query, "");
  brenx.reply("GET", "/api/music/tracks", Reply::no_answer());
  EXPECT_EQ(studio_music_search(Json::object()).error().message(),
            "Could not reach Brenx: reaching Brenx");
}

TEST_F(MusicLibrary, PreviewAnswersTheLinkAndItsExpiry) {
  brenx.reply("GET", "/api/music/tracks/t1/preview",
              Reply::json({{"url", "https://media.brenx.gg/p/t1"}, {"expiresAt", 1700}}));
  auto r = studio_music_preview("t1");
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(*r, (Json{{"url", "https://media.brenx.gg/p/t1"}, {"expiresAt", 1700}}));

  // The link is handed on without a check of its type, so 5 stays 5, and a missing expiry is
  // answered as null so that both keys are there either way.
  brenx.reply("GET", "/api/music/tracks/t1/preview", Reply::json({{"url", 5}}));
  EXPECT_EQ(*studio_music_preview("t1"), (Json{{"url", 5}, {"expiresAt", nullptr}}));
  brenx.reply("GET", "/api/music/tracks/t1/preview", Reply::json({}, 404));
  EXPECT_EQ(studio_music_preview("t1").error().message(),
            "That track is not in the music library any more.");

  // A malformed id is refused for what it is, not as a failure to reach the service: nothing is
  // sent.
  const auto asked = brenx.requests().size();
  // Ids with a slash would change the path of the request they are put into. The last one starts
  // with a valid id, so checking only the beginning would let it through.
  for (const char* bad : {"../x", "", "a b", "t1/../../x"}) {
    EXPECT_EQ(studio_music_preview(bad).error().message(), "That is not a music-library track.")
        << bad;
    // The download makes the same check itself, because it can be called without going through the
    // preview or the add.
    EXPECT_EQ(download_track(shell, data, bad, std::nullopt).error().message(),
              "That is not a music-library track.")
        << bad;
  }
  EXPECT_EQ(brenx.requests().size(), asked);
}

TEST_F(MusicLibrary, AddDownloadsVerifiesAndAnswersTheMusic) {
  // Large enough to bring at least one progress event between the first and the last, which the
  // count of three below relies on.
  const std::string audio(300'000, 'a');
  offer("t1", audio);
  // The spaces around the id are trimmed before it is used: the file, the record and the events
  // all say "t1".
  auto m = studio_music_add(shell, data, " t1 ",
                            track_object("t1", {{"licenseVersion", " 4.0 "},
                                                {"attributionText", " By Mira "},
                                                {"bpm", 128}}));
  ASSERT_TRUE(m) << m.error().full();
  // Compared as text, so the order of the keys is pinned too. Licence version and attribution come
  // out trimmed, "bpm" is not carried over, and the volume and fades are not taken from the track
  // object, which has none.
  EXPECT_EQ(dump_compact(write_music(*m)),
            R"({"source":"library","file":"t1.m4a","name":"Night Drive — Mira","volume":0.6,)"
            R"("trackId":"t1","title":"Night Drive","artist":"Mira","licenseType":"CC0",)"
            R"("licenseVersion":"4.0","attribution":"By Mira","startOffsetMs":0,"fadeIn":1.0,)"
            R"("fadeOut":2.0,"missing":false})");

  EXPECT_EQ(read_text(track_audio_path(data, "t1")), audio);
  auto record = read_track_record(cache, "t1");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sha256, sha_of(audio));
  EXPECT_EQ(record->bytes, audio.size());
  EXPECT_GT(record->verifiedMs, 0);
  EXPECT_GE(record->lastUsedMs, record->verifiedMs);
  EXPECT_EQ(record->track["attributionText"], " By Mira ");  // stored as the library gave it
  EXPECT_TRUE(part_files().empty());

  // Progress rises from 0 to 100, never twice the same, and names only the track.
  const auto pcts = percentages();
  ASSERT_GE(pcts.size(), 3u);
  EXPECT_EQ(pcts.front(), 0);
  EXPECT_EQ(pcts.back(), 100);
  // Strictly greater: a repeated percentage fails as much as a falling one.
  for (std::size_t i = 1; i < pcts.size(); ++i) EXPECT_GT(pcts[i], pcts[i - 1]);
  // The expected object borrows the event's own percentage, so this comparison is about the keys:
  // one more than these two, such as the link, would fail it.
  for (const auto& p : progress()) EXPECT_EQ(p, (Json{{"trackId", "t1"}, {"pct", p["pct"]}}));

  // The audio host got a plain GET: no credential of the service, nothing but the link.
  auto got = media.requests("GET", "/a/t1");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].header("authorization"));
  EXPECT_EQ(got[0].query, "sig=s3cret");
  EXPECT_EQ(cached_track_ids(data), std::vector<std::string>{"t1"});
}

TEST_F(MusicLibrary, ACachedTrackIsCheckedNotFetched) {
  const std::string audio(5000, 'c');
  offer("t1", audio);
  ASSERT_TRUE(studio_music_add(shell, data, "t1", track_object("t1")));
  // Everything recorded by the first add is cleared, so the counts below belong to the second add
  // alone.
  shell.calls.clear();
  media.clear_requests();
  brenx.clear_requests();

  // Online: the link is asked for its checksum, and no audio comes.
  ASSERT_TRUE(studio_music_add(shell, data, "t1", std::nullopt));
  EXPECT_EQ(brenx.requests("GET", "/api/music/tracks/t1/download").size(), 1u);
  EXPECT_TRUE(media.requests().empty());
  // With nothing to download there is no 0 first, just the closing 100.
  EXPECT_EQ(percentages(), std::vector<double>{100});

  // Offline: the copy is checked against its record, and the hint describes it.
  shell.calls.clear();
  go_offline();
  // The record still says "Night Drive", so the title "Offline" shows that a description passed in
  // wins over the stored one.
  auto m = studio_music_add(shell, data, "t1", track_object("t1", {{"title", "Offline"}}));
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->title, "Offline");
  EXPECT_EQ(percentages(), std::vector<double>{100});
  // A copy that no longer matches its record is not used offline.
  write_text(track_audio_path(data, "t1"), std::string(5000, 'd'));
  EXPECT_EQ(studio_music_add(shell, data, "t1", track_object("t1")).error().message(),
            "Could not reach Brenx: reaching Brenx");
}

// The audio is intact and would pass its check, but neither the caller nor the record describes
// the track. The add has to ask the library, and that is what fails.
TEST_F(MusicLibrary, OfflineWithoutADescriptionAsksTheLibraryAndFails) {
  put_cached("t1", "abc");
  go_offline();
  EXPECT_EQ(studio_music_add(shell, data, "t1", std::nullopt).error().message(),
            "Could not reach Brenx: reaching Brenx");
}

// An answer of 404 or 401 is a decision of the service and not an outage, so the valid copy on
// disk must not be used as it would be offline.
TEST_F(MusicLibrary, ATrackTheLibraryDroppedIsRefusedThoughOnDisk) {
  put_cached("t1", "abc", track_object("t1"));
  brenx.reply("GET", "/api/music/tracks/t1/download", Reply::json({{"error", "gone"}}, 404));
  EXPECT_EQ(studio_music_add(shell, data, "t1", track_object("t1")).error().message(),
            "That track is not in the music library any more.");
  brenx.reply("GET", "/api/music/tracks/t1/download", Reply::json({{"error", "x"}}, 401));
  // The refresh is refused as well, so that a renewed token cannot rescue the request and the 401
  // reaches the user.
  brenx.reply("POST", "/api/kelvane/auth/refresh", Reply::json({{"error", "expired"}}, 401));
  EXPECT_EQ(studio_music_add(shell, data, "t1", track_object("t1")).error().message(),
            "Sign in to Brenx again to use the music library.");
}

TEST_F(MusicLibrary, AHintOfAnotherTrackIsIgnoredForTheLibrarysOwn) {
  offer("t1", "abc");
  // Exactly as many tracks as the limit of 50. A full page may have another behind it, so the
  // lookup must go on to page 2.
  Json page1 = Json::array();
  for (int i = 0; i < 50; ++i) page1.push_back(track_object("other" + std::to_string(i)));
  brenx.reply("GET", "/api/music/tracks", Reply::json({{"tracks", page1}}));
  // The first entry has a number for an id and must be passed over without ending the lookup,
  // since the wanted track comes right after it.
  brenx.reply("GET", "/api/music/tracks",
              Reply::json({{"tracks", {{{"id", 7}}, track_object("t1", {{"title", "Library"}})}}}));
  // The hint describes t2 while t1 is being added. Using it would save the wrong title and licence
  // with the audio.
  auto m = studio_music_add(shell, data, "t1", track_object("t2", {{"title", "Hint"}}));
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->title, "Library");
  auto pages = brenx.requests("GET", "/api/music/tracks");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].query, "page=1&limit=50");
  EXPECT_EQ(pages[1].query, "page=2&limit=50");
  // The record keeps the library's description from now on.
  EXPECT_EQ(cached_track_info(data, "t1")->at("title"), "Library");
  EXPECT_EQ(studio_music_add(shell, data, "t1", std::nullopt)->title, "Library");
  // Still two: the add just above took its description from the record and did not list the
  // library again.
  EXPECT_EQ(brenx.requests("GET", "/api/music/tracks").size(), 2u);

  // A track the library does not list.
  offer("t9", "xyz");
  // An empty page ends the lookup, and a track that was not found by then reads like one that was
  // removed.
  brenx.reply("GET", "/api/music/tracks", Reply::json({{"tracks", Json::array()}}));
  EXPECT_EQ(studio_music_add(shell, data, "t9", std::nullopt).error().message(),
            "That track is not in the music library any more.");
}

TEST_F(MusicLibrary, TheTrackObjectDecidesWhatIsAdded) {
  struct Case {
    const char* name;
    Json extra;
    std::string error;  // empty: added
  };
  // The licence is trimmed and then compared exactly: " CC-BY " passes as "CC-BY", while "cc-by"
  // and "CC BY" do not.
  const Case cases[] = {
      {"licence with spaces", {{"licenseType", " CC-BY "}}, ""},
      {"licence in lower case", {{"licenseType", "cc-by"}},
       "That track's licence is not one the library allows."},
      {"licence with a space", {{"licenseType", "CC BY"}},
       "That track's licence is not one the library allows."},
      {"no licence", {{"licenseType", nullptr}},
       "That track's licence is not one the library allows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("t1", "abc");
    auto m = studio_music_add(shell, data, "t1", track_object("t1", c.extra));
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().full();
      EXPECT_EQ(m->licenseType, "CC-BY");
    } else {
      EXPECT_EQ(m.error().message(), c.error);
    }
    // A refused licence stops the track from being added to the project, but does not delete its
    // audio from the cache.
    EXPECT_TRUE(track_is_cached(data, "t1"));  // the audio stays either way
  }

  offer("t2", "abc");
  // An empty artist leaves the name as the bare title, without the dash. In the beat grid -3 and
  // "x" are dropped and the rest is rounded: 512.4 gives 512 and 1000.5 gives 1001, just as the
  // duration of 2500.5 gives 2501.
  auto m = studio_music_add(
      shell, data, "t2",
      track_object("t2", {{"artist", ""},
                          {"beatGrid", {0, 512.4, -3, "x", 1000.5}},
                          {"durationMs", 2500.5}}));
  ASSERT_TRUE(m) << m.error().full();
  EXPECT_EQ(m->name, "Night Drive");
  EXPECT_EQ(m->beatGrid, (std::vector<std::int64_t>{0, 512, 1001}));
  EXPECT_EQ(m->durationMs, 2501);

  // A description without an id, stored with a cached copy.
  put_cached("t3", "abc", Json{{"title", "No id"}, {"licenseType", "CC0"}});
  offer("t3", "abc");
  EXPECT_EQ(studio_music_add(shell, data, "t3", std::nullopt).error().message(),
            "That track has no id.");

  // The id of two spaces is empty once trimmed, and is refused like the empty one.
  for (const char* bad : {"", "  ", "a/b", "a b"})
    EXPECT_EQ(studio_music_add(shell, data, bad, std::nullopt).error().message(),
              "That is not a music-library track.");
}

TEST_F(MusicLibrary, LinksTheAppWillNotUse) {
  struct Case {
    const char* name;
    Json reply;
    std::string message;
  };
  const std::string sha = sha_of("abc");
  const std::string refused =
      std::string(kDownloadPrefix) + "Brenx sent a download link this app will not use.";
  const std::string no_sum = "Brenx has no checksum for that track, so it was not downloaded.";
  const Case cases[] = {
      {"plain http", {{"url", "http://media.brenx.gg/a/t1"}, {"sha256", sha}}, refused},
      {"upper-case scheme", {{"url", "HTTPS://media.brenx.gg/a/t1"}, {"sha256", sha}}, refused},
      {"no checksum", {{"url", "https://media.brenx.gg/a/t1"}}, no_sum},
      {"blank checksum", {{"url", "https://media.brenx.gg/a/t1"}, {"sha256", "  "}}, no_sum},
      {"no link", {{"sha256", sha}}, no_sum},
      {"link not text", {{"url", 5}, {"sha256", sha}}, no_sum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brenx.reply("GET", "/api/music/tracks/t1/download", Reply::json(c.reply));
    EXPECT_EQ(download_track(shell, data, "t1", std::nullopt).error().message(), c.message);
  }
  // Each link was refused before the audio host was contacted and before a first progress event
  // was sent.
  EXPECT_TRUE(media.requests().empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(MusicLibrary, AnUpperCaseChecksumMatchesAndIsStoredLowerCase) {
  std::string upper = sha_of("abc");
  // The inner cast is needed because toupper is undefined for negative values, which a plain char
  // can hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Spaces around the checksum are part of the case: it is trimmed as well as lowered before it is
  // compared and stored.
  offer("t1", "abc", {}, " " + upper + " ");
  ASSERT_TRUE(download_track(shell, data, "t1", std::nullopt));
  EXPECT_EQ(read_track_record(cache, "t1")->sha256, sha_of("abc"));
  // A download without a description stores null for the track, and a later add then has to get
  // one from the caller or the library.
  EXPECT_EQ(read_track_record(cache, "t1")->track, Json(nullptr));
}

TEST_F(MusicLibrary, EightyMebibytesAndNotOneByteMore) {
  std::string audio(kMaxTrackBytes, 'x');
  // The limit has two ways in. An announced length can be refused from the header alone, while a
  // chunked reply has none and must be counted as its bytes arrive.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "announced");
    Reply shape;
    shape.chunked = chunked;
    offer("big", audio, shape);
    ASSERT_TRUE(download_track(shell, data, "big", std::nullopt));
    EXPECT_EQ(fs::file_size(track_audio_path(data, "big")), kMaxTrackBytes);
    // Removed so that the check below, that no file exists, speaks of the refused download and not
    // of this accepted one.
    fs::remove(track_audio_path(data, "big"));

    shell.calls.clear();
    // One byte over the limit. It is taken off again at the end of the loop, so the chunked round
    // also starts at exactly the limit.
    audio.push_back('x');
    offer("big", audio, shape);
    EXPECT_EQ(download_track(shell, data, "big", std::nullopt).error().message(),
              std::string(kDownloadPrefix) + "that track is larger than any the library serves");
    // An announced length is refused before a file is made (no progress at all).
    if (!chunked) {
      EXPECT_TRUE(progress().empty());
    }
    EXPECT_TRUE(part_files().empty());
    EXPECT_FALSE(fs::exists(track_audio_path(data, "big")));
    audio.pop_back();
  }
}

// Without a total there is nothing to work a percentage out from, so the steps in between are left
// out and not guessed.
TEST_F(MusicLibrary, AnUnannouncedLengthSendsOnlyTheEnds) {
  Reply shape;
  shape.chunked = true;
  offer("t1", std::string(200'000, 'q'), shape);
  ASSERT_TRUE(download_track(shell, data, "t1", std::nullopt));
  EXPECT_EQ(percentages(), (std::vector<double>{0, 100}));
}

TEST_F(MusicLibrary, AFailedDownloadLeavesNothingBehind) {
  const std::string audio(100'000, 'm');
  Reply cut;
  // The connection closes after 40,000 of the 100,000 bytes, so part of the file may already be
  // written when the download fails.
  cut.hang_up_after = 40'000;
  Reply cut_chunked = cut;
  cut_chunked.chunked = true;
  Reply refused;
  refused.status = 500;
  Reply moved;
  moved.status = 302;
  moved.headers = {{"Location", media.url("/elsewhere", "media.brenx.gg")}};
  // Serves the right audio, so a download that followed the redirect would succeed. The failure,
  // together with the count of zero requests at the end, shows that it was not followed.
  media.on("GET", "/elsewhere", [&](const Received&) { return Reply::text(audio); });
  struct Case {
    const char* name;
    Reply shape;
    std::optional<std::string> sha;
    std::string step;
  };
  const Case cases[] = {
      {"checksum mismatch", {}, sha_of("other"), kMismatch},
      {"hung up mid-body", cut, {}, "downloading the track"},
      {"hung up mid-chunk", cut_chunked, {}, "downloading the track"},
      {"refused", refused, {}, "the music store answered 500"},
      {"redirected", moved, {}, "the music store answered 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The events of one case must not be searched again in the next.
    shell.calls.clear();
    offer("t1", audio, c.shape, c.sha);
    auto r = download_track(shell, data, "t1", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kDownloadPrefix + c.step);
    // The signed link shows nowhere.
    EXPECT_EQ(r.error().full().find("s3cret"), std::string::npos);
    for (const auto& line : shell.calls) EXPECT_EQ(line.find("s3cret"), std::string::npos);
    EXPECT_TRUE(part_files().empty());
    EXPECT_FALSE(fs::exists(track_audio_path(data, "t1")));
    // A record without its audio would describe a copy that is not there, so neither may remain.
    EXPECT_FALSE(fs::exists(track_record_path(cache, "t1")));
  }
  EXPECT_EQ(media.requests("GET", "/elsewhere").size(), 0u);
}

// A trim that runs while a download writes (another addition finishing) leaves its file alone.
TEST_F(MusicLibrary, ATrimBesideADownloadLeavesItsFile) {
  Reply slow;
  // Slows the reply so that the download is still writing when the trim runs.
  slow.pace = std::chrono::milliseconds(20);
  const std::string audio(40 * 16384, 's');
  offer("t1", audio, slow);
  // `done` is read while the download runs and so must be atomic. `outcome` is plain and is read
  // only after the join. Both are declared before the thread, so they outlive it even when an
  // assertion leaves the test early.
  std::atomic<bool> done{false};
  Result<void> outcome;
  std::jthread download([&] {
    outcome = download_track(shell, data, "t1", std::nullopt);
    done = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the download's own part file to appear. It gives up after 20 seconds, or at once if
  // the download ends first.
  while (part_files().empty() && !done && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A finished download would leave nothing for the trim to run beside, and the test would prove
  // nothing.
  ASSERT_FALSE(done);
  // Named like a part file but belonging to no running download, so the trim has to tell the two
  // apart by more than the name.
  write_text(cache / "old.m4a.part-000000000000", "left over");
  trim_music_cache(data, {});
  EXPECT_EQ(part_files().size(), 1u);  // the leftover went, the download's file stayed
  download.join();
  ASSERT_TRUE(outcome) << outcome.error().full();
  EXPECT_EQ(read_text(track_audio_path(data, "t1")), audio);
}

// A new copy replaces the old one in one step: a reader never finds the track missing.
TEST_F(MusicLibrary, ANewCopyReplacesTheOldInOneStep) {
  // The old copy's checksum differs from the offered one, which forces a real download over an
  // existing file.
  put_cached("t1", std::string(1000, 'o'));
  const std::string audio(2'000'000, 'n');
  offer("t1", audio);
  std::atomic<bool> stop{false};
  std::atomic<int> missing{0};
  // Looks for the file without pause during the whole download, so deleting the old copy before
  // moving the new one in would show as a gap.
  std::jthread reader([&] {
    while (!stop)
      if (!fs::exists(track_audio_path(data, "t1"))) ++missing;
  });
  ASSERT_TRUE(download_track(shell, data, "t1", std::nullopt));
  // Must come before the join, since the reader loops until it is set.
  stop = true;
  reader.join();
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(read_text(track_audio_path(data, "t1")), audio);
}

TEST_F(MusicLibrary, AddingTrimsTheCacheButKeepsWhatProjectsUse) {
  // Two old tracks of 600 MiB each (sparse), one of them used by a saved project.
  for (const char* id : {"used", "free"}) {
    write_text(track_audio_path(data, id), "");
    // Sets the length without writing the data, so the trim sees 600 MiB at almost no cost in disk
    // space or time.
    fs::resize_file(track_audio_path(data, id), 600ull << 20);
    ASSERT_TRUE(
        write_track_record(cache, {id, std::string(64, '0'), 600ull << 20, 1, 1, nullptr}));
  }
  const fs::path projects = data / "studio" / "projects";
  // Two things must not hide the track: the byte order mark in front of the JSON, and a source of
  // "file" where a library track would say "library".
  write_text(projects / "p_a.json",
             "\xEF\xBB\xBF{\"audio\":{\"music\":{\"source\":\"file\",\"trackId\":\"used\"}}}");
  // Cut-off JSON is passed over and does not stop the other projects from being read.
  write_text(projects / "p_b.json", "{\"audio\":");
  // Names "free", but is not a .json file. If it were read, that track would count as used and the
  // trim would keep it.
  write_text(projects / "p_c.txt", "{\"audio\":{\"music\":{\"trackId\":\"free\"}}}");
  // An id that is not text is ignored.
  write_text(projects / "p_d.json", "{\"audio\":{\"music\":{\"trackId\":7}}}");
  EXPECT_EQ(tracks_in_projects(data), std::set<std::string>{"used"});

  offer("t1", "abc");
  ASSERT_TRUE(studio_music_add(shell, data, "t1", track_object("t1")));
  // Both old tracks have the same size and the same last use, so only the project's reference
  // explains why one stayed and the other went.
  EXPECT_TRUE(track_is_cached(data, "used"));
  EXPECT_FALSE(track_is_cached(data, "free"));
  EXPECT_TRUE(track_is_cached(data, "t1"));
  EXPECT_GT(read_track_record(cache, "t1")->lastUsedMs, 1);
}

// A project file that never finishes reading (a FIFO in its place, as on a drive that stopped
// answering): the add answers once the trim's reading is given up, and the trim deletes nothing,
// since that project may use any track.
TEST_F(MusicLibrary, AProjectThatNeverAnswersHoldsTheAddOnlyForTheBound) {
  const test::ReadStall stall(std::chrono::seconds(1));
  // No project that can be read names this track, so it would be a candidate for deletion. It
  // survives here because one project could not be read.
  write_text(track_audio_path(data, "free"), "");
  fs::resize_file(track_audio_path(data, "free"), 1100ull << 20);
  ASSERT_TRUE(write_track_record(cache, {"free", std::string(64, '0'), 1100ull << 20, 1, 1, nullptr}));
  // The folder has to exist before the stuck file can be put into it.
  fs::create_directories(data / "studio" / "projects");
  const test::StuckFile stuck(data / "studio" / "projects" / "p_stuck.json");

  offer("t1", "abc");
  auto added = test::answered_within(std::chrono::seconds(30), stuck,
                                     [&] { return studio_music_add(shell, data, "t1", track_object("t1")); });
  // Two layers are checked: first that an answer came within 30 seconds, then that the answer was
  // a success.
  ASSERT_TRUE(added) << "the add waited for the project file";
  ASSERT_TRUE(added->has_value()) << added->error().full();
  EXPECT_TRUE(track_is_cached(data, "free"));
  EXPECT_TRUE(track_is_cached(data, "t1"));
}

}  // namespace
}  // namespace brenx::studio::music
