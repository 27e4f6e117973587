// The Clips tab in the real main window on a private X server: the program's own services and
// commands in this process, the data folder at the home's default (the media server serves only
// that one), a lavfi clip with its sidecar in the clips folder. WebKitGTK plays the clip through
// GStreamer from the program's media server, and the clip's kill markers are drawn on the
// preview's scrubber.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "app/paths.hpp"
#include "app/records.hpp"
#include "clips/sidecar.hpp"
#include "kit/lavfi_clip.hpp"
#include "kit/main_window_page.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

class ClipsPage : public MainWindowPage {
 protected:
  static void SetUpTestSuite() {
    start_program();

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

    show_main();
  }
  static void TearDownTestSuite() { stop_program(); }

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
