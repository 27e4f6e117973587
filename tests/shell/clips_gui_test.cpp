// The Clips tab in the real main window on a private X server: the program's own services and
// commands in this process, the data folder at the home's default (the media server serves only
// that one), a lavfi clip with its sidecar in the clips folder. WebKitGTK plays the clip through
// GStreamer from the program's media server, and the clip's kill markers are drawn on the
// preview's scrubber.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/paths.hpp"
#include "app/records.hpp"
#include "clips/sidecar.hpp"
#include "kit/gtk_desktop.hpp"
#include "kit/lavfi_clip.hpp"
#include "kit/page_eval.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"
#include "program.hpp"
#include "shell/app_config.hpp"
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

class ClipsPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new Xvfb(1280, 800);
    home = new TempDir;
    use_private_desktop(*home, *x);
    // The home's default data folder: the media server serves nothing from a moved one.
    ::unsetenv("BRENX_DATA");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dispatcher = new Dispatcher;
    gtk = new shell::GtkShell(shell::generate_context(), *dispatcher);
    app = std::make_shared<App>(make_app(std::shared_ptr<ShellApi>(gtk, [](ShellApi*) {})));
    install_program_services(app);
    register_program_commands(*dispatcher, *app);

    const fs::path clips = data_dir() / "clips";
    fs::create_directories(clips);
    clip = clips / "triple.mp4";
    fs::copy_file(lavfi_clip(fs::path(BRENX_MEDIA_DIR) / "testsrc2-10s.mp4", 10, "1280x720"), clip);
    ClipMeta m;
    m.file = clip.string();
    m.kind = "triple";
    m.label = "Triple kill";
    m.round = 5;
    m.map = "Ascent";
    m.queue = "competitive";
    m.match_id = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    m.created_ms = now_ms();
    m.duration_ms = 10000;
    m.bytes = fs::file_size(clip);
    m.kills = {3000, 5000, 7000};
    m.kills_exact = true;
    m.heads = {7000};
    m.kills_refined_ms = 0;
    m.marks = {{3000, false}, {5000, false}, {7000, true}};
    m.marks_checked = true;
    m.width = 1280;
    m.height = 720;
    ASSERT_TRUE(write_clip_meta(m));

    gtk->create_window(gtk->context().config.main_window);
    gtk->show_window("main");
  }
  static void TearDownTestSuite() {
    app.reset();
    delete gtk;
    delete dispatcher;
    pump_until([] { return false; }, 100);
    delete home;
    delete x;
  }

  static std::string eval(const std::string& js) { return page_eval(gtk->window("main")->view, js); }
  static bool until(const std::string& js, int limit_ms = 20000) {
    return pump_until([&] { return eval(js) == "true"; }, limit_ms);
  }

  static inline Xvfb* x = nullptr;
  static inline TempDir* home = nullptr;
  static inline Dispatcher* dispatcher = nullptr;
  static inline shell::GtkShell* gtk = nullptr;
  static inline std::shared_ptr<App> app;
  static inline fs::path clip;
};

TEST_F(ClipsPage, TheWindowPlaysAClipWithItsMarkers) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  eval("document.querySelector('#nav [data-pane=\"clips\"]').click(), 'ok'");
  ASSERT_TRUE(until("document.getElementById('clips-count').textContent === '1 clip \\u00b7 1 day'"))
      << eval("document.getElementById('clips-count').textContent");
  eval("document.querySelector('.day-card').click(), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('.clip-card .clip-poster')"));
  eval("document.querySelector('.clip-card .clip-poster').click(), 'ok'");
  // The markers wait for the video's length, which GStreamer gives once its pipeline has started:
  // slow on a busy machine.
  ASSERT_TRUE(until("document.querySelectorAll('#cp-player .cp-mark').length === 3", 60000));
  EXPECT_EQ(eval("String(document.querySelectorAll('#cp-player .cp-mark.is-head').length)"), "1");
  // Muted, so no autoplay rule stands in the way; the time moves as GStreamer decodes.
  eval("(() => { const v = document.getElementById('cp-video'); v.muted = true; v.play(); return 'ok'; })()");
  ASSERT_TRUE(until("document.getElementById('cp-video').currentTime > 1.5", 60000))
      << eval("(() => { const v = document.getElementById('cp-video'); return [v.currentTime, v.readyState, "
              "v.networkState, v.error && v.error.code, v.currentSrc].join(' '); })()");
  EXPECT_EQ(eval("document.getElementById('cp-meta').textContent.split(' \\u00b7 ').slice(0, 3).join(' \\u00b7 ')"),
            "Ascent \u00b7 Round 5 \u00b7 Competitive");
}

}  // namespace
}  // namespace brenx::test
