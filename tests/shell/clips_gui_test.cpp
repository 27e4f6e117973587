// The Clips tab in the real main window on a private X server: the program's own services and
// commands in this process, the data folder at the home's default (the media server serves only
// that one), a lavfi clip with its sidecar in the clips folder. WebKitGTK plays the clip through
// GStreamer from the program's media server, and the clip's kill markers are drawn on the
// preview's scrubber. The editor opened from the preview plays, splits at a key typed through
// the X server and saves the edit beside the clip. Deleting a clip asks in a dialog of the
// program's own, answered with keys.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/paths.hpp"
#include "app/state.hpp"
#include "clips/sidecar.hpp"
#include "kit/child_processes.hpp"
#include "kit/lavfi_clip.hpp"
#include "kit/program_window.hpp"
#include "kit/x11_windows.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

class ClipsPage : public ProgramWindowTest {
 protected:
  static void SetUpTestSuite() {
    start_program();
    const fs::path clips = data_dir() / "clips";
    fs::create_directories(clips);
    clip = clips / "triple.mp4";
    fs::copy_file(lavfi_clip(fs::path(BRENX_MEDIA_DIR) / "clips-gui-10s-1280x720.mp4", 10, "1280x720"), clip);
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

  static bool shown(const std::string& id) {
    return eval("(() => { const e = document.getElementById('" + id +
                "'); return String(!!e && e.getClientRects().length > 0); })()") == "true";
  }

  // The preview of the first clip, opened from the Clips tab.
  static void open_preview() {
    eval("document.querySelector('#nav [data-pane=\"clips\"]').click(), 'ok'");
    ASSERT_TRUE(until("!!document.querySelector('.day-card')"));
    eval("document.querySelector('.day-card').click(), 'ok'");
    ASSERT_TRUE(until("!!document.querySelector('.clip-card .clip-poster')"));
    eval("document.querySelector('.clip-card .clip-poster').click(), 'ok'");
  }
  // The editor, opened from the preview that is up, once it has read the clip.
  static void open_editor() {
    ASSERT_TRUE(pump_until([] { return shown("cp-edit"); }, 20000));
    eval("document.getElementById('cp-edit').click(), 'ok'");
    ASSERT_TRUE(until("document.getElementById('ce-readout').textContent.startsWith('0:10.0')", 60000))
        << eval("document.getElementById('ce-readout').textContent");
  }
  // The editor on a clip, as a user who has seen its tour opens it, once its video can show a frame.
  static void open_editor_ready() {
    ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
    // The first-use tour would hold the keys; this user has seen it.
    update_state([](State& s) { s.editorTutorialSeen = true; });
    if (!shown("cp-edit")) open_preview();
    open_editor();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(until("document.getElementById('ce-video').readyState >= 2", 60000));
  }
  // The editor's video moved to `seconds`, once it has got there.
  static void seek_editor(int seconds) {
    eval("(() => { const v = document.getElementById('ce-video'); window.__seeked = false; "
         "v.addEventListener('seeked', () => { window.__seeked = true; }, { once: true }); "
         "v.currentTime = " + std::to_string(seconds) + "; return 'ok'; })()");
    ASSERT_TRUE(until("window.__seeked === true", 30000));
  }
  // An edit not saved: the game's sound at 40 % in the Audio panel, which stays open.
  static void edit_game_audio() {
    const std::string slider = "document.querySelector('input[aria-label=\"Game audio\"]')";
    eval("document.getElementById('ce-tool-audio').click(), 'ok'");
    ASSERT_TRUE(until("!!" + slider));
    eval("(() => { const s = " + slider + "; s.value = '40'; s.dispatchEvent(new Event('input', { bubbles: true })); "
         "s.dispatchEvent(new Event('change', { bubbles: true })); return 'ok'; })()");
  }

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

// From the preview into the editor: the edit plays through GStreamer, S typed on the keyboard
// splits it at the playhead, and "Save as new clip" renders the file beside the original and
// opens the composer on it.
TEST_F(ClipsPage, TheEditorPlaysSplitsByKeyAndSavesANewClip) {
  open_editor_ready();
  if (HasFatalFailure()) return;

  eval("(() => { document.getElementById('ce-video').muted = true; document.getElementById('ce-play').click(); "
       "return 'ok'; })()");
  ASSERT_TRUE(until("document.getElementById('ce-video').currentTime > 1", 60000))
      << eval("(() => { const v = document.getElementById('ce-video'); return [v.currentTime, v.readyState, "
              "v.error && v.error.code, v.paused, v.playbackRate, v.muted, v.networkState, v.seeking].join(' '); })()");
  eval("(() => { const v = document.getElementById('ce-video'); if (!v.paused) "
       "document.getElementById('ce-play').click(); return 'ok'; })()");
  ASSERT_TRUE(until("document.getElementById('ce-video').paused"));
  seek_editor(5);
  if (HasFatalFailure()) return;
  EXPECT_EQ(eval("String(/pieces/.test(document.getElementById('ce-readout').textContent))"), "false");

  // Focus leaves any button, so the key reaches the editor's own handler.
  eval("document.activeElement && document.activeElement.blur(), 'ok'");
  ASSERT_TRUE(xdotool(*x, {"mousemove", "640", "300"}));
  ASSERT_TRUE(xdotool(*x, {"key", "s"}));
  ASSERT_TRUE(until("/ \u00b7 2 pieces$/.test(document.getElementById('ce-readout').textContent)"))
      << eval("document.getElementById('ce-readout').textContent");

  // Undo and Redo change what the open Audio panel shows.
  const std::string slider = "document.querySelector('input[aria-label=\"Game audio\"]')";
  eval("document.getElementById('ce-tool-audio').click(), 'ok'");
  ASSERT_TRUE(until("!!" + slider));
  eval("(() => { const s = " + slider + "; s.value = '40'; s.dispatchEvent(new Event('input', { bubbles: true })); "
       "s.dispatchEvent(new Event('change', { bubbles: true })); return 'ok'; })()");
  eval("document.getElementById('ce-undo').click(), 'ok'");
  EXPECT_EQ(eval(slider + ".value"), "100");
  eval("document.getElementById('ce-redo').click(), 'ok'");
  EXPECT_EQ(eval(slider + ".value"), "40");
  eval("document.getElementById('ce-undo').click(), document.getElementById('ce-panel-done').click(), 'ok'");

  eval("document.getElementById('ce-save').click(), 'ok'");
  ASSERT_TRUE(pump_until([] { return shown("clip-composer-modal"); }, 180000))
      << eval("document.getElementById('ce-state').textContent + ' | ' + "
              "document.getElementById('ce-error').textContent");
  const fs::path edit = clip.parent_path() / "triple-edit-1.mp4";
  EXPECT_TRUE(fs::exists(edit));
  EXPECT_TRUE(fs::exists(clip.parent_path() / "triple-edit-1.json"));
  EXPECT_FALSE(shown("clip-editor-modal"));
  EXPECT_EQ(eval("String(new URL(document.getElementById('cc-video').src).pathname.endsWith('/triple-edit-1.mp4'))"),
            "true")
      << eval("document.getElementById('cc-video').src");
}

// Deleting a clip asks first. The question comes in a dialog of the program's own, titled with its
// name and modal to the window, and the page gets the answer given there with the keyboard:
// Escape (Cancel) keeps the clip, Return (OK) deletes it.
TEST_F(ClipsPage, DeletingAClipAsksUnderTheProgramsName) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  // A clip of its own, so the one the other tests play stays.
  const fs::path spare = clip.parent_path() / "spare.mp4";
  fs::copy_file(clip, spare, fs::copy_options::overwrite_existing);
  ClipMeta m = *read_clip_meta(clip);
  m.file = spare.string();
  m.label = "Spare";
  ASSERT_TRUE(write_clip_meta(m));
  struct Cleanup {
    fs::path clip;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(clip, ec);
      fs::remove(fs::path(clip).replace_extension(".json"), ec);
    }
  } cleanup{spare};

  const std::string card = "[...document.querySelectorAll('.clip-card')].find((c) => c.dataset.file === " +
                           Json(spare.string()).dump() + ")";
  eval("document.querySelector('#nav [data-pane=\"clips\"]').click(), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('.day-card')"));
  eval("document.querySelector('.day-card').click(), 'ok'");
  ASSERT_TRUE(until("!!" + card));
  // What the page's question answered, kept beside the question itself.
  eval("(() => { const ask = window.confirm; window.__answers = []; window.confirm = (q) => { "
       "const a = ask.call(window, q); window.__answers.push(a); return a; }; return 'ok'; })()");
  const auto main = main_window_titled(x->display(), "Brenx Kelvane");
  ASSERT_TRUE(main);

  for (const auto& [key, answer] : {std::pair{"Escape", "false"}, std::pair{"Return", "true"}}) {
    SCOPED_TRACE(key);
    // The page waits on its question until it is answered: the click runs after this script.
    eval("setTimeout(() => " + card + ".querySelector('.danger-item').click()), 'ok'");
    std::optional<XWindowInfo> dialog;
    ASSERT_TRUE(pump_until([&] {
      for (const auto& w : windows_titled(x->display(), "Brenx Kelvane"))
        if (w.viewable && w.id != main->id) dialog = w;
      return dialog.has_value();
    }));
    EXPECT_EQ(transient_for(x->display(), dialog->id), main->id);
    const auto state = atom_names(x->display(), dialog->id, "_NET_WM_STATE");
    EXPECT_NE(std::find(state.begin(), state.end(), "_NET_WM_STATE_MODAL"), state.end());
    // The question is the page's own sentence.
    std::string question;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        gchar* text = nullptr;
        g_object_get(l->data, "text", &text, nullptr);
        question = text ? text : "";
        g_free(text);
      }
    g_list_free(tops);
    EXPECT_EQ(question, "Delete this local clip? A posted Brenx post will not be removed.");

    ASSERT_TRUE(xdotool(*x, {"mousemove", std::to_string(dialog->x + dialog->width / 2),
                             std::to_string(dialog->y + dialog->height / 2), "key", key}));
    ASSERT_TRUE(pump_until([&] {
      const auto w = window_by_id(x->display(), dialog->id);
      return !w || !w->viewable;
    }));
    ASSERT_TRUE(until("window.__answers.length > 0"));
    EXPECT_EQ(eval("String(window.__answers.shift())"), answer);
    if (answer == std::string("false")) {
      EXPECT_TRUE(fs::exists(spare));
    }
  }
  // OK went on to delete the clip.
  EXPECT_TRUE(pump_until([&] { return !fs::exists(spare); }));
  EXPECT_TRUE(until("!" + card));
}

// The web process ends while the editor holds an edit not saved and asks whether to close it: the
// question goes with the view that asked it, and the page loaded again says that the edit is lost,
// again when its own process ends soon after it loaded. Once the note has stood for some seconds,
// a later end, with no edit open, says nothing.
TEST_F(ClipsPage, AnEndedWebProcessTakesTheEditorsQuestionAndTellsOfTheLostEdit) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  update_state([](State& s) { s.editorTutorialSeen = true; });
  open_preview();
  open_editor();
  edit_game_audio();
  if (HasFatalFailure()) return;
  const auto main = main_window_titled(x->display(), "Brenx Kelvane");
  ASSERT_TRUE(main);
  auto question = [&] {
    std::optional<XWindowInfo> found;
    for (const auto& w : windows_titled(x->display(), "Brenx Kelvane"))
      if (w.viewable && w.id != main->id) found = w;
    return found;
  };
  // The page waits on its question until it is answered: the click runs after this script.
  eval("setTimeout(() => document.getElementById('ce-close').click()), 'ok'");
  ASSERT_TRUE(pump_until([&] { return question().has_value(); }));

  end_web_process();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(question().has_value()) << "the question outlived the view that asked it";
  // The note is drawn where the user sees it, once.
  const std::string note =
      "(() => { const e = document.getElementById('reload-note'); const r = e.getBoundingClientRect(); "
      "const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); "
      "return String(r.width > 0 && r.height > 0 && !!at && e.contains(at)); })()";
  ASSERT_TRUE(until(note)) << eval("document.getElementById('reload-note').className");
  EXPECT_EQ(eval("document.querySelector('#reload-note .ub-text').textContent"),
            "The window was reloaded after its display stopped; an edit that was not saved is lost.");
  EXPECT_EQ(eval("String(document.getElementById('clip-editor-modal').classList.contains('hidden'))"), "true");
  EXPECT_TRUE(snapshot("reloaded-after-an-unsaved-edit"));

  // The reloaded page's own process ends before the user could have read the note.
  pump_until([] { return false; }, 800);
  end_web_process();
  EXPECT_TRUE(until(note)) << "the note went with the page that showed it for a moment";

  pump_until([] { return false; }, 6000);
  end_web_process();
  pump_until([] { return false; }, 1000);
  EXPECT_EQ(eval(note), "false");
}

// The web process ends while the program renders the editor's save: the save lands whole without
// the page, and the page loaded again says nothing of a lost edit.
TEST_F(ClipsPage, AnEndedWebProcessDuringTheSavesRenderTellsOfNoLostEdit) {
  open_editor_ready();
  edit_game_audio();
  if (HasFatalFailure()) return;
  const auto before = fs::directory_iterator(clip.parent_path());
  std::vector<fs::path> had(fs::begin(before), fs::end(before));
  eval("document.getElementById('ce-panel-done').click(), document.getElementById('ce-save').click(), 'ok'");
  // The program has taken the save once it reports its progress (its first, as it queues it).
  ASSERT_TRUE(until("/%$/.test(document.getElementById('ce-state').textContent)", 120000))
      << eval("document.getElementById('ce-state').textContent + ' | ' + document.getElementById('ce-error').textContent");
  const auto web = child_processes("WebKitWebProces");
  ASSERT_EQ(web.size(), 1u);
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  // The new clip's record is written first, then its whole file takes its name.
  fs::path saved;
  ASSERT_TRUE(pump_until([&] {
    for (const auto& e : fs::directory_iterator(clip.parent_path()))
      if (e.path().extension() == ".json" && std::ranges::find(had, e.path()) == had.end()) saved = e.path();
    return !saved.empty() && fs::exists(fs::path(saved).replace_extension(".mp4"));
  }, 240000));
  ASSERT_TRUE(pump_until([&] {
    const auto now = child_processes("WebKitWebProces");
    return now.size() == 1 && now[0] != web[0];
  }, 30000));
  // The page reads its mark before it sets up its test hooks.
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  EXPECT_EQ(eval("String(document.getElementById('reload-note').classList.contains('hidden'))"), "true");
}

// Return held on a control (about 1.5 s: the X server's first press, then its repeats) acts
// once, and its repeats reach neither what that press brought up nor the program's question: the
// ★ turns on once; the editor's ✕ after an edit and the card menu's Delete each ask once, and the
// question, still up after the key is let go, is answered with Escape; "Post to Brenx", held
// twice, opens the composer with its caption focused and no line typed into it.
TEST_F(ClipsPage, AHeldReturnActsOnceOnAClipsControls) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  update_state([](State& s) { s.editorTutorialSeen = true; });
  const fs::path spare = clip.parent_path() / "held.mp4";
  fs::copy_file(clip, spare, fs::copy_options::overwrite_existing);
  ClipMeta m = *read_clip_meta(clip);
  m.file = spare.string();
  m.label = "Held";
  m.favorite = false;
  ASSERT_TRUE(write_clip_meta(m));
  const std::string card = "[...document.querySelectorAll('.clip-card')].find((c) => c.dataset.file === " +
                           Json(spare.string()).dump() + ")";
  eval("document.querySelector('#nav [data-pane=\"dashboard\"]').click(), "
       "document.querySelector('#nav [data-pane=\"clips\"]').click(), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('.day-card')"));
  eval("document.querySelector('.day-card').click(), 'ok'");
  ASSERT_TRUE(until("!!" + card));
  // The questions the page asks, and the presses of the ★.
  eval("(() => { const ask = window.confirm; window.__asked = []; window.confirm = (q) => { "
       "const a = ask.call(window, q); window.__asked.push(a); return a; }; window.__stars = 0; "
       "document.addEventListener('click', (e) => { if (e.target.closest?.('.fav-btn')) window.__stars += 1; }, true); "
       "return 'ok'; })()");
  // The clip's card as drawn now (the list draws its cards afresh on a reload).
  eval("window.__held = () => " + card + ", 'ok'");
  // Whatever an earlier test left open over the list is closed.
  eval("document.getElementById('cc-cancel').click(), document.getElementById('cp-close').click(), 'ok'");

  struct Case {
    const char* name;
    std::function<void()> focus;     // brings the control up and gives it the keyboard focus
    bool asks;                        // the press asks the program's question
    std::function<void()> check;     // after the question (if any) was answered with Escape
  };
  const Case post = {
      "Post to Brenx",
      [&] {
        eval("[...window.__held().querySelectorAll('button')].find((b) => b.textContent === 'Post to Brenx').focus(), 'ok'");
        ASSERT_EQ(eval("document.activeElement.textContent"), "Post to Brenx");
      },
      false,
      [&] {
        EXPECT_TRUE(shown("clip-composer-modal"));
        EXPECT_EQ(eval("document.activeElement.id"), "cc-caption");
        EXPECT_EQ(eval("JSON.stringify(document.getElementById('cc-caption').value)"), "\"\"");
        eval("document.getElementById('cc-cancel').click(), 'ok'");
        EXPECT_TRUE(pump_until([] { return !shown("clip-composer-modal"); }));
      }};
  const std::vector<Case> cases = {
      post,
      post,
      {"the \u2605",
       [&] {
         eval("window.__held().querySelector('.fav-btn').focus(), 'ok'");
         ASSERT_EQ(eval("document.activeElement.getAttribute('aria-pressed')"), "false");
       },
       false,
       [&] {
         EXPECT_EQ(eval("String(window.__stars)"), "1");
         EXPECT_TRUE(pump_until([&] { return read_clip_meta(spare)->favorite; }));
         pump_until([] { return false; }, 500);
         EXPECT_TRUE(read_clip_meta(spare)->favorite);
       }},
      {"the editor's \u2715 after an edit",
       [&] {
         eval("window.__held().querySelector('.clip-poster').click(), 'ok'");
         open_editor();
         edit_game_audio();
         if (HasFatalFailure()) return;
         eval("document.getElementById('ce-panel-done').click(), document.getElementById('ce-close').focus(), 'ok'");
         ASSERT_EQ(eval("document.activeElement.id"), "ce-close");
       },
       true,
       [&] {
         // The editor still holds the edit.
         EXPECT_TRUE(shown("clip-editor-modal"));
         eval("document.getElementById('ce-tool-audio').click(), 'ok'");
         EXPECT_EQ(eval("document.querySelector('input[aria-label=\"Game audio\"]')?.value"), "40");
         eval("document.getElementById('ce-panel-done').click(), 'ok'");
         if (!shown("clip-editor-modal")) return;
         // Closing it asks again: OK this time.
         eval("document.getElementById('ce-close').click(), 'ok'");
         ASSERT_TRUE(pump_until([] { return question().has_value(); }));
         ASSERT_TRUE(answer_question("Return"));
         EXPECT_TRUE(pump_until([] { return !shown("clip-editor-modal"); }));
       }},
      {"the card menu's Delete",
       [&] {
         eval("(() => { const c = window.__held(); c.querySelector('.clip-menu > button').click(); "
              "c.querySelector('.danger-item').focus(); return 'ok'; })()");
         ASSERT_EQ(eval("document.activeElement.textContent"), "Delete");
       },
       true,
       [&] {
         EXPECT_TRUE(fs::exists(spare));
         EXPECT_TRUE(until("!!window.__held()"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.focus();
    if (HasFatalFailure()) return;
    eval("window.__asked = [], window.__stars = 0, 'ok'");
    ASSERT_TRUE(pointer_over("#nav"));
    const int presses = hold_key("Return", 22);
    ASSERT_GE(presses, 22);
    // The question the first press asked is still up (the page waits on it), and Escape is the
    // one answer it got.
    EXPECT_EQ(question().has_value(), c.asks);
    if (c.asks && question()) {
      ASSERT_TRUE(answer_question("Escape"));
    }
    if (c.asks) {
      ASSERT_TRUE(until("window.__asked.length > 0"));
    }
    EXPECT_EQ(eval("JSON.stringify(window.__asked)"), c.asks ? "[false]" : "[]");
    c.check();
    if (HasFatalFailure()) return;
  }
}

// Delete held (about 1.5 s) on a piece of an edit of five removes that piece alone: four are left.
TEST_F(ClipsPage, AHeldDeleteRemovesOnePieceOfAnEdit) {
  open_editor_ready();
  if (HasFatalFailure()) return;
  const std::string pieces = "(document.getElementById('ce-readout').textContent.match(/(\\d+) pieces$/)?.[1] ?? '1')";
  eval("document.activeElement && document.activeElement.blur(), 'ok'");
  ASSERT_TRUE(xdotool(*x, {"mousemove", "640", "300"}));
  for (const int at : {2, 4, 6, 8}) {
    seek_editor(at);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(xdotool(*x, {"key", "s"}));
    ASSERT_TRUE(until(pieces + " === '" + std::to_string(at / 2 + 1) + "'"))
        << eval("document.getElementById('ce-readout').textContent");
  }
  ASSERT_GE(hold_key("Delete", 22), 22);
  pump_until([] { return false; }, 500);
  EXPECT_EQ(eval(pieces), "4") << eval("document.getElementById('ce-readout').textContent");
  // The edit is let go unsaved.
  eval("document.getElementById('ce-close').click(), 'ok'");
  ASSERT_TRUE(pump_until([] { return question().has_value(); }));
  ASSERT_TRUE(answer_question("Return"));
  EXPECT_TRUE(pump_until([] { return !shown("clip-editor-modal"); }));
}

}  // namespace
}  // namespace brenx::test
