// The clip commands' kill data: highlights fetched again from the fake service, `clips_marks`,
// and the background filler, over a data folder of painted clips.
#include <gtest/gtest.h>

#include <fstream>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "app/ui_state.hpp"
#include "kit/service_fixture.hpp"
#include "capture/state.hpp"
#include "clips/feed_paint.hpp"
#include "clips/markfill.hpp"
#include "clips/marks_commands.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using test::Reply;

// Serves highlights from a map and keeps the clips in the signed-in user's data folder. The
// handler looks a match up when the request arrives, so a test may fill `highlights` at any time
// before that; a match without an entry gets a 404.
class ClipMarks : public test::ServiceTest {
 protected:
  ClipMarks() {
    sign_in_as("a1");
    fs::create_directories(clips_dir());
    brenx.on("POST", "/api/kelvane/highlights", [this](const test::Received& r) {
      auto it = highlights.find(r.json().value("matchId", ""));
      return it == highlights.end() ? Reply::json({{"error", "No such match"}}, 404)
                                    : Reply::json(it->second);
    });
    app.shell = shell;
  }
  fs::path clips_dir() const { return data_.path() / "clips"; }

  // A clip of the clips folder: a painted video (or none) with its sidecar.
  ClipMeta clip(const std::string& name, std::optional<fs::path> video, std::int64_t created) {
    ClipMeta m;
    m.file = (clips_dir() / name).string();
    if (video)
      fs::copy_file(*video, m.file);
    else
      std::ofstream(m.file) << "not a video";
    // These values fit the video of painted(): 4500 ms long, with kills at 1000 and 3000. A test
    // that needs a clip without kills must clear them and write the sidecar again.
    m.kind = "multikill";
    m.match_id = "m-1";
    m.created_ms = created;
    m.duration_ms = 4500;
    m.bytes = fs::file_size(m.file);
    m.kills = {1000, 3000};
    m.kills_exact = true;
    m.kills_refined_ms = 0;
    EXPECT_TRUE(write_clip_meta(m));
    return m;
  }
  // Counts since the start of the test or the last clear_requests().
  std::size_t highlight_requests() const {
    return brenx.requests("POST", "/api/kelvane/highlights").size();
  }

  std::map<std::string, Json> highlights;
  std::shared_ptr<test::FakeShell> shell = std::make_shared<test::FakeShell>();
  App app = make_app(nullptr);
};

// Feed entries appear at 1.0 s, with the headshot icon, and at 3.0 s, without it.
fs::path painted() { return test::feed_clip({{1.0, 60, true}, {3.0, 100, false}}, 4.5, 30); }

// Times are in milliseconds of the match, not of the clip; a clip's own times come from
// subtracting `start`.
Json highlight(std::int64_t round, std::int64_t start, std::int64_t end,
               std::vector<std::int64_t> kills, std::vector<std::int64_t> heads = {}) {
  return {{"kind", "multikill"}, {"label", "3K"},   {"round", round},
          {"startMs", start},    {"endMs", end},    {"score", 10},
          {"kills", kills},      {"killsExact", true}, {"heads", heads}};
}

TEST_F(ClipMarks, HighlightsFillAClipWithoutKillsOncePerMatch) {
  // Less the start of 60'000 the kills are at -10, 1000, 4500 and 4501. Only those from 0 to the
  // length of 4500 stay, both ends included.
  highlights["m-1"] = {{"events", {highlight(3, 60'000, 64'500, {59'990, 61'000, 64'500, 64'501},
                                             {61'000})}}};
  ClipMeta a = clip("a.mp4", std::nullopt, 1);
  a.kills.clear();
  a.round = 3;
  ASSERT_TRUE(write_clip_meta(a));
  // Copied before the refresh, so `b` still lacks kills and would cause a request if the cache did
  // not hold the match.
  ClipMeta b = a;  // the same match: no second request
  HighlightCache cache;
  refresh_clip_from_highlights(a, cache);
  EXPECT_EQ(a.kills, (std::vector<std::int64_t>{1000, 4500}));
  EXPECT_EQ(a.heads, std::vector<std::int64_t>{1000});
  EXPECT_EQ(read_clip_meta(a.file)->kills, a.kills);
  refresh_clip_from_highlights(b, cache);
  EXPECT_EQ(highlight_requests(), 1u);

  // A highlight 2 s longer than the clip, a manual clip, and a match the service does not know.
  struct Case {
    const char* name;
    Json events;
    std::string kind;
    std::string match;
    std::size_t requests;
  };
  // The first highlight lasts 6500 ms against the clip's 4500, so its kills would not line up. A
  // manual clip must not ask the service at all.
  const Case cases[] = {
      {"2 s longer", {highlight(3, 60'000, 66'500, {61'000})}, "multikill", "m-2", 1},
      {"manual", {highlight(3, 60'000, 64'500, {61'000})}, "manual", "m-3", 0},
      {"unknown match", nullptr, "multikill", "m-4", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null case leaves its match out of the map, which makes the service answer 404.
    if (!c.events.is_null()) highlights[c.match] = {{"events", c.events}};
    brenx.clear_requests();
    ClipMeta m = a;
    m.kills.clear();
    m.heads.clear();
    m.kind = c.kind;
    m.match_id = c.match;
    HighlightCache fresh;
    refresh_clip_from_highlights(m, fresh);
    // The second call shares the cache, so one request in total shows that a failed lookup is
    // remembered as well.
    refresh_clip_from_highlights(m, fresh);
    EXPECT_TRUE(m.kills.empty());
    EXPECT_EQ(highlight_requests(), c.requests);
  }
}

TEST_F(ClipMarks, ClipsMarksAnswersStoredOrFreshMarks) {
  Dispatcher d;
  register_clip_mark_commands(d, app);
  auto ask = [&](const std::string& file) {
    return test::reply_text(test::call(d, "clips_marks", {{"file", file}}, "main",
                                       std::chrono::seconds(120))
                                .reply);
  };
  // The refusals come in order: place, then existence, then metadata.
  EXPECT_EQ(ask("/etc/passwd"), "error: That file is not in the Brenx clips folder.");
  EXPECT_EQ(ask((clips_dir() / "gone.mp4").string()), "error: The clip file is gone.");
  std::ofstream(clips_dir() / "bare.mp4") << "x";
  EXPECT_EQ(ask((clips_dir() / "bare.mp4").string()), "error: That clip has no metadata.");

  ClipMeta stored = clip("stored.mp4", std::nullopt, 1);
  // The file is no video and the mark lies past the clip's 4500 ms, so this answer can only come
  // from the sidecar.
  stored.marks = {{12'345, true}};
  stored.marks_checked = true;
  ASSERT_TRUE(write_clip_meta(stored));
  EXPECT_EQ(ask(stored.file), R"([{"head":true,"ms":12345}])");

  ClipMeta fresh = clip("fresh.mp4", painted(), 2);
  const auto answer = ask(fresh.file);
  const auto marks = Json::parse(answer);
  ASSERT_EQ(marks.size(), 2u) << answer;
  EXPECT_NEAR(marks[0]["ms"].get<double>(), 1000, 34);
  // Saved with the marks, so the next request can be answered from the sidecar without reading the
  // video again.
  EXPECT_TRUE(read_clip_meta(fresh.file)->marks_checked);
}

TEST_F(ClipMarks, FillerReadsNewestFirstAndRetriesABrokenClipABoundedNumberOfTimes) {
  ClipMeta good = clip("good.mp4", painted(), 2);
  // The newest of the three, so it is read first and its failure must not keep the filler from
  // good.mp4.
  ClipMeta broken = clip("broken.mp4", std::nullopt, 3);
  ClipMeta done = clip("done.mp4", std::nullopt, 1);
  // Marked as checked although it is no video: had the filler opened it, a second failure would be
  // logged.
  done.marks_checked = true;
  ASSERT_TRUE(write_clip_meta(done));

  MarkFiller filler(app);
  const auto first = filler.pass();
  EXPECT_EQ(first.checked, 1u);
  EXPECT_EQ(first.with_marks, 1u);
  const auto logs = test::log_lines(*app.ui);
  // The failure comes before the summary, and the broken clip is left out of the count of checked
  // clips.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].rfind("Kill markers: could not read the kill feed of broken.mp4: ", 0), 0u)
      << logs[0];
  EXPECT_EQ(logs[1], "Kill markers: checked 1 earlier clip, 1 with markers.");
  // One event, for the clip that gained marks; the failed clip sends none.
  EXPECT_EQ(shell->calls.size(), 1u);
  EXPECT_EQ(shell->calls[0].rfind("emit clips-marks {\"file\":", 0), 0u) << shell->calls[0];

  // good.mp4 is finished after the first pass and broken.mp4 cannot succeed, so further passes
  // count nothing and must stay silent.
  for (int i = 0; i < 3; ++i) {
    const auto again = filler.pass();
    EXPECT_EQ(again.checked, 0u);
  }
  EXPECT_EQ(test::log_lines(*app.ui).size(), 2u) << "the broken clip is logged once";
  EXPECT_FALSE(read_clip_meta(broken.file)->marks_checked) << "left to a later run";
  EXPECT_EQ(read_clip_meta(done.file), done);
}

}  // namespace
}  // namespace brenx
