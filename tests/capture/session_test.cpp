// Confirming a capture start and the closed handler, with scripted sessions and encoders.
#include <gtest/gtest.h>

#include "capture/session.hpp"

namespace brenx {
namespace {

// A control with a fixed state and no thread: `ended` and the error are set at construction, so
// each outcome of a start can be posed without timing.
class ScriptedControl final : public CaptureControl {
 public:
  ScriptedControl(bool ended, std::optional<std::string> error) : ended_(ended), error_(std::move(error)) {}
  Result<void> stop() override {
    ++stops;
    if (error_) return fail(*error_);
    return {};
  }
  bool ended() override { return ended_; }
  int stops = 0;

 private:
  bool ended_;
  std::optional<std::string> error_;
};

class ScriptedEncoder final : public BuiltInEncoder {
 public:
  // The count lives in the test because on_capture_closed drops the encoder, and a member could
  // not be read afterwards.
  explicit ScriptedEncoder(std::optional<std::string> finish_error, int* finishes)
      : finish_error_(std::move(finish_error)), finishes_(finishes) {}
  Result<void> send(const CapturedFrame&, std::int64_t) override { return {}; }
  Result<void> finish() override {
    ++*finishes_;
    if (finish_error_) return fail(*finish_error_);
    return {};
  }

 private:
  std::optional<std::string> finish_error_;
  int* finishes_;
};

std::shared_ptr<RecorderShared> shared() {
  return std::make_shared<RecorderShared>("r.mp4", std::nullopt, Encoder{Encoder::Kind::MfH264, ""});
}

// The message has two forms: a refused start reads "would not start", while a session that is
// missing or already over reads "stopped immediately", with the control's error or a stock phrase
// after it.
TEST(AwaitCaptureStart, ReportsEachWayAStartCanFail) {
  struct Case {
    const char* name;
    Result<std::shared_ptr<CaptureControl>> started;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"refused", fail("no display"), "X11 capture would not start: no display"});
  // A start that succeeds but hands over a null control is treated like a session that ended
  // without an error.
  cases.push_back({"no session", std::shared_ptr<CaptureControl>{},
                   "X11 capture stopped immediately: the capture thread exited at once "
                   "without saying why"});
  cases.push_back({"ended quietly", std::make_shared<ScriptedControl>(true, std::nullopt),
                   "X11 capture stopped immediately: the capture thread exited at once "
                   "without saying why"});
  cases.push_back({"ended with an error", std::make_shared<ScriptedControl>(true, "encoder refused"),
                   "X11 capture stopped immediately: encoder refused"});
  for (auto& c : cases) {
    // A fresh recording for each case, so a control stored by one could not hide in the check of
    // the next.
    auto sh = shared();
    auto r = await_capture_start(sh, std::move(c.started));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // A failed start must leave no control behind, or the recording would seem to have a live
    // session.
    EXPECT_FALSE(sh->capture_control.get()) << c.name;
  }
}

TEST(AwaitCaptureStart, ASessionThatKeepsRunningIsStoredInTheRecording) {
  auto sh = shared();
  auto control = std::make_shared<ScriptedControl>(false, std::nullopt);
  auto r = await_capture_start(sh, std::shared_ptr<CaptureControl>(control));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), sh.get());
  EXPECT_EQ(sh->capture_control.get(), control);
  // stop() also delivers a session's error, so this shows that a healthy start is confirmed
  // without calling it.
  EXPECT_EQ(control->stops, 0);
}

TEST(OnCaptureClosed, FinishesTheEncoderOnceAndReplacesTheFirstError) {
  auto sh = shared();
  int finishes = 0;
  sh->media_encoder.set(std::make_unique<ScriptedEncoder>(std::nullopt, &finishes));
  // The handler overwrites this, unlike set_first_error, which keeps the earlier message.
  sh->first_error.set("an earlier error");
  ASSERT_TRUE(on_capture_closed(*sh));
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(sh->first_error.get(), "The game window or display Brenx was recording went away.");
  EXPECT_TRUE(sh->finished);
  // The encoder is taken out of the recording, which is why a second close cannot finish it twice.
  EXPECT_TRUE(sh->media_encoder.with([](auto& e) { return e == nullptr; }));
  // A second close finds nothing left to finish.
  ASSERT_TRUE(on_capture_closed(*sh));
  EXPECT_EQ(finishes, 1);
}

TEST(OnCaptureClosed, AFailedFinishEndsTheHandlerAndLeavesTheRestToTheStop) {
  auto sh = shared();
  int finishes = 0;
  sh->media_encoder.set(std::make_unique<ScriptedEncoder>("disk full", &finishes));
  auto r = on_capture_closed(*sh);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "disk full");
  // The failure returns before the recording is marked finished or given the "went away" message,
  // so both are still open for the stop to settle.
  EXPECT_FALSE(sh->finished);
  EXPECT_FALSE(sh->first_error.get());
}

}  // namespace
}  // namespace brenx
