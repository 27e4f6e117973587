// The program that the kill tests stop: real media work of the program's own pieces in the data
// folder that BRENX_DATA names, with the real ffmpeg, until it is killed. Modes:
//   work <studio project id> <clip> <recording>: Clip Studio exports of the project, clip editor
//     renders of the clip (as new clips) and Film cuts of the recording, each over and over;
//     prints "ready" once all three have begun.
//   export <studio project id>: one export that stops the program the moment its sidecar is
//     written, before the video takes its name.
//   export-copy <studio project id>: one export that stops the program half-way through the
//     copy of its video onto the clips folder's drive.
//   replace-copy <clip>: one save of a clip editor edit over the clip (in place) that stops the
//     program half-way through the copy of its render onto the clip's drive.
//   import <audio file>: imports the file into Clip Studio over and over, printing "imported
//     {file}" after each answer.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/records.hpp"
#include "capture/state.hpp"
#include "common/files.hpp"
#include "edit/clip_render.hpp"
#include "edit/commands.hpp"
#include "film/cut.hpp"
#include "film/store.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"
#include "studio/audio.hpp"
#include "studio/commands.hpp"
#include "studio/render.hpp"

namespace {

namespace fs = std::filesystem;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Tells when an export has ended.
class ExportShell : public brenx::test::FakeShell {
 public:
  void emit(const std::string& event, const brenx::Json& payload) override {
    if (event != "studio-export-done" && event != "studio-export-failed") return;
    say(event + " " + payload.dump());
    std::lock_guard lock(mu_);
    ++ended_;
    cv_.notify_all();
  }
  void wait_for_end(int count) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_ >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const fs::path data = brenx::data_dir();
  auto shell = std::make_shared<ExportShell>();
  brenx::App app = brenx::make_app(shell);
  auto& state = brenx::capture_state(*app.cap);
  state.ffmpeg_path.set(fs::path(kFfmpeg));
  state.encoder_probes.set(std::vector<brenx::EncoderProbe>{
      {"libx264", "CPU (x264)", false, true, std::nullopt}});
  brenx::Dispatcher d;
  brenx::register_edit_commands(d, app);
  brenx::studio::register_studio_commands(d, app);

  auto export_once = [&](int n) {
    auto r = brenx::test::call(d, "studio_export", {{"id", argv[2]}});
    if (!r.reply || !*r.reply) {
      say("export refused " + brenx::test::reply_text(r.reply));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    shell->wait_for_end(n);
  };

  if (mode == "export") {
    brenx::studio::set_export_move_pause([] { ::raise(SIGKILL); });
    export_once(1);
    return 1;  // the pause never came
  }

  if (mode == "export-copy") {
    brenx::studio::set_export_copy_step([](std::uint64_t done, std::uint64_t total) {
      if (2 * done >= total) ::raise(SIGKILL);
    });
    export_once(1);
    return 1;  // no copy was made
  }

  if (mode == "replace-copy") {
    brenx::set_swap_copy_step([](std::uint64_t done, std::uint64_t total) {
      if (2 * done >= total) ::raise(SIGKILL);
    });
    const brenx::Json edit = {
        {"segments", brenx::Json::array({brenx::Json{{"start", 0.0}, {"end", 20.0}}})}};
    auto r = brenx::test::call(d, "clips_render", {{"file", argv[2]}, {"edit", edit}, {"replace", true}},
                               "main", std::chrono::seconds(300));
    say("render " + brenx::test::reply_text(r.reply));
    return 1;  // no copy was made
  }

  if (mode == "import") {
    const std::string bytes = brenx::read_file(argv[2]).value_or("");
    for (;;) {
      auto music = brenx::studio::import_audio(data, fs::path(kFfmpeg), "Long song.wav", bytes);
      say(music ? "imported " + music->file : "failed " + music.error().message());
    }
  }

  if (mode != "work" || argc != 5) return 2;
  const std::string clip = argv[3];
  const std::string recording = argv[4];

  std::thread exports([&] {
    for (int n = 1;; ++n) export_once(n);
  });
  std::thread renders([&] {
    const brenx::Json edit = {
        {"segments", brenx::Json::array({brenx::Json{{"start", 0.0}, {"end", 20.0}}})}};
    for (;;) {
      auto r = brenx::test::call(d, "clips_render", {{"file", clip}, {"edit", edit}}, "main",
                                 std::chrono::seconds(300));
      say("render " + brenx::test::reply_text(r.reply));
    }
  });
  // Film cuts from threads that end after each pass: their children must not die with them.
  brenx::set_in_match(false);
  brenx::film::Entry entry;
  entry.key = "m1";
  // Film cuts only recordings inside the data folder, where the program records them.
  const fs::path kept = data / "raw" / "m1.mp4";
  std::error_code made;
  fs::create_directories(kept.parent_path(), made);
  fs::copy_file(recording, kept, fs::copy_options::overwrite_existing, made);
  if (made) return 3;
  entry.recording = kept.string();
  entry.created_ms = 1'760'000'000'000;
  if (!brenx::film::write_film_entry(data, entry)) return 3;
  brenx::Json fights = brenx::Json::array();
  for (int life = 1; life <= 25; ++life)
    fights.push_back({{"life", life}, {"death_ms", 2'000 * life + 4'000}});
  const brenx::Json report = {{"fights", fights}};
  std::thread films([&] {
    for (;;) {
      std::thread pass([&] {
        (void)brenx::film::cut_film_entry(data, entry, report,
                                          brenx::film::FilmTool{kFfmpeg, "libx264", false});
      });
      pass.join();
      std::error_code ec;
      for (fs::directory_iterator it(brenx::film::film_dir(data, "m1"), ec), end;
           !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("fight-")) fs::remove(it->path(), ec);
    }
  });
  say("ready");
  exports.join();
}
