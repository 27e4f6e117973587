// The clip sidecar: its two written forms, the strict reader's table of forms, the file names of
// one clip, and the lock that keeps the user's marks when a slow writer changes the same sidecar.
#include "clips/sidecar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "kit/temp_dir.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

ClipMeta full_record() {
  ClipMeta m;
  m.file = "/data/clips/ace-r7-0a1b2c3d.mp4";
  m.kind = "ace";
  m.label = "Ace \"clean\" — round 7";
  m.round = 7;
  m.map = "Ascent";
  m.agent = "Jett";
  m.queue = std::nullopt;
  m.match_id = "0a1b2c3d-0000-4000-8000-000000000001";
  m.created_ms = 1'750'000'000'123;
  m.duration_ms = 25'000;
  m.bytes = 4'194'304;
  m.score = 95;
  m.kept = true;
  m.kills = {5300, 9100};
  m.kills_exact = true;
  m.heads = {};
  m.kills_refined_ms = -120;
  m.marks = {{5300, true}, {9100, false}};
  m.marks_checked = true;
  m.width = 1920;
  m.height = 1080;
  return m;
}

constexpr std::string_view kFullPretty = R"({
  "file": "/data/clips/ace-r7-0a1b2c3d.mp4",
  "kind": "ace",
  "label": "Ace \"clean\" — round 7",
  "round": 7,
  "map": "Ascent",
  "agent": "Jett",
  "queue": null,
  "match_id": "0a1b2c3d-0000-4000-8000-000000000001",
  "created_ms": 1750000000123,
  "duration_ms": 25000,
  "bytes": 4194304,
  "score": 95,
  "kept": true,
  "favorite": false,
  "posted": false,
  "post_url": null,
  "kills": [
    5300,
    9100
  ],
  "kills_exact": true,
  "heads": [],
  "kills_refined_ms": -120,
  "heads_checked": false,
  "marks": [
    {
      "ms": 5300,
      "head": true
    },
    {
      "ms": 9100,
      "head": false
    }
  ],
  "marks_checked": true,
  "width": 1920,
  "height": 1080,
  "edited_from": null
})";

constexpr std::string_view kFullCompact =
    R"({"file":"/data/clips/ace-r7-0a1b2c3d.mp4","kind":"ace","label":"Ace \"clean\" — round 7",)"
    R"("round":7,"map":"Ascent","agent":"Jett","queue":null,)"
    R"("match_id":"0a1b2c3d-0000-4000-8000-000000000001","created_ms":1750000000123,)"
    R"("duration_ms":25000,"bytes":4194304,"score":95,"kept":true,"favorite":false,)"
    R"("posted":false,"post_url":null,"kills":[5300,9100],"kills_exact":true,"heads":[],)"
    R"("kills_refined_ms":-120,"heads_checked":false,)"
    R"("marks":[{"ms":5300,"head":true},{"ms":9100,"head":false}],"marks_checked":true,)"
    R"("width":1920,"height":1080,"edited_from":null})";

TEST(ClipSidecar, GoldenPrettyAndCompactForms) {
  EXPECT_EQ(clip_meta_pretty(full_record()), kFullPretty);
  EXPECT_EQ(write_clip_meta_compact(full_record()), kFullCompact);
  // Both read back to the same record.
  EXPECT_EQ(parse_clip_meta(kFullPretty), full_record());
  EXPECT_EQ(parse_clip_meta(kFullCompact), full_record());
  // Marks as a run-time value keep their keys sorted.
  EXPECT_EQ(dump_compact(kill_marks_to_json(full_record().marks)),
            R"([{"head":true,"ms":5300},{"head":false,"ms":9100}])");
  EXPECT_EQ(dump_compact(kill_marks_to_json({})), "[]");
}

// The nine required keys and the rest at their defaults.
constexpr std::string_view kMinimal =
    R"({"file":"/c/a.mp4","kind":"manual","label":"Clip","round":-1,"match_id":"",)"
    R"("created_ms":5,"duration_ms":20000,"bytes":12345,"score":0})";

TEST(ClipSidecar, MissingOptionalKeysReadAsDefaultsAndAreAllWrittenBack) {
  auto m = parse_clip_meta(kMinimal);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->round, -1);
  EXPECT_FALSE(m->kept || m->favorite || m->posted || m->kills_exact || m->heads_checked ||
               m->marks_checked);
  EXPECT_EQ(m->map, std::nullopt);
  EXPECT_TRUE(m->kills.empty() && m->heads.empty() && m->marks.empty());
  EXPECT_EQ(write_clip_meta_compact(*m),
            R"({"file":"/c/a.mp4","kind":"manual","label":"Clip","round":-1,"map":null,)"
            R"("agent":null,"queue":null,"match_id":"","created_ms":5,"duration_ms":20000,)"
            R"("bytes":12345,"score":0,"kept":false,"favorite":false,"posted":false,)"
            R"("post_url":null,"kills":[],"kills_exact":false,"heads":[],)"
            R"("kills_refined_ms":null,"heads_checked":false,"marks":[],"marks_checked":false,)"
            R"("width":null,"height":null,"edited_from":null})");
  // With a map of null the record is the same as without one.
  std::string with_null(kMinimal);
  with_null.insert(with_null.size() - 1, R"(,"map":null)");
  EXPECT_EQ(parse_clip_meta(with_null), *m);
}

// Which texts read, and what a reader makes of them.
TEST(ClipSidecar, ReaderTableOfForms) {
  const std::string base(kMinimal.substr(0, kMinimal.size() - 1));  // without the closing brace
  auto with = [&](std::string_view extra) { return base + std::string(extra) + "}"; };
  const std::string twelve = R"(["/c/a.mp4","manual","Clip",1,null,null,null,"",5,20000,12345,0)";
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {std::string(kMinimal), true},
      {std::string(kMinimal) + "\n", true},               // a trailing line break
      {" \t\r\n" + std::string(kMinimal) + " \r\n", true},  // white space around
      {std::string(kMinimal) + " {}", false},             // a second value
      {"\xEF\xBB\xBF" + std::string(kMinimal), false},    // a byte-order mark
      {with(R"(,"extra":{"a":[1,2]})"), true},             // an unknown key is skipped
      {with(R"(,"Kept":true)"), true},                    // case matters: skipped too
      {with(R"(,"kept":true,"kept":false)"), false},      // a key given twice
      {with(R"(,"file":"/c/b.mp4")"), false},             // a required key twice
      {R"({"file":"/c/a.mp4","kind":"manual","label":"Clip","round":1,"match_id":"",)"
       R"("created_ms":5,"duration_ms":20000,"bytes":12345})",
       false},  // no score
      {std::string(kMinimal).replace(kMinimal.find("\"round\":-1"), 10, "\"round\":2.0"),
       false},
      {std::string(kMinimal).replace(kMinimal.find("\"created_ms\":5"), 14,
                                     "\"created_ms\":1.7e12"),
       false},
      {std::string(kMinimal).replace(kMinimal.find("\"bytes\":12345"), 13, "\"bytes\":-1"),
       false},
      {with(R"(,"kills_refined_ms":-40)"), true},
      {with(R"(,"kills":null)"), false},
      {with(R"(,"width":4294967295)"), true},
      {with(R"(,"width":4294967296)"), false},
      {with(R"(,"kept":1)"), false},
      {with(R"(,"map":7)"), false},
      {twelve + "]", true},
      {R"(["/c/a.mp4","manual","Clip",1,null,null,null,"",5,20000,12345])", false},  // 11
      {twelve + ",false,false,false,null,[],false,[],null,false,[],false,null,null,null,1]",
       false},  // 27
      {twelve + R"(,true,false,false,null,[1],false,[],null,false,[[5300,true],{"ms":9}],true])",
       true},
      {with(R"(,"marks":[{"head":true}])"), false},                // a mark without ms
      {with(R"(,"marks":[{"ms":1,"ms":2}])"), false},              // a mark key twice
      {with(R"(,"marks":[[1,true,3]])"), false},                   // a mark of three values
      {"[]", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_clip_meta(c.text);
    EXPECT_EQ(m.has_value(), c.reads) << (m ? "" : m.error().message());
  }

  auto kept_upper = parse_clip_meta(with(R"(,"Kept":true)"));
  ASSERT_TRUE(kept_upper);
  EXPECT_FALSE(kept_upper->kept);
  auto array = parse_clip_meta(
      twelve + R"(,true,false,false,null,[1],false,[],null,false,[[5300,true],{"ms":9}],true])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->kept);
  EXPECT_EQ(array->marks, (std::vector<KillMark>{{5300, true}, {9, false}}));
  EXPECT_TRUE(array->marks_checked);
  EXPECT_EQ(array->width, std::nullopt);
  auto only_twelve = parse_clip_meta(twelve + "]");
  ASSERT_TRUE(only_twelve);
  EXPECT_FALSE(only_twelve->kept);
  EXPECT_TRUE(only_twelve->kills.empty());
}

TEST(ClipSidecar, FileNamesOfOneClip) {
  const fs::path clip = "/x/clip.take.mp4";
  EXPECT_EQ(clip_meta_path(clip), "/x/clip.take.json");
  EXPECT_EQ(replacing_path(clip), "/x/clip.take.mp4.replacing");
  EXPECT_EQ(kill_thumbnail_path(clip), "/x/clip.take.kill.jpg");
  EXPECT_EQ(plain_thumbnail_path(clip), "/x/clip.take.jpg");
  EXPECT_EQ(strip_path(clip), "/x/clip.take.strip.jpg");
  EXPECT_EQ(clip_meta_path("/x/noext"), "/x/noext.json");
  EXPECT_EQ(clip_meta_path("/x/.hidden"), "/x/.hidden.json");
  EXPECT_EQ(replacing_path("/x/noext"), "/x/noext.replacing");
}

TEST(ClipSidecar, WritesWholeOrNotAtAll) {
  test::TempDir dir;
  ClipMeta m = full_record();
  m.file = (dir / "a.mp4").string();
  ASSERT_TRUE(write_clip_meta(m));
  EXPECT_EQ(read_clip_meta(m.file), m);
  EXPECT_EQ(read_text(dir / "a.json"), clip_meta_pretty(m));

  // A disk that takes nothing more: the write fails and the old sidecar stays whole.
  ClipMeta changed = m;
  changed.label = std::string(5000, 'x');
  {
    test::NoFileGrowth full_disk;
    EXPECT_FALSE(write_clip_meta(changed));
  }
  EXPECT_EQ(read_clip_meta(m.file), m);
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "a.json");  // no temporary file left behind

  std::error_code ec;
  remove_clip_images(dir / "a.mp4");  // none there: nothing to fail
  write_text(dir / "a.jpg", "j");
  write_text(dir / "a.kill.jpg", "k");
  write_text(dir / "a.strip.jpg", "s");
  remove_clip_images(dir / "a.mp4");
  EXPECT_FALSE(fs::exists(dir / "a.jpg") || fs::exists(dir / "a.kill.jpg") ||
               fs::exists(dir / "a.strip.jpg"));
  EXPECT_TRUE(fs::exists(dir / "a.json"));
}

TEST(ClipSidecar, UpdateNeedsAReadableSidecar) {
  test::TempDir dir;
  write_text(dir / "a.json", "{\"file\":");  // torn by an older version of the program
  auto r = update_clip_meta(dir / "a.mp4", [](ClipMeta& m) { m.kept = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "That clip has no metadata.");
  EXPECT_EQ(read_text(dir / "a.json"), "{\"file\":");  // left for the user, not overwritten
}

// A slow writer (the kill-mark filler reading the kill feed) read the sidecar, works for a while,
// and writes its findings back; the user presses Keep meanwhile. The Keep must survive, and the
// findings too.
TEST(ClipSidecar, KeepSurvivesASlowWriter) {
  test::TempDir dir;
  ClipMeta m = full_record();
  m.file = (dir / "a.mp4").string();
  m.kept = false;
  m.marks.clear();
  m.marks_checked = false;
  ASSERT_TRUE(write_clip_meta(m));

  std::promise<void> read_done, keep_done;
  std::thread slow([&] {
    auto seen = read_clip_meta(m.file);  // the filler's copy, taken before its slow work
    ASSERT_TRUE(seen);
    read_done.set_value();
    keep_done.get_future().wait();  // the slow work; Keep lands in the middle of it
    std::vector<KillMark> found = {{seen->kills.front(), true}};
    // Its own fields only, on the sidecar as it is now.
    ASSERT_TRUE(update_clip_meta(m.file, [&](ClipMeta& now) {
      now.marks = found;
      now.marks_checked = true;
    }));
  });
  read_done.get_future().wait();
  ASSERT_TRUE(update_clip_meta(m.file, [](ClipMeta& now) { now.kept = true; }));
  keep_done.set_value();
  slow.join();

  auto after = read_clip_meta(m.file);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->kept);
  EXPECT_TRUE(after->marks_checked);
  EXPECT_EQ(after->marks, (std::vector<KillMark>{{5300, true}}));
}

// Many writers at once: each change lands, none is lost.
TEST(ClipSidecar, ConcurrentChangesAreAllKept) {
  test::TempDir dir;
  ClipMeta m = full_record();
  m.file = (dir / "a.mp4").string();
  m.kills.clear();
  ASSERT_TRUE(write_clip_meta(m));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(update_clip_meta(m.file, [&](ClipMeta& now) { now.kills.push_back(t); }));
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(read_clip_meta(m.file)->kills.size(), 40u);
}

}  // namespace
}  // namespace brenx
