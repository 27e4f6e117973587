// The Film tab in the real main window on a private X server: the program's own services and
// commands in this process, the data folder at the home's default (the media server serves only
// that one). The list, the match and the focus record come from the fixture set of Film's replies
// (stand-ins on this dispatcher); the fight clips are lavfi MP4s under the clips folder. The Film link
// is the program's own (focus_open_film, the event film-link, film_take_link), with this window
// the only page to take it. WebKitGTK plays a fight through GStreamer, the tape stops on its first
// note and the lens is drawn. What the tab and the player draw is measured with the probe of the
// Chromium page tests, so both engines are held to one reading.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/paths.hpp"
#include "kit/busy_loops.hpp"
#include "kit/ipc_call.hpp"
#include "kit/lavfi_clip.hpp"
#include "kit/program_window.hpp"
#include "kit/temp_dir.hpp"
#include "kit/x11_windows.hpp"
#include "common/process.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

// A fixture file with "{film}" standing for the Film folder.
OJson fixture(const std::string& name, const fs::path& film) {
  std::string text = read_text(fs::path(BRENX_FILM_FIXTURES) / name);
  for (std::size_t at = text.find("{film}"); at != std::string::npos; at = text.find("{film}", at)) {
    text.replace(at, 6, film.string());
  }
  return OJson::parse(text);
}

// The review's state and its video element's, for a failure's message.
const std::string kTapeState = "JSON.stringify(window.__BRENX_PAGE__.film()) + ' ' + "
                               "(() => { const v = document.querySelector('.flr-video'); "
                               "return v ? [v.currentTime, v.paused, v.seeking, v.ended, v.readyState, v.networkState, v.error && v.error.code].join(' ') : 'no video'; })()";
// Presses Play; `window.__played` turns true once the element starts.
const std::string kAskToPlay = "window.__played = false; document.querySelector('.flr-video').addEventListener('play', "
                               "() => { window.__played = true; }, { once: true }); document.querySelector('[data-play]').click(), 'ok'";

void answer(Dispatcher& d, const std::string& name, std::function<OJson(const Json&)> reply) {
  d.add(name, [reply](Request r) { r.reply(reply(r.args)); });
}

class FilmPage : public ProgramWindowTest {
 protected:
  static void SetUpTestSuite() {
    start_program();

    // Under the clips folder, which the media server serves from the start; the Film folder is
    // admitted when Film's thread starts, which this harness does not run.
    const fs::path film = data_dir() / "clips" / "film";
    OJson list = fixture("list.json", film);
    const OJson facts = fixture("facts.json", film);
    const fs::path clip = lavfi_clip(fs::path(BRENX_MEDIA_DIR) / "film-fight-12s-gui.mp4", 12, "640x360");
    const fs::path still = lavfi_media(fs::path(BRENX_MEDIA_DIR) / "film-still-320x180-gui.jpg",
                                       {"-f", "lavfi", "-i", "testsrc2=size=320x180", "-frames:v", "1"});
    // Each cut fight has its still beside its clip.
    for (auto& m : list["matches"]) {
      for (const char* kind : {"clips", "wonClips"}) {
        for (auto& c : m[kind]) {
          if (!c["file"].is_string()) continue;
          const fs::path f = c["file"].get<std::string>();
          fs::create_directories(f.parent_path());
          fs::copy_file(clip, f, fs::copy_options::overwrite_existing);
          if (std::string(kind) != "clips") continue;
          fs::path thumb = f;
          thumb.replace_extension(".jpg");
          fs::copy_file(still, thumb, fs::copy_options::overwrite_existing);
          c["thumb"] = thumb.string();
        }
      }
    }
    // Stand-ins for the Film commands whose answers need Film's files on disk.
    answer(*dispatcher, "film_list", [list](const Json&) {
      if (!first_match_read) return list;
      // A new player's first match, half read: no match is listed yet.
      OJson first = list;
      first["matches"] = OJson::array();
      first["pipeline"] = OJson::array({OJson{{"key", "Match-20261005-110000"}, {"state", "reading"},
          {"startedAtMs", first["now"]}, {"durationMs", 1800000}, {"estimate", 120000}, {"attempts", 0}, {"maxAttempts", 3},
          {"readingSinceMs", first["now"].get<std::int64_t>() - 60000}, {"readMs", 60000}, {"progress", 0.5}, {"paused", nullptr}}});
      return first;
    });
    answer(*dispatcher, "film_match", [list, facts](const Json& args) {
      ++matches_asked;
      for (auto m : list["matches"]) {
        if (m["key"] == args.value("key", "")) {
          m["facts"] = facts[m["key"].get<std::string>()];
          // The service's review without death times; the facts have them.
          for (auto& f : m["review"]["fights"]) {
            if (!deaths_untold) break;
            for (auto& x : m["facts"]["fights"])
              if (x["life"] == f["life"]) x["death_ms"] = f["deathMs"];
            f.erase("deathMs");
          }
          // The first fight's notes drawn as one cluster: within 2% of the window of each other.
          if (clustered_notes && m["key"] == "Match-20261004-200716") {
            for (auto& f : m["review"]["fights"]) {
              if (f["life"] != 1) continue;
              auto& notes = f["notes"];
              const auto first = notes[0]["tMs"].get<std::int64_t>();
              for (std::size_t i = 0; i < notes.size(); ++i) notes[i]["tMs"] = first + 40 * static_cast<std::int64_t>(i);
            }
          }
          return m;
        }
      }
      return OJson();
    });
    // Film's delete, counted and not run: the test's files stay.
    answer(*dispatcher, "film_delete", [](const Json&) {
      ++deletes_asked;
      return OJson();
    });
    const OJson focus = fixture("focus.json", film);
    answer(*dispatcher, "focus_current", [focus](const Json&) { return focus; });

    // A link stored before the window's page started.
    auto stored = call(*dispatcher, "focus_open_film", Json{{"key", "Match-20261003-190000"}, {"life", nullptr}});
    ASSERT_EQ(reply_text(stored.reply), "null");

    show_main();
  }
  static void TearDownTestSuite() { stop_program(); }

  static inline std::atomic<int> matches_asked = 0;
  static inline std::atomic<int> deletes_asked = 0;
  static inline std::atomic<bool> deaths_untold = false;
  static inline std::atomic<bool> first_match_read = false;
  static inline std::atomic<bool> clustered_notes = false;
};

TEST_F(FilmPage, ALinkStoredBeforeThePageStartedOpensOnce) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review?.key === 'Match-20261003-190000'"))
      << eval("JSON.stringify(window.__BRENX_PAGE__.film())");
  EXPECT_TRUE(until("document.getElementById('pane-film').classList.contains('on')"));
  pump_until([] { return false; }, 1500);
  EXPECT_EQ(matches_asked.load(), 1);
  EXPECT_EQ(reply_text(call(*dispatcher, "film_take_link").reply), "null");
  eval("document.querySelector('#flm-review [data-back]').click(), 'ok'");
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view === 'list'"));
}

// The fight opens with a seek to its window's start; it must start playing only once that seek has
// landed, or GStreamer's pipeline, pausing for the seek, leaves the tape paused at the start.
TEST_F(FilmPage, WatchItInFilmPlaysTheFightAndStopsOnItsNoteWithTheLensDrawn) {
  eval("document.querySelector('#nav [data-pane=\"dashboard\"]').click(), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('#dash-focus:not(.hidden) [data-focus-watch]')"));
  eval("document.querySelector('#dash-focus [data-focus-watch]').click(), 'ok'");
  // The real link: focus_open_film stores it and says so, the page takes it and opens the fight.
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review?.key === 'Match-20261004-200716' && "
                    "window.__BRENX_PAGE__.film().review.life === 1"))
      << eval("JSON.stringify(window.__BRENX_PAGE__.film())");
  // GStreamer's pipeline starts slowly on a busy machine.
  ASSERT_TRUE(until("document.querySelector('.flr-paused:not(.off)')?.textContent === 'Paused on note 1'", 90000))
      << eval("JSON.stringify(window.__BRENX_PAGE__.film().review) + ' ' + "
              "(() => { const v = document.querySelector('.flr-video'); return v ? [v.currentTime, v.readyState, "
              "v.error && v.error.code, v.currentSrc].join(' ') : 'no video'; })()");
  EXPECT_EQ(eval("String(window.__BRENX_PAGE__.film().review.done.join(','))"), "1,2,3");
  ASSERT_TRUE(until("Number(document.querySelector('.flr-canvas').dataset.draws || 0) > 0", 20000));
  EXPECT_EQ(eval("String(document.querySelector('.flr-lens').getClientRects().length > 0)"), "true");
}

// On a busy machine the tape can reach the clip's end before the script sees its note: the stop is
// made, then the clip's end arrives. The tape stays on the note and plays on from it when asked, to
// the window's end; Play there starts the window again, to the same stop. WebKit's player meets its
// races under load only now and then (a seek left open, a play that stands still, a pause that
// waits on the video sink for good), so the round is played three times, beside two loops that
// keep this test's processors busy (one on each of the first two it may run on) once the page has
// started.
TEST_F(FilmPage, TheClipsEndArrivingAfterAStopLeavesTheTapeOnItsNote) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  const BusyLoops busy(own_cores(2), 1);
  // Run alone, the page first opens the link stored before it started: back to the list from it.
  ASSERT_TRUE(pump_until([] { return matches_asked.load() > 0; }, 30000));
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view !== 'review' || !!window.__BRENX_PAGE__.film().review"));
  eval("document.querySelector('#flm-review [data-back]')?.click(), 'ok'");
  eval("document.querySelector('#nav [data-pane=\"film\"]').click(), 'ok'");
  const std::string card = ".flm-match[data-key=\"Match-20261004-200716\"] .flm-hero [data-film-card]";
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view === 'list' && !!document.querySelector('" + card + "')"))
      << eval("JSON.stringify(window.__BRENX_PAGE__.film())");
  eval("document.querySelector('" + card + "').click(), 'ok'");
  // WebKit's GStreamer player hands the clip back with its sound on when the slow motion before a
  // note changes its rate (seen under load); WebKit then refuses the plays no click asked for, the
  // ones that land a seek among them.
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review?.key === 'Match-20261004-200716'"));
  eval("(() => { const v = document.querySelector('.flr-video'); window.__unmuted = false; "
       "v.addEventListener('ratechange', () => { if (!window.__unmuted && v.playbackRate < 0.5) { "
       "window.__unmuted = true; v.muted = false; } }); })(), 'ok'");
  const std::string on_note = "(() => { const r = window.__BRENX_PAGE__.film().review; "
                              "return r?.life === 1 && r.paused && r.onNote === 1 && !r.over && "
                              "!document.querySelector('.flr-video').seeking && r.now > r.win.from && r.now < r.win.to; })()";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(until(on_note, 90000)) << eval(kTapeState);
    if (round == 1) {
      ASSERT_EQ(eval("String(window.__unmuted)"), "true");
    }
    eval("(() => { const v = document.querySelector('.flr-video'); window.__ended = false; "
         "v.addEventListener('ended', () => { window.__ended = true; }, { once: true }); v.currentTime = v.duration; })(), 'ok'");
    ASSERT_TRUE(until("window.__ended === true", 30000)) << eval(kTapeState);
    ASSERT_TRUE(until(on_note, 30000)) << eval(kTapeState);
    EXPECT_EQ(eval("document.querySelector('.flr-paused:not(.off)')?.textContent"), "Paused on note 1");
    eval("document.querySelector('[data-play]').click(), 'ok'");
    ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review.over", 30000)) << eval(kTapeState);
    eval("document.querySelector('[data-play]').click(), 'ok'");
  }
}

// A stop on a clustered note opens its tray; each pin there is what the pointer meets at its centre,
// and a real click on pin 2 (through the X server) stops on note 2 rather than scrubbing the tape.
TEST_F(FilmPage, TheTrayOfAClusterTakesThePressesOnItsPins) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  ASSERT_TRUE(pump_until([] { return matches_asked.load() > 0; }, 30000));
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view !== 'review' || !!window.__BRENX_PAGE__.film().review"));
  eval("document.querySelector('#flm-review [data-back]')?.click(), 'ok'");
  eval("document.querySelector('#nav [data-pane=\"film\"]').click(), 'ok'");
  // The player keeps the match it showed last: another one first, so the clustered one is asked for.
  const std::string middle = "Match-20261003-190000";
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view === 'list' && !!document.querySelector('[data-flm-expand=\"" + middle + "\"]')"));
  eval("if (!document.querySelector('.flm-match[data-key=\"" + middle + "\"]')) "
       "document.querySelector('[data-flm-expand=\"" + middle + "\"]').click(); 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('.flm-match[data-key=\"" + middle + "\"] [data-film-card][data-life=\"1\"]')"));
  eval("document.querySelector('.flm-match[data-key=\"" + middle + "\"] [data-film-card][data-life=\"1\"]').click(), 'ok'");
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review?.key === '" + middle + "'"));
  eval("document.querySelector('#flm-review [data-back]').click(), 'ok'");
  clustered_notes = true;
  const std::string card = ".flm-match[data-key=\"Match-20261004-200716\"] .flm-hero [data-film-card]";
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view === 'list' && !!document.querySelector('" + card + "')"));
  const int asked = matches_asked.load();
  eval("document.querySelector('" + card + "').click(), 'ok'");
  const bool opened = pump_until([&] { return matches_asked.load() > asked; }, 20000);
  clustered_notes = false;
  ASSERT_TRUE(opened);
  ASSERT_TRUE(until("(() => { const r = window.__BRENX_PAGE__.film().review; return r?.life === 1 && r.paused && r.onNote === 1; })()", 90000))
      << eval(kTapeState);
  const std::string tray = ".flr-tray:not(.hidden) [data-pin]";
  ASSERT_EQ(eval("[...document.querySelectorAll('" + tray + "')].map((p) => p.dataset.pin).join(',')"), "1,2,3");
  EXPECT_EQ(eval("JSON.stringify([...document.querySelectorAll('" + tray + "')].filter((p) => { "
                 "const r = p.getBoundingClientRect(); const at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2); "
                 "return !at || !p.contains(at); }).map((p) => p.dataset.pin))"),
            "[]");
  const auto win = main_window_titled(x->display(), "Brenx Kelvane");
  ASSERT_TRUE(win);
  const Json at = Json::parse(eval("(() => { const r = document.querySelector('.flr-tray:not(.hidden) [data-pin=\"2\"]').getBoundingClientRect(); "
                                   "return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]); })()"));
  ASSERT_TRUE(xdotool(*x, {"mousemove", std::to_string(win->x + static_cast<int>(at[0].get<double>())),
                           std::to_string(win->y + static_cast<int>(at[1].get<double>())), "click", "1"}));
  EXPECT_TRUE(until("(() => { const r = window.__BRENX_PAGE__.film().review; return r.onNote === 2 && r.paused; })()"))
      << eval(kTapeState);
  eval("document.querySelector('#flm-review [data-back]')?.click(), 'ok'");
}

// Return held (about 1.5 s: the X server's first press, then its repeats) on a match's "⋯" opens
// its menu and does nothing more: its repeats reach neither the menu's item nor a question after
// it. The item chosen with one Return asks with the focus on Cancel, and Return held there cancels
// once: the menu is not opened again and nothing is deleted.
TEST_F(FilmPage, AHeldReturnOnAMatchsMenuOpensOnlyTheMenu) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  ASSERT_TRUE(pump_until([] { return matches_asked.load() > 0; }, 30000));
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view !== 'review' || !!window.__BRENX_PAGE__.film().review"));
  eval("document.querySelector('#flm-review [data-back]')?.click(), 'ok'");
  eval("document.querySelector('#nav [data-pane=\"film\"]').click(), 'ok'");
  const std::string more = "#flm-list .flm-more[data-menu=\"Match-20261004-200716\"]";
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view === 'list' && !!document.querySelector('" + more + "')"))
      << eval("JSON.stringify(window.__BRENX_PAGE__.film())");
  const std::string focused = "document.activeElement === document.body ? '(the page)' : document.activeElement.textContent";
  const std::string menu_open = "String(!!document.querySelector('#flm-list .flm-menu'))";
  eval("document.querySelector('" + more + "').focus(), 'ok'");
  ASSERT_TRUE(pointer_over("#nav"));

  ASSERT_GE(hold_key("Return", 22), 22);
  EXPECT_EQ(deletes_asked.load(), 0);
  EXPECT_EQ(eval(menu_open), "true");
  EXPECT_EQ(eval(focused), "Delete this match's film");
  EXPECT_EQ(eval("String(!!document.querySelector('#flm-list .flm-confirm'))"), "false");

  if (eval(menu_open) == "true") {
    ASSERT_TRUE(xdotool(*x, {"key", "Return"}));
    ASSERT_TRUE(until("!!document.querySelector('#flm-list .flm-confirm')", 5000));
  }
  EXPECT_EQ(eval(focused), "Cancel");
  ASSERT_GE(hold_key("Return", 22), 22);
  EXPECT_EQ(deletes_asked.load(), 0);
  EXPECT_EQ(eval("String(!!document.querySelector('#flm-list .flm-confirm'))"), "false");
  EXPECT_EQ(eval(menu_open), "false");
  EXPECT_EQ(eval("String(document.activeElement === document.querySelector('" + more + "'))"), "true")
      << eval("document.activeElement.outerHTML.slice(0, 200)");
}

// The probe's reading of `what` is true, within the time limit (20 s unless given); says what it
// read when not.
#define EXPECT_DRAWN(what, ...) \
  EXPECT_TRUE(until(what __VA_OPT__(, ) __VA_ARGS__)) << (what) << "\n" << eval("JSON.stringify(window.__filmProbe)")

TEST_F(FilmPage, TheListAndAFightStoppedOnItsNoteAreDrawnWhereThePlayerLooks) {
  ASSERT_TRUE(until("typeof window.__BRENX_PAGE__ === 'object'"));
  eval(read_text(fs::path(BRENX_FILM_FIXTURES) / "probe.js") + "; 'ok'");
  ASSERT_EQ(eval("typeof window.__filmProbe"), "object");
  const std::string open = ".flm-match[data-key=\"Match-20261004-200716\"]";
  eval("document.querySelector('#nav [data-pane=\"film\"]').click(), 'ok'");
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().view === 'list' && !!document.querySelector('" + open + " .flm-hero')"));
  // The game's art cannot be reached here: the header drops its art band rather than keep it empty.
  EXPECT_DRAWN("!document.querySelector('.flm-mh.art') || window.__filmProbe.pictures('.flm-splash').every((p) => p.loaded)", 30000);
  // The evidence stills load, and the timing line's words stand apart.
  EXPECT_DRAWN("(() => { const p = window.__filmProbe.pictures('" + open + " .flm-ev-img'); "
               "return p.length > 0 && p.every((x) => x.loaded && x.drawn); })()", 20000);
  EXPECT_EQ(eval("JSON.stringify(window.__filmProbe.clashes('" + open + " .flm-timing text'))"), "[]");
  // The grid's cards show their stills; the "All fights" switch keeps the keyboard focus, and so
  // does a change of "Show".
  eval("document.querySelector('[data-layout=\"grid\"]').focus(), document.querySelector('[data-layout=\"grid\"]').click(), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('[data-filter]')"));
  EXPECT_EQ(eval("document.activeElement.dataset.layout"), "grid");
  EXPECT_DRAWN("(() => { const p = window.__filmProbe.pictures('" + open + " .flm-card-img'); "
               "return p.length >= 3 && p.every((x) => x.naturalWidth === 320 && x.drawn && x.w > 100); })()", 20000);
  eval("(() => { const s = document.querySelector('[data-filter]'); s.focus(); s.value = 'lost'; "
       "s.dispatchEvent(new Event('change', { bubbles: true })); })(), 'ok'");
  EXPECT_EQ(eval("document.activeElement.dataset.filter !== undefined && document.activeElement.value"), "lost");
  eval("document.querySelector('[data-layout=\"coach\"]').click(), 'ok'");
  // Legends lead with their swatch; a fold's mark turns as it opens.
  ASSERT_TRUE(until("!!document.querySelector('" + open + " .flm-hero')"));
  EXPECT_DRAWN("(() => { const s = window.__filmProbe.swatches('" + open + " .lg'); "
               "return s.length >= 5 && s.every((x) => x.w >= 8 && x.h >= 8 && x.painted); })()");
  const std::string fold = open + " [data-flm-fold^=\\\"details-\\\"] > summary";
  const std::string shut = eval("window.__filmProbe.foldMark('" + fold + "').transform");
  eval("document.querySelector('" + fold + "').click(), 'ok'");
  ASSERT_TRUE(until("window.__filmProbe.foldMark('" + fold + "').open"));
  EXPECT_NE(eval("window.__filmProbe.foldMark('" + fold + "').transform"), shut);
  eval("document.querySelector('" + fold + "').click(), 'ok'");

  // A fight stopped on its first note.
  eval("document.querySelector('" + open + " .flm-hero [data-film-card]').click(), 'ok'");
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review?.life === 1"));
  // The stage is fitted to the review's width in the frame after it is shown: two frames on, it is.
  eval("window.__framed = false; requestAnimationFrame(() => requestAnimationFrame(() => { window.__framed = true; })), 'ok'");
  ASSERT_TRUE(until("window.__framed === true"));
  const std::string row = eval("String(window.__filmProbe.box('.flr-transport').h)");
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review.onNote === 1 && window.__BRENX_PAGE__.film().review.paused", 90000))
      << eval("JSON.stringify(window.__BRENX_PAGE__.film().review)");
  EXPECT_DRAWN("(() => { const b = window.__filmProbe.box('.flr-head'); return b.inView && b.hit && b.w > 200; })()");
  EXPECT_EQ(eval("String(window.__filmProbe.box('.flr-transport').h)"), row);
  EXPECT_EQ(eval("String(window.__filmProbe.box('.flr-slow').shown)"), "false");
  EXPECT_DRAWN("window.__filmProbe.damage().filter((d) => !d.end).every((d) => d.dot && (!d.shown || d.room === null || d.room >= 3))");
  EXPECT_DRAWN("window.__filmProbe.damage().some((d) => !d.end && !d.shown)");
  EXPECT_EQ(eval("JSON.stringify(window.__filmProbe.clashes('.flr-aim-t, .flr-hl-t'))"), "[]");
  EXPECT_DRAWN("(() => { const l = window.__filmProbe.lens(); return !!l && l.x >= 0 && l.right >= 0 && l.y >= 0 && l.bottom >= 0; })()", 20000);
  EXPECT_EQ(eval("JSON.stringify(window.__filmProbe.clashes('.flr-lmarks text'))"), "[]");
  // At 1100 px wide the head line's words and the target's label keep clear of the lens.
  GtkWindow* main = GTK_WINDOW(gtk->window("main")->window);
  int width = 0;
  int height = 0;
  gtk_window_get_size(main, &width, &height);
  const std::string inner = eval("String(window.innerWidth)");
  gtk_window_resize(main, 1100, 820);
  EXPECT_DRAWN("window.innerWidth === 1100 && Math.round(document.querySelector('.flr-lens').getBoundingClientRect().width) === 168 && "
               "window.__filmProbe.box('.flr-hl-t').shown");
  EXPECT_EQ(eval("JSON.stringify(window.__filmProbe.clashes('.flr-hl-t, .flr-aim-t, .flr-lens'))"), "[]");
  gtk_window_resize(main, width, height);
  EXPECT_DRAWN("String(window.innerWidth) === '" + inner + "'");

  // Leaving the player while the clip plays throws nothing. (On a loaded machine the tape may have
  // run to the clip's end unseen; WebKit can then refuse the page's plays for a while, which the
  // clip's-end test above covers: here only leaving is checked.)
  eval(kAskToPlay);
  until("window.__played === true", 30000);
  eval("document.querySelector('#nav [data-pane=\"dashboard\"]').click(), 'ok'");
  pump_until([] { return false; }, 1000);
  EXPECT_EQ(eval("JSON.stringify(window.__filmProbe.errors)"), "[]");
  // Settings' Film fold has no browser triangle, and its chevron turns.
  eval("document.querySelector('#nav [data-pane=\"settings\"]').click(), 'ok'");
  const std::string look = "(() => { const s = document.querySelector('#film-adv > summary'); "
                           "return getComputedStyle(s).listStyleType + ' ' + getComputedStyle(s.querySelector('.chev')).transform; })()";
  EXPECT_EQ(eval(look), "none none");
  eval("document.querySelector('#film-adv > summary').click(), 'ok'");
  EXPECT_TRUE(until(look + ".startsWith('none matrix')", 5000)) << eval(look);

  // A review whose fights carry no death time: the match's own facts give it.
  deaths_untold = true;
  const std::string middle = "Match-20261003-190000";
  eval("document.querySelector('#nav [data-pane=\"film\"]').click(), 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('[data-flm-expand=\"" + middle + "\"]')"));
  eval("if (!document.querySelector('.flm-match[data-key=\"" + middle + "\"]')) "
       "document.querySelector('[data-flm-expand=\"" + middle + "\"]').click(); 'ok'");
  ASSERT_TRUE(until("!!document.querySelector('.flm-match[data-key=\"" + middle + "\"] [data-film-card][data-life=\"1\"]')"));
  eval("document.querySelector('.flm-match[data-key=\"" + middle + "\"] [data-film-card][data-life=\"1\"]').click(), 'ok'");
  ASSERT_TRUE(until("window.__BRENX_PAGE__.film().review?.key === '" + middle + "'"));
  EXPECT_EQ(eval("String(window.__BRENX_PAGE__.film().review.win.to)"), "30700");
  EXPECT_DRAWN("parseFloat(document.querySelector('.flr-lanes .flr-end').style.left) > 50 && "
               "document.querySelector('.flr-clock-t').textContent.startsWith('\u2212')");
  deaths_untold = false;

  // A new player's first match being read: its progress bar has its width.
  first_match_read = true;
  eval("document.querySelector('#nav [data-pane=\"dashboard\"]').click(), document.querySelector('#nav [data-pane=\"film\"]').click(), 'ok'");
  EXPECT_DRAWN("(() => { const b = window.__filmProbe.bars(); return b.length === 1 && b[0].want === 50 && "
               "Math.abs(b[0].w - b[0].of / 2) <= 1; })()", 10000);
  first_match_read = false;
}

}  // namespace
}  // namespace brenx::test
