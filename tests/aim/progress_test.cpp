/*
 * Tests how a long reading keeps its progress: the checkpoint's text form, the conditions for
 * taking up a stored checkpoint, and how a save spreads over the live slot, the queue entry and
 * the checkpoint file. A save with mode 0 updates just the live values, while kCheckpointMode
 * writes the checkpoint and brings the entry up to date. The slot is shared by the whole process,
 * so a test that looks at it calls begin_reading first. The turn file is checked too, and a killed
 * child process shows that checkpoints are replaced whole.
 */
#include "aim/store/progress.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "aim/store/files.hpp"
#include "aim/store/queue.hpp"
#include "common/files.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::aim {
namespace {

using test::read_text;
using test::write_text;

// Gives three colours the same number of frames, with a box in one frame out of three; the seed
// shifts which ones. Odd frames fill both optional fields and even frames neither, so the text
// form meets both kinds of box.
SightEntry entry(int frames, int seed) {
  SightEntry e;
  for (int c = 0; c < 3; ++c)
    for (int f = 0; f < frames; ++f) {
      std::vector<SightBox> boxes;
      if ((f + c + seed) % 3 == 0)
        boxes.push_back(SightBox{static_cast<std::uint32_t>(40 + f), -20 + c, 15, -60, 30,
                                 f % 2 ? std::optional<std::array<std::int32_t, 2>>({-3, -50}) : std::nullopt,
                                 f % 2 ? std::optional<std::int32_t>(-58) : std::nullopt});
      // Frames without a box are added as empty lists, so that a list's position stays its frame
      // number.
      e.colours[c].push_back(std::move(boxes));
    }
  return e;
}

Progress sample(std::uint64_t read_ms) {
  Progress p;
  // Equals the size of the file made by recording(10), which lets the acceptance test keep this
  // progress.
  p.file_bytes = 10;
  p.read_ms = read_ms;
  p.hud = empty_reader_state(60);
  p.hud_done = true;
  p.sight = {entry(4, 0), entry(3, 1), entry(5, 2)};
  // Covers a window with a missing step and a window with no result at all. 0.5 and -1.25 are
  // exact in binary, so they survive the trip through text unchanged.
  p.turn = {TurnWindow{1000, {std::nullopt, 0.5f, -1.25f}}, std::nullopt};
  return p;
}

class AimProgress : public ::testing::Test {
 protected:
  // Empties the process-wide slot, so that a reading begun in one test is not still there in the
  // next.
  void TearDown() override { end_reading(); }
  std::string recording(std::size_t bytes) {
    fs::path p = dir / "rec" / "game1.mp4";
    write_text(p, std::string(bytes, 'x'));
    return p.string();
  }
  test::TempDir dir;
  fs::path data = dir.path();
};

TEST_F(AimProgress, CheckpointRoundTripsAndCachedWritesMatch) {
  Progress p = sample(5000);
  std::string text = serialize_progress(p);
  EXPECT_EQ(text.rfind(R"({"format":1,"aim_version":5,"file_bytes":10,"read_ms":5000,"hud":{"fps":60,"frames":0,)", 0), 0u);
  EXPECT_NE(text.find(R"("sight_done":false,"turn":[{"from_ms":1000,"dx":[null,0.5,-1.25]},null]})"), std::string::npos);
  auto back = parse_progress(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, p);

  // One cache serves progress with 1, 3, 0 and again 3 sight entries. The text must equal the
  // uncached one each time; the step down to none is where stale cached entries would show.
  CheckpointCache cache;
  Progress grow = p;
  grow.sight.resize(1);
  EXPECT_EQ(serialize_progress(grow, &cache), serialize_progress(grow));
  EXPECT_EQ(serialize_progress(p, &cache), text);
  grow.sight.clear();  // the pass started over
  EXPECT_EQ(serialize_progress(grow, &cache), serialize_progress(grow));
  EXPECT_EQ(serialize_progress(p, &cache), text);
}

TEST_F(AimProgress, ReaderDefaultsAndRefusals) {
  // The outer object is left open so that each case can add its own ending.
  const std::string head = R"({"format":1,"aim_version":5,"file_bytes":10,"read_ms":0,"hud":{"fps":60})";
  auto minimal = parse_progress(head + R"(,"hud_done":false})");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->gave_up);
  EXPECT_TRUE(minimal->sight.empty());
  EXPECT_TRUE(minimal->turn.empty());
  // Closing the object here leaves out hud_done, which is required, while gave_up, sight and turn
  // may be absent.
  EXPECT_FALSE(parse_progress(head + "}"));
  EXPECT_FALSE(parse_progress(R"({"format":1,"aim_version":5,"file_bytes":10,"read_ms":0,"hud":null,"hud_done":false})"));
  // The first sight entry has two colours where three are needed; the next one has a box of six
  // values, where a SightBox has seven.
  EXPECT_FALSE(parse_progress(head + R"(,"hud_done":false,"sight":[[[],[]]]})"));
  EXPECT_FALSE(parse_progress(head + R"(,"hud_done":false,"sight":[[[[[1,2,3,4,5,null]]],[],[]]]})"));
  // read_ms is already in the head, and a repeated key is refused.
  EXPECT_FALSE(parse_progress(head + R"(,"hud_done":false,"read_ms":1})"));
  // The fields may also come as an array, in the order of the object's keys, with hud still an
  // object inside it.
  auto arr = parse_progress(R"([1,5,10,0,{"fps":30},true])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(hud_fps(arr->hud), 30u);
}

TEST_F(AimProgress, AcceptOnlyTheSameFileVersionAndRate) {
  std::string rec = recording(10);
  Progress p = sample(5000);
  EXPECT_EQ(accept_aim_progress(p, rec, 60), p);

  struct Case {
    const char* what;
    std::function<void(Progress&)> change;
    std::uint32_t fps;
  };
  // The last case leaves the stored progress alone and asks for another rate, so the rate must be
  // compared with the one inside hud.
  const Case cases[] = {
      {"one byte more", [](Progress& x) { x.file_bytes = 11; }, 60},
      {"other format", [](Progress& x) { x.format = 2; }, 60},
      {"other version", [](Progress& x) { x.aim_version = 4; }, 60},
      {"other rate", [](Progress&) {}, 30},
  };
  for (const auto& c : cases) {
    Progress stored = p;
    c.change(stored);
    Progress got = accept_aim_progress(stored, rec, c.fps);
    EXPECT_EQ(got.read_ms, 0u) << c.what;
    // The fresh progress takes its size from the file itself, 10 bytes, even when the stored one
    // said 11.
    EXPECT_EQ(got.file_bytes, 10u) << c.what;
    EXPECT_EQ(hud_fps(got.hud), c.fps) << c.what;
    EXPECT_TRUE(got.sight.empty() && got.turn.empty() && !got.hud_done) << c.what;
  }
  // A missing recording counts as 0 bytes and is no error here.
  EXPECT_EQ(accept_aim_progress(std::nullopt, (dir / "gone.mp4").string(), 60).file_bytes, 0u);
}

TEST_F(AimProgress, CheckpointUpdatesTheEntryUnlessItCannotBeRead) {
  std::string rec = recording(10);
  Job j;
  j.file = rec;
  j.started_at_ms = 1;
  j.stopped_at_ms = 200000;
  j.queued_at_ms = 1;
  ASSERT_TRUE(save_aim_job(data, j));
  begin_reading(ReadingJob{rec, 1, 0, 0, 0});
  AimProgressContext ctx = make_progress_context(data, j);
  Progress p = accept_aim_progress(std::nullopt, rec, 60);
  p.read_ms = 1234;
  // A live update: the slot takes the new read_ms and fraction, and the entry on disk waits for
  // the next checkpoint.
  save_aim_progress(ctx, 0, 0.0005, p);
  EXPECT_EQ(reading_job()->read_ms, 1234u);
  EXPECT_DOUBLE_EQ(reading_job()->progress, 0.0005);
  save_aim_progress(ctx, kCheckpointMode, 0.9, p);  // the checkpoint takes the live fraction
  auto e = list_aim_jobs(data).at(0);
  // The 0.9 passed with the checkpoint is ignored. The live 0.0005 is rounded to three decimals,
  // which makes 0.001.
  EXPECT_DOUBLE_EQ(e.progress, 0.001);
  EXPECT_EQ(e.read_ms, 1234u);
  EXPECT_EQ(read_aim_progress(data, rec), p);

  // Halves round away from zero: 0.1234 -> 0.123 and 0.1235 -> 0.124.
  for (auto [cell, want] : {std::pair{0.1234, 0.123}, std::pair{0.1235, 0.124}}) {
    save_aim_progress(ctx, 0, cell, p);
    save_aim_progress(ctx, kCheckpointMode, 0, p);
    EXPECT_DOUBLE_EQ(list_aim_jobs(data).at(0).progress, want);
  }

  // An entry that cannot be parsed is left byte for byte as it is, yet the checkpoint still moves
  // on to 2000.
  write_text(aim_job_path(data, rec), "{broken");
  p.read_ms = 2000;
  save_aim_progress(ctx, kCheckpointMode, 0, p);
  EXPECT_EQ(read_text(aim_job_path(data, rec)), "{broken");
  EXPECT_EQ(read_aim_progress(data, rec)->read_ms, 2000u);

  // A live update with an empty slot changes only the fraction.
  end_reading();
  save_aim_progress(ctx, 0, 0.5, p);
  EXPECT_FALSE(reading_job());
  EXPECT_DOUBLE_EQ(ctx.cell->load(), 0.5);

  // An entry removed during the reading is not made again by a checkpoint.
  fs::remove(aim_job_path(data, rec));
  save_aim_progress(ctx, kCheckpointMode, 0, p);
  EXPECT_FALSE(fs::exists(aim_job_path(data, rec)));
}

// A checkpoint that cannot be written leaves the old one, and the entry is still brought up to
// date.
TEST_F(AimProgress, UnwritableCheckpointKeepsTheOldOneAndUpdatesTheEntry) {
  // A stem so long that the checkpoint's name still fits the file system's limit of 255 bytes
  // but its temporary file's name does not: the temporary write fails.
  // The unique part of a temporary name is "-{pid}-{count}"; a probe gives its present length.
  std::size_t unique = unique_temp_name("x").string().size() - 1;
  fs::path rec = dir / "rec" / (std::string(256 - 13 - unique, 'g') + ".mp4");
  write_text(rec, "xxxx");
  Job j;
  j.file = rec.string();
  j.stopped_at_ms = 200000;
  ASSERT_TRUE(save_aim_job(data, j));
  fs::path path = aim_progress_path(data, j.file);
  Progress old = accept_aim_progress(std::nullopt, j.file, 60);
  old.read_ms = 100;
  // Put in place directly, because the store's own write goes through the temporary name, which is
  // too long here.
  write_text(path, serialize_progress(old));
  AimProgressContext ctx = make_progress_context(data, j);
  Progress later = old;
  later.read_ms = 900;
  save_aim_progress(ctx, 0, 0.25, later);
  save_aim_progress(ctx, kCheckpointMode, 0.25, later);
  // The entry may thus run ahead of the checkpoint: 900 against 100. A restart goes by the
  // checkpoint, so it reads that stretch again.
  EXPECT_EQ(read_aim_progress(data, j.file)->read_ms, 100u);
  auto e = list_aim_jobs(data).at(0);
  EXPECT_EQ(e.read_ms, 900u);
  EXPECT_DOUBLE_EQ(e.progress, 0.25);
}

TEST_F(AimProgress, TurnFile) {
  Turn t{60, {TurnWindow{1000, {std::nullopt, 0.5f}}}};
  write_turn_file(data, "game1", t);
  EXPECT_EQ(read_text(turn_path(data, "game1")), R"({"fps":60,"windows":[{"from_ms":1000,"dx":[null,0.5]}]})");
  EXPECT_EQ(read_turn_file(data, "game1"), t);
  // Windows may also be written as arrays, with from_ms first and dx second.
  EXPECT_EQ(*parse_turn(R"({"fps":60,"windows":[[1000,[null,0.5]]]})"), t);
  EXPECT_TRUE(turn_usable(t));
  // A turn can parse and still be unusable: here once for having no windows and once for its rate
  // of 25.
  EXPECT_FALSE(turn_usable(*parse_turn(R"({"fps":60,"windows":[]})")));
  EXPECT_FALSE(turn_usable(*parse_turn(R"({"fps":25,"windows":[[1,[]]]})")));
  // from_ms must be written as an integer; 1000.0 is refused although its value is whole.
  EXPECT_FALSE(parse_turn(R"({"fps":60,"windows":[[1000.0,[]]]})"));
  EXPECT_FALSE(read_turn_file(data, "none"));
}

// A reading killed while it writes a checkpoint leaves the old or the new checkpoint, never a
// torn one: a child writes checkpoints in a loop and is killed at a random moment, many times.
TEST_F(AimProgress, KillDuringCheckpointWritesLeavesAWholeCheckpoint) {
  std::string rec = recording(10);
  Progress a = sample(1000);
  Progress b = sample(2000);
  // 40 entries of 3 colours and 600 frames add 72,000 frame lists with 24,000 boxes.
  for (int i = 0; i < 40; ++i) b.sight.push_back(entry(600, i));  // a large one: a long write
  write_aim_progress(data, rec, a);  // from here on a whole checkpoint must always be there
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child stays in this loop until the kill, so it cannot run on into the rest of the
      // test. Writing two different checkpoints in turn makes a mixture of them show up as equal
      // to neither.
      for (std::uint64_t i = 0;; ++i) write_aim_progress(data, rec, i % 2 ? b : a);
    }
    ::usleep(std::uniform_int_distribution<int>(200, 20000)(rng));
    ::kill(pid, SIGKILL);
    // The child must be gone before the file is read, or a write could still be under way; waiting
    // also keeps dead children from piling up over the rounds.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string text = read_text(aim_progress_path(data, rec));
    auto got = parse_progress(text);
    ASSERT_TRUE(got) << "round " << round << ": torn checkpoint of " << text.size() << " bytes";
    ASSERT_TRUE(*got == a || *got == b) << "round " << round;
  }
}

}  // namespace
}  // namespace brenx::aim
