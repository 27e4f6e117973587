// The export and preview jobs around the render: their settings, their log lines, their events,
// their place in StudioJobs and the count of running clip and video work, with the real
// renderer and ffmpeg on small lavfi clips in a real data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <atomic>
#include <future>

#include "app/busy.hpp"
#include "app/commands.hpp"
#include "app/log.hpp"
#include "app/records.hpp"
#include "capture/commands.hpp"
#include "capture/scripted_platform.hpp"
#include "capture/state.hpp"
#include "capture/status.hpp"
#include "common/config.hpp"
#include "clips/library_commands.hpp"
#include "edit/edit_kit.hpp"
#include "edit/render_queue.hpp"
#include "film/list.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/logged_ffmpeg.hpp"
#include "kit/temp_dir.hpp"
#include "studio/commands.hpp"
#include "studio/export_job.hpp"
#include "studio/export_media.hpp"
#include "studio/pieces.hpp"
#include "studio/store.hpp"

namespace brenx::studio {
namespace {

namespace fs = std::filesystem;
using brenx::test::call;
using brenx::test::read_text;
using brenx::test::reply_text;

const fs::path kMedia = BRENX_EXPORT_MEDIA;

TEST(ExportJobText, SavedLineSeconds) {
  struct Case {
    std::int64_t ms;
    const char* line;
  } cases[] = {
      {61'234, "Clip Studio: saved \"Ace\" (61.2s) to your clips."},
      {500, "Clip Studio: saved \"Ace\" (0.5s) to your clips."},
      {59'960, "Clip Studio: saved \"Ace\" (60.0s) to your clips."},
      {0, "Clip Studio: saved \"Ace\" (0.0s) to your clips."},
  };
  for (const auto& c : cases) EXPECT_EQ(export_saved_line("Ace", c.ms), c.line) << c.ms;
}

TEST(ExportJobText, Settings) {
  ExportSettings s = export_settings(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(s.quality, "standard");
  EXPECT_EQ(s.resolution, 1080u);
  EXPECT_EQ(s.preset, "");
  EXPECT_FALSE(s.filename);
  EXPECT_FALSE(s.preview);
  s = export_settings("Vertical", 2160, "high", "My Clip.mp4");
  EXPECT_EQ(s.preset, "Vertical");
  EXPECT_EQ(s.resolution, 2160u) << "the size rule turns it into 1080";
  EXPECT_EQ(s.quality, "high");
  EXPECT_EQ(s.filename, "My Clip.mp4");

  EXPECT_EQ(outro_name("ana"), "ana");
  EXPECT_EQ(outro_name(" ana "), " ana ");
  EXPECT_FALSE(outro_name(""));
  EXPECT_FALSE(outro_name("   \t "));
}

TEST(ExportJobText, PreviewWindow) {
  // One item of 10 s, no transitions, no outro: a project of 10 s; one of 0.3 s.
  Project ten;
  ten.items = {Item{"i_a", "a.mp4", {test::piece(0, 10)}, std::nullopt, false}};
  Project short_one;
  short_one.items = {Item{"i_a", "a.mp4", {test::piece(0, 0.3)}, std::nullopt, false}};
  struct Case {
    const Project* project;
    std::optional<double> from, seconds;
    double want_from, want_seconds;
  } cases[] = {
      {&ten, std::nullopt, std::nullopt, 0, 6},
      {&ten, 3, 2, 3, 2},
      {&ten, 12, 0.2, 9.5, 1},
      {&ten, -4, 600, 0, 180},
      {&short_one, 5, 6, 0, 6},
  };
  for (const auto& c : cases) {
    const ExportSettings s = preview_settings(*c.project, c.from, c.seconds);
    ASSERT_TRUE(s.preview);
    EXPECT_DOUBLE_EQ(s.preview->from, c.want_from);
    EXPECT_DOUBLE_EQ(s.preview->seconds, c.want_seconds);
    EXPECT_EQ(s.preview->height, 540u);
    EXPECT_EQ(s.resolution, 540u);
    EXPECT_EQ(s.preset, "");
    EXPECT_EQ(s.quality, "standard");
  }
}

bool is_final(const std::string& event) {
  return event == "studio-export-done" || event == "studio-export-failed";
}

// A shell whose events a test can wait for.
class EventShell : public brenx::test::FakeShell {
 public:
  void emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
    cv_.notify_all();
  }
  // The job's events once its done or failed event has come (at most two minutes).
  std::vector<std::pair<std::string, Json>> until_end(const std::string& job) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::minutes(2), [&] {
        for (const auto& [name, payload] : events_)
          if (is_final(name) && payload.value("jobId", "") == job) return true;
        return false;
      });
    }
    return of(job);
  }
  std::vector<std::pair<std::string, Json>> of(const std::string& job) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events_)
      if (e.second.value("jobId", "") == job) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

class ExportJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = std::make_shared<EventShell>();
    app = make_app(shell);
    const fs::path clip = test::studio_clip(kMedia, "320x180", "30", 2, true);
    test::place_studio_clip(data.path() / "clips", clip, "a.mp4", 2000);
    test::place_studio_clip(data.path() / "clips", clip, "b.mp4", 2000);
    auto& state = capture_state(*app.cap);
    state.ffmpeg_path.set(fs::path("/usr/bin/ffmpeg"));
    state.encoder_probes.set(
        std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
    register_core_commands(d, app);
    register_export_commands(d, app);
  }

  // A stored project of the two clips, named `name`; with `slow_motion` its first piece slows
  // down with optical flow, which the render makes as a shot of its own first.
  std::string save(const std::string& name, std::vector<std::string> files = {"a.mp4", "b.mp4"},
                   bool slow_motion = false) {
    Project p;
    p.name = name;
    p.transition = "none";
    for (const auto& f : files) p.items.push_back(Item{"", f, {test::piece(0, 1.5)}, std::nullopt, false});
    if (slow_motion && !p.items.empty()) {
      Segment& s = p.items[0].segments[0];
      s.ramp = {{0, 1}, {0.4, 0.4}, {1, 0.4}};
      s.smooth = "flow";
    }
    auto saved = save_project(data.path(), p);
    EXPECT_TRUE(saved);
    return saved->id;
  }

  std::string log() const { return read_text(data.path() / "kelvane.log"); }

  brenx::test::DataDir data;
  std::shared_ptr<EventShell> shell;
  App app;
  Dispatcher d;
};

TEST_F(ExportJobs, RefusedAtOnce) {
  auto r = studio_export(app, {"p_nothere"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "That project is gone.");
  const std::string id = save("Ace");
  for (const char* job : {"x_abc", "J_abc", "j_", "j_ABC", "p_abc"}) {
    auto p = call(d, "studio_preview", {{"id", id}, {"jobId", job}});
    EXPECT_EQ(reply_text(p.reply), std::string("error: ") + kNotAPreviewJob) << job;
  }
  EXPECT_EQ(clip_work_count().load(), 0);
  EXPECT_FALSE(fs::exists(studio_work_dir(data.path())));
}

// A preview that cannot be made says that the preview was refused, and why.
TEST_F(ExportJobs, PreviewRefusalsNameThePreview) {
  const struct Case {
    std::vector<std::string> files;
    std::string error;
  } cases[] = {
      {{}, "error: Add at least one clip before previewing."},
      {{"a.mp4", "gone.mp4"},
       "error: 1 clip in this project was deleted from your library. Remove it before "
       "previewing."},
      {{"gone.mp4", "a.mp4", "also-gone.mp4"},
       "error: 2 clips in this project were deleted from your library. Remove them before "
       "previewing."},
  };
  for (const auto& c : cases) {
    const std::string id = save("Ace", c.files);
    auto p = call(d, "studio_preview", {{"id", id}, {"jobId", "j_refused"}}, "main",
                  std::chrono::seconds(60));
    EXPECT_EQ(reply_text(p.reply), c.error);
    EXPECT_FALSE(app.jobs->contains("j_refused"));
  }
  EXPECT_EQ(clip_work_count().load(), 0);
  // The export of the same project keeps its own sentence.
  const std::string empty = save("Empty", {});
  auto r = studio_export(app, {empty});
  ASSERT_TRUE(r);
  const auto mine = shell->until_end(r->at("jobId"));
  EXPECT_EQ(mine.back().second["error"], "Add at least one clip before exporting.");
}

// The job's work cannot be handed on (the system refuses it): the job is already registered, so
// it must go again, with its count of running work, and the command answers with one sentence.
TEST_F(ExportJobs, WorkThatCannotBeQueued) {
  const std::string id = save("Ace");
  std::string job_id;
  std::int64_t working = -1;
  auto r = studio_export(app, {id}, [&](const std::string& job, RenderQueue::Work) {
    job_id = job;
    working = clip_work_count().load();
    EXPECT_TRUE(app.jobs->contains(job));
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kStartingTheExport);
  EXPECT_EQ(working, 1);
  EXPECT_EQ(clip_work_count().load(), 0);
  EXPECT_FALSE(app.jobs->contains(job_id));
  EXPECT_FALSE(app.jobs->cancel(job_id)) << "a cancel finds no dead job";
  EXPECT_TRUE(shell->of(job_id).empty());
}

// Waits (at most ten seconds) for the count of running clip and video work to be back at 0: it
// drops just after the last event.
bool work_done() {
  for (int i = 0; i < 1000 && clip_work_count().load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return clip_work_count().load() == 0;
}

TEST_F(ExportJobs, TwoAtOnceEachEndWithTheirOwnEvent) {
  const std::string first = save("First");
  const std::string second = save("Second");
  auto a = studio_export(app, {first});
  auto b = studio_export(app, {second, std::nullopt, 540u});
  ASSERT_TRUE(a && b);
  const std::string ja = a->at("jobId"), jb = b->at("jobId");
  ASSERT_NE(ja, jb);
  for (const auto& [job, label] : {std::pair{ja, "First"}, std::pair{jb, "Second"}}) {
    const auto mine = shell->until_end(job);
    int finals = 0;
    for (const auto& [name, payload] : mine) finals += is_final(name);
    EXPECT_EQ(finals, 1) << job;
    ASSERT_EQ(mine.back().first, "studio-export-done") << mine.back().second.dump();
    EXPECT_EQ(mine.back().second["clip"]["label"], label);
    EXPECT_FALSE(app.jobs->contains(job));
  }
  EXPECT_EQ(shell->of(jb).back().second["clip"]["height"], 540);
  EXPECT_TRUE(work_done());
  EXPECT_FALSE(busy_reason(*app.ui, *app.cap));
  EXPECT_NE(log().find("Clip Studio: exporting \"First\"."), std::string::npos);
  EXPECT_NE(log().find("Clip Studio: saved \"Second\" (3.0s) to your clips."), std::string::npos)
      << log();
}

// A clip whose container says 10 s but whose data stops at 30 % of its bytes: the export fails
// with the sentence of a short video, never reports "done" or logs "saved", and leaves nothing
// in the clips folder or in studio/work.
TEST_F(ExportJobs, ClipCutShortFailsTheExport) {
  const fs::path whole = kMedia / "clip-10s-faststart.mp4";
  if (!fs::exists(whole))
    test::run_lavfi(whole, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=10", "-f",
                            "lavfi", "-i", "sine=frequency=440:duration=10", "-c:v", "libx264",
                            "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                            "-movflags", "+faststart"});
  const fs::path cut = data.path() / "cut.mp4";
  fs::copy_file(whole, cut);
  fs::resize_file(cut, fs::file_size(cut) * 3 / 10);
  test::place_studio_clip(data.path() / "clips", cut, "cut.mp4", 10000);
  Project p;
  p.name = "Cut short";
  p.items.push_back(Item{"", "cut.mp4", {test::piece(0, 10)}, std::nullopt, false});
  auto saved = save_project(data.path(), p);
  ASSERT_TRUE(saved);

  auto r = studio_export(app, {saved->id});
  ASSERT_TRUE(r);
  const std::string job = r->at("jobId");
  const auto mine = shell->until_end(job);
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.back().first, "studio-export-failed") << mine.back().second.dump();
  const std::string error = mine.back().second.value("error", "");
  EXPECT_NE(error.find("long instead of 10.0 s, so it was not saved."), std::string::npos) << error;
  for (const auto& [name, payload] : mine) EXPECT_NE(payload.value("stage", ""), "done");
  EXPECT_EQ(log().find("saved \"Cut short\""), std::string::npos) << log();
  EXPECT_NE(log().find("Clip Studio: the export failed: The video came out"), std::string::npos)
      << log();
  std::vector<std::string> clips;
  for (const auto& e : fs::directory_iterator(data.path() / "clips"))
    clips.push_back(e.path().filename());
  std::sort(clips.begin(), clips.end());
  EXPECT_EQ(clips, (std::vector<std::string>{"a.json", "a.mp4", "b.json", "b.mp4", "cut.json",
                                             "cut.mp4"}));
  EXPECT_TRUE(work_done());
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(studio_work_dir(data.path()), ec) || fs::is_empty(studio_work_dir(data.path())));
}

TEST_F(ExportJobs, CancelRightAfterTheAnswer) {
  const std::string id = save("Stopped");
  auto r = studio_export(app, {id});
  ASSERT_TRUE(r);
  const std::string job = r->at("jobId");
  EXPECT_EQ(busy_reason(*app.ui, *app.cap), "a clip or video is being made");
  EXPECT_TRUE(app.jobs->cancel(job));
  const auto mine = shell->until_end(job);
  EXPECT_TRUE(work_done());
  std::vector<Json> finals;
  for (const auto& [name, payload] : mine)
    if (is_final(name)) finals.push_back(payload);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0], (Json{{"jobId", job}, {"error", "Export cancelled."}, {"cancelled", true}}));
  EXPECT_FALSE(app.jobs->contains(job));
  EXPECT_FALSE(app.jobs->cancel(job));
  EXPECT_FALSE(busy_reason(*app.ui, *app.cap));
  EXPECT_EQ(log().find("the export failed"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(data.path() / "clips" / "Stopped.mp4"));
}

// The player moved Clip Studio's folder, or its projects folder alone, to another drive and left
// a link in its place: the projects there are listed, open, save to the drive and export, through
// the commands the pages call.
TEST_F(ExportJobs, ProjectsBehindALinkListOpenSaveAndExport) {
  register_project_commands(d, app);
  for (const std::string linked : {"studio", "studio/projects"}) {
    SCOPED_TRACE(linked);
    const std::string id = save("Moved", {"a.mp4"});
    const brenx::test::OtherDrive drive(data.path());
    const fs::path place = data.path() / linked, moved = drive.path / "moved";
    fs::copy(place, moved, fs::copy_options::recursive);
    fs::remove_all(place);
    fs::create_directory_symlink(moved, place);
    auto names = [&] {
      std::vector<std::string> out;
      for (const auto& s : Json::parse(reply_text(call(d, "studio_projects_list").reply)))
        out.push_back(s.at("id").get<std::string>() + " " + s.at("name").get<std::string>());
      return out;
    };
    EXPECT_EQ(names(), std::vector<std::string>{id + " Moved"});

    auto got = call(d, "studio_project_get", {{"id", id}});
    ASSERT_TRUE(got.reply && *got.reply) << reply_text(got.reply);
    Json project = **got.reply;
    project["name"] = "Renamed";
    auto saved = call(d, "studio_project_save", {{"project", project}});
    ASSERT_TRUE(saved.reply && *saved.reply) << reply_text(saved.reply);
    EXPECT_EQ((**saved.reply)["name"], "Renamed");
    EXPECT_TRUE(fs::is_symlink(place));
    EXPECT_NE(read_text(projects_dir(data.path()) / (id + ".json")).find("\"Renamed\""),
              std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{id + " Renamed"});

    auto asked = call(d, "studio_export", {{"id", id}, {"resolution", 540}});
    ASSERT_TRUE(asked.reply && *asked.reply) << reply_text(asked.reply);
    const auto mine = shell->until_end((**asked.reply).at("jobId"));
    ASSERT_FALSE(mine.empty());
    ASSERT_EQ(mine.back().first, "studio-export-done") << mine.back().second.dump();
    EXPECT_EQ(mine.back().second["clip"]["label"], "Renamed");
    // A preview renders in the studio's work folder and moves to the previews folder, which on
    // another drive is a copy.
    auto p = call(d, "studio_preview", {{"id", id}, {"jobId", "j_moved"}, {"seconds", 1}}, "main",
                  std::chrono::minutes(2));
    ASSERT_TRUE(p.reply && *p.reply) << reply_text(p.reply);
    EXPECT_TRUE(fs::exists((**p.reply).get<std::string>()));
    EXPECT_TRUE(work_done());
    fs::remove(place);
  }
}

// BRENX_DATA naming the data folder through "..": a preview answers as with the plain name, with
// its file in the previews folder.
TEST_F(ExportJobs, APreviewWhicheverWayTheDataFolderIsNamed) {
  const std::string id = save("Ace", {"a.mp4"});
  for (const std::string& named : {data.path().string(), brenx::test::named_through_dot_dot(data.path())}) {
    SCOPED_TRACE(named);
    ::setenv("BRENX_DATA", named.c_str(), 1);
    auto p = call(d, "studio_preview", {{"id", id}, {"jobId", "j_named"}, {"seconds", 1}}, "main",
                  std::chrono::minutes(2));
    ASSERT_TRUE(p.reply && *p.reply) << reply_text(p.reply);
    EXPECT_EQ(fs::path((**p.reply).get<std::string>()).parent_path(), data.path() / "previews");
  }
  EXPECT_TRUE(work_done());
}

// The bound on a quick command's answer while renders run: generous, since it guards against
// starvation (quick commands kept waiting for minutes behind renders), not against slowness.
constexpr auto kQuickAnswer = std::chrono::seconds(30);

// Ten exports and twenty previews asked at once: they render in the render queue, so no more
// ffmpeg run than its limit at any moment, slow-motion shots included; every export is accepted
// at once; a project's second preview replaces its first; the clips and Film lists answer
// meanwhile; a cancel reaches a waiting and a running export; and the count of running work
// holds every accepted job until its end.
TEST_F(ExportJobs, RendersWaitTheirTurnWhileQuickCommandsAnswer) {
  register_clip_commands(d, app);
  film::register_film_list_commands(d, app);
  std::vector<std::string> projects;
  for (int i = 0; i < 10; ++i)
    projects.push_back(save(fmt::format("P{}", i), {"a.mp4"}, i < 2));

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0}, seen{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      const auto n = brenx::test::child_processes("ffmpeg").size();
      if (n > most.load()) most.store(n);
      seen.fetch_add(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // Both places of the render queue are held until the waiting work has been looked at: which
  // export's checks end first, and so which export starts first, is up to the scheduler, so the
  // last one asked is sure to wait only while no place is free.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) p.set_value();
    }
    ~Release() { (*this)(); }
  } let_go{release};
  std::vector<std::promise<void>> held(kRenderLimit);
  for (auto& h : held) {
    RenderQueue::Work hold;
    hold.clip = "held place";
    hold.run = [&h, released] {
      h.set_value();
      released.wait();
    };
    render_queue().submit(std::move(hold));
  }
  for (auto& h : held) ASSERT_EQ(h.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);

  struct Asked {
    std::shared_ptr<std::promise<Reply>> reply = std::make_shared<std::promise<Reply>>();
    std::future<Reply> answer = reply->get_future();
  };
  auto ask = [&](const std::string& command, Json args) {
    Asked a;
    EXPECT_TRUE(d.invoke(
        Request{command, std::move(args), "main", [p = a.reply](Reply r) { p->set_value(std::move(r)); }}));
    return a;
  };
  std::vector<Asked> previews, exports;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 10; ++i)
      previews.push_back(ask("studio_preview", {{"id", projects[i]},
                                                {"jobId", fmt::format("j_r{}p{}", round, i)},
                                                {"seconds", 2}}));
  for (int i = 0; i < 10; ++i) {
    exports.push_back(ask("studio_export", {{"id", projects[i]}, {"resolution", 540}}));
  }

  std::vector<std::string> jobs;
  for (auto& e : exports) {
    ASSERT_EQ(e.answer.wait_for(kQuickAnswer), std::future_status::ready) << "accepted at once";
    const Reply r = e.answer.get();
    ASSERT_TRUE(r) << r.error().message();
    jobs.push_back(r->at("jobId").get<std::string>());
  }
  std::size_t open = 0;
  for (const auto& job : jobs) {
    bool ended = false;
    for (const auto& [name, payload] : shell->of(job)) ended = ended || is_final(name);
    open += ended ? 0 : 1;
  }
  EXPECT_GE(clip_work_count().load(), static_cast<std::int64_t>(open));

  // A cancel reaches the last export while it waits: it ends at once, without having begun.
  EXPECT_EQ(reply_text(call(d, "studio_export_cancel", {{"jobId", jobs.back()}}).reply), "true");
  const auto waiting = shell->of(jobs.back());
  ASSERT_EQ(waiting.size(), 1u) << "no progress before the failed event";
  EXPECT_EQ(waiting[0].second,
            (Json{{"jobId", jobs.back()}, {"error", "Export cancelled."}, {"cancelled", true}}));

  // The lists answer while renders still wait.
  for (const char* quick : {"clips_list", "film_list", "clips_list", "film_list"}) {
    auto r = call(d, quick, Json::object(), "main", kQuickAnswer);
    ASSERT_TRUE(r.reply) << quick << " did not answer in time";
    EXPECT_TRUE(*r.reply) << quick << ": " << reply_text(r.reply);
  }
  EXPECT_TRUE(shell->of(jobs[5]).empty()) << "the lists came while exports still waited";
  let_go();

  // A cancel reaches the first export while it renders.
  for (int i = 0; i < 30'000 && shell->of(jobs[0]).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(shell->of(jobs[0]).empty());
  EXPECT_EQ(reply_text(call(d, "studio_export_cancel", {{"jobId", jobs[0]}}).reply), "true");

  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto mine = shell->until_end(jobs[i]);
    int finals = 0;
    for (const auto& [name, payload] : mine) finals += is_final(name);
    EXPECT_EQ(finals, 1) << jobs[i];
    ASSERT_FALSE(mine.empty());
    const auto& [name, payload] = mine.back();
    if (i == 0 || i + 1 == jobs.size()) {
      EXPECT_EQ(payload.value("cancelled", false), true) << payload.dump();
    } else {
      EXPECT_EQ(name, "studio-export-done") << payload.dump();
      EXPECT_EQ(payload["clip"]["label"], fmt::format("P{}", i));
    }
  }
  // P1's slow-motion shot was made while the queue was full, on the export's own place.
  bool shots = false;
  for (const auto& [name, payload] : shell->of(jobs[1]))
    shots = shots || payload.value("stage", "") == "smoothing slow-mo";
  EXPECT_TRUE(shots);
  for (std::size_t i = 0; i < previews.size(); ++i) {
    ASSERT_EQ(previews[i].answer.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    const Reply r = previews[i].answer.get();
    if (i < 10) {
      EXPECT_EQ(reply_text(r), "error: Export cancelled.") << "replaced by the project's next";
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(fs::path(r->get<std::string>()).parent_path(), data.path() / "previews");
    }
  }
  // Each preview kept the three newest before it.
  EXPECT_EQ(std::distance(fs::directory_iterator(data.path() / "previews"), {}), 4);
  sampling.store(false);
  sampler.join();
  EXPECT_GT(seen.load(), 0u);
  EXPECT_LE(most.load(), kRenderLimit);
  EXPECT_TRUE(work_done());
  for (const auto& job : jobs) EXPECT_FALSE(app.jobs->contains(job));
  EXPECT_TRUE(fs::is_empty(studio_work_dir(data.path()))) << "every render folder went";
}

// A freshly started program: no ffmpeg found yet and no encoder trials made. ffmpeg is found
// beside the program, where a stand-in notes each run before it becomes the real ffmpeg; it holds
// the trial encodes until the test lets them go.
class FreshStart : public ExportJobs {
 protected:
  void SetUp() override {
    ExportJobs::SetUp();
    auto& state = capture_state(*app.cap);
    state.ffmpeg_path.set(std::nullopt);
    state.encoder_probes.set(std::nullopt);
    state.env.program_dir = ffmpeg.folder();
    film::register_film_list_commands(d, app);
  }

  // Asks a command as the page does; the answer comes later.
  std::future<Reply> ask(const std::string& command, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(d.invoke(Request{command, std::move(args), "main",
                                 [promise](Reply r) { promise->set_value(std::move(r)); }}));
    return answer;
  }

  brenx::test::TempDir bin;
  brenx::test::LoggedFfmpeg ffmpeg{bin.path(), /*hold_trials=*/true};
};

// How long a quick command may take while renders wait or run: generous, since it guards against
// a task pool held by checks that wait for the encoder trials (20 s and more), not against
// slowness.
constexpr auto kQuickBound = std::chrono::seconds(5);

// Sixteen exports and previews asked at once on a fresh start: one set of encoder trials runs
// while the other checks wait for its rows, without a thread of the task pool, so film_list
// answers throughout; no more other ffmpeg at once than the render limit; every export is
// accepted and ends, and every preview is answered.
TEST_F(FreshStart, ABurstRunsOneSetOfTrialsWhileQuickCommandsAnswer) {
  std::vector<std::string> projects;
  for (int i = 0; i < 8; ++i) projects.push_back(save(fmt::format("F{}", i), {"a.mp4"}));

  std::atomic<std::size_t> most_trials{0}, most_others{0};
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto now = brenx::test::ffmpeg_children();
      if (now.trials > most_trials.load()) most_trials.store(now.trials);
      if (now.others > most_others.load()) most_others.store(now.others);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto quick_answers = [&] {
    auto r = call(d, "film_list", Json::object(), "main", kQuickBound);
    return r.reply && *r.reply;
  };

  std::vector<std::future<Reply>> previews, exports;
  for (int i = 0; i < 8; ++i) {
    previews.push_back(ask("studio_preview", {{"id", projects[i]},
                                              {"jobId", fmt::format("j_fresh{}", i)},
                                              {"seconds", 1}}));
    exports.push_back(ask("studio_export", {{"id", projects[i]}, {"resolution", 540}}));
  }

  // While the first trial is held, quick commands answer and no other trial starts.
  for (int i = 0; i < 6000 && ffmpeg.trial_runs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(ffmpeg.trial_runs(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(quick_answers()) << "film_list did not answer in time";
  EXPECT_EQ(ffmpeg.trial_runs(), 1u) << "the other checks wait for the trial that runs";
  ffmpeg.release_trials();

  std::vector<std::string> jobs;
  for (auto& e : exports) {
    ASSERT_EQ(e.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    const Reply r = e.get();
    ASSERT_TRUE(r) << r.error().message();
    jobs.push_back(r->at("jobId").get<std::string>());
  }
  // Quick commands answer while the renders wait and run, until the last export ends.
  auto ended = [&](const std::string& job) {
    for (const auto& [name, payload] : shell->of(job))
      if (is_final(name)) return true;
    return false;
  };
  for (const auto& job : jobs) {
    for (int i = 0; i < 6000 && !ended(job); ++i) {
      ASSERT_TRUE(quick_answers()) << "film_list did not answer in time";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ended(job));
    EXPECT_EQ(shell->of(job).back().first, "studio-export-done") << shell->of(job).back().second.dump();
  }
  for (auto& p : previews) {
    ASSERT_EQ(p.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    const Reply r = p.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::path(r->get<std::string>()).parent_path(), data.path() / "previews");
  }
  sampler.request_stop();
  sampler.join();
  EXPECT_EQ(ffmpeg.trial_runs(), 4u) << "one set of trials";
  EXPECT_LE(most_trials.load(), 1u);
  EXPECT_GT(most_others.load(), 0u);
  EXPECT_LE(most_others.load(), kRenderLimit);
  EXPECT_TRUE(work_done());
}

// The other commands that need the trials' rows (the recorder's status here, asked by every
// Clips tab and Live Match at start) wait for them off the pool too: a burst of them while the
// trial runs leaves the pool to quick commands and starts no second trial.
TEST_F(FreshStart, CommandsThatNeedTheTrialsWaitForThemOffThePool) {
  register_capture_commands(d, app);
  std::vector<std::future<Reply>> statuses;
  for (int i = 0; i < 40; ++i) {
    auto promise = std::make_shared<std::promise<Reply>>();
    statuses.push_back(promise->get_future());
    EXPECT_TRUE(d.invoke(Request{"capture_status", Json::object(), "main",
                                 [promise](Reply r) { promise->set_value(std::move(r)); }}));
  }
  for (int i = 0; i < 6000 && ffmpeg.trial_runs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(ffmpeg.trial_runs(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto r = call(d, "film_list", Json::object(), "main", kQuickBound);
    ASSERT_TRUE(r.reply && *r.reply) << "film_list did not answer in time";
  }
  EXPECT_EQ(ffmpeg.trial_runs(), 1u);
  ffmpeg.release_trials();
  for (auto& s : statuses) {
    ASSERT_EQ(s.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    const Reply r = s.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->at("encoders").size(), 4u) << r->dump();
  }
  EXPECT_EQ(ffmpeg.trial_runs(), 4u) << "one set of trials";
}

// The encoder trials hang once, then work. The callers of a burst (exports, a beat detection,
// recordings by hand, the recorder's status) wait for the one set off the pool, so film_list
// answers within a second throughout; the exports and the beat detection hear what happened
// within the trials' bound; and a caller after the set's minute runs the trials again and gets
// working rows.
TEST_F(FreshStart, TrialsThatHangOnceAreTriedAgainWithoutHoldingThePool) {
  register_capture_commands(d, app);
  register_recording_commands(d, app);
  // A desktop without a game window or screen to record: a start by hand fails at once.
  brenx::test::ScriptedCapture scripted;
  scripted.platform->window.reset();
  scripted.platform->refuse_monitor = "no screen here";
  constexpr std::int64_t kTrialBoundMs = 1000;
  capture_state(*app.cap).env.probe_timeout_ms = kTrialBoundMs;
  const std::int64_t kept_before = config().encoder_check_retry_ms;
  config().encoder_check_retry_ms = 5000;
  struct Restore {
    std::int64_t ms;
    ~Restore() { config().encoder_check_retry_ms = ms; }
  } restore{kept_before};
  const std::string project = save("Hang", {"a.mp4"});
  auto film_list_answers = [&] {
    auto r = call(d, "film_list", Json::object(), "main", std::chrono::seconds(1));
    return r.reply && *r.reply;
  };

  // Clip Studio's other commands (beat detection among them) on a dispatcher of their own, as
  // this one holds the export commands already.
  Dispatcher studio;
  register_studio_commands(studio, app);
  auto beats = std::make_shared<std::promise<Reply>>();
  auto beats_answer = beats->get_future();

  const auto asked_at = std::chrono::steady_clock::now();
  std::vector<std::future<Reply>> exports, starts;
  for (int i = 0; i < 4; ++i) exports.push_back(ask("studio_export", {{"id", project}}));
  EXPECT_TRUE(studio.invoke(Request{"studio_detect_beats", Json{{"file", "clicks-abc123.wav"}}, "main",
                                    [beats](Reply r) { beats->set_value(std::move(r)); }}));
  for (int i = 0; i < 64; ++i) starts.push_back(ask("capture_start", Json::object()));
  auto status = ask("capture_status", Json::object());
  for (int i = 0; i < 6000 && ffmpeg.trial_runs() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(ffmpeg.trial_runs(), 1u);
  while (exports[0].wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    ASSERT_TRUE(film_list_answers()) << "film_list did not answer within a second during the trials";
    ASSERT_LT(std::chrono::steady_clock::now() - asked_at, std::chrono::minutes(2));
  }
  // The set has timed out: from now on the trials run as ffmpeg would.
  ffmpeg.release_trials();
  const auto bound = std::chrono::milliseconds(4 * kTrialBoundMs) + std::chrono::seconds(30);
  for (auto& e : exports) {
    ASSERT_EQ(e.wait_for(bound - (std::chrono::steady_clock::now() - asked_at)), std::future_status::ready);
    EXPECT_EQ(reply_text(e.get()), "error: ffmpeg did not finish its encoder test in time");
  }
  ASSERT_EQ(beats_answer.wait_for(bound - (std::chrono::steady_clock::now() - asked_at)), std::future_status::ready);
  EXPECT_EQ(reply_text(beats_answer.get()), "error: ffmpeg did not finish its encoder test in time");
  ASSERT_EQ(status.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const Reply first = status.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("available"), false);
  for (const auto& row : first->at("encoders")) EXPECT_EQ(row["reason"], "timed out");
  for (auto& s : starts) {
    ASSERT_EQ(s.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(reply_text(s.get()), "error: X11 capture would not start: no screen here");
  }
  ASSERT_TRUE(film_list_answers()) << "film_list did not answer within a second after the trials";

  // A later caller runs the trials again, as ffmpeg works now.
  Reply later = fail("not asked");
  for (int i = 0; i < 600; ++i) {
    auto r = call(d, "capture_status", Json::object(), "main", std::chrono::minutes(1));
    ASSERT_TRUE(r.reply);
    later = *r.reply;
    ASSERT_TRUE(later) << later.error().message();
    if (later->at("available") == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(later);
  EXPECT_EQ(later->at("available"), true) << later->dump();
  EXPECT_EQ(later->at("chosen"), "libx264");
  EXPECT_EQ(later->at("encoders")[3]["usable"], true);
  EXPECT_GE(ffmpeg.trial_runs(), 8u);
}

}  // namespace
}  // namespace brenx::studio
