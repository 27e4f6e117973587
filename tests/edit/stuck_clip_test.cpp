// A clip whose file never finishes reading (a FIFO in its place, as a drive that stopped
// answering), with the program's own services and command list in this process, called as the
// window calls them: each open in the clip editor answers with a sentence once its reads are
// given up while the other commands answer meanwhile, and renders of the clip hold their places
// in the render queue only that long. The same for a clip's sidecar that never finishes reading,
// in the lists, the storage cap, thumbnails, posts and Clip Studio's saves and previews: each
// answers, the pages' other commands answer meanwhile, and a stuck file holds one thread however
// often it is asked for.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ipc.hpp"
#include "app/paths.hpp"
#include "app/busy.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "clips/sidecar.hpp"
#include "common/bounded_read.hpp"
#include "edit/edit_kit.hpp"
#include "edit/render_queue.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "kit/spinning_ffmpeg.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"
#include "program.hpp"

namespace brenx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StuckClip : public testing::Test {
 protected:
  void SetUp() override {
    install_program_services(app);
    auto& state = capture_state(*app->cap);
    state.ffmpeg_path.set(fs::path("/usr/bin/ffmpeg"));
    state.encoder_probes.set(std::vector<EncoderProbe>{{"libx264", "CPU (x264)", false, true, std::nullopt}});
    register_program_commands(d, *app);

    fs::create_directories(clips);
    test::make_stuck_file(stuck);
    // A clip of the library, with its sidecar: nothing about it needs the service or a decode of
    // its kill feed.
    ClipMeta meta;
    meta.file = stuck.string();
    meta.kind = "triple";
    meta.created_ms = now_ms();
    meta.duration_ms = 10000;
    meta.kills = {3000, 5000, 7000};
    meta.marks_checked = true;
    ASSERT_TRUE(write_clip_meta(meta));
    fs::copy_file(test::colour_clip(), plain);
  }
  void TearDown() override { test::release_stuck_file(stuck); }

  // Sends the command and keeps its reply for later.
  std::future<Reply> send(const std::string& command, Json args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto reply = answer->get_future();
    d.invoke(Request{command, std::move(args), "main", [answer](Reply r) { answer->set_value(std::move(r)); }});
    return reply;
  }

  std::vector<std::future<Reply>> send_many(int count, const std::string& command, const Json& args) {
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < count; ++i) replies.push_back(send(command, args));
    return replies;
  }

  // Waits for the replies (at most a minute in all: a guard against one that never comes) and
  // counts those that came.
  static int answered(std::vector<std::future<Reply>>& replies, const std::string& sentence) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int n = 0;
    for (auto& r : replies) {
      if (r.wait_until(deadline) != std::future_status::ready) continue;
      ++n;
      const Reply got = r.get();
      EXPECT_EQ(got ? std::string("a reply") : got.error().message(), sentence);
    }
    return n;
  }

  // The replies that came (at most a minute in all), for a look at their values.
  static std::vector<Reply> replies_of(std::vector<std::future<Reply>>& replies) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<Reply> out;
    for (auto& r : replies)
      if (r.wait_until(deadline) == std::future_status::ready) out.push_back(r.get());
    return out;
  }

  // The pages' other commands, which use the task pool: they answer within 2 s while reads wait.
  void expect_the_pages_answer() {
    for (const char* command : {"film_list", "capture_status"}) {
      auto r = test::call(d, command, Json::object(), "main", 2s);
      EXPECT_TRUE(r.reply && *r.reply) << command << ": " << test::reply_text(r.reply);
    }
  }

  // The threads of this process; the pool's are made at its first task.
  static std::size_t threads() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  std::size_t threads_at_start() {
    expect_the_pages_answer();
    return threads();
  }
  // Once every command has answered, its thread ends: what stays is a thread for each file
  // still stuck, and a few of the program's that start on first use.
  static void expect_threads_near(std::size_t start) {
    for (int i = 0; i < 100 && threads() > start + 4; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LE(threads(), start + 4) << "threads at the start: " << start;
  }

  test::DataDir data;
  std::shared_ptr<App> app = std::make_shared<App>(make_app(std::make_shared<test::FakeShell>()));
  Dispatcher d;
  const fs::path clips = data.path() / "clips";
  const fs::path stuck = clips / "stuck.mp4";
  const fs::path plain = clips / "plain.mp4";
};

Json edit_json() {
  return Json{{"segments", Json::array({Json{{"start", 0}, {"end", 1.5}, {"speed", 1}, {"smooth", ""}}})}};
}

TEST_F(StuckClip, EachOpenInTheEditorAnswersAndTheOtherCommandsAnswerMeanwhile) {
  test::ReadStall stall(10s);
  const std::size_t start = threads_at_start();
  std::vector<std::future<Reply>> opens;
  for (int i = 0; i < 20; ++i) opens.push_back(send("clips_edit_info", Json{{"file", stuck.string()}}));

  // While the opens wait on the clip, the lists answer; the bounds guard against a command that
  // never answers and stay well under the reads' own bound.
  auto film = test::call(d, "film_list", Json::object(), "main", 3s);
  EXPECT_TRUE(film.reply && *film.reply) << test::reply_text(film.reply);
  auto listed = test::call(d, "clips_list", Json::object(), "main", 3s);
  ASSERT_TRUE(listed.reply && *listed.reply) << test::reply_text(listed.reply);
  EXPECT_EQ((**listed.reply)["clips"].size(), 1u);
  // Another clip opens in the editor too (its timeline strip is made by ffmpeg).
  auto other = test::call(d, "clips_edit_info", Json{{"file", plain.string()}}, "main", 60s);
  ASSERT_TRUE(other.reply && *other.reply) << test::reply_text(other.reply);
  EXPECT_EQ((**other.reply)["width"], 160);

  EXPECT_EQ(answered(opens, "The clip could not be read in time"), 20);
  // The clip is read once however often it is opened: one thread waits on it.
  expect_threads_near(start);
}

TEST_F(StuckClip, ItsRendersGiveUpTheirPlacesInTheRenderQueue) {
  test::ReadStall stall(3s);
  std::vector<std::future<Reply>> saves;
  for (int i = 0; i < 2; ++i)
    saves.push_back(send("clips_render", Json{{"file", stuck.string()}, {"edit", edit_json()}}));
  // Both places of the queue are taken by the saves, which wait on the clip.
  for (int i = 0; i < 1000 && render_queue().try_extra_place(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(render_queue().try_extra_place());

  // A preview of another clip gets a place once the saves gave the clip up.
  auto preview = test::call(d, "clips_preview",
                            Json{{"file", plain.string()}, {"edit", edit_json()}, {"from", 0}, {"seconds", 30}},
                            "main", 60s);
  ASSERT_TRUE(preview.reply && *preview.reply) << test::reply_text(preview.reply);
  EXPECT_TRUE(fs::exists((**preview.reply).get<std::string>()));
  EXPECT_EQ(answered(saves, "The clip could not be read in time"), 2);
}

// A sidecar that never answers beside a readable clip: lists and a new cap all answer with the
// readable clip, while the pages' other commands answer; the sidecar is read once, however
// often, and a list while it stays stuck does not wait for it again.
TEST_F(StuckClip, ASidecarThatNeverAnswersLeavesOnlyItsClipOutOfTheListsAndTheCap) {
  test::ReadStall stall(4s);
  const std::size_t start = threads_at_start();
  test::StuckFile sidecar(clips / "f.json");
  auto lists = send_many(20, "clips_list", Json::object());
  auto cap = send("set_clip_cap", Json{{"gb", 50}});
  expect_the_pages_answer();

  auto listed = replies_of(lists);
  ASSERT_EQ(listed.size(), 20u) << "lists got no answer";
  for (const Reply& r : listed) {
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)["clips"].size(), 1u) << r->dump();
    EXPECT_EQ((*r)["clips"][0]["file"], stuck.string());
  }
  ASSERT_EQ(cap.wait_for(60s), std::future_status::ready) << "the cap got no answer";
  EXPECT_TRUE(cap.get());
  auto again = test::call(d, "clips_list", Json::object(), "main", 2s);
  ASSERT_TRUE(again.reply && *again.reply) << "a list waited again: " << test::reply_text(again.reply);
  EXPECT_EQ((**again.reply)["clips"].size(), 1u);
  expect_threads_near(start);
}

// Thumbnails and a post of a clip that never answers: each answers with a sentence, and one
// read of the clip waits for them all; a readable clip's thumbnail is made meanwhile.
TEST_F(StuckClip, ItsThumbnailsAndPostAnswer) {
  test::ReadStall stall(4s);
  const std::size_t start = threads_at_start();
  ClipMeta meta = *read_clip_meta(stuck);
  meta.file = plain.string();
  meta.duration_ms = 1500;
  meta.kills.clear();
  ASSERT_TRUE(write_clip_meta(meta));
  auto thumbnails = send_many(20, "clips_thumbnail", Json{{"file", stuck.string()}});
  auto post = send("clips_post", Json{{"file", stuck.string()}, {"caption", "ace"}});
  expect_the_pages_answer();
  auto made = test::call(d, "clips_thumbnail", Json{{"file", plain.string()}}, "main", 60s);
  ASSERT_TRUE(made.reply && *made.reply) << test::reply_text(made.reply);
  EXPECT_TRUE(fs::exists((**made.reply).get<std::string>()));

  EXPECT_EQ(answered(thumbnails, "The clip could not be read in time"), 20);
  std::vector<std::future<Reply>> posts;
  posts.push_back(std::move(post));
  EXPECT_EQ(answered(posts, "The clip could not be read in time"), 1);
  expect_threads_near(start);
}

// A clip that ffmpeg works on without getting anywhere (a decoder looping on a damaged clip; here
// a stand-in for ffmpeg that spins for that clip alone): each of its thumbnails answers that the
// clip could not be read once the run used its bound of processor time, another clip's thumbnail
// is made meanwhile, a post of the clip ends with the same sentence, and no ffmpeg is left
// running.
TEST_F(StuckClip, AClipThatFfmpegSpinsOnAnswersItsThumbnailsAndPost) {
  test::SpinBound spin(&Config::thumbnail_spin_cpu_ms, 2000);
  const fs::path spun = clips / "spun.mp4";
  fs::copy_file(test::colour_clip(), spun);
  ClipMeta meta = *read_clip_meta(stuck);
  meta.duration_ms = 1500;
  meta.kills.clear();
  for (const fs::path& clip : {spun, plain}) {
    meta.file = clip.string();
    ASSERT_TRUE(write_clip_meta(meta));
  }
  test::TempDir bin;
  capture_state(*app->cap).ffmpeg_path.set(test::spinning_ffmpeg(bin.path(), "*spun.mp4*"));

  auto asks = send_many(3, "clips_thumbnail", Json{{"file", spun.string()}});
  asks.push_back(send("clips_post", Json{{"file", spun.string()}, {"caption", "ace"}}));
  auto made = test::call(d, "clips_thumbnail", Json{{"file", plain.string()}}, "main", 60s);
  ASSERT_TRUE(made.reply && *made.reply) << test::reply_text(made.reply);
  EXPECT_TRUE(fs::exists((**made.reply).get<std::string>()));

  EXPECT_EQ(answered(asks, "The clip could not be read: ffmpeg worked on it without getting anywhere"), 4);
  EXPECT_TRUE(test::child_processes("ffmpeg").empty()) << "a spinning ffmpeg was left running";
  EXPECT_FALSE(fs::exists(plain_thumbnail_path(spun)));
  // Otherwise the spinning stand-ins are ended, so that the asks end before the test does.
  for (auto& ask : asks)
    while (ask.valid() && ask.wait_for(50ms) != std::future_status::ready)
      for (int pid : test::child_processes("ffmpeg")) ::kill(pid, SIGKILL);
}

// A clip that ffmpeg works on without getting anywhere, in the editor (here a stand-in for ffmpeg
// that spins on the renders of that clip alone): its save and its preview take both places of the
// render queue, and a save of another clip waits behind them. The editor's cancel of the clip's
// save and preview stops those, never the other clip's save; left alone, each answers that the
// clip could not be read once it used its bound of processor time. Either way the other clip's
// save is made, and no ffmpeg is left running.
TEST_F(StuckClip, RendersOfAClipThatFfmpegSpinsOnGiveUpTheirPlaces) {
  const fs::path spun = clips / "spun.mp4";
  fs::copy_file(test::pattern_clip(2), spun);
  ClipMeta meta = *read_clip_meta(stuck);
  meta.duration_ms = 2000;
  meta.kills.clear();
  for (const fs::path& clip : {spun, plain}) {
    meta.file = clip.string();
    ASSERT_TRUE(write_clip_meta(meta));
  }
  test::TempDir bin;
  // The renders report on standard output ("-progress pipe:1"); the clip's other runs are ffmpeg's.
  capture_state(*app->cap).ffmpeg_path.set(test::spinning_ffmpeg(bin.path(), "*pipe:1*spun.mp4*"));
  auto spinners = [] {
    std::vector<int> out;
    for (int pid : test::child_processes("ffmpeg"))
      if (test::command_line(pid).find("spun.mp4") != std::string::npos) out.push_back(pid);
    return out;
  };
  auto spinning = [&] { return spinners().size(); };
  // The processor time a process has used, in ms (0 once it has ended).
  auto cpu_ms = [](int pid) -> std::int64_t {
    const std::string stat = test::read_proc_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::int64_t utime = 0, stime = 0;
    // Fields 3 to 13, then utime and stime (14 and 15), in clock ticks.
    for (int i = 3; i <= 13; ++i) rest >> field;
    rest >> utime >> stime;
    return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
  };
  const Json save_spun{{"file", spun.string()}, {"edit", edit_json()}};
  const Json preview_spun{{"file", spun.string()}, {"edit", edit_json()}, {"from", 0}, {"seconds", 2}};
  const Json save_plain{{"file", plain.string()}, {"edit", edit_json()}};
  // Both spin in the two places, and the other clip's save is queued behind them (each counts as
  // clip work from its queueing to its answer).
  auto spin_then_queue = [&](std::future<Reply>& save, std::future<Reply>& preview, std::future<Reply>& other) {
    save = send("clips_render", save_spun);
    preview = send("clips_preview", preview_spun);
    // Guards against a start that never comes, far beyond any machine's wait.
    for (int i = 0; i < 30'000 && spinning() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(spinning(), 2u);
    other = send("clips_render", save_plain);
    for (int i = 0; i < 30'000 && clip_work_count().load() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(clip_work_count().load(), 3);
  };
  // Waits for the answers; a stand-in that used three times the bound of processor time without
  // being stopped (however long a busy machine takes to give it that) is not going to be, and the
  // stand-ins are ended, so that a test of code that never stops them still ends. The answers'
  // texts.
  constexpr std::int64_t kNotStoppedMs = 3 * (1000 + 2 * 2000);
  auto answers = [&](std::vector<std::future<Reply>*> asks) {
    std::vector<std::string> out;
    bool given_up = false;
    for (auto* ask : asks) {
      while (ask->wait_for(50ms) != std::future_status::ready) {
        for (int pid : spinners()) given_up = given_up || cpu_ms(pid) > kNotStoppedMs;
        if (given_up)
          for (int pid : test::child_processes("ffmpeg")) ::kill(pid, SIGKILL);
      }
      const Reply r = ask->get();
      out.push_back(given_up ? "no answer" : !r ? r.error().message() : r->is_object() && r->contains("file") ? "made" : r->dump());
    }
    return out;
  };
  const std::string cancelled = "ffmpeg could not render the edit: Export cancelled.";
  const std::string unreadable = "The clip could not be read: ffmpeg worked on it without getting anywhere";

  {
    SCOPED_TRACE("cancelled");
    test::SpinBound spin(&Config::ffmpeg_spin_cpu_ms, 600'000);
    std::future<Reply> save, preview, other;
    ASSERT_NO_FATAL_FAILURE(spin_then_queue(save, preview, other));
    for (bool of_preview : {false, true}) {
      auto cancel = test::call(d, "clips_render_cancel", Json{{"file", spun.string()}, {"preview", of_preview}});
      EXPECT_EQ(test::reply_text(cancel.reply), "true");
    }
    EXPECT_EQ(answers({&save, &preview, &other}), (std::vector<std::string>{cancelled, cancelled, "made"}));
    EXPECT_TRUE(test::child_processes("ffmpeg").empty()) << "an ffmpeg was left running";
  }
  {
    SCOPED_TRACE("left alone");
    test::SpinBound spin(&Config::ffmpeg_spin_cpu_ms, 1000);
    std::future<Reply> save, preview, other;
    ASSERT_NO_FATAL_FAILURE(spin_then_queue(save, preview, other));
    EXPECT_EQ(answers({&save, &preview, &other}), (std::vector<std::string>{unreadable, unreadable, "made"}));
    EXPECT_TRUE(test::child_processes("ffmpeg").empty()) << "an ffmpeg was left running";
  }
}

// A Clip Studio project naming a clip whose sidecar never answers: its saves keep the clip, its
// beat-sync previews and a render of the clip answer, while the pages' other commands answer.
TEST_F(StuckClip, AProjectNamingItAnswersItsSavesAndPreviews) {
  test::ReadStall stall(4s);
  const std::size_t start = threads_at_start();
  const fs::path clip = clips / "s.mp4";
  fs::copy_file(test::colour_clip(), clip);
  test::StuckFile sidecar(clips / "s.json");
  const Json project{
      {"name", "Stuck"},
      {"beatSync", true},
      {"items", Json::array({Json{{"file", "s.mp4"}, {"segments", Json::array({Json{{"start", 0}, {"end", 1.5}}})}},
                             Json{{"file", "s.mp4"}, {"segments", Json::array()}}})}};
  auto saves = send_many(20, "studio_project_save", Json{{"project", project}});
  auto previews = send_many(5, "studio_beat_sync_preview", Json{{"project", project}});
  std::vector<std::future<Reply>> renders;
  renders.push_back(send("clips_render", Json{{"file", clip.string()}, {"edit", edit_json()}}));
  expect_the_pages_answer();

  auto saved = replies_of(saves);
  ASSERT_EQ(saved.size(), 20u) << "saves got no answer";
  for (const Reply& r : saved) {
    ASSERT_TRUE(r) << r.error().message();
    // Nothing of the project is lost for a sidecar that did not answer: both items stay.
    ASSERT_EQ((*r)["items"].size(), 2u) << r->dump();
    EXPECT_EQ((*r)["items"][0]["file"], "s.mp4");
    EXPECT_EQ((*r)["items"][0]["missing"], false);
    EXPECT_EQ((*r)["items"][0]["segments"].size(), 1u);
  }
  auto previewed = replies_of(previews);
  ASSERT_EQ(previewed.size(), 5u) << "previews got no answer";
  for (const Reply& r : previewed) EXPECT_TRUE(r && (*r)["project"]["items"].size() == 2u) << test::reply_text(r);
  EXPECT_EQ(answered(renders, "The clip could not be read in time"), 1);
  expect_threads_near(start);
}

// An auto montage naming a clip whose sidecar never answers: each leaves that clip out and
// answers with the others, while the pages' other commands answer; the log tells of it once.
TEST_F(StuckClip, AMontageNamingItLeavesItOutAndAnswers) {
  test::ReadStall stall(4s);
  const std::size_t start = threads_at_start();
  ClipMeta meta = *read_clip_meta(stuck);
  meta.file = plain.string();
  ASSERT_TRUE(write_clip_meta(meta));
  fs::copy_file(test::colour_clip(), clips / "s.mp4");
  test::StuckFile sidecar(clips / "s.json");
  auto montages = send_many(5, "studio_auto_montage",
                            Json{{"files", Json::array({"s.mp4", "plain.mp4"})}, {"template", "ace"}});
  expect_the_pages_answer();

  auto made = replies_of(montages);
  ASSERT_EQ(made.size(), 5u) << "montages got no answer";
  for (const Reply& r : made) {
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ((*r)["items"].size(), 1u) << r->dump();
    EXPECT_EQ((*r)["items"][0]["file"], "plain.mp4");
  }
  const auto lines = test::log_lines(*app->ui);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Clip Studio: the clip record \"s.json\" could not be read in time and is left out of the montage."),
            1);
  expect_threads_near(start);
}

// A hundred clip records that never answer (a drive that stopped answering while its folder
// listing still comes back) beside a readable clip named after them: the first clip list,
// montage and Clip Studio home list each answer within about one bound, not one bound a record
// nor one for every few dozen, with the readable clip; each record left out is logged once, and
// the pages' other commands answer meanwhile. Each case has records of its own, so that none was
// found stuck by an earlier case.
TEST_F(StuckClip, ManyRecordsThatNeverAnswerCostAListOneBound) {
  constexpr auto kStall = 3s;
  test::ReadStall stall(kStall);
  ClipMeta meta = *read_clip_meta(stuck);
  meta.file = plain.string();
  ASSERT_TRUE(write_clip_meta(meta));
  auto names = [](const std::string& prefix, const std::string& ext) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) out.push_back(prefix + std::to_string(i) + ext);
    return out;
  };
  auto files = [](std::vector<std::string> clips) {
    Json out = Json::array();
    for (auto& c : clips) out.push_back(c);
    out.push_back("plain.mp4");
    return out;
  };
  // The home list's projects name its clips before their records stop answering, as many a
  // project as one may hold.
  const Json home = files(names("p", ".mp4"));
  for (std::size_t from = 0; from < home.size(); from += 40) {
    Json items = Json::array();
    for (std::size_t i = from; i < std::min(home.size(), from + 40); ++i)
      items.push_back(Json{{"file", home[i]}, {"segments", Json::array()}});
    auto saved = test::call(d, "studio_project_save", Json{{"project", Json{{"name", "Home"}, {"items", items}}}},
                            "main", 60s);
    ASSERT_TRUE(saved.reply && *saved.reply) << test::reply_text(saved.reply);
  }

  struct Case {
    std::string command;
    Json args;
    std::string prefix;
    std::string line;  // the log line of a record left out, "{}" for its name; empty when none
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases{
      {"clips_list", Json::object(), "c", "Clips: the clip record \"{}\" could not be read in time and is left out of the list.",
       [&](const Json& r) {
         std::vector<std::string> listed;
         for (const auto& c : r["clips"]) listed.push_back(c["file"]);
         std::ranges::sort(listed);
         EXPECT_EQ(listed, (std::vector<std::string>{plain.string(), stuck.string()})) << r.dump();
       }},
      {"studio_auto_montage", Json{{"files", files(names("m", ".mp4"))}, {"template", "ace"}}, "m",
       "Clip Studio: the clip record \"{}\" could not be read in time and is left out of the montage.",
       [](const Json& r) {
         ASSERT_EQ(r["items"].size(), 1u) << r.dump();
         EXPECT_EQ(r["items"][0]["file"], "plain.mp4");
       }},
      {"studio_projects_list", Json::object(), "p", "",
       [](const Json& r) {
         // The montage before made a project of its own.
         int clips = 0;
         for (const Json& p : r)
           if (p["name"] == "Home") clips += p["clipCount"].get<int>();
         EXPECT_EQ(clips, 101) << r.dump();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::vector<std::unique_ptr<test::StuckFile>> records;
    for (const std::string& name : names(c.prefix, "")) {
      fs::copy_file(test::colour_clip(), clips / (name + ".mp4"));
      records.push_back(std::make_unique<test::StuckFile>(clips / (name + ".json")));
    }
    const auto started = std::chrono::steady_clock::now();
    auto list = send(c.command, c.args);
    expect_the_pages_answer();
    ASSERT_EQ(list.wait_for(60s), std::future_status::ready) << "no answer";
    const auto took = std::chrono::steady_clock::now() - started;
    const Reply r = list.get();
    ASSERT_TRUE(r) << r.error().message();
    c.check(*r);
    EXPECT_LT(took, std::chrono::milliseconds(kStall) * 3 / 2) << "the records that never answer cost more than a bound";
    if (c.line.empty()) continue;
    const auto lines = test::log_lines(*app->ui);
    for (const std::string& name : names(c.prefix, ".json")) {
      const std::string line = fmt::format(fmt::runtime(c.line), name);
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
  }
}

// A list that leaves out a file that never answers tells of it once while the file stays
// stuck, not at every list, and again once the file answered and got stuck anew.
TEST_F(StuckClip, AListTellsOfAFileThatNeverAnswersOncePerStuckSpell) {
  test::ReadStall stall(3s);
  struct Case {
    std::string command;
    fs::path file;
    std::string line;
  };
  const fs::path projects = data.path() / "studio" / "projects";
  fs::create_directories(projects);
  const std::vector<Case> cases{
      {"clips_list", clips / "f.json",
       "Clips: the clip record \"f.json\" could not be read in time and is left out of the list."},
      {"studio_projects_list", projects / "p_stuck.json",
       "Clip Studio: the project file \"p_stuck.json\" could not be read in time and is left out of the list."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto told = [&] {
      const auto lines = test::log_lines(*app->ui);
      return std::count(lines.begin(), lines.end(), c.line);
    };
    for (int spell = 1; spell <= 2; ++spell) {
      test::StuckFile stuck_file(c.file);
      auto lists = send_many(5, c.command, Json::object());
      for (const Reply& r : replies_of(lists)) EXPECT_TRUE(r) << r.error().message();
      for (int i = 0; i < 3; ++i) {
        auto r = test::call(d, c.command, Json::object(), "main", 60s);
        EXPECT_TRUE(r.reply && *r.reply) << test::reply_text(r.reply);
      }
      EXPECT_EQ(told(), spell);
      // The drive answers: the stuck read comes back (the file goes with the object).
      stuck_file.release();
      for (int i = 0; i < 200 && detail::read_still_stuck(read_key(c.file)); ++i) std::this_thread::sleep_for(25ms);
    }
  }
}

}  // namespace
}  // namespace brenx
