// A fresh start whose first encoder trials all die of a signal (a crash here; an out-of-memory
// kill at a busy start looks the same), with ffmpeg working afterwards: the callers of that set
// hear that ffmpeg crashed, and a caller after the set's time runs the trials again, gets usable
// rows and a Clip Studio preview through the real renderer and ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/commands.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "capture/status.hpp"
#include "common/config.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/logged_ffmpeg.hpp"
#include "kit/temp_dir.hpp"
#include "studio/export_job.hpp"
#include "studio/export_media.hpp"
#include "studio/pieces.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;
using brenx::test::call;
using brenx::test::reply_text;

const fs::path kMedia = BRENX_EXPORT_MEDIA;

TEST(CrashedTrials, AreTriedAgainLaterAndAPreviewIsMade) {
  brenx::test::DataDir data;
  App app = make_app(std::make_shared<brenx::test::FakeShell>());
  test::place_studio_clip(data.path() / "clips", test::studio_clip(kMedia, "320x180", "30", 2, true), "a.mp4",
                          2000);
  Project p;
  p.name = "Crash";
  p.transition = "none";
  p.items.push_back(Item{"", "a.mp4", {test::piece(0, 1.5)}, std::nullopt, false});
  const auto saved = save_project(data.path(), p);
  ASSERT_TRUE(saved);

  // ffmpeg is found beside the program, where its trials die of SIGSEGV until released.
  brenx::test::TempDir bin;
  brenx::test::LoggedFfmpeg ffmpeg{bin.path(), brenx::test::LoggedFfmpeg::Trials::Crash};
  capture_state(*app.cap).env.program_dir = ffmpeg.folder();
  struct Restore {
    std::int64_t ms = config().encoder_check_retry_ms;
    ~Restore() { config().encoder_check_retry_ms = ms; }
  } restore;
  config().encoder_check_retry_ms = 1000;

  Dispatcher d;
  register_core_commands(d, app);
  register_export_commands(d, app);
  register_capture_commands(d, app);
  const Json preview_args{{"id", saved->id}, {"jobId", "j_crashed"}, {"seconds", 1}};

  auto preview = call(d, "studio_preview", preview_args, "main", std::chrono::minutes(2));
  EXPECT_EQ(reply_text(preview.reply), "error: ffmpeg crashed in its encoder test (signal 11)");
  EXPECT_EQ(ffmpeg.trial_runs(), 4u);

  // ffmpeg works now: a caller after the set's time runs the trials again.
  ffmpeg.release_trials();
  Json later;
  for (int i = 0; i < 600; ++i) {
    auto r = call(d, "capture_status", Json::object(), "main", std::chrono::minutes(1));
    ASSERT_TRUE(r.reply && *r.reply) << reply_text(r.reply);
    later = **r.reply;
    if (later["available"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(later["available"], true) << later.dump();
  EXPECT_EQ(later["chosen"], "libx264");
  EXPECT_EQ(later["encoders"][3]["usable"], true);
  EXPECT_EQ(ffmpeg.trial_runs(), 8u) << "one set that crashed, one that worked";

  preview = call(d, "studio_preview", preview_args, "main", std::chrono::minutes(2));
  ASSERT_TRUE(preview.reply && *preview.reply) << reply_text(preview.reply);
  const fs::path made = (**preview.reply).get<std::string>();
  EXPECT_EQ(made.parent_path(), data.path() / "previews");
  EXPECT_GT(fs::file_size(made), 0u);
}

}  // namespace
}  // namespace brenx::studio
