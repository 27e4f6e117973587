// The start-up rules that need no window: arguments, the main window's size, deep links, the
// tray menu, second launches and the start-with-session entry.
#include <gtest/gtest.h>

#include "app/film_link.hpp"
#include "app/state.hpp"
#include "kit/fake_shell.hpp"
#include "kit/temp_dir.hpp"
#include "shell/setup.hpp"
#include "app/records.hpp"

namespace brenx::shell {
namespace {

using test::FakeShell;
using Calls = std::vector<std::string>;

// Checks the start-up decisions as plain calls, mostly from tables of input and expected result.
// Arguments pass through a chain: links are picked out and normalised, a film link is parsed and
// left waiting in one shared place, and the page is told to fetch it. A fake shell records what
// would have happened on screen as a list of texts, so both the actions and their order can be
// compared. The waiting link outlives a test, so the tests that use it empty it first.
TEST(MainWindowSize, FollowsTheMonitor) {
  struct Case {
    std::int64_t w, h;
    // No value means that the default size fits. Otherwise the width is held between 1000 and
    // 1240, and the height, after taking 80 off the monitor's, between 640 and 820. For 1366 x 768
    // that gives 1240 and 768 - 80 = 688; for 853 x 480 both results fall below the minimum and
    // become 1000 x 640.
    std::optional<Size> size;
  } cases[] = {
      {1920, 1080, std::nullopt},
      {1366, 768, Size{1240, 688}},
      {853, 480, Size{1000, 640}},  // 1280 x 720 at scale 1.5
      {1240, 900, std::nullopt},    // 900 less 80 is 820, not under it
      {1239, 900, Size{1239, 820}},
      {2560, 899, Size{1240, 819}},
      {1000, 50, Size{1000, 640}},  // the usable height is 0
      {0, 0, Size{1000, 640}},
  };
  for (const auto& c : cases) EXPECT_EQ(main_window_size(c.w, c.h), c.size) << c.w << "x" << c.h;
}

// A link counts only as the sole argument after the program's name; with "--hidden" beside it, the
// result is empty.
TEST(DeepLinks, OnlyALoneSchemeLinkCounts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(deep_links_of({"p", "brenx-kelvane://film?key=abc"}), V{"brenx-kelvane://film?key=abc"});
  // The scheme matches in any case and comes back in lower case, so later steps can compare it
  // directly.
  EXPECT_EQ(deep_links_of({"p", "BRENX-KELVANE://film?key=abc"}), V{"brenx-kelvane://film?key=abc"});
  EXPECT_EQ(deep_links_of({"p"}), V{});
  EXPECT_EQ(deep_links_of({"p", "--hidden"}), V{});
  EXPECT_EQ(deep_links_of({"p", "https://brenx.gg/film?key=abc"}), V{});
  EXPECT_EQ(deep_links_of({"p", "brenx-kelvane://film?key=a", "--hidden"}), V{});
}

TEST(NormalizeUrl, ValidatesTheScheme) {
  // Outer white space goes and the scheme is lowered, but the key keeps its capital A, since keys
  // depend on case.
  EXPECT_EQ(normalize_url("  Brenx-Kelvane://film?key=A\n"), "brenx-kelvane://film?key=A");
  // A tab inside the text is dropped, not treated as an error.
  EXPECT_EQ(normalize_url("brenx-kel\tvane://x"), "brenx-kelvane://x");
  EXPECT_EQ(normalize_url("not a url"), std::nullopt);
  EXPECT_EQ(normalize_url(":nothing"), std::nullopt);
  // A scheme has to begin with a letter.
  EXPECT_EQ(normalize_url("1abc://x"), std::nullopt);
  EXPECT_EQ(normalize_url("a b://x"), std::nullopt);
  // A scheme alone is not enough: the rest must be a valid URI too, and what it writes back is
  // escaped where a URI needs it (escapes given stay as they are).
  EXPECT_EQ(normalize_url("brenx-kelvane://film?key=%zz"), std::nullopt);
  // The number after the host is a port, and this one is beyond 65535.
  EXPECT_EQ(normalize_url("brenx-kelvane://film:99999999/x"), std::nullopt);
  EXPECT_EQ(normalize_url("brenx-kelvane://film?key=a b"), "brenx-kelvane://film?key=a%20b");
  EXPECT_EQ(normalize_url("brenx-kelvane://film?key=a%20b"), "brenx-kelvane://film?key=a%20b");
}

TEST(RestartArgs, LinksAreNotHandedOverAgain) {
  using V = std::vector<std::string>;
  EXPECT_EQ(restart_args({"p", "brenx-kelvane://film?key=abc"}), V{"p"});
  // Here the link goes even though another argument stands beside it, unlike in deep_links_of.
  // Links of other schemes stay.
  EXPECT_EQ(restart_args({"p", "--hidden", "BRENX-KELVANE://film?key=abc"}), (V{"p", "--hidden"}));
  EXPECT_EQ(restart_args({"p", "--hidden"}), (V{"p", "--hidden"}));
  EXPECT_EQ(restart_args({"p", "https://brenx.gg/x"}), (V{"p", "https://brenx.gg/x"}));
}

// A bad key voids the link, while a bad life is only left out. Keys consist of letters, digits,
// "_" and "-". A life may have a plus sign but not a minus, and must fit 64 bits:
// 9223372036854775807 is kept, one more is dropped.
TEST(FilmLink, ParsesKeyAndLife) {
  struct Case {
    std::string text;
    std::optional<FilmLink> link;
  } cases[] = {
      {"brenx-kelvane://film?key=abc", FilmLink{"abc", std::nullopt}},
      {"brenx-kelvane://film?key=abc&life=3", FilmLink{"abc", 3}},
      {"brenx-kelvane://film?life=-2&key=A_b-9", FilmLink{"A_b-9", std::nullopt}},
      {"brenx-kelvane://film?key=abc&life=x", FilmLink{"abc", std::nullopt}},
      // Values stand as they are: no percent decoding, and a fragment is part of the value.
      {"brenx-kelvane://film?key=a%62c", std::nullopt},
      {"brenx-kelvane://film?key=abc#frag", std::nullopt},
      {"brenx-kelvane://film/?life=3&key=abc", FilmLink{"abc", 3}},
      {" \tbrenx-kelvane://film?key=abc&life=+7\n", FilmLink{"abc", 7}},
      {"brenx-kelvane://film?key=abc&life=", FilmLink{"abc", std::nullopt}},
      {"brenx-kelvane://film?key=abc&life=+", FilmLink{"abc", std::nullopt}},
      {"brenx-kelvane://film?key=abc&life=12x", FilmLink{"abc", std::nullopt}},
      {"brenx-kelvane://film?key=abc&life=-1", FilmLink{"abc", std::nullopt}},
      {"brenx-kelvane://film?key=abc&life=9223372036854775807", FilmLink{"abc", INT64_MAX}},
      {"brenx-kelvane://film?key=abc&life=9223372036854775808", FilmLink{"abc", std::nullopt}},
      // A later valid key replaces, an invalid one is ignored; a later life replaces, even by none.
      {"brenx-kelvane://film?key=one&key=two&key=a.b", FilmLink{"two", std::nullopt}},
      {"brenx-kelvane://film?key=abc&life=3&life=x", FilmLink{"abc", std::nullopt}},
      {"brenx-kelvane://film?key&life=3&x=1&key=abc", FilmLink{"abc", 3}},
      {"brenx-kelvane://film?Key=abc", std::nullopt},
      {"brenx-kelvane://film?key=a.b", std::nullopt},
      {"brenx-kelvane://film?key=" + std::string(81, 'a'), std::nullopt},
      {"brenx-kelvane://film?key=", std::nullopt},
      {"brenx-kelvane://film", std::nullopt},
      {"brenx-kelvane://clips?key=abc", std::nullopt},
      {"https://film?key=abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(film_link_of(c.text), c.link) << c.text;
  // The longest key allowed; the table refuses one of 81 characters.
  EXPECT_TRUE(valid_film_key(std::string(80, 'z')));
}

// Parsing answers whether a valid film link was found and stores it; taking hands it out and
// leaves nothing behind.
TEST(FilmLink, FirstLinkWinsAndIsTakenOnce) {
  (void)take_pending_film_link();
  EXPECT_FALSE(parse_film_link({"brenx-kelvane://settings", "x"}));
  EXPECT_EQ(take_pending_film_link(), std::nullopt);
  // A link without a valid key leaves the waiting one in place.
  EXPECT_TRUE(parse_film_link({"brenx-kelvane://film?key=waiting"}));
  EXPECT_FALSE(parse_film_link({"brenx-kelvane://film?key=a.b"}));
  // The failed parse just before did not clear the earlier link, so it is still here to take.
  EXPECT_EQ(take_pending_film_link(), (FilmLink{"waiting", std::nullopt}));
  EXPECT_TRUE(parse_film_link({"brenx-kelvane://other", "brenx-kelvane://film?key=one",
                               "brenx-kelvane://film?key=two"}));
  // Within one call the first link, "one", wins over "two", but a later call replaces what is
  // waiting, so "newer" is what comes out.
  EXPECT_TRUE(parse_film_link({"brenx-kelvane://film?key=newer&life=1"}));
  EXPECT_EQ(take_pending_film_link(), (FilmLink{"newer", 1}));
  EXPECT_EQ(take_pending_film_link(), std::nullopt);
}

TEST(TrayMenu, ItemsAct) {
  FakeShell shell;
  int syncs = 0;
  AppHooks hooks;
  hooks.request_sync = [&] { ++syncs; };
  // Ids are matched exactly: "Show", an unknown id and an empty one do nothing. The repeated
  // "sync" must run the hook twice.
  for (auto id : {"show", "sync", "sync", "quit", "Show", "other", ""})
    on_tray_menu_event(shell, hooks, id);
  EXPECT_EQ(shell.calls, (Calls{"show main", "exit 0"}));
  EXPECT_EQ(syncs, 2);
}

TEST(SecondLaunch, ShowsTheWindowAndPassesFilmLinks) {
  (void)take_pending_film_link();
  AppHooks hooks;
  struct Case {
    std::vector<std::string> args;
    // A film link shows the window twice, once for the launch and once for the link. The event
    // carries only null; the link itself waits to be taken.
    Calls calls;
    std::optional<FilmLink> pending;
  } cases[] = {
      {{"p"}, {"show main"}, std::nullopt},
      {{"p", "brenx-kelvane://film?key=abc"}, {"show main", "emit film-link null", "show main"},
       FilmLink{"abc", std::nullopt}},
      {{"p", "brenx-kelvane://settings"}, {"show main"}, std::nullopt},
      {{"p", "brenx-kelvane://film?key=abc", "x"}, {"show main"}, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    on_second_instance(shell, hooks, Launch{c.args, "/"});
    EXPECT_EQ(shell.calls, c.calls) << c.args.back();
    // Taking the link here also empties the place for the next case.
    EXPECT_EQ(take_pending_film_link(), c.pending) << c.args.back();
  }
}

TEST(DeepLinkEvent, BadPayloadsChangeNothing) {
  (void)take_pending_film_link();
  AppHooks hooks;
  // The payload must be a JSON list in which every item is a valid URL. In the last one the first
  // link is good, yet the bad second item discards both.
  for (auto payload : {"", "{}", "\"brenx-kelvane://film?key=a\"", "[1]",
                       "[\"brenx-kelvane://film?key=a\", \"no url\"]"}) {
    FakeShell shell;
    on_deep_link(shell, hooks, payload);
    EXPECT_TRUE(shell.calls.empty()) << payload;
  }
  EXPECT_EQ(take_pending_film_link(), std::nullopt);
}

TEST(Autostart, FollowsTheSettingsAndTheSession) {
  struct Case {
    std::string name;
    // The saved choice, which wins when present. Unset, it follows whether a session is stored:
    // with one, autostart is turned on and true is saved; without one, an existing entry is
    // removed and the choice stays unset.
    std::optional<bool> key;
    bool stored, entry_before;
    Calls calls;
    std::optional<bool> key_after;
    bool enabled;
  } cases[] = {
      {"first start, no session", std::nullopt, false, false, {}, std::nullopt, false},
      {"unset without session removes an entry", std::nullopt, false, true, {"autostart off"},
       std::nullopt, false},
      {"first start with a session", std::nullopt, true, false, {"autostart on"}, true, true},
      {"switched off stays off", false, true, true, {"autostart off"}, false, false},
      {"on and present", true, false, true, {}, true, true},
  };
  for (const auto& c : cases) {
    // A new data folder for each case, so settings saved by one do not reach the next.
    test::DataDir data;
    // An unset choice is tested with no settings file at all, as on a first start.
    if (c.key) {
      State s;
      s.autostart = c.key;
      ASSERT_TRUE(save_state(s));
    }
    // Taken after the preparation above, so the last check can tell a file written by the sync
    // from one that was there already.
    auto before = std::filesystem::exists(state_path());
    FakeShell shell;
    shell.autostart = c.entry_before;
    EXPECT_EQ(sync_autostart(shell, c.stored), c.enabled) << c.name;
    // An entry that is already as wanted leads to no call, as in "on and present".
    EXPECT_EQ(shell.calls, c.calls) << c.name;
    EXPECT_EQ(load_state().autostart, c.key_after) << c.name;
    // The settings are written only when a stored session turns an unset key on.
    EXPECT_EQ(std::filesystem::exists(state_path()), before || (c.stored && !c.key)) << c.name;
  }
}

}  // namespace
}  // namespace brenx::shell
