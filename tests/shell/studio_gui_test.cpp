// Clip Studio in the real main window on a private X server: the program's own services and
// commands in this process, the data folder at the home's default (the media server serves only
// that one), two lavfi clips with their sidecars in the clips folder and a two-item project stored
// by the program's own command. WebKitGTK plays the edit through GStreamer across the join, both
// the program's smooth-playback render and the two live video elements, and the real export
// reaches the dialog's done view with the new clip in the clips folder.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/paths.hpp"
#include "app/state.hpp"
#include "clips/sidecar.hpp"
#include "kit/ipc_call.hpp"
#include "kit/studio_window.hpp"
#include "kit/x11_windows.hpp"
#include "kit/xvfb.hpp"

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

// What is covered in the workspace, read at one moment: the top bar's controls, the banner's and the
// notice's that the pointer does not meet at their centre, and whether the stage lies between the
// bars above it and the transport, at 16:9.
constexpr const char* kCovered = R"JS((() => {
  const sels = ['#sw-name', '.sw-asp[data-aspect="16:9"]', '.sw-asp[data-aspect="9:16"]', '.sw-asp[data-aspect="1:1"]',
    '#sw-undo', '#sw-redo', '#sw-delete', '#sw-preview', '#sw-export', '#st-banner [data-style="tight"]',
    '#st-banner [data-style="velocity"]', '#st-banner > button:nth-of-type(1)', '#sw-notice:not(.hidden)'];
  const missed = sels.filter((s) => {
    const e = document.querySelector(s);
    if (!e) return false;
    const r = e.getBoundingClientRect();
    const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !at || !e.contains(at);
  });
  const box = (s) => document.querySelector(s).getBoundingClientRect();
  const stage = box('#sw-stage');
  const above = Math.max(...['.sw-top', '#sw-banner', '#sw-notice'].map((s) => box(s).bottom));
  const inRow = stage.top >= above && stage.bottom <= box('.sw-transport').top && stage.height > 100 &&
    Math.abs(stage.width / stage.height - 16 / 9) < 0.02;
  return JSON.stringify({ missed, inRow, banner: !!document.querySelector('#st-banner'), size: [innerWidth, innerHeight],
    stage: [stage.left, stage.top, stage.width, stage.height] });
})())JS";

// Home's project cards as drawn, row by row from the top: each card's id, aspect, height and the
// panel left under its text.
constexpr const char* kProjectRows = R"JS((() => {
  const rows = {};
  for (const c of document.querySelectorAll('#st-projects .st-proj')) {
    const r = c.getBoundingClientRect();
    (rows[Math.round(r.top)] ??= []).push({ id: c.dataset.id, aspect: c.querySelector('.st-proj-pic').dataset.aspect,
      height: r.height, under: r.bottom - c.querySelector('.st-proj-b').getBoundingClientRect().bottom });
  }
  return JSON.stringify(Object.values(rows));
})())JS";

class StudioWindow : public StudioProgramTest {
 protected:
  static void SetUpTestSuite() {
    start_with_clips("studio-gui-3s-640x360.mp4", {"a.mp4", "b.mp4"}, [](ClipMeta& m) {
      m.label = "2K \u00b7 " + m.label;
      m.round = 3;
      m.map = "Ascent";
      m.queue = "competitive";
      m.heads_checked = true;
    });
    if (HasFatalFailure()) return;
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
    project_id = store_project(project);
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
    // The program renders the edit small in the background as soon as the project opens; each
    // test starts from the workspace once that render has ended.
    ASSERT_TRUE(until("document.getElementById('sw-smooth').textContent === 'Smooth playback'", 180000))
        << eval("document.getElementById('sw-smooth').textContent") << " " << stage();
  }

  // The X server's pointer moved to the centre of the page's element, and the place it went to.
  static void pointer_to(const std::string& selector) {
    const auto win = main_window_titled(x->display(), "Brenx Kelvane");
    ASSERT_TRUE(win);
    const Json at = Json::parse(eval("(() => { const r = document.querySelector('" + selector +
                                     "').getBoundingClientRect(); return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()"));
    ASSERT_TRUE(xdotool(*x, {"mousemove", std::to_string(win->x + static_cast<int>(at[0].get<double>())),
                             std::to_string(win->y + static_cast<int>(at[1].get<double>()))}));
  }
  // The selectors, among `list` (a JS array), whose element is not what the pointer meets at its centre.
  static std::string not_hit(const std::string& list) {
    return eval("JSON.stringify(" + list + ".filter((s) => { const e = document.querySelector(s); if (!e) return true; "
                "const r = e.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); "
                "return !at || !e.contains(at); }))");
  }

  // What the X server shows of the main window, a question of the program's over it included, into
  // a PNG beside the tests. (The page cannot draw a shot of itself while it waits on a question.)
  static bool screen_shot(const std::string& name) {
    const auto win = main_window_titled(x->display(), "Brenx Kelvane");
    if (!win) return false;
    const auto pixels = screen_pixels(x->display(), win->x, win->y, win->width, win->height);
    if (pixels.size() != static_cast<std::size_t>(win->width) * win->height) return false;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, win->width, win->height);
    unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int row = 0; row < win->height; ++row)
      std::copy_n(pixels.data() + static_cast<std::size_t>(row) * win->width, win->width,
                  reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(row) * stride));
    cairo_surface_mark_dirty(surface);
    const std::string png = (fs::path(BRENX_SHOT_DIR) / (name + ".png")).string();
    const bool ok = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
  }

  // Only the test's own project and `more` others, named `prefix` and a number.
  static void keep_projects(int more, const std::string& prefix) {
    const auto list = call(*dispatcher, "studio_projects_list", Json::object());
    ASSERT_TRUE(list.reply && *list.reply) << reply_text(list.reply);
    for (const auto& p : **list.reply) {
      if (p.value("id", "") != project_id) call(*dispatcher, "studio_project_delete", Json{{"id", p.value("id", "")}});
    }
    for (int i = 0; i < more; ++i) {
      const Json project = {{"name", prefix + " " + std::to_string(i)}, {"aspect", "16:9"},
                            {"items", Json::array({{{"file", "a.mp4"}, {"segments", Json::array({{{"start", 0}, {"end", 2}}})}}})}};
      ASSERT_FALSE(store_project(project).empty());
    }
  }
  // Studio home shown afresh, with a card for each project the program keeps. (The page's own
  // list is empty until its first answer comes, so it cannot be the measure.)
  static bool show_home() {
    const auto list = call(*dispatcher, "studio_projects_list", Json::object());
    if (!list.reply || !*list.reply) return false;
    const std::string kept = std::to_string((*list.reply)->size());
    click("#nav [data-pane=\"dashboard\"]");
    click("#nav [data-pane=\"studio\"]");
    eval("document.querySelector('#pane-studio .st-picker:not(.hidden) .st-pk-head .btn')?.click(), 'ok'");
    return until("document.querySelectorAll('#pane-studio .st-home:not(.hidden) #st-projects .st-proj').length === " + kept +
                 " && window.__BRENX_PAGE__.studio().projects.length === " + kept, 30000);
  }
  // The card's Delete chosen from the keyboard ("⋯", Return, Down, Return) and answered OK with
  // Return in the program's question, until the card is gone. With `held`, the Return that
  // chooses Delete is let go only once the question is up, so the question takes its release, as
  // it does from a user's hand.
  static void delete_from_keyboard(const std::string& card, bool held) {
    const auto main = main_window_titled(x->display(), "Brenx Kelvane");
    ASSERT_TRUE(main);
    eval("document.querySelector('" + card + " .st-menu').focus(), 'ok'");
    ASSERT_TRUE(xdotool(*x, {"key", "Return", "Down"}));
    ASSERT_TRUE(until("document.activeElement.textContent === 'Delete'", 5000));
    ASSERT_TRUE(xdotool(*x, {held ? "keydown" : "key", "Return"}));
    std::optional<XWindowInfo> dialog;
    ASSERT_TRUE(pump_until([&] {
      for (const auto& w : windows_titled(x->display(), "Brenx Kelvane"))
        if (w.viewable && w.id != main->id) dialog = w;
      return dialog.has_value();
    }));
    std::vector<std::string> keys = {"mousemove", std::to_string(dialog->x + dialog->width / 2),
                                     std::to_string(dialog->y + dialog->height / 2)};
    if (held) keys.insert(keys.end(), {"keyup", "Return"});
    keys.insert(keys.end(), {"key", "Return"});
    ASSERT_TRUE(xdotool(*x, keys));
    ASSERT_TRUE(until("!document.querySelector('" + card + "')", 10000));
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
  // The dialog counts the clips once, and the view of an export without a song writes no "null".
  EXPECT_EQ(eval("document.querySelector('.sw-exph .sw-note').textContent"), "Across the join \u00b7 0:04 \u00b7 2 clips");
  EXPECT_EQ(eval("String([...document.querySelector('.sw-expcard').childNodes].filter((n) => n.nodeType === 3).length)"), "0")
      << eval("document.querySelector('.sw-expcard').textContent");
  EXPECT_EQ(eval("String(!!document.querySelector('.sw-creditbox'))"), "false");
  const fs::path clip = data_dir() / "clips" / "Across the join.mp4";
  EXPECT_TRUE(fs::exists(clip));
  const auto meta = read_clip_meta(clip);
  ASSERT_TRUE(meta) << "no sidecar";
  EXPECT_EQ(meta->kind, "studio");
}

// The stage keeps to its own row in the window: each control above it takes its own clicks, with
// and without a tool's panel and Auto Montage's banner, and a real click on "1:1" switches the
// aspect.
TEST_F(StudioWindow, TheStageLeavesTheTopBarAndTheBannerInReach) {
  open_project();
  // The export's view of the test before is closed first.
  eval("document.querySelector('.sw-exph button')?.click(), 'ok'");
  const auto check = [&](const std::string& what) {
    Json seen;
    ASSERT_TRUE(pump_until([&] {
      seen = Json::parse(eval(kCovered));
      return seen["missed"].empty() && seen["inRow"] == true;
    }, 5000)) << what << ": " << seen.dump();
  };
  check("the workspace");
  click(".sw-tool[data-tool=\"audio\"]");
  check("with Audio open");
  click(".sw-tool[data-tool=\"audio\"]");
  // Auto Montage's banner over the same project.
  eval("import('/studio.js').then((m) => m.showMontage(window.__studioWsm.workspaceState().project, ['a.mp4', 'b.mp4'], "
       "null, 'tight')), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('#st-banner') && document.getElementById('sw-save')?.textContent === 'Saved'"));
  check("with the banner");
  click(".sw-tool[data-tool=\"text\"]");
  check("with the banner and Text open");

  // A real click at the centre of "1:1", through the X server.
  pointer_to(".sw-asp[data-aspect=\"1:1\"]");
  ASSERT_TRUE(xdotool(*x, {"click", "1"}));
  EXPECT_TRUE(until("window.__studioWsm.workspaceState().project.aspect === '1:1'"))
      << eval("window.__studioWsm.workspaceState().project.aspect") << " " << eval(kCovered);
}

// New project, two clips, Next: the pointer over a picker card scrubs it and leaves its tag,
// length and number in sight; the project's blocks draw each clip's filmstrip, and Trim has the
// clips' kill times.
TEST_F(StudioWindow, ANewProjectFromThePickerHasItsFilmstripsAndKillTimes) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  click("#nav [data-pane=\"studio\"]");
  ASSERT_TRUE(until("!!document.getElementById('st-new')", 30000));
  click("#st-new");
  ASSERT_TRUE(until("document.querySelectorAll('.st-results .st-card').length === 2", 30000));
  const std::string card = ".st-results [data-file=\"a.mp4\"]";
  click(card);
  click(".st-results [data-file=\"b.mp4\"]");
  pointer_to(card + " .st-poster");
  ASSERT_TRUE(until("document.querySelector('" + card + " .st-scrub')?.readyState >= 1", 20000));
  EXPECT_EQ(not_hit("['.st-tag', '.st-len', '.st-pos'].map((s) => `" + card + " ${s}`)"), "[]");
  ASSERT_TRUE(xdotool(*x, {"mousemove", "5", "5"}));

  click(".st-next");
  ASSERT_TRUE(until("!!window.__BRENX_PAGE__.studio().workspace && document.querySelectorAll('.sw-block').length === 2", 30000));
  ASSERT_TRUE(until("[...document.querySelectorAll('.sw-block .sw-slice')].every((e) => e.style.backgroundImage.startsWith('url('))", 30000))
      << eval("document.querySelector('.sw-clips').innerHTML");
  // Each slice is drawn from a filmstrip picture that loads.
  eval("window.__strips = null; Promise.all([...document.querySelectorAll('.sw-block .sw-slice')].map((e) => new Promise((done) => { "
       "const img = new Image(); img.onload = () => done(e.getBoundingClientRect().width > 20 && img.naturalWidth > 0); "
       "img.onerror = () => done(false); img.src = JSON.parse(e.style.backgroundImage.slice(4, -1)); }))).then((r) => { window.__strips = r; }), 'ok'");
  ASSERT_TRUE(until("Array.isArray(window.__strips)", 20000));
  EXPECT_EQ(eval("JSON.stringify(window.__strips)"), "[true,true]");
  // Trim on each block: the filmstrip, a tick at each kill, Tighten enabled.
  click(".sw-tool[data-tool=\"trim\"]");
  for (const char* i : {"0", "1"}) {
    eval(std::string("(() => { const b = document.querySelector('.sw-block[data-i=\"") + i + "\"]'); b.focus(); "
         "b.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return 'ok'; })()");
    ASSERT_TRUE(until(std::string("document.querySelector('.sw-block.on')?.dataset.i === '") + i + "' && "
                      "/^url\\(/.test(document.querySelector('.sw-trim .tt-strip')?.style.backgroundImage || '')", 20000))
        << i;
    EXPECT_EQ(eval("String(document.querySelectorAll('.sw-trim .tt-kill').length)"), "2") << i;
    EXPECT_EQ(eval("String([...document.querySelectorAll('.sw-panel button')].find((b) => b.textContent === 'Tighten to the kills')"
                   "?.disabled)"), "false") << i;
  }
  click(".sw-done");
  // The background render of the new project ends before the window closes.
  ASSERT_TRUE(until("document.getElementById('sw-smooth').textContent === 'Smooth playback'", 180000))
      << eval("document.getElementById('sw-smooth').textContent");
}

// On a row of 16:9 project cards a project's menu lies clear of its "⋯" and closes as every small
// pop-up of the window does: a press outside, Escape (focus back on the button), focus leaving;
// Down and Up walk it, and an item runs from the keyboard. Leaving home closes it, so a project
// made meanwhile (New project, Next, Back) shows on return. A 9:16 card beside 16:9 ones leaves
// them their own height. Presses and keys go through the X server.
TEST_F(StudioWindow, AProjectMenuLiesClearOfItsButtonAndCloses) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));
  click("#nav [data-pane=\"studio\"]");
  // Home, not a picker an earlier test left open.
  eval("document.querySelector('#pane-studio .st-picker:not(.hidden) .st-pk-head .btn')?.click(), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('#pane-studio .st-home:not(.hidden) #st-projects .st-grid')", 30000));
  const std::string grid = "getComputedStyle(document.querySelector('#st-projects .st-grid')).gridTemplateColumns";
  const auto columns = static_cast<std::size_t>(std::stoi(eval("String(" + grid + ".split(' ').length)")));
  const int before = std::stoi(eval("String(document.querySelectorAll('#st-projects .st-proj').length)"));
  // The newest first: a full row of 16:9 cards, then the last 16:9 one beside the 9:16 one. Every
  // other project lost a clip, so its line takes two lines under the name, as a long one does.
  const auto item = [](const char* file) { return Json{{"file", file}, {"segments", Json::array({{{"start", 0}, {"end", 2}}})}}; };
  for (std::size_t i = 0; i < columns + 2; ++i) {
    Json items = Json::array({item("a.mp4")});
    if (i % 2) items.push_back(item("gone.mp4"));
    const Json project = {{"name", "Row " + std::to_string(i)}, {"aspect", i == 0 ? "9:16" : "16:9"}, {"items", items}};
    ASSERT_FALSE(store_project(project).empty());
  }
  click("#nav [data-pane=\"dashboard\"]");
  click("#nav [data-pane=\"studio\"]");
  ASSERT_TRUE(until("document.querySelectorAll('#st-projects .st-proj').length === " +
                    std::to_string(before + static_cast<int>(columns) + 2), 30000));
  EXPECT_EQ(eval("JSON.stringify([innerWidth, innerHeight])"), "[1240,820]");

  const Json rows = Json::parse(eval(kProjectRows));
  ASSERT_GE(rows.size(), 2u) << rows.dump();
  const Json& first = rows[0];
  ASSERT_EQ(first.size(), columns) << rows.dump();
  // Each 16:9 card ends under its text, in a row with a 9:16 card too.
  bool mixed = false;
  for (const auto& row : rows) {
    bool tall = false;
    bool wide = false;
    for (const auto& c : row) {
      tall = tall || c["aspect"] == "9:16";
      if (c["aspect"] != "16:9") continue;
      wide = true;
      EXPECT_LT(c["under"].get<double>(), 1) << rows.dump();
    }
    mixed = mixed || (tall && wide);
  }
  EXPECT_TRUE(mixed) << rows.dump();

  const auto card_of = [](const Json& c) { return "#st-projects .st-proj[data-id=\"" + c["id"].get<std::string>() + "\"]"; };
  const auto shown = [](const std::string& sel) { return "document.querySelector('" + sel + "').getClientRects().length > 0"; };
  const std::string heading = "#pane-studio .st-home h1";
  for (const auto& c : first) {
    ASSERT_EQ(c["aspect"], "16:9") << rows.dump();
    const std::string card = card_of(c);
    pointer_to(card + " .st-menu");
    ASSERT_TRUE(xdotool(*x, {"click", "1"}));
    ASSERT_TRUE(until(shown(card + " .st-pop"), 5000)) << card;
    EXPECT_EQ(not_hit("['" + card + " .st-menu', '" + card + " .st-mi:first-child', '" + card + " .st-mi:last-child']"), "[]")
        << card;
    if (&c == &first[0]) {
      EXPECT_TRUE(snapshot("studio-project-menu"));
    }
    // A press outside closes it.
    pointer_to(heading);
    ASSERT_TRUE(xdotool(*x, {"click", "1"}));
    EXPECT_TRUE(until("!(" + shown(card + " .st-pop") + ")", 5000)) << card;
  }

  // From the keyboard: the first item takes focus, Down and Up walk the items round, Escape closes
  // and gives focus back to the button, focus leaving closes, and an item runs.
  const std::string card = card_of(first[1]);
  const std::string button = "document.querySelector('" + card + " .st-menu')";
  const std::string name = eval("document.querySelector('" + card + " .st-proj-name').textContent");
  const auto focused_is = [](const std::string& text) { return "document.activeElement.textContent === '" + text + "'"; };
  eval(button + ".focus(), 'ok'");
  ASSERT_TRUE(xdotool(*x, {"key", "Return"}));
  ASSERT_TRUE(until(focused_is("Rename"), 5000)) << eval("document.activeElement.outerHTML");
  for (const auto& [key, want] : {std::pair{"Down", "Delete"}, {"Down", "Rename"}, {"Up", "Delete"}}) {
    ASSERT_TRUE(xdotool(*x, {"key", key}));
    ASSERT_TRUE(until(focused_is(want), 5000)) << key << " " << eval("document.activeElement.outerHTML");
  }
  ASSERT_TRUE(xdotool(*x, {"key", "Escape"}));
  ASSERT_TRUE(until("!(" + shown(card + " .st-pop") + ") && document.activeElement === " + button, 5000));
  ASSERT_TRUE(xdotool(*x, {"key", "Return", "Tab", "Tab"}));
  ASSERT_TRUE(until("!(" + shown(card + " .st-pop") + ") && !document.activeElement.closest('" + card + " .pop-wrap')", 5000))
      << eval("document.activeElement.outerHTML");
  eval(button + ".focus(), 'ok'");
  ASSERT_TRUE(xdotool(*x, {"key", "Return"}));
  ASSERT_TRUE(until(focused_is("Rename"), 5000));
  ASSERT_TRUE(xdotool(*x, {"key", "Return"}));
  ASSERT_TRUE(until("document.activeElement === document.querySelector('" + card + " .st-rename')", 5000));
  ASSERT_TRUE(xdotool(*x, {"key", "Escape"}));
  ASSERT_TRUE(until("document.querySelector('" + card + " .st-proj-name').textContent === '" + name + "'", 5000));

  // The menu left open, New project, Next, Back: the new project shows on home.
  pointer_to(card + " .st-menu");
  ASSERT_TRUE(xdotool(*x, {"click", "1"}));
  ASSERT_TRUE(until(shown(card + " .st-pop"), 5000));
  pointer_to("#st-new");
  ASSERT_TRUE(xdotool(*x, {"click", "1"}));
  ASSERT_TRUE(until("document.querySelectorAll('.st-results .st-card').length === 2", 30000));
  ASSERT_TRUE(xdotool(*x, {"mousemove", "5", "5"}));
  click(".st-results [data-file=\"a.mp4\"]");
  click(".st-next");
  ASSERT_TRUE(until("!!window.__BRENX_PAGE__.studio().workspace && document.getElementById('sw-save')?.textContent === 'Saved'", 30000));
  const std::string made = eval("window.__BRENX_PAGE__.studio().workspace");
  // The background render of the new project ends before the workspace closes.
  ASSERT_TRUE(until("document.getElementById('sw-smooth').textContent === 'Smooth playback'", 180000))
      << eval("document.getElementById('sw-smooth').textContent");
  click("#sw-back");
  EXPECT_TRUE(until("!!document.querySelector('#st-projects .st-proj[data-id=\"" + made + "\"]')", 30000))
      << eval("JSON.stringify(window.__BRENX_PAGE__.studio().projects.map((p) => p.id))");
  EXPECT_EQ(eval("String(" + shown(card + " .st-pop") + ")"), "false");
}

// Home from the keyboard in the window, with 30 projects and a list that scrolls: a focused card
// opens on Enter and on Space; each "⋯" brought to the top edge of the list's visible part opens
// a menu that shows whole, its items where the pointer meets them; Delete chosen from the keyboard
// and answered OK in the program's question hands focus to the card that took the deleted one's
// place. Keys and presses go through the X server.
TEST_F(StudioWindow, HomeWorksFromTheKeyboardAndAMenuAtTheListsTopShowsWhole) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));
  // Thirty projects: the one the other tests open, and 29 more.
  keep_projects(29, "Key");
  ASSERT_TRUE(show_home());
  ASSERT_EQ(eval("String(document.querySelectorAll('#st-projects .st-proj').length)"), "30");
  EXPECT_EQ(eval("JSON.stringify([innerWidth, innerHeight])"), "[1240,820]");
  const Json ids = Json::parse(eval("JSON.stringify([...document.querySelectorAll('#st-projects .st-proj')].map((c) => c.dataset.id))"));
  const auto card = [&](std::size_t i) { return "#st-projects .st-proj[data-id=\"" + ids[i].get<std::string>() + "\"]"; };

  // Enter on the first card, Space on the second: each opens its project, and the list does not
  // scroll (its scrolls are counted: opening the project over home takes the list back to its top).
  eval("document.getElementById('panes').addEventListener('scroll', () => { window.__listScrolls += 1; }), 'ok'");
  for (const auto& [i, key] : {std::pair<std::size_t, const char*>{0, "Return"}, {1, "space"}}) {
    const std::string id = ids[i];
    eval("document.getElementById('panes').scrollTop = 0, document.querySelector('" + card(i) + "').focus(), 'ok'");
    // The scroll to the top is told at the next frame: counting starts two frames on.
    eval("window.__framed = false, requestAnimationFrame(() => requestAnimationFrame(() => { window.__framed = true; })), 'ok'");
    ASSERT_TRUE(until("window.__framed === true"));
    eval("window.__listScrolls = 0, 'ok'");
    ASSERT_TRUE(xdotool(*x, {"key", key}));
    ASSERT_TRUE(until("window.__BRENX_PAGE__.studio().workspace === '" + id + "'", 10000))
        << key << " " << eval("String(document.activeElement.className)");
    EXPECT_EQ(eval("String(window.__listScrolls)"), "0") << key;
    // The background render of the project ends before the workspace closes.
    ASSERT_TRUE(until("document.getElementById('sw-smooth').textContent === 'Smooth playback'", 180000))
        << eval("document.getElementById('sw-smooth').textContent");
    eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
    ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));
    ASSERT_TRUE(show_home());
  }

  // Each card's "⋯" at the top edge of the list's visible part: a real click shows the whole menu.
  int at_edge = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string c = card(i);
    const std::string edge = eval("(() => { const panes = document.getElementById('panes'); const b = document.querySelector('" + c +
                                  " .st-menu'); panes.scrollTop += b.getBoundingClientRect().top - panes.getBoundingClientRect().top; "
                                  "return String(Math.abs(b.getBoundingClientRect().top - panes.getBoundingClientRect().top) < 1); })()");
    if (edge == "true") ++at_edge;
    pointer_to(c + " .st-menu");
    ASSERT_TRUE(xdotool(*x, {"click", "1"}));
    ASSERT_TRUE(until("document.querySelector('" + c + " .st-pop').getClientRects().length > 0", 5000)) << c;
    EXPECT_EQ(eval("(() => { const panes = document.getElementById('panes').getBoundingClientRect(); const r = document.querySelector('" + c +
                   " .st-pop').getBoundingClientRect(); return String(r.top >= panes.top && r.bottom <= panes.bottom); })()"),
              "true")
        << c;
    EXPECT_EQ(not_hit("['" + c + " .st-menu', '" + c + " .st-mi:first-child', '" + c + " .st-mi:last-child']"), "[]") << c;
    if (edge == "true" && at_edge == 1) {
      EXPECT_TRUE(snapshot("studio-menu-top-edge"));
    }
    ASSERT_TRUE(xdotool(*x, {"key", "Escape"}));
    ASSERT_TRUE(until("document.querySelector('" + c + " .st-pop').getClientRects().length === 0", 5000)) << c;
  }
  EXPECT_GE(at_edge, 6);

  // Delete from the keyboard, answered OK in the program's question: focus goes to the next card.
  delete_from_keyboard(card(6), false);
  EXPECT_TRUE(until("document.activeElement === document.querySelector('" + card(7) + "')", 5000))
      << eval("document.activeElement.outerHTML.slice(0, 200)");
}

// Six projects in the window: Delete chosen from the keyboard with a Return held until the
// program's question is up (the question takes its release) and answered with Return leaves focus
// on the card that took the deleted one's place, and one Enter there opens its project. Enter held
// down on a card (the X server's own repeats, then one release) still acts on it once.
TEST_F(StudioWindow, OneEnterOpensTheCardFocusedAfterAKeyboardDelete) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));
  keep_projects(5, "Enter");
  ASSERT_TRUE(show_home());
  ASSERT_EQ(eval("String(document.querySelectorAll('#st-projects .st-proj').length)"), "6");
  const Json ids = Json::parse(eval("JSON.stringify([...document.querySelectorAll('#st-projects .st-proj')].map((c) => c.dataset.id))"));
  const auto card = [&](std::size_t i) { return "#st-projects .st-proj[data-id=\"" + ids[i].get<std::string>() + "\"]"; };

  pointer_to(card(1));
  delete_from_keyboard(card(1), true);
  ASSERT_TRUE(until("document.activeElement === document.querySelector('" + card(2) + "')", 5000))
      << eval("document.activeElement.outerHTML.slice(0, 200)");
  EXPECT_TRUE(snapshot("studio-focus-after-delete"));
  // The presses and releases the page is given, from here on.
  eval("window.__keys = []; for (const t of ['keydown', 'keyup']) "
       "window.addEventListener(t, (e) => window.__keys.push(t + ':' + e.key + ':' + e.repeat), true), 'ok'");
  pointer_to(card(2));
  ASSERT_TRUE(xdotool(*x, {"key", "Return"}));
  ASSERT_TRUE(until("window.__BRENX_PAGE__.studio().workspace === '" + ids[2].get<std::string>() + "'", 10000))
      << eval("JSON.stringify(window.__keys)");
  ASSERT_TRUE(until("document.getElementById('sw-smooth').textContent === 'Smooth playback'", 180000))
      << eval("document.getElementById('sw-smooth').textContent");
  eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));

  // A clip's card in the picker keeps focus when Enter picks it, so each repeat of a held Enter
  // would pick and unpick it again.
  ASSERT_TRUE(show_home());
  click("#st-new");
  const std::string clip = "#pane-studio .st-picker:not(.hidden) .st-card[data-file=\"a.mp4\"]";
  ASSERT_TRUE(until("!!document.querySelector('" + clip + "')", 10000));
  eval("window.__keys = [], window.__picks = 0, document.querySelector('" + clip + "').focus(), "
       "document.addEventListener('click', (e) => { if (e.target.matches('.st-card')) window.__picks += 1; }, true), 'ok'");
  pointer_to(clip);
  // Held until the X server's own repeats of the key have reached the page.
  ASSERT_TRUE(xdotool(*x, {"keydown", "Return"}));
  EXPECT_TRUE(until("window.__keys.filter((k) => k === 'keydown:Enter:true').length >= 3", 10000))
      << eval("JSON.stringify(window.__keys)");
  ASSERT_TRUE(xdotool(*x, {"keyup", "Return"}));
  ASSERT_TRUE(until("window.__keys.includes('keyup:Enter:false')", 10000)) << eval("JSON.stringify(window.__keys)");
  EXPECT_EQ(eval("String(window.__picks)"), "1") << eval("JSON.stringify(window.__keys)");
  EXPECT_EQ(eval("String(document.activeElement.matches('" + clip + ".sel') && document.activeElement.querySelector('.st-pos')?.textContent === '1')"), "true")
      << eval("document.activeElement.outerHTML.slice(0, 300)");
  ASSERT_TRUE(show_home());
}

// Return held (about 1.5 s: the X server's first press, then its repeats) on a project menu's
// Delete asks once and leaves the question up: Escape keeps the project. The question answered
// with a Return that is then held deletes that project alone, and the repeats that come once the
// question is gone do not open the card that took its place; one Enter there then does.
TEST_F(StudioWindow, AHeldReturnNeitherAnswersNorOutlastsTheDeleteQuestion) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));
  keep_projects(3, "Held");
  ASSERT_TRUE(show_home());
  const Json ids = Json::parse(eval("JSON.stringify([...document.querySelectorAll('#st-projects .st-proj')].map((c) => c.dataset.id))"));
  ASSERT_EQ(ids.size(), 4u);
  const auto card = [&](std::size_t i) { return "#st-projects .st-proj[data-id=\"" + ids[i].get<std::string>() + "\"]"; };
  eval("(() => { const ask = window.confirm; window.__asked = []; window.confirm = (q) => { "
       "const a = ask.call(window, q); window.__asked.push(a); return a; }; return 'ok'; })()");
  const auto choose_delete = [&](std::size_t i) {
    eval("document.querySelector('" + card(i) + " .st-menu').focus(), 'ok'");
    ASSERT_TRUE(pointer_over("#nav"));
    ASSERT_TRUE(xdotool(*x, {"key", "Return", "Down"}));
    ASSERT_TRUE(until("document.activeElement.textContent === 'Delete'", 5000));
  };

  // Held on Delete: one question, not answered by the repeats.
  choose_delete(1);
  ASSERT_GE(hold_key("Return", 22), 22);
  EXPECT_TRUE(question().has_value());
  if (question()) {
    EXPECT_TRUE(screen_shot("studio-question-after-a-held-return"));
    ASSERT_TRUE(answer_question("Escape"));
  }
  ASSERT_TRUE(until("window.__asked.length > 0"));
  EXPECT_EQ(eval("JSON.stringify(window.__asked)"), "[false]");
  EXPECT_TRUE(until("document.querySelectorAll('#st-projects .st-proj').length === 4 && !!document.querySelector('" + card(1) + "')"));

  // Answered with a Return held down: OK once, and nothing after it.
  const std::string count = "String(document.querySelectorAll('#st-projects .st-proj').length)";
  const int before = std::stoi(eval(count));
  choose_delete(2);
  eval("window.__asked = [], 'ok'");
  ASSERT_TRUE(xdotool(*x, {"key", "Return"}));
  ASSERT_TRUE(pump_until([] { return question().has_value(); }));
  const auto q = question();
  ASSERT_TRUE(xdotool(*x, {"mousemove", std::to_string(q->x + q->width / 2), std::to_string(q->y + q->height / 2)}));
  ASSERT_GE(hold_key("Return", 22), 22);
  ASSERT_TRUE(until("!document.querySelector('" + card(2) + "')", 10000));
  EXPECT_EQ(eval("JSON.stringify(window.__asked)"), "[true]");
  EXPECT_EQ(eval("String(window.__BRENX_PAGE__.studio().workspace)"), "null");
  EXPECT_EQ(eval(count), std::to_string(before - 1));
  // The first Enter after the question opens the card the focus went to.
  ASSERT_TRUE(until("document.activeElement === document.querySelector('" + card(3) + "')", 5000))
      << eval("document.activeElement.outerHTML.slice(0, 200)");
  ASSERT_TRUE(pointer_over(card(3)));
  ASSERT_TRUE(xdotool(*x, {"key", "Return"}));
  ASSERT_TRUE(until("window.__BRENX_PAGE__.studio().workspace === '" + ids[3].get<std::string>() + "'", 10000));
  ASSERT_TRUE(until("document.getElementById('sw-smooth').textContent === 'Smooth playback'", 180000))
      << eval("document.getElementById('sw-smooth').textContent");
  eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));
}

// Delete held (about 1.5 s) on a block of a project of eight clips removes that clip alone: seven
// are left on the timeline, in the project stored once the workspace is left, and on its card.
TEST_F(StudioWindow, AHeldDeleteRemovesOneClipOfAProject) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  eval("import('/studio-workspace.js').then((m) => m.closeWorkspace()), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace"));
  Json items = Json::array();
  for (int i = 0; i < 8; ++i)
    items.push_back({{"file", i % 2 ? "b.mp4" : "a.mp4"},
                     {"segments", Json::array({{{"start", 0}, {"end", 1 + 0.1 * i}, {"speed", 1}}})}});
  const Json project = {{"name", "Eight clips"}, {"aspect", "16:9"}, {"transition", "none"}, {"items", items},
                        {"audio", {{"gameVolume", 0}, {"music", nullptr}, {"duck", true}}}};
  const std::string id = store_project(project);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(show_home());
  const std::string card = "#st-projects .st-proj[data-id=\"" + id + "\"]";
  click(card);
  ASSERT_TRUE(until("window.__BRENX_PAGE__.studio().workspace === '" + id + "' && "
                    "document.getElementById('sw-save')?.textContent === 'Saved'", 30000));
  const std::string blocks = "String(document.querySelectorAll('.sw-block').length)";
  ASSERT_TRUE(until(blocks + " === '8'"));
  pick_block(2);
  if (HasFatalFailure()) return;
  ASSERT_GE(hold_key("Delete", 22), 22);
  pump_until([] { return false; }, 500);
  EXPECT_EQ(eval(blocks), "7");

  eval("document.getElementById('sw-back').click(), 'ok'");
  ASSERT_TRUE(until("!window.__BRENX_PAGE__.studio().workspace", 30000));
  const auto stored = call(*dispatcher, "studio_project_get", Json{{"id", id}});
  ASSERT_TRUE(stored.reply && *stored.reply) << reply_text(stored.reply);
  EXPECT_EQ((**stored.reply)["items"].size(), 7u) << (**stored.reply).dump();
  ASSERT_TRUE(show_home());
  EXPECT_TRUE(until("document.querySelector('" + card + "')?.textContent.includes('7 clips')"))
      << eval("document.querySelector('" + card + "')?.textContent");
  call(*dispatcher, "studio_project_delete", Json{{"id", id}});
}

// An export still running when the test ends: the program is stopped while the export reports its
// progress, which must not reach a shell that is gone. Run alone, the suite's stop follows at once.
TEST_F(StudioWindow, TheProgramStopsWhileAnExportRuns) {
  const auto started = call(*dispatcher, "studio_export", {{"id", project_id}, {"filename", "Left running"}});
  ASSERT_TRUE(started.reply && *started.reply) << reply_text(started.reply);
  EXPECT_TRUE(app->jobs->contains((**started.reply)["jobId"].get<std::string>()));
}

}  // namespace
}  // namespace brenx::test
