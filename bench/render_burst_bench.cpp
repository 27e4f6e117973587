// A burst of Clip Studio work on a fresh start, as a user's report measured it: ten exports and
// twenty previews asked at once through the commands before any encoder check was made, then one
// 6 s preview asked while the exports wait. The real ffmpeg runs behind a stand-in that notes each
// run. Prints the sets of encoder trials that ran, the most ffmpeg runs at once (trials apart),
// the slowest film_list answer from the burst to the last render, when the exports were accepted,
// when the first preview came and how long the late preview waited. The goals: one set of
// trials, no more other ffmpeg at once than the render limit, quick answers within a second, and
// a preview that does not wait for the exports.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/ipc.hpp"
#include "app/records.hpp"
#include "app/shell_api.hpp"
#include "capture/state.hpp"
#include "edit/render_queue.hpp"
#include "film/list.hpp"
#include "kit/logged_ffmpeg.hpp"
#include "studio/export_job.hpp"
#include "studio/export_media.hpp"
#include "studio/store.hpp"
#include "elapsed.hpp"
#include "ffmpeg_runs.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brenx;
using namespace brenx::studio;
using Steady = std::chrono::steady_clock;

namespace {

// A shell that notes when each export ended.
class EndShell : public ShellApi {
 public:
  void emit(const std::string& event, const Json& payload) override {
    if (event != "studio-export-done" && event != "studio-export-failed") return;
    std::lock_guard lock(mu_);
    ended_[payload.value("jobId", "")] = event == "studio-export-done";
    cv_.notify_all();
  }
  // False when an export failed.
  bool wait_all(const std::vector<std::string>& jobs) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const auto& j : jobs)
        if (!ended_.contains(j)) return false;
      return true;
    });
    for (const auto& j : jobs)
      if (!ended_[j]) return false;
    return true;
  }
  std::size_t ended() {
    std::lock_guard lock(mu_);
    return ended_.size();
  }
  void show_window(const std::string&) override {}
  void hide_window(const std::string&) override {}
  Result<void> set_autostart(bool) override { return {}; }
  bool autostart_enabled() override { return false; }
  Result<void> open_url(const std::string&) override { return {}; }
  Result<void> reveal(const std::string&) override { return {}; }
  void exit(int) override {}
  void restart() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> ended_;
};

// A command's reply and when it came.
struct Asked {
  std::shared_ptr<std::promise<Reply>> promise = std::make_shared<std::promise<Reply>>();
  std::future<Reply> reply = promise->get_future();
  std::shared_ptr<std::atomic<double>> at = std::make_shared<std::atomic<double>>(-1);
};

Asked ask(const Dispatcher& d, const std::string& command, Json args, Steady::time_point t0) {
  Asked a;
  d.invoke(Request{command, std::move(args), "main", [p = a.promise, at = a.at, t0](Reply r) {
                     at->store(bench::seconds_since(t0));
                     p->set_value(std::move(r));
                   }});
  return a;
}

}  // namespace

int main() {
  const fs::path media = BRENX_BENCH_MEDIA;
  const fs::path clip = media / "burst-640x360-4s.mp4";
  if (!bench::made_test_clip(clip, "640x360", 4)) return 1;

  bench::TempFolder tmp;
  const fs::path data = tmp.path / "data";
  ::setenv("BRENX_DATA", data.c_str(), 1);
  brenx::test::LoggedFfmpeg logged(tmp.path / "bin", /*hold_trials=*/false);
  std::vector<std::string> projects;
  for (int i = 0; i < 11; ++i) {
    const std::string name = fmt::format("c{}.mp4", i);
    studio::test::place_studio_clip(data / "clips", clip, name, 4000);
    Project p;
    p.name = fmt::format("P{}", i);
    p.transition = "none";
    Item item;
    item.file = name;
    Segment s;
    s.end = 4;
    item.segments = {s};
    p.items.push_back(item);
    auto saved = save_project(data, p);
    if (!saved) return 1;
    projects.push_back(saved->id);
  }

  // A fresh start: no ffmpeg found and no trials made yet; ffmpeg is found beside the program.
  auto shell = std::make_shared<EndShell>();
  App app = make_app(shell);
  capture_state(*app.cap).env.program_dir = logged.folder();
  Dispatcher d;
  register_export_commands(d, app);
  film::register_film_list_commands(d, app);

  std::atomic<bool> running{true};
  std::atomic<std::size_t> most_trials{0}, most_others{0}, most_all{0};
  std::thread sampler([&] {
    while (running.load()) {
      const auto now = brenx::test::ffmpeg_children();
      if (now.trials > most_trials.load()) most_trials.store(now.trials);
      if (now.others > most_others.load()) most_others.store(now.others);
      if (now.trials + now.others > most_all.load()) most_all.store(now.trials + now.others);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::atomic<double> slowest{0};
  std::atomic<int> quick_calls{0};
  std::thread quick([&] {
    while (running.load()) {
      const auto t = Steady::now();
      auto a = ask(d, "film_list", Json::object(), t);
      a.reply.wait();
      const double took = bench::seconds_since(t);
      if (took > slowest.load()) slowest.store(took);
      ++quick_calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const auto t0 = Steady::now();
  std::vector<Asked> previews, exports;
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 10; ++i)
      previews.push_back(ask(d, "studio_preview",
                             {{"id", projects[i]}, {"jobId", fmt::format("j_r{}p{}", round, i)}}, t0));
  for (int i = 0; i < 10; ++i)
    exports.push_back(ask(d, "studio_export", {{"id", projects[i]}, {"resolution", 540}}, t0));

  std::vector<std::string> jobs;
  double accepted = 0;
  for (auto& e : exports) {
    const Reply r = e.reply.get();
    if (!r) {
      std::fprintf(stderr, "an export was refused: %s\n", r.error().message().c_str());
      return 1;
    }
    jobs.push_back(r->at("jobId").get<std::string>());
    accepted = std::max(accepted, e.at->load());
  }
  // The late preview, asked while the exports wait.
  const double late_asked = bench::seconds_since(t0);
  Asked late = ask(d, "studio_preview", {{"id", projects[10]}, {"jobId", "j_late"}}, t0);
  const Reply late_reply = late.reply.get();
  const double late_wait = late.at->load() - late_asked;
  const std::size_t ended_before_late = shell->ended();
  if (!late_reply) {
    std::fprintf(stderr, "the late preview failed: %s\n", late_reply.error().message().c_str());
    return 1;
  }
  double first_preview = -1;
  for (std::size_t i = 0; i < previews.size(); ++i) {
    const Reply r = previews[i].reply.get();
    // The first round was replaced by the second.
    if (i >= 10 && !r) {
      std::fprintf(stderr, "a preview failed: %s\n", r.error().message().c_str());
      return 1;
    }
    if (r && (first_preview < 0 || previews[i].at->load() < first_preview))
      first_preview = previews[i].at->load();
  }
  const bool all_done = shell->wait_all(jobs);
  const double total = bench::seconds_since(t0);
  running.store(false);
  sampler.join();
  quick.join();
  if (!all_done) {
    std::fprintf(stderr, "an export failed\n");
    return 1;
  }

  const std::size_t trials = logged.trial_runs();
  std::printf("10 exports and 20 previews of 4 s 640x360 projects asked at once on a fresh start, "
              "then a 6 s preview (render limit %zu)\n", kRenderLimit);
  std::printf("  encoder trial runs:              %zu (%.2f sets of 4; goal 1)\n", trials,
              static_cast<double>(trials) / 4.0);
  std::printf("  most ffmpeg at once:             %zu (trials %zu, others %zu; goal: others <= %zu)\n",
              most_all.load(), most_trials.load(), most_others.load(), kRenderLimit);
  std::printf("  slowest film_list:               %.2f s of %d answers (goal < 1 s)\n",
              slowest.load(), quick_calls.load());
  std::printf("  last export accepted after:      %.2f s\n", accepted);
  std::printf("  first preview answered after:    %.2f s\n", first_preview);
  std::printf("  late preview waited:             %.2f s (asked at %.2f s; %zu of 10 exports ended before it)\n",
              late_wait, late_asked, ended_before_late);
  std::printf("  everything ended after:          %.2f s\n", total);
  return 0;
}
