// The real window under Xvfb: its size on the monitor, starting hidden, closing, a second launch
// with a Film link, signing in through the real page, and media played through the media server.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/paths.hpp"
#include "clips/sidecar.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "kit/child.hpp"
#include "kit/child_processes.hpp"
#include "kit/net.hpp"
#include "kit/program_env.hpp"
#include "kit/stuck_file.hpp"
#include "kit/temp_dir.hpp"
#include "kit/x11_windows.hpp"
#include "kit/xvfb.hpp"
#include "shell/media.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;
using shell::encode_path;

constexpr int kStartMs = 30000;  // a cold web view under a loaded CI machine
const std::string kTitle = "Brenx Kelvane";

// One program's private world: X server, bus, runtime, data and config folders.
struct Desktop {
  Xvfb x;
  TempDir home;
  Desktop(int w, int h) : x(w, h) {
    fs::create_directories(home / "runtime");
    ::chmod((home / "runtime").c_str(), 0700);
  }
  fs::path data_folder() const { return home / "data" / "Brenx Kelvane"; }
  EnvList env(EnvList extra = {}) const {
    EnvList e = private_program_env(home, x);
    for (auto [k, v] : EnvList{{"BRENX_DATA", ""}, {"BRENX_BRIDGE_PORT", ""}, {"BRENX_BRIDGE_TOKEN", ""}})
      e.emplace_back(k, v);
    for (auto& kv : extra) e.push_back(kv);
    return e;
  }
  std::optional<XWindowInfo> main_window() const { return main_window_titled(x.display(), kTitle); }
  std::optional<XWindowInfo> wait_viewable(bool viewable) const {
    std::optional<XWindowInfo> w;
    wait_until([&] {
      w = main_window();
      return w && w->viewable == viewable;
    }, kStartMs);
    return w;
  }
};

std::optional<Json> note(Child& app, const std::function<bool(const Json&)>& pred) {
  auto line = app.wait_line([&](const std::string& l) {
    if (!l.starts_with("NOTE ")) return false;
    auto j = Json::parse(l.substr(5), nullptr, false);
    return !j.is_discarded() && pred(j);
  }, kStartMs);
  if (!line) return std::nullopt;
  return Json::parse(line->substr(5));
}

// The environment of the program pointed at the fakes of the service and of Riot (tests/ui/ui_app),
// with its bridge on `port`, and `extra` settings of the fakes.
EnvList faked_program_env(const Desktop& desk, int port, const std::string& token,
                          EnvList extra = {}) {
  EnvList e{{"BRENX_UI_RIOT", "1"},
            {"BRENX_BRIDGE_PORT", std::to_string(port)},
            {"BRENX_BRIDGE_TOKEN", token},
            // The program talks only to the fakes on loopback.
            {"https_proxy", ""},
            {"HTTPS_PROXY", ""},
            // The session is sealed with the per-user key file (the private bus has no unlocked
            // keyring). An address where nothing listens, not an empty one: with none, GLib
            // starts a bus of its own on the X display, and that bus and the accessibility bus it
            // brings outlive the test.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desk.home / "runtime" / "no-bus").string()}};
  for (auto& kv : extra) e.push_back(kv);
  return desk.env(e);
}

// One command through the bridge on a client of its own, for calls that wait side by side (a
// client waits for one answer at a time): the status, 0 when no answer came, and the reply.
std::pair<int, Json> ask_bridge(int port, const std::string& token, const std::string& command, const Json& args,
                                std::chrono::seconds limit) {
  httplib::Client c("127.0.0.1", port);
  c.set_default_headers({{"X-Brenx-Token", token}});
  c.set_read_timeout(limit);
  auto r = c.Post("/ipc/" + command, args.dump(), "application/json");
  return r ? std::pair(r->status, Json::parse(r->body, nullptr, false)) : std::pair(0, Json());
}

// The program's commands through its bridge.
struct Bridge {
  httplib::Client client;
  Bridge(int port, const std::string& token) : client("127.0.0.1", port) {
    client.set_default_headers({{"X-Brenx-Token", token}});
  }
  // The command's reply, or an empty object when it failed or did not come.
  Json call(const std::string& command, const Json& args = Json::object()) {
    auto r = client.Post("/ipc/" + command, args.dump(), "application/json");
    if (!r || r->status != 200) return Json::object();
    return Json::parse(r->body, nullptr, false);
  }
  // One text field of the snapshot, "" when it is null or missing.
  std::string field(const char* key) {
    Json s = call("snapshot");
    return s.is_object() && s.contains(key) && s[key].is_string() ? s[key].get<std::string>() : "";
  }
};

bool ready(Child& app) {
  return app.wait_line([](const std::string& l) { return l == "READY"; }, kStartMs).has_value();
}

TEST(MainWindow, SizedToTheMonitorAndClosingHides) {
  struct Case {
    int screen_w, screen_h, w, h;
  } cases[] = {{1920, 1080, 1240, 820}, {1366, 768, 1240, 688}};
  for (const auto& c : cases) {
    Desktop desk(c.screen_w, c.screen_h);
    Child app({BRENX_PROGRAM}, desk.env());
    auto w = desk.wait_viewable(true);
    ASSERT_TRUE(w) << app.output();
    EXPECT_EQ(std::pair(w->width, w->height), std::pair(c.w, c.h)) << c.screen_w;
    EXPECT_EQ(std::pair(w->x, w->y), std::pair((c.screen_w - c.w) / 2, (c.screen_h - c.h) / 2));

    request_close(desk.x.display(), w->id);
    ASSERT_TRUE(desk.wait_viewable(false)) << app.output();
    EXPECT_TRUE(app.running());
    // The deep-link handler is registered as the program's own file.
    EXPECT_NE(read_text(desk.home / "data/applications/brenx-kelvane.desktop")
                  .find("MimeType=x-scheme-handler/brenx-kelvane;"),
              std::string::npos);
  }
}

TEST(MainWindow, HiddenWithSessionUntilASecondLaunchBringsAFilmLink) {
  Desktop desk(1600, 900);
  auto env = desk.env({{"BRENX_TEST_SESSION", "1"}, {"BRENX_TEST_PAGE", "/events.html"}});
  Child first({BRENX_FAKE_APP, "--hidden"}, env);
  ASSERT_TRUE(ready(first)) << first.output();
  ASSERT_TRUE(note(first, [](const Json& j) { return j.contains("loaded"); })) << first.output();
  auto w = desk.main_window();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->viewable);
  // A first start with a stored session turns start-with-session on.
  EXPECT_NE(read_text(desk.home / "config/autostart/brenx-kelvane.desktop").find("--hidden"),
            std::string::npos);

  Child second({BRENX_FAKE_APP, "brenx-kelvane://film?key=abc&life=2"}, env);
  EXPECT_EQ(second.wait_exit(kStartMs), 0) << second.output();
  EXPECT_TRUE(desk.wait_viewable(true)) << first.output();
  auto got = note(first, [](const Json& j) { return j.value("event", "") == "film-link"; });
  ASSERT_TRUE(got) << first.output();
  EXPECT_EQ(got->at("payload"), Json(nullptr));
  EXPECT_EQ(got->at("link"), (Json{{"key", "abc"}, {"life", 2}}));
}

// The real program, read through its loopback bridge as a page would: a link given at start
// waits until a page takes it, and a second launch with a link shows the hidden window, tells
// the pages and hands the link out once. That the page then opens the fight is the Film walk's.
TEST(RealProgram, FilmLinksReachThePageAtStartAndFromASecondLaunch) {
  Desktop desk(1600, 900);
  const int port = free_port();
  const std::string token = "film-link-test";
  auto env = desk.env({{"BRENX_BRIDGE_PORT", std::to_string(port)}, {"BRENX_BRIDGE_TOKEN", token}});
  Child app({BRENX_PROGRAM, "brenx-kelvane://film?key=first&life=1"}, env);
  auto w = desk.wait_viewable(true);
  ASSERT_TRUE(w) << app.output();
  const httplib::Headers auth{{"X-Brenx-Token", token}};
  auto take = [&] {
    httplib::Client bridge("127.0.0.1", port);
    auto r = bridge.Post("/ipc/film_take_link", auth, "{}", "application/json");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  EXPECT_EQ(take(), R"(200 {"key":"first","life":1})");
  EXPECT_EQ(take(), "200 null");

  request_close(desk.x.display(), w->id);
  ASSERT_TRUE(desk.wait_viewable(false)) << app.output();

  // A page of the main window listening for events.
  std::mutex mu;
  std::string heard;
  bool connected = false;
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    c.Get("/events?window=main", auth, [&](const char* data, std::size_t n) {
      std::lock_guard lock(mu);
      connected = true;
      heard.append(data, n);
      return !stop.load();
    });
  });
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return connected;
  }, kStartMs));

  Child second({BRENX_PROGRAM, "brenx-kelvane://film?key=abc&life=2"}, env);
  EXPECT_EQ(second.wait_exit(kStartMs), 0) << second.output();
  EXPECT_TRUE(desk.wait_viewable(true)) << app.output();
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard lock(mu);
    return heard.find(R"(data: {"event":"film-link","payload":null})") != std::string::npos;
  }, kStartMs)) << heard;
  stop = true;
  listener.join();
  // The window's own page hears the event too and takes the link at once when its process is
  // awake, so this reader may come second: the link is handed out once, to whichever asks first.
  const std::string first_take = take();
  EXPECT_TRUE(first_take == R"(200 {"key":"abc","life":2})" || first_take == "200 null") << first_take;
  EXPECT_EQ(take(), "200 null");
}

TEST(MainWindow, PagesCannotLeaveTheProgram) {
  Desktop desk(1280, 900);
  Child app({BRENX_FAKE_APP}, desk.env({{"BRENX_TEST_PAGE", "/nav.html"}}));
  auto got = note(app, [](const Json& j) { return j.contains("stayed"); });
  ASSERT_TRUE(got) << app.output();
  EXPECT_EQ(got->at("stayed"), "brenx://app/nav.html");
  EXPECT_EQ(got->at("opened"), false);
  // No notification-area host runs under Xvfb: the program says so and goes on.
  EXPECT_NE(app.output().find("LOG No notification area is running"), std::string::npos);
}

// A page asks the same question again and again, as the main page's poll does: a reply that did
// not change comes from the shell as "=" and the page reads it as the text it stands for; a
// changed one, a call with arguments, and a page that holds nothing get the whole text.
TEST(MainWindow, AnUnchangedReplyComesShortAndReadsAsBefore) {
  Desktop desk(1280, 900);
  Child app({BRENX_FAKE_APP}, desk.env({{"BRENX_TEST_PAGE", "/same.html"}}));
  auto got = note(app, [](const Json& j) { return j.contains("first"); });
  ASSERT_TRUE(got) << app.output();
  const Json first = {{"text", R"({"ok":{"value":"first"}})"}, {"value", {{"value", "first"}}}};
  const Json changed = {{"text", R"({"ok":{"value":"changed"}})"}, {"value", {{"value", "changed"}}}};
  EXPECT_EQ(got->at("first"), first);
  EXPECT_EQ(got->at("again"), first);
  EXPECT_EQ(got->at("changed"), changed);
  EXPECT_EQ(got->at("together"), (Json{changed, changed}));
  EXPECT_EQ(got->at("shell"), (Json{{"held", "="},
                                    {"fresh", R"({"ok":{"value":"changed"}})"},
                                    {"withArgs", R"({"ok":{"value":"changed"}})"}}));
}

TEST(Leaving, WaitsForTheStepsBeforeExit) {
  Desktop desk(1280, 900);
  Child app({BRENX_FAKE_APP}, desk.env({{"BRENX_TEST_PAGE", "/exit.html"}}));
  EXPECT_EQ(app.wait_exit(kStartMs), 3) << app.output();
  EXPECT_NE(app.output().find("BEFORE-EXIT"), std::string::npos) << app.output();
}

// A process's start time (the 22nd field of its stat), or nothing once it has ended (a zombie
// counts as ended): a process id given to another process since reads as another start.
std::string start_time(int pid) {
  const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

// The web processes of the program `parent` that still run, with their start times: one that has
// ended may still be listed until it is reaped.
std::vector<std::pair<int, std::string>> running_web_processes(int parent) {
  std::vector<std::pair<int, std::string>> out;
  for (int pid : child_processes("WebKitWebProces", parent))
    if (std::string start = start_time(pid); !start.empty()) out.emplace_back(pid, start);
  return out;
}

// The program's web process ends with the program however the program ends, also when the web
// process no longer answers (stopped here, standing for a main thread stuck in a media state
// change); its network process ends too.
TEST(Leaving, TheWebProcessEndsWithTheProgramEvenWhenItIsStuck) {
  // The crash dumps no core.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct Way {
    const char* name;
    int signal;  // 0: the program is asked to leave, as its tray's Quit does
  };
  for (const Way& way : {Way{"Quit", 0}, Way{"SIGKILL", SIGKILL}, Way{"a crash", SIGABRT}}) {
    SCOPED_TRACE(way.name);
    Desktop desk(1280, 900);
    const int port = free_port();
    const std::string token = "leaving-test";
    Child app({BRENX_FAKE_APP}, desk.env({{"BRENX_TEST_PAGE", "/leave.html"},
                                          {"BRENX_BRIDGE_PORT", std::to_string(port)},
                                          {"BRENX_BRIDGE_TOKEN", token}}));
    ASSERT_TRUE(note(app, [](const Json& j) { return j.contains("loaded"); })) << app.output();
    // The kernel ends the stopped members of a process group that is left without a parent in the
    // session (SIGHUP) when the program ends, which it does not to a web process whose main thread
    // is stuck: a process of the test's stays in the program's group, as the shell that started
    // a job does.
    const pid_t keeper = ::fork();
    if (keeper == 0) {
      ::setpgid(0, app.pid());
      for (;;) ::pause();
    }
    ASSERT_GT(keeper, 0);
    struct Keeper {
      pid_t pid;
      ~Keeper() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    } kept{keeper};
    ASSERT_TRUE(wait_until([&] { return ::getpgid(keeper) == app.pid(); }, 5000));
    const auto web = child_processes("WebKitWebProces", app.pid());
    const auto network = child_processes("WebKitNetworkPr", app.pid());
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(network.size(), 1u);
    const std::string web_start = start_time(web[0]), network_start = start_time(network[0]);
    ASSERT_FALSE(web_start.empty() || network_start.empty());
    ASSERT_EQ(::kill(web[0], SIGSTOP), 0);
    if (way.signal) {
      ASSERT_EQ(::kill(app.pid(), way.signal), 0);
    } else {
      httplib::Client bridge("127.0.0.1", port);
      ASSERT_TRUE(bridge.Post("/ipc/test_exit", {{"X-Brenx-Token", token}}, "{}", "application/json"));
    }
    ASSERT_TRUE(app.wait_exit(kStartMs)) << app.output();
    EXPECT_TRUE(wait_until([&] { return start_time(web[0]) != web_start; }, 30000))
        << "the stuck web process outlived the program";
    EXPECT_TRUE(wait_until([&] { return start_time(network[0]) != network_start; }, 30000))
        << "the network process outlived the program";
  }
}

TEST(MainWindow, WithoutSessionHiddenStillShows) {
  Desktop desk(1600, 900);
  Child app({BRENX_FAKE_APP, "--hidden"}, desk.env());
  EXPECT_TRUE(desk.wait_viewable(true)) << app.output();
}

// The screen as raw RGB, through ImageMagick's import.
struct Shot {
  int w = 0, h = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    auto i = static_cast<std::size_t>((y * w + x) * 3);
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
};

Shot screenshot(const Desktop& desk, int w, int h, const fs::path& png = {}) {
  Command cmd;
  cmd.program = "/usr/bin/import";
  cmd.env = desk.x.env();
  cmd.args = {"-window", "root", "-depth", "8", "rgb:-"};
  RunOptions limited;
  limited.timeout_ms = 20000;
  auto r = run_process(cmd, limited);
  Shot s{w, h, r ? r->out : ""};
  if (!png.empty()) {
    cmd.args = {"-window", "root", png.string()};
    (void)run_process(cmd, limited);
  }
  return s;
}

// Pixels of the screen near one colour, inside a rectangle.
int pixels_near(const Shot& s, int x0, int y0, int x1, int y1, std::array<int, 3> rgb) {
  int count = 0;
  for (int y = std::max(0, y0); y < std::min(s.h, y1); ++y)
    for (int x = std::max(0, x0); x < std::min(s.w, x1); ++x) {
      auto p = s.at(x, y);
      if (std::abs(p[0] - rgb[0]) < 24 && std::abs(p[1] - rgb[1]) < 24 && std::abs(p[2] - rgb[2]) < 24)
        ++count;
    }
  return count;
}

// A new user in the real window: the sign-in ask of the real page, typed into through X against
// the fake service, then the opt-in, then the connected status drawn in the top strip. The
// program's state is read through its loopback bridge; the page is only driven through the window.
TEST(MainWindow, SignInThroughThePageShowsConnected) {
  const int sw = 1366, sh = 768;
  Desktop desk(sw, sh);
  const int port = free_port();
  const std::string token = "gui-test-token";
  Child app({BRENX_UI_APP}, faked_program_env(desk, port, token));
  auto w = desk.wait_viewable(true);
  ASSERT_TRUE(w) << app.output();
  Bridge bridge(port, token);
  auto snapshot = [&] { return bridge.call("snapshot"); };
  auto field = [&](const char* key) { return bridge.field(key); };
  ASSERT_TRUE(wait_until([&] { return field("ask") == "signin"; }, kStartMs))
      << app.output();

  // The page focuses the first field when the ask appears; a click there gives the window the
  // keyboard as well.
  const int cx = w->x + w->width / 2, cy = w->y + w->height / 2;
  Shot shot;
  bool asked = wait_until([&] {
    shot = screenshot(desk, sw, sh);
    // The red "Sign in" button under the fields.
    return pixels_near(shot, cx - 200, cy, cx + 200, cy + 200, {0xD9, 0x2D, 0x3A}) > 2000;
  }, 2 * kStartMs);
  fs::path ask_png = fs::path(BRENX_SHOT_DIR) / "sign-in-ask.png";
  shot = screenshot(desk, sw, sh, ask_png);
  ASSERT_TRUE(asked) << "no sign-in ask drawn; see " << ask_png << "\n" << app.output();
  ASSERT_TRUE(xdotool(desk.x, {"mousemove", std::to_string(cx), std::to_string(cy - 5), "click", "1"}));
  ASSERT_TRUE(xdotool(desk.x, {"type", "--delay", "30", "ana"}));
  ASSERT_TRUE(xdotool(desk.x, {"key", "Tab"}));
  ASSERT_TRUE(xdotool(desk.x, {"type", "--delay", "30", "right-password"}));
  ASSERT_TRUE(xdotool(desk.x, {"key", "Return"}));

  ASSERT_TRUE(wait_until([&] { return field("ask") == "optin"; }, kStartMs))
      << snapshot().dump() << "\n" << app.output();
  // The ask is drawn at the next poll; then Tab reaches "Continue".
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  ASSERT_TRUE(xdotool(desk.x, {"key", "Tab", "Return"}));

  // The identity confirmed, the watcher reports connected; the page shows it at its next poll.
  ASSERT_TRUE(wait_until([&] { return field("status") == "connected"; }, 60000))
      << snapshot().dump() << "\n" << app.output();
  // The capsule: a green dot, and a pill as wide as "Connected" (right edge about 340 px into the
  // window; "Syncing" ends near 320, the longer words further right).
  auto pill_right = [&](const Shot& s) {
    int right = 0;
    for (int y = w->y + 14; y < w->y + 34; ++y)
      for (int x = w->x + 200; x < w->x + 700; ++x) {
        auto p = s.at(x, y);
        if (std::abs(p[0] - 10) + std::abs(p[1] - 12) + std::abs(p[2] - 15) > 24) right = std::max(right, x - w->x);
      }
    return right;
  };
  fs::path png = fs::path(BRENX_SHOT_DIR) / "signed-in-connected.png";
  bool drawn = wait_until([&] {
    shot = screenshot(desk, sw, sh);
    int right = pill_right(shot);
    return pixels_near(shot, w->x + 200, w->y, w->x + 500, w->y + 48, {0x3F, 0xBF, 0x7F}) >= 12 &&
           right > 328 && right < 352;
  }, 20000);
  shot = screenshot(desk, sw, sh, png);
  EXPECT_TRUE(drawn) << "no connected status drawn (pill ends at " << pill_right(shot) << "); see "
                     << png << "\n" << app.output();
  EXPECT_EQ(field("brenx_user"), "ana");
}

// The web process behind the windows ends while the program runs (the engine crashed, or the
// out-of-memory killer took it): each window loads its page again, the main one and a closed
// pop-out alike, in one new web process; the main page takes the keyboard and reaches the
// program, the log tells of the end once, and the guard ends the new web process with the
// program as it would have ended the first.
TEST(MainWindow, AnEndedWebProcessIsStartedAgainAndItsPageAnswers) {
  const int sw = 1920, sh = 1080;
  Desktop desk(sw, sh);
  const int port = free_port();
  const std::string token = "web-process-token";
  Child app({BRENX_UI_APP}, faked_program_env(desk, port, token));
  auto w = desk.wait_viewable(true);
  ASSERT_TRUE(w) << app.output();
  ASSERT_EQ(std::pair(w->width, w->height), std::pair(1240, 820));
  Bridge bridge(port, token);
  ASSERT_TRUE(wait_until([&] { return bridge.field("ask") == "signin"; }, kStartMs)) << app.output();
  // A second window, shown and closed: its page stays loaded in the same web process.
  auto popout = [&] {
    auto found = windows_titled(desk.x.display(), "Brenx \u00B7 Lobby");
    return found.empty() ? std::nullopt : std::optional(found[0]);
  };
  bridge.call("popout_open");
  auto popout_viewable = [&](bool viewable) {
    return wait_until([&] {
      const auto p = popout();
      return p && p->viewable == viewable;
    }, kStartMs);
  };
  ASSERT_TRUE(popout_viewable(true)) << app.output();
  request_close(desk.x.display(), popout()->id);
  ASSERT_TRUE(popout_viewable(false)) << app.output();

  // The sign-in's red button, and the text drawn in "Email or username" (its caret counts too).
  const int cx = w->x + w->width / 2, cy = w->y + w->height / 2;
  auto asked = [&](const Shot& s) {
    return pixels_near(s, cx - 200, cy, cx + 200, cy + 200, {0xD9, 0x2D, 0x3A}) > 2000;
  };
  auto text_in_field = [&](const Shot& s) {
    return pixels_near(s, cx - 190, cy - 18, cx + 190, cy + 8, {0xE8, 0xEA, 0xED});
  };
  Shot shot;
  auto shown = [&](const std::function<bool(const Shot&)>& pred) {
    return wait_until([&] {
      shot = screenshot(desk, sw, sh);
      return pred(shot);
    }, 2 * kStartMs);
  };
  auto type_in_field = [&](const std::string& text) {
    return xdotool(desk.x, {"mousemove", std::to_string(cx), std::to_string(cy - 5), "click", "1"}) &&
           xdotool(desk.x, {"type", "--delay", "30", text});
  };
  ASSERT_TRUE(shown(asked)) << app.output();
  const int empty = text_in_field(shot);
  // Text in the field marks the first page's picture, which a window without a web process keeps.
  ASSERT_TRUE(type_in_field("first page"));
  ASSERT_TRUE(shown([&](const Shot& s) { return text_in_field(s) > empty + 60; })) << app.output();
  const int marked = text_in_field(shot);

  const auto web = child_processes("WebKitWebProces", app.pid());
  ASSERT_EQ(web.size(), 1u);
  const std::string web_start = start_time(web[0]);
  ASSERT_FALSE(web_start.empty());
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);

  auto running_web = [&] { return running_web_processes(app.pid()); };
  ASSERT_TRUE(wait_until([&] {
    const auto now = running_web();
    return !now.empty() && now[0] != std::pair(web[0], web_start);
  }, kStartMs)) << "no new web process\n" << app.output();
  const auto [new_web, new_start] = running_web()[0];
  // The page is drawn anew: the sign-in, without the text in its field.
  ASSERT_TRUE(shown([&](const Shot& s) { return asked(s) && text_in_field(s) + 40 < marked; }))
      << app.output();
  ASSERT_TRUE(type_in_field("abc"));
  const fs::path png = fs::path(BRENX_SHOT_DIR) / "web-process-ended-typed.png";
  const bool typed = shown([&](const Shot& s) { return text_in_field(s) > empty + 15; });
  screenshot(desk, sw, sh, png);
  ASSERT_TRUE(typed) << "the typed text is not drawn; see " << png << "\n" << app.output();
  // The new page's calls reach the program: the sign-in with the name typed.
  ASSERT_TRUE(xdotool(desk.x, {"key", "Tab"}));
  ASSERT_TRUE(xdotool(desk.x, {"type", "--delay", "30", "right-password"}));
  ASSERT_TRUE(xdotool(desk.x, {"key", "Return"}));
  ASSERT_TRUE(wait_until([&] { return bridge.field("ask") == "optin"; }, kStartMs))
      << bridge.call("snapshot").dump() << "\n" << app.output();
  EXPECT_EQ(bridge.field("brenx_user"), "abc");
  // Both pages were loaded again by now, in the one process.
  EXPECT_EQ(running_web(), (std::vector{std::pair(new_web, new_start)}));
  const Json log = bridge.call("snapshot").value("log", Json::array());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Json& line) {
    return line.is_string() && line.get<std::string>().find("The web process of the windows") != std::string::npos;
  }), 1) << log.dump();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const Json& line) {
    return line.is_string() &&
           line.get<std::string>().ends_with(
               "The web process of the windows crashed. Loading the pages of lobby-popout, main again.");
  })) << log.dump();

  ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
  ASSERT_TRUE(app.wait_exit(kStartMs));
  EXPECT_TRUE(wait_until([&] { return start_time(new_web) != new_start; }, 30000))
      << "the new web process outlived the program";
}

// A web process that keeps ending right after its page has loaded: the window loads its page
// again three times, and at the fourth end within the minute it says that it waits for the
// minute to pass instead, in the log and in the window itself, where no page can draw; the
// sentence goes when the page is loaded again.
TEST(MainWindow, AWebProcessThatKeepsEndingIsStartedAgainAtMostThreeTimesAMinute) {
  const int sw = 1280, sh = 900;
  Desktop desk(sw, sh);
  Child app({BRENX_FAKE_APP}, desk.env({{"BRENX_TEST_PAGE", "/leave.html"}}));
  const auto w = desk.wait_viewable(true);
  ASSERT_TRUE(w) << app.output();
  // Light text in the window's middle, where the sentence is centred: the test page draws
  // nothing light, and a window without its page draws only its dark ground.
  const int cx = w->x + w->width / 2, cy = w->y + w->height / 2;
  auto sentence = [&](const Shot& s) {
    return pixels_near(s, cx - 320, cy - 80, cx + 320, cy + 80, {0xE8, 0xEA, 0xED});
  };
  // The page's dark "Loaded." at its top left, apart from the window's ground (#0E1013): the
  // view is in the window and drawn.
  auto page_text = [&](const Shot& s) {
    int n = 0;
    for (int y = w->y + 4; y < w->y + 40; ++y)
      for (int x = w->x + 4; x < w->x + 120; ++x) {
        const auto p = s.at(x, y);
        n += std::abs(p[0] - 0x0E) + std::abs(p[1] - 0x10) + std::abs(p[2] - 0x13) > 30;
      }
    return n;
  };
  auto told = [&](const std::string& line) {
    const std::string out = app.output();
    int n = 0;
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  auto loads = [&] { return told(R"(NOTE {"loaded":true})"); };
  for (int load = 1; load <= 4; ++load) {
    ASSERT_TRUE(wait_until([&] { return loads() == load; }, kStartMs)) << load << "\n" << app.output();
    const auto web = running_web_processes(app.pid());
    ASSERT_EQ(web.size(), 1u) << app.output();
    ASSERT_EQ(::kill(web[0].first, SIGKILL), 0);
  }
  const std::string reloaded = "LOG The web process of the windows crashed. Loading the page of main again.";
  const std::string held =
      "LOG The web process of the windows crashed. The page of main was loaded again 3 times "
      "within a minute: it is loaded again in ";
  ASSERT_TRUE(app.wait_line([&](const std::string& l) { return l.starts_with(held); }, kStartMs))
      << app.output();
  EXPECT_EQ(told(reloaded), 3) << app.output();
  EXPECT_EQ(loads(), 4) << app.output();

  Shot shot;
  const fs::path png = fs::path(BRENX_SHOT_DIR) / "web-process-held.png";
  const bool said = wait_until([&] {
    shot = screenshot(desk, sw, sh);
    return sentence(shot) > 300;
  }, kStartMs);
  screenshot(desk, sw, sh, png);
  ASSERT_TRUE(said) << "no sentence drawn (" << sentence(shot) << " light pixels); see " << png
                    << "\n" << app.output();
  // The sentence fits the window as it was.
  const auto held_window = desk.main_window();
  ASSERT_TRUE(held_window);
  EXPECT_EQ(std::pair(held_window->width, held_window->height), std::pair(w->width, w->height));
  // The minute passes: the page is loaded again in place of the sentence.
  ASSERT_TRUE(wait_until([&] { return loads() == 5; }, 60000 + kStartMs)) << app.output();
  const fs::path back_png = fs::path(BRENX_SHOT_DIR) / "web-process-held-back.png";
  const bool gone = wait_until([&] {
    shot = screenshot(desk, sw, sh);
    return sentence(shot) == 0 && page_text(shot) > 20;
  }, kStartMs);
  screenshot(desk, sw, sh, back_png);
  EXPECT_TRUE(gone) << "the page is not back (" << sentence(shot) << " light pixels, "
                    << page_text(shot) << " of its text); see " << back_png << "\n"
                    << app.output();
}

// The web process ends, and each new one the window starts ends too the moment it exists, before
// it could say who it is to the engine (the out-of-memory killer while memory is still short, an
// engine that dies at its start): the program lives through every end, and once the ends stop the
// window's page is back, drawn and answering.
TEST(MainWindow, AWebProcessEndedAsItStartsLeavesTheProgramRunning) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int sw = 1280, sh = 900;
  Desktop desk(sw, sh);
  const int port = free_port();
  const std::string token = "early-end-token";
  Child app({BRENX_UI_APP}, faked_program_env(desk, port, token));
  auto w = desk.wait_viewable(true);
  ASSERT_TRUE(w) << app.output();
  Bridge bridge(port, token);
  ASSERT_TRUE(wait_until([&] { return bridge.field("ask") == "signin"; }, kStartMs)) << app.output();
  const int cx = w->x + w->width / 2, cy = w->y + w->height / 2;
  Shot shot;
  auto asked = [&] {
    return wait_until([&] {
      shot = screenshot(desk, sw, sh);
      return pixels_near(shot, cx - 200, cy, cx + 200, cy + 200, {0xD9, 0x2D, 0x3A}) > 2000;
    }, 2 * kStartMs);
  };
  ASSERT_TRUE(asked()) << app.output();
  auto web = running_web_processes(app.pid());
  ASSERT_EQ(web.size(), 1u) << app.output();
  std::vector<int> ended{web[0].first};
  ASSERT_EQ(::kill(web[0].first, SIGKILL), 0);
  // The page is loaded again three times a minute: each of those three new processes is ended
  // soon after it shows (looked for every millisecond), before it could have said who it is.
  for (const int after_ms : {0, 50, 100}) {
    SCOPED_TRACE(after_ms);
    int fresh = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartMs);
    while (!fresh && app.running() && std::chrono::steady_clock::now() < until) {
      for (int pid : child_processes("WebKitWebProces", app.pid()))
        if (std::ranges::find(ended, pid) == ended.end()) fresh = pid;
      if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(fresh, 0) << "no new web process\n" << app.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    ASSERT_EQ(::kill(fresh, SIGKILL), 0);
    ended.push_back(fresh);
    // The engine learns of the end, and the program with it, within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(app.running()) << "the program ended with status " << app.wait_exit(0).value_or(-1)
                               << "\n" << app.output();
  }
  // The ends stop: after the minute's wait the page is loaded in a process that stays.
  auto logged = [&](const std::string& part) {
    const Json log = bridge.call("snapshot").value("log", Json::array());
    return std::count_if(log.begin(), log.end(), [&](const Json& line) {
      return line.is_string() && line.get<std::string>().find(part) != std::string::npos;
    });
  };
  ASSERT_TRUE(wait_until([&] { return logged("it is loaded again in ") == 1; }, kStartMs))
      << bridge.call("snapshot").value("log", Json::array()).dump() << "\n" << app.output();
  EXPECT_EQ(logged("The web process of the windows crashed."), 4);
  ASSERT_TRUE(wait_until([&] {
    const auto now = running_web_processes(app.pid());
    return now.size() == 1 && std::ranges::find(ended, now[0].first) == ended.end();
  }, 90000)) << app.output();
  const bool back = asked();
  const fs::path png = fs::path(BRENX_SHOT_DIR) / "web-process-ended-as-it-started.png";
  screenshot(desk, sw, sh, png);
  ASSERT_TRUE(back) << "no sign-in drawn; see " << png << "\n" << app.output();
  // The page's own calls reach the program: a sign-in typed into the window.
  ASSERT_TRUE(xdotool(desk.x, {"mousemove", std::to_string(cx), std::to_string(cy - 5), "click", "1"}));
  ASSERT_TRUE(xdotool(desk.x, {"type", "--delay", "30", "ana"}));
  ASSERT_TRUE(xdotool(desk.x, {"key", "Tab"}));
  ASSERT_TRUE(xdotool(desk.x, {"type", "--delay", "30", "right-password"}));
  ASSERT_TRUE(xdotool(desk.x, {"key", "Return"}));
  ASSERT_TRUE(wait_until([&] { return bridge.field("ask") == "optin"; }, kStartMs))
      << bridge.call("snapshot").dump() << "\n" << app.output();
  EXPECT_TRUE(app.running());
}

// The maker's service answers the first sync's check with arrays nested 100,000 deep (200 KB):
// that pass fails with a sentence, the program keeps running, and the next pass is up to date.
TEST(RealProgram, ADeepAnswerToTheSyncCheckFailsOnlyThatPass) {
  Desktop desk(1280, 800);
  const int port = free_port();
  const std::string token = "deep-answer-token";
  Child app({BRENX_UI_APP}, faked_program_env(desk, port, token,
                                              {{"BRENX_UI_MATCHES", "1"}, {"BRENX_UI_DEEP_CHECKS", "1"}}));
  Bridge bridge(port, token);
  auto call = [&](const std::string& command, const Json& args = Json::object()) {
    return bridge.call(command, args);
  };
  auto field = [&](const char* key) { return bridge.field(key); };
  auto logged = [&](const std::string& part) {
    Json s = call("snapshot");
    if (!s.is_object() || !s.contains("log") || !s["log"].is_array()) return false;
    for (const auto& line : s["log"])
      if (line.is_string() && line.get<std::string>().find(part) != std::string::npos) return true;
    return false;
  };
  // A cold web view beside the fakes on a loaded machine: the start takes longer than a plain one.
  ASSERT_TRUE(wait_until([&] { return field("ask") == "signin"; }, 2 * kStartMs)) << app.output();
  call("sign_in", {{"identifier", "ana"}, {"password", "right-password"}});
  ASSERT_TRUE(wait_until([&] { return field("ask") == "optin"; }, 60000)) << app.output();
  call("opt_in", {{"agreed", true}});

  // The first pass meets the deep answer and ends with the service's failure class.
  ASSERT_TRUE(wait_until(
      [&] { return !app.running() || logged("Sync pass failed: reading Brenx's answer"); }, 60000))
      << app.output();
  ASSERT_TRUE(app.running()) << "the program ended with status " << app.wait_exit(0).value_or(-1)
                             << "\n" << app.output();
  EXPECT_EQ(field("status"), "problem");
  EXPECT_TRUE(field("detail").starts_with("Can't reach Brenx right now.")) << field("detail");

  // The next pass, after the wait that follows a failed one, checks again and ends up to date.
  EXPECT_TRUE(wait_until([&] { return field("detail") == "Up to date."; }, 90000))
      << field("detail") << "\n" << app.output();
  EXPECT_TRUE(app.running());
  const std::string out = app.output();
  std::size_t checks = 0;
  const std::string check = "SERVICE POST /api/kelvane/sync/check";
  for (std::size_t at = out.find(check); at != std::string::npos; at = out.find(check, at + 1))
    ++checks;
  EXPECT_EQ(checks, 2u) << out;
}

// Clip Studio's folder moved to another drive behind a link, and that drive stops answering for
// one project file (a FIFO in its place) beside a readable project, and for one record of the
// music cache. While the project list and the cached tracks wait on them, the window's own
// commands answer, through the window's thread as the page's calls go; then the list answers
// with the readable project and the log names the one left out, the cached tracks answer with the
// readable one, and opening the stuck project answers with a sentence.
TEST(RealProgram, AProjectFileThatNeverAnswersHoldsOnlyItsOwnCommands) {
  using namespace std::chrono_literals;
  // The read bound, shortened; the window's commands must answer far below it.
  constexpr auto kStall = 15s;
  constexpr auto kQuick = 5s;
  Desktop desk(1280, 800);
  const fs::path drive = desk.home / "other drive" / "studio";
  fs::create_directories(drive / "projects");
  fs::create_directories(drive / "music-cache");
  fs::create_directories(desk.data_folder());
  fs::create_directory_symlink(drive, desk.data_folder() / "studio");
  write_text(drive / "music-cache" / "t-ok.m4a", "abc");
  write_text(drive / "music-cache" / "t-ok.json",
             Json{{"trackId", "t-ok"}, {"sha256", std::string(64, '0')}, {"bytes", 3},
                  {"verifiedMs", 1}, {"lastUsedMs", 1}, {"track", nullptr}}.dump());
  write_text(drive / "music-cache" / "t-stuck.m4a", "abc");

  const int port = free_port();
  const std::string token = "stuck-project-token";
  Child app({BRENX_UI_APP},
            faked_program_env(desk, port, token,
                              {{"BRENX_UI_READ_STALL_MS", std::to_string(std::chrono::milliseconds(kStall).count())}}));
  ASSERT_TRUE(desk.wait_viewable(true)) << app.output();
  auto ask = [&](const std::string& command, const Json& args, std::chrono::seconds limit) {
    return ask_bridge(port, token, command, args, limit);
  };
  ASSERT_TRUE(wait_until([&] { return ask("snapshot", Json::object(), kQuick).first == 200; }, kStartMs))
      << app.output();
  const auto saved = ask("studio_project_save", {{"project", {{"name", "Readable"}}}}, 60s);
  ASSERT_EQ(saved.first, 200) << saved.second.dump();
  const std::string id = saved.second.value("id", "");
  ASSERT_TRUE(fs::exists(drive / "projects" / (id + ".json")));
  // The waiting calls are declared first: the stuck files go first, letting go whatever still
  // waits on them, so that a failed check does not wait out the calls.
  std::future<std::pair<int, Json>> list, cached;
  test::StuckFile stuck_project(drive / "projects" / "p_stuck.json");
  test::StuckFile stuck_record(drive / "music-cache" / "t-stuck.json");

  list = std::async(std::launch::async, [&] { return ask("studio_projects_list", Json::object(), 120s); });
  cached = std::async(std::launch::async, [&] { return ask("studio_music_cached", Json::object(), 120s); });
  for (int round = 0; round < 3; ++round) {
    for (const char* command : {"snapshot", "film_list", "clips_list"}) {
      const auto answer = ask(command, Json::object(), kQuick);
      ASSERT_EQ(answer.first, 200) << command << " got no answer while the list waits (round " << round << ")";
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(list.wait_for(0s), std::future_status::timeout) << "the list did not wait for the file";

  ASSERT_EQ(list.wait_for(kStall + 60s), std::future_status::ready) << "the list waits for ever";
  const auto listed = list.get();
  ASSERT_EQ(listed.first, 200) << listed.second.dump();
  ASSERT_EQ(listed.second.size(), 1u) << listed.second.dump();
  EXPECT_EQ(listed.second[0]["id"], id);
  EXPECT_EQ(listed.second[0]["name"], "Readable");
  const Json log = ask("snapshot", Json::object(), kQuick).second.value("log", Json::array());
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const Json& line) {
    return line.is_string() && line.get<std::string>().ends_with(
        "Clip Studio: the project file \"p_stuck.json\" could not be read in time and is left out of the list.");
  })) << log.dump();
  ASSERT_EQ(cached.wait_for(kStall + 60s), std::future_status::ready) << "the cached tracks wait for ever";
  EXPECT_EQ(cached.get(), std::pair(200, Json::array({"t-ok"})));

  const auto opened = ask("studio_project_get", {{"id", "p_stuck"}}, 120s);
  EXPECT_EQ(opened, std::pair(400, Json{{"error", "That project file could not be read in time"}}));
}

// A 10-second test pattern encoded to `file`.
void encode_test_clip(const fs::path& file) {
  auto made = run_process(Command{"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=30:d=10",
                                             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                             file.string()}});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err_tail : made.error().full());
}

// "plain.mp4" in `clips`, a triple kill with a record that answers.
ClipMeta make_plain_clip(const fs::path& clips) {
  encode_test_clip(clips / "plain.mp4");
  ClipMeta meta;
  meta.file = (clips / "plain.mp4").string();
  meta.kind = "triple";
  meta.created_ms = 1'700'000'000'000;
  meta.duration_ms = 10000;
  meta.kills = {3000, 5000, 7000};
  meta.marks_checked = true;
  EXPECT_TRUE(write_clip_meta(meta));
  return meta;
}

// The real program with a clip whose record never answers (a FIFO in its place) beside a
// readable one: a montage naming both answers with the readable clip alone and the log names the
// one left out, and the readable clip's thumbnail is made meanwhile, all through the bridge.
TEST(RealProgram, AClipRecordThatNeverAnswersLeavesItsMontageAndThumbnailsAnswering) {
  using namespace std::chrono_literals;
  Desktop desk(1280, 800);
  const fs::path clips = desk.data_folder() / "clips";
  fs::create_directories(clips);
  const ClipMeta meta = make_plain_clip(clips);
  encode_test_clip(clips / "s.mp4");
  ASSERT_FALSE(HasFailure());

  const int port = free_port();
  const std::string token = "stuck-clip-token";
  Child app({BRENX_UI_APP}, faked_program_env(desk, port, token, {{"BRENX_UI_READ_STALL_MS", "3000"}}));
  ASSERT_TRUE(desk.wait_viewable(true)) << app.output();
  auto ask = [&](const std::string& command, const Json& args) { return ask_bridge(port, token, command, args, 120s); };
  ASSERT_TRUE(wait_until([&] { return ask("snapshot", Json::object()).first == 200; }, kStartMs)) << app.output();
  test::StuckFile stuck(clips / "s.json");

  auto montage = std::async(std::launch::async, [&] {
    return ask("studio_auto_montage", {{"files", Json::array({"s.mp4", "plain.mp4"})}, {"template", "ace"}});
  });
  const auto thumb = ask("clips_thumbnail", {{"file", meta.file}});
  EXPECT_EQ(thumb.first, 200) << thumb.second.dump();
  ASSERT_EQ(montage.wait_for(120s), std::future_status::ready) << "the montage got no answer";
  const auto made = montage.get();
  ASSERT_EQ(made.first, 200) << made.second.dump() << "\n" << app.output();
  ASSERT_EQ(made.second["items"].size(), 1u) << made.second.dump();
  EXPECT_EQ(made.second["items"][0]["file"], "plain.mp4");
  // The page lists the clips too, and whichever list meets the stuck record first tells of it
  // ("... left out of the montage." or "... left out of the list."), once.
  const Json log = ask("snapshot", Json::object()).second.value("log", Json::array());
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Json& line) {
    return line.is_string() &&
           line.get<std::string>().find("the clip record \"s.json\" could not be read in time and is left out of the ") !=
               std::string::npos;
  }), 1) << log.dump();
}

// The real program with a hundred clip records that never answer for each list (a drive that
// stopped answering while its folder listing still comes back) beside a readable clip named
// after them, through the bridge with the window up: the first montage, Clip Studio home's
// project list and clip list each answer within about one read bound, not one a record nor one
// for every few dozen, with the readable clip, and the log names each record left out once. Each
// list has records of its own, none found stuck before it.
TEST(RealProgram, ManyClipRecordsThatNeverAnswerCostEachListOneBound) {
  using namespace std::chrono_literals;
  constexpr auto kStall = 3s;
  Desktop desk(1280, 800);
  const fs::path clips = desk.data_folder() / "clips";
  fs::create_directories(clips);
  const ClipMeta meta = make_plain_clip(clips);
  ASSERT_FALSE(HasFailure());
  auto names = [](const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < 100; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  // Each clip's record answers at first; a list's own stop answering just before it asks.
  for (const char* prefix : {"m", "p", "c"})
    for (const std::string& name : names(prefix)) {
      ClipMeta copy = meta;
      copy.file = (clips / (name + ".mp4")).string();
      fs::copy_file(clips / "plain.mp4", copy.file);
      ASSERT_TRUE(write_clip_meta(copy));
    }
  auto files = [&](const std::string& prefix) {
    Json out = Json::array();
    for (const std::string& name : names(prefix)) out.push_back(name + ".mp4");
    out.push_back("plain.mp4");
    return out;
  };

  const int port = free_port();
  const std::string token = "stuck-records-token";
  Child app({BRENX_UI_APP},
            faked_program_env(desk, port, token,
                              {{"BRENX_UI_READ_STALL_MS", std::to_string(std::chrono::milliseconds(kStall).count())}}));
  ASSERT_TRUE(desk.wait_viewable(true)) << app.output();
  auto ask = [&](const std::string& command, const Json& args) { return ask_bridge(port, token, command, args, 120s); };
  ASSERT_TRUE(wait_until([&] { return ask("snapshot", Json::object()).first == 200; }, kStartMs)) << app.output();
  // Home's projects name its clips while their records still answer, as many a project as one
  // may hold.
  const Json home = files("p");
  for (std::size_t from = 0; from < home.size(); from += 40) {
    Json items = Json::array();
    for (std::size_t i = from; i < std::min(home.size(), from + 40); ++i)
      items.push_back({{"file", home[i]}, {"segments", Json::array()}});
    const auto saved = ask("studio_project_save", {{"project", {{"name", "Home"}, {"items", items}}}});
    ASSERT_EQ(saved.first, 200) << saved.second.dump();
  }
  // The montage waits for the encoder check of the start, as the capture status does; that wait
  // is none of the records' doing.
  ASSERT_EQ(ask("capture_status", Json::object()).first, 200);

  struct Case {
    std::string command;
    Json args;
    std::string prefix;
    bool logged;  // whether the records left out are logged
    std::function<void(const Json&)> check;
    // The same command on the readable clip alone, when its own work takes a while: what the
    // records that never answer cost is measured beside it.
    std::optional<Json> alone = std::nullopt;
  };
  const std::vector<Case> cases{
      {"studio_auto_montage", {{"files", files("m")}, {"template", "ace"}}, "m", true,
       [](const Json& r) {
         ASSERT_EQ(r["items"].size(), 1u) << r.dump();
         EXPECT_EQ(r["items"][0]["file"], "plain.mp4");
       },
       Json{{"files", Json::array({"plain.mp4"})}, {"template", "ace"}}},
      {"studio_projects_list", Json::object(), "p", false,
       [](const Json& r) {
         int clips = 0;
         for (const Json& p : r)
           if (p["name"] == "Home") clips += p["clipCount"].get<int>();
         EXPECT_EQ(clips, 101) << r.dump();
       }},
      // Every record left stuck by the lists before is left out at once; the new ones cost a bound.
      {"clips_list", Json::object(), "c", true,
       [&](const Json& r) {
         ASSERT_EQ(r["clips"].size(), 1u) << r.dump();
         EXPECT_EQ(r["clips"][0]["file"], meta.file);
       }},
  };
  std::vector<std::unique_ptr<test::StuckFile>> records;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Asked twice, so that the measure is of a call as warm as the one with the stuck records.
    auto own_work = std::chrono::steady_clock::duration::zero();
    for (int i = 0; c.alone && i < 2; ++i) {
      const auto started = std::chrono::steady_clock::now();
      ASSERT_EQ(ask(c.command, *c.alone).first, 200) << app.output();
      own_work = std::chrono::steady_clock::now() - started;
    }
    for (const std::string& name : names(c.prefix)) {
      fs::remove(clips / (name + ".json"));
      records.push_back(std::make_unique<test::StuckFile>(clips / (name + ".json")));
    }
    const auto started = std::chrono::steady_clock::now();
    const auto answer = ask(c.command, c.args);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(answer.first, 200) << answer.second.dump() << "\n" << app.output();
    c.check(answer.second);
    EXPECT_LT(took - own_work, std::chrono::milliseconds(kStall) * 3 / 2)
        << "the records that never answer cost more than a bound (the call took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
        << std::chrono::duration_cast<std::chrono::milliseconds>(own_work).count() << " ms of it its own work)\n"
        << app.output();
    if (!c.logged) continue;
    // The page lists the clips too, and whichever list meets a stuck record first tells of it
    // ("... left out of the montage." or "... left out of the list."), once.
    const Json log = ask("snapshot", Json::object()).second.value("log", Json::array());
    for (const std::string& name : names(c.prefix)) {
      const std::string told = "the clip record \"" + name + ".json\" could not be read in time and is left out of the ";
      EXPECT_EQ(std::count_if(log.begin(), log.end(), [&](const Json& l) {
        return l.is_string() && l.get<std::string>().find(told) != std::string::npos;
      }), 1) << told << "\n" << log.dump();
    }
  }
}

// The threads of process `pid` now (0 once it has ended).
int threads_of(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// The real program with three hundred clip records that stopped answering just before the page
// lists its clips, and the clip list asked ten times at once meanwhile (the page asks it again
// while the last list still waits, as Film's list timer does): a stuck record holds the one thread
// whose read opened it, not one more for every list that waits for that read, so the program
// has about one thread more for each than with one record stuck, and every list answers with
// the readable clip.
TEST(RealProgram, ClipListsAskedAtOnceHoldAboutOneThreadPerRecordThatNeverAnswers) {
  using namespace std::chrono_literals;
  constexpr int kStuck = 300;
  constexpr int kLists = 10;
  Desktop desk(1280, 800);
  const fs::path clips = desk.data_folder() / "clips";
  fs::create_directories(clips);
  const ClipMeta meta = make_plain_clip(clips);
  ASSERT_FALSE(HasFailure());
  // Each clip's record answers at first, and stops answering just before the lists that count.
  auto record = [&](int i) { return clips / ("s" + std::to_string(i) + ".json"); };
  for (int i = 0; i < kStuck; ++i) {
    ClipMeta copy = meta;
    copy.file = fs::path(record(i)).replace_extension(".mp4").string();
    fs::copy_file(clips / "plain.mp4", copy.file);
    ASSERT_TRUE(write_clip_meta(copy));
  }

  const int port = free_port();
  const std::string token = "lists-at-once-token";
  Child app({BRENX_UI_APP}, faked_program_env(desk, port, token, {{"BRENX_UI_READ_STALL_MS", "3000"}}));
  ASSERT_TRUE(desk.wait_viewable(true)) << app.output();
  auto ask = [&](const std::string& command, const Json& args) { return ask_bridge(port, token, command, args, 120s); };
  ASSERT_TRUE(wait_until([&] { return ask("snapshot", Json::object()).first == 200; }, kStartMs)) << app.output();
  // The most threads of the program at once while the clip list is asked kLists times at once:
  // a count, looked at until every list answered.
  auto most_while_lists = [&](std::vector<std::future<std::pair<int, Json>>>& lists) {
    for (int i = 0; i < kLists; ++i)
      lists.push_back(std::async(std::launch::async, [&] { return ask("clips_list", Json::object()); }));
    int most = 0;
    while (!std::ranges::all_of(lists, [](auto& l) { return l.wait_for(0s) == std::future_status::ready; })) {
      most = std::max(most, threads_of(app.pid()));
      std::this_thread::sleep_for(5ms);
    }
    return most;
  };
  // The same lists at once over as many records, one of them stuck: what the lists take of their
  // own (their commands' threads, those that share the records out, the bridge's) is in the
  // measure.
  std::vector<std::unique_ptr<test::StuckFile>> records;
  records.push_back(std::make_unique<test::StuckFile>(clips / "first.json"));
  std::vector<std::future<std::pair<int, Json>>> with_one;
  const int one = most_while_lists(with_one);
  for (auto& l : with_one) ASSERT_EQ(l.get().first, 200) << app.output();

  for (int i = 0; i < kStuck; ++i) {
    fs::remove(record(i));
    records.push_back(std::make_unique<test::StuckFile>(record(i)));
  }
  std::vector<std::future<std::pair<int, Json>>> lists;
  const int most = most_while_lists(lists);
  EXPECT_LE(most, one + kStuck + 36)
      << "the lists waiting for the same stuck records held a thread each (" << one << " threads with one stuck)";
  for (auto& l : lists) {
    const auto answer = l.get();
    ASSERT_EQ(answer.first, 200) << answer.second.dump() << "\n" << app.output();
    ASSERT_EQ(answer.second["clips"].size(), 1u) << answer.second.dump();
    EXPECT_EQ(answer.second["clips"][0]["file"], meta.file);
  }
}

// The media server serves the data folder that the commands use: the default one, and one moved
// with BRENX_DATA (the README documents it). Starting also takes a folder that an earlier build
// left 0755 to 0700 and removes what writers killed mid-save left behind.
TEST(Media, ClipPlaysFromTheDataFolderOnly) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "BRENX_DATA" : "default data folder");
    Desktop desk(1280, 900);
    const fs::path data = moved ? desk.home / "elsewhere" / "brenx data" : desk.data_folder();
    fs::path clip = data / "clips" / "2024-05-01" / "a clip.mp4";
    fs::create_directories(clip.parent_path());
    ::chmod(data.c_str(), 0755);
    Command ff;
    ff.program = "ffmpeg";
    ff.args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25",
               "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
               clip.string()};
    RunOptions limited;
    limited.timeout_ms = 60000;
    auto made = run_process(ff, limited);
    ASSERT_TRUE(made && made->ok()) << (made ? made->err_tail : made.error().full());
    write_text(data / "state.json", "{}");
    const fs::path leftover = data / "state.json.tmp-99999-3";
    write_text(leftover, "{\"cut\":");
    fs::last_write_time(leftover, fs::file_time_type::clock::now() - std::chrono::minutes(5));

    std::string page = "/media.html?file=" + encode_path(clip.string());
    EnvList extra = {{"BRENX_TEST_PAGE", page}};
    if (moved) extra.emplace_back("BRENX_DATA", data.string());
    Child app({BRENX_FAKE_APP}, desk.env(extra));
    auto url_note = note(app, [](const Json& j) { return j.contains("url"); });
    ASSERT_TRUE(url_note) << app.output();
    auto played = note(app, [](const Json& j) { return j.contains("event"); });
    ASSERT_TRUE(played) << app.output();
    EXPECT_EQ(played->at("event"), "playing") << played->dump();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(leftover));

    // The same server refuses files outside the scope and URLs without its secret.
    std::string url = url_note->at("url");
    auto slash = url.find('/', std::string("http://").size());
    std::string origin = url.substr(0, slash), path = url.substr(slash);
    std::string secret = path.substr(1, path.find('/', 1) - 1);
    httplib::Client client(origin);
    auto part = client.Get(path, {{"Range", "bytes=0-99"}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body.size(), 100u);
    EXPECT_EQ(client.Get("/" + secret + encode_path((data / "state.json").string()))->status, 403);
    EXPECT_EQ(client.Get(encode_path(clip.string()))->status, 403);
    EXPECT_EQ(client.Get("/" + std::string(secret.size(), 'f') + encode_path(clip.string()))->status, 403);
  }
}

// Two copies on one data folder would each write back settings read before the other changed
// them. A copy with another runtime folder (another session) hands its launch to the running one
// through the folder the lock names; without a way to reach it, it refuses with a sentence.
TEST(DataFolder, ASecondCopyOnTheSameFolderDoesNotRun) {
  Desktop desk(1280, 800);
  Child first({BRENX_PROGRAM}, desk.env());
  ASSERT_TRUE(desk.wait_viewable(true)) << first.output();

  TempDir other_runtime;
  ::chmod(other_runtime.path().c_str(), 0700);
  Child second({BRENX_PROGRAM}, desk.env({{"XDG_RUNTIME_DIR", other_runtime.path().string()}}));
  EXPECT_EQ(second.wait_exit(kStartMs), 0) << second.output();
  EXPECT_TRUE(first.running());

  request_close(desk.x.display(), desk.main_window()->id);
  ASSERT_TRUE(desk.wait_viewable(false)) << first.output();
  // The launch handed over shows the window again.
  Child third({BRENX_PROGRAM}, desk.env({{"XDG_RUNTIME_DIR", other_runtime.path().string()}}));
  EXPECT_EQ(third.wait_exit(kStartMs), 0) << third.output();
  EXPECT_TRUE(desk.wait_viewable(true)) << first.output();

  // A holder that cannot be reached: the copy refuses.
  TempDir data;
  auto held = DataFolderLock::acquire(data.path(), "");
  ASSERT_TRUE(held && held->held());
  Child refused({BRENX_PROGRAM}, desk.env({{"BRENX_DATA", data.path().string()},
                                           {"XDG_RUNTIME_DIR", other_runtime.path().string()}}));
  EXPECT_EQ(refused.wait_exit(kStartMs), 1) << refused.output();
  EXPECT_NE(refused.output().find("brenx: Another Brenx Kelvane is already running with the data "
                                  "folder " + data.path().string() + ". Close it before starting "
                                  "this one."),
            std::string::npos)
      << refused.output();
}

// A render killed with the program leaves its job folders, the empty name it reserved for a new
// clip and, when it died between the sidecar and the move, a made clip still in its job folder.
// The next start of the real program puts the clip in place and removes the rest.
TEST(RealProgram, AStartClearsWhatKilledRendersLeft) {
  Desktop desk(1280, 800);
  const fs::path data = desk.data_folder(), clips = data / "clips";
  const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto old_folder = [&](const fs::path& folder, const std::string& file, const std::string& text) {
    fs::create_directories(folder);
    write_text(folder / file, text);
    fs::last_write_time(folder, past);
  };
  const std::string render(20'000, 'v');
  old_folder(data / "edit-scratch" / "job-1-1-1", "abc-edit-1.mp4", render);
  write_text(clips / "abc-edit-1.mp4", "");
  write_text(clips / "abc-edit-1.json",
             Json{{"file", (clips / "abc-edit-1.mp4").string()}, {"kind", "ace"},
                  {"label", "Ace"}, {"round", 1}, {"match_id", ""}, {"created_ms", 1},
                  {"duration_ms", 2000}, {"bytes", render.size()}, {"score", 0}}
                 .dump());
  old_folder(data / "edit-scratch" / "job-1-1-2", "graph.txt", "[0:v]null[vout]");
  old_folder(data / "gif-scratch" / "job-1-1-3", "gif-1.mp4", "half");
  write_text(clips / "abc-edit-2.mp4", "");
  fs::last_write_time(clips / "abc-edit-2.mp4", past);

  Child app({BRENX_PROGRAM}, desk.env());
  ASSERT_TRUE(desk.wait_viewable(true)) << app.output();
  auto names = [](const fs::path& folder) {
    std::string out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out += it->path().filename().string() + " ";
    return out;
  };
  EXPECT_TRUE(wait_until(
      [&] {
        return names(data / "edit-scratch").empty() && names(data / "gif-scratch").empty() &&
               !fs::exists(clips / "abc-edit-2.mp4");
      },
      kStartMs))
      << names(data / "edit-scratch") << "| " << names(data / "gif-scratch") << "| "
      << names(clips) << "\n" << app.output();
  EXPECT_EQ(fs::file_size(clips / "abc-edit-1.mp4"), render.size());
}

}  // namespace
}  // namespace brenx::test
