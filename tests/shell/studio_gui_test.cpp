// Clip Studio in the real main window on a private X server: the program's own services and
// commands in this process, the data folder at the home's default (the media server serves only
// that one), two lavfi clips with their sidecars in the clips folder and a two-item project stored
// by the program's own command. WebKitGTK plays the edit through GStreamer across the join, both
// the program's smooth-playback render and the two live video elements, and the real export
// reaches the dialog's done view with the new clip in the clips folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/paths.hpp"
#include "app/state.hpp"
#include "clips/sidecar.hpp"
#include "kit/ipc_call.hpp"
#include "kit/lavfi_clip.hpp"
#include "kit/program_window.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

// What the page shows of playback, read at one moment: the workspace's playhead and playing flag,
// the item under the playhead as the page marks it, and the stage's playing element (the
// smooth-playback file, or the live element with its clip).
constexpr const char* kStage = R"JS((() => {
  const ws = window.__studioWsm ? window.__studioWsm.workspaceState() : null;
  const smooth = document.getElementById('sw-stage').classList.contains('smooth');
  const v = smooth ? document.getElementById('sw-vs') : document.querySelector('.sw-v.on');
  return JSON.stringify({ o: ws ? ws.o : null, playing: ws ? ws.playing : null, tool: ws ? ws.tool : null,
    item: document.getElementById('sw').dataset.item, smooth, id: v ? v.id : null, file: v && v.dataset.file || null,
    time: v ? v.currentTime : null, paused: v ? v.paused : null, ready: v ? v.readyState : null,
    error: v && v.error ? v.error.code : null });
})())JS";

class StudioWindow : public ProgramWindowTest {
 protected:
  static void SetUpTestSuite() {
    start_program();
    const fs::path clips = data_dir() / "clips";
    fs::create_directories(clips);
    const fs::path source = lavfi_clip(fs::path(BRENX_MEDIA_DIR) / "studio-gui-3s-640x360.mp4", 3, "640x360");
    for (const char* name : {"a.mp4", "b.mp4"}) {
      const fs::path file = clips / name;
      fs::copy_file(source, file);
      ClipMeta m;
      m.file = file.string();
      m.kind = "double";
      m.label = std::string("2K \u00b7 ") + name;
      m.round = 3;
      m.map = "Ascent";
      m.queue = "competitive";
      m.created_ms = now_ms();
      m.duration_ms = 3000;
      m.bytes = fs::file_size(file);
      m.width = 640;
      m.height = 360;
      ASSERT_TRUE(write_clip_meta(m));
    }
    // Game sound off: the live elements play muted, so no sound device stands in the way.
    const Json project = {
        {"name", "Across the join"},
        {"aspect", "16:9"},
        {"transition", "none"},
        {"items",
         Json::array({{{"file", "a.mp4"}, {"segments", Json::array({{{"start", 0}, {"end", 2}, {"speed", 1}}})}},
                      {{"file", "b.mp4"}, {"segments", Json::array({{{"start", 0}, {"end", 2}, {"speed", 1}}})}}})},
        {"audio", {{"gameVolume", 0}, {"music", nullptr}, {"duck", true}}},
    };
    const auto saved = call(*dispatcher, "studio_project_save", Json{{"project", project}});
    ASSERT_TRUE(saved.reply && *saved.reply) << reply_text(saved.reply);
    project_id = (*saved.reply)->value("id", "");
    ASSERT_FALSE(project_id.empty());
    show_main();
  }
  static void TearDownTestSuite() { stop_program(); }

  static std::string stage() { return eval(kStage); }
  static Json stage_now() { return Json::parse(stage()); }
  // Waits until the stage, read at one moment, satisfies `holds`; that reading is kept in `seen`.
  static bool until_stage(const std::function<bool(const Json&)>& holds, Json& seen, int limit_ms) {
    return pump_until([&] { seen = stage_now(); return holds(seen); }, limit_ms);
  }
  static void click(const std::string& selector) {
    eval("document.querySelector('" + selector + "').click(), 'ok'");
  }

  // Home, the project's card, and the workspace open on it with its clips known.
  static void open_project() {
    ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
    if (eval("String(window.__BRENX_PAGE__.studio().workspace)") == project_id) return;
    click("#nav [data-pane=\"studio\"]");
    const std::string card = "#st-projects .st-proj[data-id=\"" + project_id + "\"]";
    ASSERT_TRUE(until("!!document.querySelector('" + card + "')", 30000))
        << eval("document.getElementById('pane-studio').textContent.slice(0, 400)");
    click(card);
    ASSERT_TRUE(until("window.__BRENX_PAGE__.studio().workspace === '" + project_id + "' && "
                      "document.getElementById('sw-save')?.textContent === 'Saved'",
                      30000));
    eval("import('/studio-workspace.js').then((m) => { window.__studioWsm = m; }), 'ok'");
    ASSERT_TRUE(until("!!window.__studioWsm"));
    // The program renders the edit small in the background as soon as the project opens; a
    // render still running when the test ends would report its progress to a shell that is gone.
    ASSERT_TRUE(until("document.getElementById('sw-smooth').textContent === 'Smooth playback'", 180000))
        << eval("document.getElementById('sw-smooth').textContent") << " " << stage();
  }

  static inline std::string project_id;
};

// The program renders the edit small in the background; Play plays that file, and the playhead
// it drives moves into item 2.
TEST_F(StudioWindow, TheSmoothPlaybackFilePlaysAcrossTheJoin) {
  open_project();
  Json seen = stage_now();
  ASSERT_EQ(seen["item"], "0") << seen.dump();
  click("#sw-play");
  ASSERT_TRUE(until_stage([](const Json& s) {
    return s["smooth"] == true && s["item"] == "1" && s["time"].get<double>() > 2.1 && s["paused"] == false;
  }, seen, 90000)) << seen.dump();
  // Playback runs to the end of the edit and stops there.
  ASSERT_TRUE(until_stage([](const Json& s) { return s["playing"] == false; }, seen, 60000)) << seen.dump();
  EXPECT_EQ(seen["o"], 4) << seen.dump();
}

// With the Text tool open the live stage plays: item 1 on one video element, item 2 on the
// other, preloaded before the join.
TEST_F(StudioWindow, TheLiveStagePlaysAcrossTheJoinOnItsTwoElements) {
  open_project();
  click(".sw-tool[data-tool=\"text\"]");
  Json seen;
  ASSERT_TRUE(until_stage([](const Json& s) { return s["tool"] == "text" && s["smooth"] == false && s["file"] == "a.mp4"; },
                          seen, 30000)) << seen.dump();
  const std::string first = seen["id"];
  click("#sw-play");
  ASSERT_TRUE(until_stage([](const Json& s) { return s["playing"] == true; }, seen, 30000)) << seen.dump();
  // Item 1 plays on its element until the join, then item 2 on the other.
  ASSERT_TRUE(until_stage([&](const Json& s) {
    if (s["item"] == "0") {
      EXPECT_EQ(s["id"], first) << s.dump();
    }
    return s["item"] == "1" && s["file"] == "b.mp4" && s["paused"] == false && s["time"].get<double>() > 0.1;
  }, seen, 90000)) << seen.dump();
  EXPECT_NE(seen["id"], first) << seen.dump();
  EXPECT_EQ(seen["smooth"], false);
  click("#sw-play");
  ASSERT_TRUE(until_stage([](const Json& s) { return s["playing"] == false; }, seen, 20000)) << seen.dump();
}

// Export through the program: progress, then the done view with the clip's length and size, and
// the clip in the clips folder.
TEST_F(StudioWindow, ExportReachesTheDoneView) {
  open_project();
  click("#sw-export");
  ASSERT_TRUE(until("!!document.getElementById('sw-go')"));
  eval("[...document.querySelectorAll('.sw-exp button')].find((b) => b.textContent === '720p').click(), 'ok'");
  click("#sw-go");
  ASSERT_TRUE(until("document.querySelector('.sw-expline')?.textContent.endsWith('saved to Clips') === true", 240000))
      << eval("document.querySelector('.sw-exp')?.textContent || 'no dialog'");
  EXPECT_EQ(eval("document.querySelector('.sw-expline').textContent"), "0:04 \u00b7 1280\u00d7720 \u00b7 saved to Clips");
  EXPECT_EQ(eval("document.querySelector('.sw-expt').textContent"), "Your video");
  const fs::path clip = data_dir() / "clips" / "Across the join.mp4";
  EXPECT_TRUE(fs::exists(clip));
  const auto meta = read_clip_meta(clip);
  ASSERT_TRUE(meta) << "no sidecar";
  EXPECT_EQ(meta->kind, "studio");
}

}  // namespace
}  // namespace brenx::test
