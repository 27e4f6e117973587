/*
 * Checks how ffmpeg is found, how its encoders are tried, and which encoders are offered and in
 * what order. Most tests put a shell script in ffmpeg's place: the test picks the answer for each
 * codec, and the script logs each codec it is asked for, so the log tells a cached result from a
 * new trial. The found path, the trial results and the failure counts live in a Capture, so a test
 * that needs a fresh search or an empty cache takes another Capture or clears the trials. One test
 * runs the machine's real ffmpeg instead.
 */
#include "capture/encoders.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/fake_ffmpeg.hpp"
#include "kit/fake_clock.hpp"
#include "kit/temp_dir.hpp"

namespace brenx {

// A row as a failed comparison shows it.
void PrintTo(const EncoderProbe& p, std::ostream* os) {
  *os << "{" << p.id << ", " << p.label << ", hardware " << p.hardware << ", usable " << p.usable << ", reason "
      << p.reason.value_or("none") << ", end " << static_cast<int>(p.end) << "}";
}

namespace {

using Kind = Encoder::Kind;
const Encoder kHevc{Kind::MfHevc, ""};
const Encoder kH264{Kind::MfH264, ""};
Encoder ff(std::string codec) { return {Kind::Ffmpeg, std::move(codec)}; }

// A fake ffmpeg on a temp PATH (PATH names nothing else), and an empty program folder.
class EncoderChoiceTest : public ::testing::Test {
 protected:
  // Both folders start without an ffmpeg, so a test that writes none sees a machine that has none.
  // As PATH names only bin_, the fake's shell answers must give the full path of any program that
  // is not a shell builtin, as in /bin/sleep.
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(prog_);
    ::setenv("PATH", bin_.c_str(), 1);
    state().env.program_dir = prog_;
  }
  CaptureState& state() { return capture_state(cap_); }
  // Each answer is the shell code run when that codec is tried; its exit status, signal and error
  // output decide the row. Writing the script again leaves the log as it was, so asked() keeps
  // adding up across fakes.
  void fake(const std::map<std::string, std::string>& answers) {
    test::write_probe_ffmpeg(bin_ / "ffmpeg", answers, log_);
  }
  // The codecs the fake was asked for so far.
  std::string asked() { return test::read_text(log_); }
  std::vector<std::string> candidate_ids(const std::vector<std::string>& excluded = {}) {
    std::vector<std::string> ids;
    for (const auto& e : encoder_candidates(cap_, excluded)) ids.push_back(encoder_id(e));
    return ids;
  }

  test::EnvGuard env_{"PATH"};
  // Must stay above bin_, prog_ and log_: members are initialised in the order of declaration, and
  // those three are built from it.
  test::TempDir tmp_;
  std::filesystem::path bin_ = tmp_ / "bin";
  std::filesystem::path prog_ = tmp_ / "prog";
  std::filesystem::path log_ = tmp_ / "asked.txt";
  Capture cap_;
};

// Only h264_nvenc is given an answer, so only the first row is checked in full; the set still has
// a row for each of the four codecs.
TEST_F(EncoderChoiceTest, EachProbeOutcomeAndItsReason) {
  using End = EncoderProbe::End;
  struct Case {
    const char* answer;
    bool usable;
    std::optional<std::string> reason;
    End end = End::Exited;
  };
  // The reason is picked from error lines that are recognised: "Unknown encoder" is not, so it
  // reads "could not open", just like a silent exit 1. Exit status 0 means usable even when the
  // output mentions an error. The answers signal $$, the script's own shell, so it is ffmpeg
  // itself that seems to crash, and exec makes the sleep the very process that is timed out.
  const Case cases[] = {
      // A "Cannot load" line wins over a later "Error" line; the bracketed prefix goes.
      {"printf '%s\\n' '[h264_nvenc @ 0x55] Cannot load libcuda.so.1' 'Error while opening "
       "encoder' >&2; exit 1",
       false, "Cannot load libcuda.so.1"},
      {"printf '%s\\n' 'x' '[h264_nvenc @ 0x1] Driver does not support the required nvenc API "
       "version.' >&2; exit 1",
       false, "Driver does not support the required nvenc API version."},
      {"echo '  [h264_qsv @ 0x2] Error initializing an internal MFX session  ' >&2; exit 1", false,
       "Error initializing an internal MFX session"},
      {"echo \"Unknown encoder 'h264_amf'\" >&2; exit 1", false, "could not open"},
      {"exit 1", false, "could not open"},
      // A crash is named as one, whatever the error output said before it.
      {"kill -9 $$", false, "crashed (signal 9)", End::Crashed},
      {"echo '[h264_nvenc @ 0x3] Error while opening encoder' >&2; kill -TERM $$", false,
       "crashed (signal 15)", End::Crashed},
      {"echo 'some warning: error later fixed' >&2; exit 0", true, std::nullopt},
      {"exec /bin/sleep 30", false, "timed out", End::TimedOut},
  };
  // Ends the 30 s sleep after half a second; the other answers have to finish within the same
  // bound.
  state().env.probe_timeout_ms = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    fake({{"h264_nvenc", c.answer}});
    // Without this the second case would be given the first case's rows. The found path may stay,
    // since the new script is written to the same place.
    clear_encoder_probe_cache(cap_);
    auto rows = probe_ffmpeg_encoders(cap_);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (EncoderProbe{"h264_nvenc", "NVIDIA NVENC", true, c.usable, c.reason, c.end}));
  }
}

TEST_F(EncoderChoiceTest, RowsInTableOrderWithLabelsAndTheHardwareFlag) {
  fake(test::machine_answers());
  auto rows = probe_ffmpeg_encoders(cap_);
  const std::vector<EncoderProbe> want{
      {"h264_nvenc", "NVIDIA NVENC", true, false, "Cannot load libcuda.so.1"},
      {"h264_amf", "AMD AMF", true, false, "could not open"},
      {"h264_qsv", "Intel Quick Sync", true, false,
       "Error initializing an internal MFX session: unsupported (-3)"},
      {"libx264", "CPU (x264)", false, true, std::nullopt},
  };
  EXPECT_EQ(rows, want);
  EXPECT_EQ(asked(), "h264_nvenc\nh264_amf\nh264_qsv\nlibx264\n");
  // Cached: asking again starts nothing.
  EXPECT_EQ(probe_ffmpeg_encoders(cap_), want);
  // The log is still one name per codec, which shows that the second call came from the cache;
  // equal rows alone would not.
  EXPECT_EQ(asked(), "h264_nvenc\nh264_amf\nh264_qsv\nlibx264\n");
}

// A file without the executable bit still counts as found, so there are four rows, each with the
// system's reason. That differs from finding no ffmpeg, which gives no rows at all.
TEST_F(EncoderChoiceTest, AProgramThatCannotStartIsUnusableWithTheSystemReason) {
  test::write_program(prog_ / "ffmpeg", "exit 0", /*executable=*/false);
  auto rows = probe_ffmpeg_encoders(cap_);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& r : rows) {
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.reason, "Permission denied");
  }
  EXPECT_FALSE(ffmpeg_and_encoder(cap_));
}

TEST_F(EncoderChoiceTest, OnlyX264Works) {
  fake(test::machine_answers());
  // The built-in encoders are listed ahead of ffmpeg's and do not depend on its trials. Ids of
  // ffmpeg encoders carry the "ffmpeg-" prefix here, while the gate below gives the bare codec
  // name.
  EXPECT_EQ(candidate_ids(), (std::vector<std::string>{"mf-hevc", "mf-h264", "ffmpeg-libx264"}));
  auto gate = require_ffmpeg(cap_);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->ffmpeg, bin_ / "ffmpeg");
  EXPECT_EQ(gate->codec, "libx264");
  EXPECT_FALSE(gate->hardware);
}

TEST_F(EncoderChoiceTest, AWorkingHardwareEncoderComesFirst) {
  auto answers = test::machine_answers();
  answers["h264_nvenc"] = "exit 0";
  fake(answers);
  // x264 stays in the list behind the hardware encoder as a fallback, whereas the gate returns
  // just the first usable row.
  EXPECT_EQ(candidate_ids(), (std::vector<std::string>{"mf-hevc", "mf-h264", "ffmpeg-h264_nvenc",
                                                       "ffmpeg-libx264"}));
  auto gate = ffmpeg_and_encoder(cap_);
  ASSERT_TRUE(gate);
  EXPECT_EQ(gate->codec, "h264_nvenc");
  EXPECT_TRUE(gate->hardware);
}

// With ffmpeg present but refusing everything, x264 is still a last candidate; with no ffmpeg at
// all it is not listed. The gate needs a trial that succeeded, so it returns nothing here.
TEST_F(EncoderChoiceTest, EveryProbeFailingStillOffersX264ButTheGateIsShut) {
  fake({{"h264_nvenc", "exit 1"}, {"h264_amf", "exit 1"}, {"h264_qsv", "exit 1"},
        {"libx264", "exit 1"}});
  EXPECT_EQ(candidate_ids(), (std::vector<std::string>{"mf-hevc", "mf-h264", "ffmpeg-libx264"}));
  EXPECT_FALSE(ffmpeg_and_encoder(cap_));
}

// A set of trials in which no encoder worked because a trial gave no verdict (it hung, ffmpeg
// could not start, or it ended by a signal: a crash or an out-of-memory kill) is kept a minute,
// so that a burst of callers shares it, and then tried again; one whose encoders all refused is
// kept for good. The gate says what happened.
TEST_F(EncoderChoiceTest, TrialsWithoutAVerdictAreTriedAgainAfterAMinute) {
  const std::string hang = "exec /bin/sleep 30";
  const std::string segv = "ulimit -c 0; kill -SEGV $$";  // no core file left behind
  struct Case {
    const char* what;
    std::map<std::string, std::string> answers;
    // False takes the executable bit away, so that the first set of trials cannot start.
    bool starts;
    std::string sentence;
    bool tried_again;
  };
  const Case cases[] = {
      {"every trial hangs", {{"h264_nvenc", hang}, {"h264_amf", hang}, {"h264_qsv", hang}, {"libx264", hang}},
       true, "ffmpeg did not finish its encoder test in time", true},
      {"x264 hangs beside refusing hardware encoders",
       [&] {
         // The other answers stay as they are, so a single trial without a verdict beside three
         // refusals has to be enough to make the set expire and to choose the sentence.
         auto a = test::machine_answers();
         a["libx264"] = hang;
         return a;
       }(),
       true, "ffmpeg did not finish its encoder test in time", true},
      {"every trial crashes", {{"h264_nvenc", segv}, {"h264_amf", segv}, {"h264_qsv", segv}, {"libx264", segv}},
       true, "ffmpeg crashed in its encoder test (signal 11)", true},
      {"x264 is killed for memory beside refusing hardware encoders",
       [&] {
         auto a = test::machine_answers();
         a["libx264"] = "kill -KILL $$";
         return a;
       }(),
       true, "ffmpeg crashed in its encoder test (signal 9)", true},
      {"ffmpeg cannot start", {}, false, "ffmpeg is not available.", true},
      {"every encoder refuses", {{"h264_nvenc", "exit 1"}, {"h264_amf", "exit 1"}, {"h264_qsv", "exit 1"},
                                 {"libx264", "exit 1"}},
       true, "ffmpeg is not available.", false},
  };
  // Declared before the ScopedClock that refers to it, so it is destroyed after it. The minute
  // passes through advance(), not by waiting.
  test::FakeClock fake;
  test::ScopedClock use_clock{fake};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log lasts for the whole test, so each case starts it afresh; the new Capture below does
    // the same for the found path and the cached trials.
    std::filesystem::remove(log_);
    Capture cap;
    capture_state(cap).env.program_dir = prog_;
    capture_state(cap).env.probe_timeout_ms = 200;
    test::write_probe_ffmpeg(prog_ / "ffmpeg", c.answers, log_);
    if (!c.starts) ::chmod((prog_ / "ffmpeg").c_str(), 0644);
    auto gate = require_ffmpeg(cap);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().message(), c.sentence);
    // Holds no codec names when ffmpeg could not start, because the script never ran.
    const std::string first = asked();

    // ffmpeg works now; within the minute the callers still share the set without a trial.
    test::write_probe_ffmpeg(prog_ / "ffmpeg", test::machine_answers(), log_);
    fake.advance(59'999);
    gate = require_ffmpeg(cap);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().message(), c.sentence);
    EXPECT_EQ(asked(), first);

    // 59,999 + 1 makes exactly 60,000 ms, the moment at which a set without a verdict is tried
    // again. A set of refusals is asked a whole day later instead and must still be the old one.
    fake.advance(c.tried_again ? 1 : 24 * 3'600'000);
    gate = require_ffmpeg(cap);
    // Folds the codec or the error sentence into one string, so one comparison covers both
    // outcomes and a mismatch shows which came.
    EXPECT_EQ(gate ? gate->codec : gate.error().message(), c.tried_again ? "libx264" : c.sentence);
    EXPECT_EQ(asked(), c.tried_again ? first + "h264_nvenc\nh264_amf\nh264_qsv\nlibx264\n" : first);
  }
}

TEST_F(EncoderChoiceTest, ExclusionsAndFailureCounts) {
  fake(test::machine_answers());
  // Exclusions are given as encoder ids, so x264 needs its "ffmpeg-" prefix here.
  EXPECT_EQ(candidate_ids({"mf-hevc", "ffmpeg-libx264"}), (std::vector<std::string>{"mf-h264"}));
  note_encoder_failure(cap_, kHevc);
  note_encoder_failure(cap_, kHevc);
  note_encoder_failure(cap_, kH264);
  // Two failures send an encoder behind the others, one does not: mf-h264 with 1 keeps its place
  // ahead of x264 with 0, while mf-hevc with 2 goes last.
  EXPECT_EQ(candidate_ids(), (std::vector<std::string>{"mf-h264", "ffmpeg-libx264", "mf-hevc"}));
  EXPECT_EQ(state().encoder_failures.get(),
            (std::map<std::string, std::uint32_t>{{"mf-h264", 1}, {"mf-hevc", 2}}));
  // A second failure of x264 sends it behind too; within each group the order stays.
  note_encoder_failure(cap_, ff("libx264"));
  note_encoder_failure(cap_, ff("libx264"));
  EXPECT_EQ(candidate_ids(), (std::vector<std::string>{"mf-h264", "mf-hevc", "ffmpeg-libx264"}));
  EXPECT_TRUE(encoder_failure_order(state().encoder_failures.get(), kH264, kHevc));
  // Both have two failures and so share a group; neither comes before the other, which leaves them
  // in their listed order.
  EXPECT_FALSE(encoder_failure_order(state().encoder_failures.get(), kHevc, ff("libx264")));
}

TEST_F(EncoderChoiceTest, WithoutFfmpegTheGateAnswersNotAvailable) {
  EXPECT_FALSE(find_ffmpeg(cap_));
  EXPECT_TRUE(probe_ffmpeg_encoders(cap_).empty());
  EXPECT_EQ(candidate_ids(), (std::vector<std::string>{"mf-hevc", "mf-h264"}));
  EXPECT_FALSE(ffmpeg_and_encoder(cap_));
  auto gate = require_ffmpeg(cap_);
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().message(), "ffmpeg is not available.");
  // Nothing found is not remembered: a later install is found at the next call.
  fake(test::machine_answers());
  EXPECT_EQ(find_ffmpeg(cap_), bin_ / "ffmpeg");
}

TEST_F(EncoderChoiceTest, BesideTheProgramThenResourcesThenPath) {
  fake(test::machine_answers());
  test::write_program(prog_ / "resources" / "ffmpeg", "exit 0");
  EXPECT_EQ(find_ffmpeg(cap_), prog_ / "resources" / "ffmpeg");
  // A found path is remembered, so cap_ would go on answering with the resources copy; each
  // further place needs a Capture that has not searched yet.
  Capture other;
  capture_state(other).env.program_dir = prog_;
  test::write_program(prog_ / "ffmpeg", "exit 0");
  EXPECT_EQ(find_ffmpeg(other), prog_ / "ffmpeg");
  Capture third;
  capture_state(third).env.program_dir = tmp_ / "elsewhere";
  EXPECT_EQ(find_ffmpeg(third), bin_ / "ffmpeg");
}

TEST_F(EncoderChoiceTest, AClearedProbeCacheProbesAgainWithoutANewSearch) {
  fake(test::machine_answers());
  std::atomic<int> searches{0};
  // Stands in for the PATH lookup and counts its calls. The program folder is empty, so the search
  // does get this far.
  state().env.path_search = [&](std::string_view name) -> std::optional<std::filesystem::path> {
    ++searches;
    return bin_ / std::string(name);
  };
  ASSERT_TRUE(ffmpeg_and_encoder(cap_));
  clear_encoder_probe_cache(cap_);
  ASSERT_TRUE(ffmpeg_and_encoder(cap_));
  EXPECT_EQ(searches.load(), 1);
  // Two full sets of trials against one search: clearing drops the rows and keeps the path.
  EXPECT_EQ(asked(), "h264_nvenc\nh264_amf\nh264_qsv\nlibx264\n"
                     "h264_nvenc\nh264_amf\nh264_qsv\nlibx264\n");
}

TEST_F(EncoderChoiceTest, APathSearchThatHangsFindsNothingWithinTheBound) {
  fake(test::machine_answers());
  state().env.probe_timeout_ms = 200;
  // Captures nothing, so it touches nothing of the test however late it wakes from its sleep.
  state().env.path_search = [](std::string_view) -> std::optional<std::filesystem::path> {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return std::nullopt;
  };
  EXPECT_FALSE(find_ffmpeg(cap_));
  EXPECT_FALSE(state().ffmpeg_path.get());
}

// The real ffmpeg of this machine: libx264 works and the hardware encoders fail with their
// own reasons (no GPU here; Debian's build has no AMF).
TEST(RealFfmpegProbe, X264WorksAndTheHardwareRowsSayWhyNot) {
  Capture cap;
  // A folder that does not exist leaves only PATH to find ffmpeg on. The reasons below depend on
  // how that ffmpeg was built and on the machine's hardware.
  capture_state(cap).env.program_dir = "/nonexistent";
  auto rows = probe_ffmpeg_encoders(cap);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FALSE(rows[0].usable);
  EXPECT_EQ(rows[0].reason, "Cannot load libcuda.so.1");
  EXPECT_FALSE(rows[1].usable);
  EXPECT_EQ(rows[1].reason, "could not open");
  EXPECT_FALSE(rows[2].usable);
  // Only the start is compared, because the session's own error detail follows it.
  EXPECT_TRUE(rows[2].reason && rows[2].reason->starts_with(
                                    "Error initializing an internal MFX session"))
      << rows[2].reason.value_or("");
  EXPECT_TRUE(rows[3].usable);
  EXPECT_EQ(first_working_encoder(cap)->id, "libx264");
}

TEST(EncoderNames, IdsAndLabels) {
  EXPECT_EQ(encoder_id(kHevc), "mf-hevc");
  EXPECT_EQ(encoder_label(kHevc), "the built-in video encoder (H.265)");
  EXPECT_EQ(encoder_label(kH264), "the built-in video encoder (H.264)");
  EXPECT_EQ(encoder_id(ff("libx264")), "ffmpeg-libx264");
  EXPECT_EQ(encoder_label(ff("libx264")), "the CPU (x264)");
  EXPECT_EQ(encoder_label(ff("h264_qsv")), "Intel Quick Sync through ffmpeg");
  // A codec without a label of its own still gets an id by the same rule, and its label falls back
  // to "ffmpeg" and the codec name.
  EXPECT_EQ(encoder_id(ff("libx265")), "ffmpeg-libx265");
  EXPECT_EQ(encoder_label(ff("libx265")), "ffmpeg libx265");
}

}  // namespace
}  // namespace brenx
