// A Clip Studio change made just before the program ends, in the real main window on a private X
// server with the program's own services and commands in this process: the program's quit path
// (SIGTERM through the shell's own signal handling, then its event loop until it lets go) first
// lets the page save what waits for its timer, and a page that does not answer does not hold that
// end; a web process that ends takes no change with it, since the page loaded again stores it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "app/paths.hpp"
#include "kit/child_processes.hpp"
#include "kit/ipc_call.hpp"
#include "kit/studio_window.hpp"
#include "kit/x11_windows.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

// A program with two clips and a project of eight items made of them, whose workspace a test opens
// and changes with one Delete on a block. Each suite below has a program of its own, since the
// program leaves only once.
class StudioChangeAtTheEnd : public StudioProgramTest {
 protected:
  static void SetUpTestSuite() {
    start_with_clips("leaving-gui-3s-640x360.mp4", {"a.mp4", "b.mp4"});
    if (HasFatalFailure()) return;
    Json items = Json::array();
    for (int i = 0; i < 8; ++i)
      items.push_back({{"file", i % 2 ? "b.mp4" : "a.mp4"},
                       {"segments", Json::array({{{"start", 0}, {"end", 1 + 0.1 * i}, {"speed", 1}}})}});
    project_id = store_project({{"name", "Eight clips"}, {"aspect", "16:9"}, {"transition", "none"}, {"items", items},
                                {"audio", {{"gameVolume", 0}, {"music", nullptr}, {"duck", true}}}});
    ASSERT_FALSE(project_id.empty());
    show_main();
  }
  static void TearDownTestSuite() { stop_program(); }

  // The items of the project as the program stores it now; -1 when it could not be read.
  static int stored_items() {
    const auto stored = call(*dispatcher, "studio_project_get", Json{{"id", project_id}});
    if (!stored.reply || !*stored.reply) return -1;
    return static_cast<int>((**stored.reply)["items"].size());
  }

  // The workspace open on the project, the third block picked with the pointer and Delete typed
  // on it through the X server. The save's timer is then taken away, so that the change is still
  // the page's alone when the test ends the program or its page, however slow this machine: the
  // same moment as an end within the 0.9 s before the save.
  static void delete_a_block(int items = 8) {
    const std::string before = std::to_string(items), after = std::to_string(items - 1);
    ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
    click("#nav [data-pane=\"studio\"]");
    const std::string card = "#st-projects .st-proj[data-id=\"" + project_id + "\"]";
    ASSERT_TRUE(until("!!document.querySelector('" + card + "')", 30000));
    click(card);
    ASSERT_TRUE(until("window.__BRENX_PAGE__.studio().workspace === '" + project_id + "' && "
                      "document.getElementById('sw-save')?.textContent === 'Saved'", 30000));
    eval("import('/studio-ws-core.js').then((m) => { window.__wsCore = m; }), 'ok'");
    ASSERT_TRUE(until("!!window.__wsCore"));
    const std::string blocks = "String(document.querySelectorAll('.sw-block').length)";
    ASSERT_TRUE(until(blocks + " === '" + before + "'"));
    pick_block(2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(xdotool(*x, {"key", "Delete"}));
    ASSERT_TRUE(until(blocks + " === '" + after + "'", 5000));
    EXPECT_EQ(eval("(() => { const W = window.__wsCore.W; clearTimeout(W.saveTimer); return W.save; })()"), "dirty");
    ASSERT_EQ(stored_items(), items);
  }

  // The program asked to quit by SIGTERM, as at a logout, and its event loop run until it lets go;
  // false when it had not let go after a generous while.
  static bool quit_by_sigterm() {
    gtk->quit_on_signals();
    bool gave_up = false;
    const guint guard = g_timeout_add_seconds(
        120, +[](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        &gave_up);
    if (::kill(::getpid(), SIGTERM) != 0) return false;
    gtk->run();
    if (!gave_up) g_source_remove(guard);
    return !gave_up;
  }

  static inline std::string project_id;
};

class StudioChangeAtSigterm : public StudioChangeAtTheEnd {};

// One Delete, then SIGTERM before the save's timer: the program ends only after the page stored
// the change.
TEST_F(StudioChangeAtSigterm, IsStoredBeforeTheProgramEnds) {
  delete_a_block();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(quit_by_sigterm());
  EXPECT_EQ(stored_items(), 7);
}

class StuckPageAtSigterm : public StudioChangeAtTheEnd {};

// A page whose thread is caught in a script loop never answers the call to save: the program
// still ends.
TEST_F(StuckPageAtSigterm, DoesNotHoldTheEnd) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'", 30000));
  eval("setTimeout(() => { for (;;) {} }), 'ok'");
  EXPECT_TRUE(quit_by_sigterm());
  // The looping process goes before the view does.
  webkit_web_view_terminate_web_process(gtk->window("main")->view);
}

class StudioChangeAtAWebProcessEnd : public StudioChangeAtTheEnd {};

// One Delete, then the web process killed before the save's timer: the page loaded again stores
// the change and says so, and Studio home counts the clips left; unless the project was stored
// again meanwhile (here by a command while the page's process stands still): a newer copy of
// another hand the older change never replaces, and says so; the same change, stored by the
// page's own save whose answer it did not live to hear, is no loss and is not told as one.
TEST_F(StudioChangeAtAWebProcessEnd, IsStoredByThePageLoadedAgainUnlessStoredSince) {
  enum class Since { Not, AnotherHand, ItsOwnSave };
  struct Case {
    const char* name;
    Since since;
    const char* note;  // "" for none
  };
  for (const Case& c : {Case{"the page's change", Since::Not,
                             "Clip Studio: the last change to \u201cEight clips\u201d was saved after the window stopped."},
                        Case{"stored since by another hand", Since::AnotherHand,
                             "Clip Studio: the last change to \u201cEight clips\u201d could not be kept, since the "
                             "project was saved again after it."},
                        Case{"stored since by its own save", Since::ItsOwnSave, ""}}) {
    SCOPED_TRACE(c.name);
    const int items = stored_items();
    delete_a_block(items);
    if (HasFatalFailure()) return;
    const auto web = child_processes("WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    if (c.since != Since::Not) {
      ASSERT_EQ(::kill(web[0], SIGSTOP), 0);
      auto stored = call(*dispatcher, "studio_project_get", Json{{"id", project_id}});
      ASSERT_TRUE(stored.reply && *stored.reply) << reply_text(stored.reply);
      Json project = **stored.reply;
      // The page's own save holds the block it deleted, the third, taken away.
      if (c.since == Since::ItsOwnSave) project["items"].erase(2);
      ASSERT_FALSE(store_project(project).empty());
    }
    end_web_process();
    if (HasFatalFailure()) return;
    // The kept change is let go once the page loaded again has dealt with it.
    EXPECT_TRUE(until("window.localStorage.getItem('brenx.studio.pending.main') === null", 30000));
    const std::string note = "document.querySelector('#studio-note:not(.hidden) .ub-text')?.textContent ?? ''";
    if (*c.note) {
      EXPECT_TRUE(until("(" + note + ") !== ''")) << eval(note);
    }
    EXPECT_EQ(eval(note), c.note);
    if (*c.note) {
      // The note is drawn where the user sees it, its Dismiss button too.
      EXPECT_EQ(eval(R"JS((() => {
        const seen = (sel) => {
          const e = document.querySelector(sel);
          const r = e.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight &&
                 r.right <= innerWidth && e.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        };
        return seen('#studio-note .ub-text') && seen('#studio-note-dismiss');
      })())JS"), "true");
      EXPECT_TRUE(snapshot(std::string("studio-note-") + (c.since == Since::Not ? "kept" : "stored-since")));
    }
    EXPECT_EQ(stored_items(), c.since == Since::AnotherHand ? items : items - 1);
    click("#nav [data-pane=\"studio\"]");
    const std::string card = "#st-projects .st-proj[data-id=\"" + project_id + "\"]";
    const std::string count = std::to_string(stored_items()) + " clips";
    EXPECT_TRUE(until("document.querySelector('" + card + "')?.textContent.includes('" + count + "')", 30000))
        << eval("document.querySelector('" + card + "')?.textContent");
  }
}

}  // namespace
}  // namespace brenx::test
