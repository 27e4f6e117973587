// Saves edits of one clip as new clips through the clip editor's command, two at a time, until it
// is killed: the program that the kill test stops at random moments. It prints "ready" once the
// commands are registered, "progress {pct}" for each progress event of the renders and
// "saved {file}" after each save that answered.
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "app/records.hpp"
#include "capture/state.hpp"
#include "edit/commands.hpp"
#include "kit/fake_shell.hpp"
#include "kit/ipc_call.hpp"

namespace {

class PrintingShell : public brenx::test::FakeShell {
 public:
  void emit(const std::string& event, const brenx::Json& payload) override {
    if (event != "clips-render-progress") return;
    std::printf("progress %d\n", payload.at("pct").get<int>());
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string clip = argv[1];
  brenx::App app = brenx::make_app(std::make_shared<PrintingShell>());
  auto& state = brenx::capture_state(*app.cap);
  state.ffmpeg_path.set(std::filesystem::path("/usr/bin/ffmpeg"));
  state.encoder_probes.set(std::vector<brenx::EncoderProbe>{
      {"libx264", "CPU (x264)", false, true, std::nullopt}});
  brenx::Dispatcher d;
  brenx::register_edit_commands(d, app);
  std::printf("ready\n");
  std::fflush(stdout);
  const brenx::Json edit = {
      {"segments", brenx::Json::array({brenx::Json{{"start", 0.5}, {"end", 2.5}}})}};
  auto saver = [&] {
    for (;;) {
      auto r = brenx::test::call(d, "clips_render", {{"file", clip}, {"edit", edit}}, "main",
                                 std::chrono::seconds(120));
      if (r.reply && *r.reply)
        std::printf("saved %s\n", (**r.reply).at("file").get<std::string>().c_str());
      else
        std::printf("failed %s\n", brenx::test::reply_text(r.reply).c_str());
      std::fflush(stdout);
    }
  };
  std::thread other(saver);
  saver();
}
