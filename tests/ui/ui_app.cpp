// The real program for the page tests, pointed at fakes on loopback before it starts: always the
// maker's service; with BRENX_UI_RIOT=1 also a Riot Client (its player signed in and in the
// menus) and Riot's remote services, so the watcher finds a player to ask about and sync.
//
// With BRENX_UI_RECENT set to a match id, the account's status holds one recent match of that id.
// For the footprint benchmark, with the Riot fakes: BRENX_UI_MATCHES=N gives the player N matches
// in Riot's history, which the service takes as new and stores, BRENX_UI_SYNC_DELAY_MS holds each
// of its answers to an upload that long (so a sync lasts), and BRENX_UI_GAME=ingame puts the
// player in a match on Ascent. With the Riot fakes in a process of their own (below), SIGUSR1
// puts the player in a match on Ascent and SIGUSR2 ends it: back to the menus, with the match
// (started at the SIGUSR1) first in their history; the service's highlights of that match are two
// kills, 8-14 s and 16-22 s into a match clock that, placed by estimate, starts 33 s before the
// match ended: both fall in a recording of the match that lasted 25 s or more. SIGHUP spoils the
// watcher's own presence read of its next turn (not the polls between turns) with the next of the
// faults that BRENX_UI_PRESENCE_FAULTS lists, comma-separated ("500", "deep", "undecodable",
// "not_listed", "unrecognised"); each is printed as "RIOT PRESENCE SPOILED {fault}" once answered.
// Once those are used up, SIGHUP has the next request to the next of the paths that
// BRENX_UI_LATE_ANSWERS lists, comma-separated ("/chat/v1/session"), answered 11 s late, past
// the 10 s limit of a loopback call; each is printed as "RIOT ANSWERING LATE {path}" as the
// request arrives.
//
// The fake service signs in anyone with the password "right-password" (the user name is what
// was typed) and answers any other password as a wrong one. BRENX_UI_STATUS, when set, is the
// JSON the service answers for the account's status, in place of a small linked account;
// BRENX_UI_HIGHLIGHTS, when set, the JSON it answers for any match's highlights;
// BRENX_UI_DEEP_CHECKS=N answers the first N sync checks with arrays nested 100,000 deep.
// Each request it gets is written to standard output as "SERVICE {method} {path}", so a test can count sign-in attempts.
//
// Clips and GIFs: the service names presigned upload targets on its own host (held
// BRENX_UI_UPLOAD_DELAY_MS each, so a test sees the posting stages), posts a clip whose caption
// is not "refuse me" and answers a GIF's finalize with an item titled as asked (a title "Object
// title" comes back as an object, not text); the clip post's
// body is printed as "CLIP POST {json}".
//
// The music library: a search answers two tracks (its query printed as "MUSIC SEARCH {query}"),
// every track has a preview link and a download link on the audio host "media.brenx.gg" (the
// configuration's `media_host`, served by the same fake), whose 3 MiB of audio is announced with
// its length; the service's checksum of the track "bad-sum" is wrong. With BRENX_UI_TRACK_AUDIO
// naming an audio file, the track "trk-real" is that file (for exports that play it) and a search
// answers it third. An export's record of a track's use is printed as "MUSIC EXPORT {json}". A
// preview link is served with the audio file that BRENX_UI_PREVIEW_AUDIO names.
// `test_emit` {event, payload} sends that event to the pages, as a job of the program would.
// With BRENX_UI_MAIN_PAGE naming a UI file, the program's own window shows that file in place of
// the main page, so that a test's page is the only main page (the one that takes a Film link).
// Film: POST /api/kelvane/aim answers every match's facts with one small review, and GET answers
// the rules (version 1) or a match's review.
//
// The fakes can also run in a process of their own, so that what a benchmark measures of the
// program is the program alone: with BRENX_UI_FAKES_ONLY naming a file, the fakes start, write to
// that file where the program is to find them, and serve until SIGTERM or SIGINT, with no program
// in the process; with BRENX_UI_FAKES_AT naming such a file, the program starts pointed at them
// and starts no fakes of its own.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/ipc.hpp"
#include "common/config.hpp"
#include "program.hpp"
#include "shell/setup.hpp"
#include "studio/music_cache.hpp"
#include "kit/fake_riot.hpp"
#include "kit/match_details.hpp"
#include "kit/nested_json.hpp"
#include "kit/https_server.hpp"

int brenx_program_main(int argc, char** argv);

namespace brenx {

// The program's commands, and the page tests' way to send an event.
void register_program_and_test_commands(Dispatcher& d, const App& app) {
  register_program_commands(d, app);
  d.add("test_emit", [shell = app.shell](Request r) {
    shell->emit(r.args.value("event", ""), r.args.value("payload", Json(nullptr)));
    r.reply(Json(nullptr));
  });
}

}  // namespace brenx

brenx::shell::AppOptions brenx_test_app_options() {
  brenx::shell::AppOptions options;
  if (const char* page = std::getenv("BRENX_UI_MAIN_PAGE"); page && *page)
    options.adjust_context = [page = std::string(page)](brenx::shell::AppContext& ctx) {
      ctx.config.main_window.page = page;
    };
  return options;
}

namespace {

using brenx::Json;
using brenx::test::Received;
using brenx::test::Reply;

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

// The comma-separated entries of an environment variable, empty ones left out.
std::vector<std::string> env_list(const char* name) {
  std::vector<std::string> entries;
  const char* list = std::getenv(name);
  for (std::string_view rest = list ? list : ""; !rest.empty();) {
    const std::string_view entry = rest.substr(0, rest.find(','));
    if (!entry.empty()) entries.emplace_back(entry);
    rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
  }
  return entries;
}

void say(const Received& r) {
  std::printf("SERVICE %s %s\n", r.method.c_str(), r.path.c_str());
  std::fflush(stdout);
}

// Where the fakes are, as the program finds them: what the fakes change of the process-wide
// configuration and of the environment when they start.
Json fakes_whereabouts() {
  const brenx::Config& c = brenx::config();
  const char* local = std::getenv("LOCALAPPDATA");
  return {{"site_url", c.site_url},
          {"media_host", c.media_host},
          {"ca_file", c.ca_file},
          {"resolve", c.resolve},
          {"riot_player_data_host", c.riot_player_data_host},
          {"riot_game_loop_host", c.riot_game_loop_host},
          {"riot_shared_content_host", c.riot_shared_content_host},
          {"riot_geo_affinity_host", c.riot_geo_affinity_host},
          {"riot_version_host", c.riot_version_host},
          {"league_port", c.league_port},
          {"local_app_data", local ? local : ""}};
}

void write_whereabouts(const std::string& file) {
  // Written whole under another name first: whoever waits for the file reads it complete.
  const std::string part = file + ".part";
  std::ofstream(part) << fakes_whereabouts().dump();
  std::rename(part.c_str(), file.c_str());
}

void point_at_fakes(const std::string& file) {
  std::ifstream in(file);
  const Json w = Json::parse(in);
  brenx::Config& c = brenx::config();
  c.site_url = w.at("site_url").get<std::string>();
  c.media_host = w.at("media_host").get<std::string>();
  c.ca_file = w.at("ca_file").get<std::string>();
  c.resolve = w.at("resolve").get<std::vector<std::string>>();
  c.riot_player_data_host = w.at("riot_player_data_host").get<std::string>();
  c.riot_game_loop_host = w.at("riot_game_loop_host").get<std::string>();
  c.riot_shared_content_host = w.at("riot_shared_content_host").get<std::string>();
  c.riot_geo_affinity_host = w.at("riot_geo_affinity_host").get<std::string>();
  c.riot_version_host = w.at("riot_version_host").get<std::string>();
  c.league_port = w.at("league_port").get<std::uint16_t>();
  if (const std::string local = w.at("local_app_data").get<std::string>(); !local.empty())
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
}

Reply sign_in(const Received& r) {
  say(r);
  Json body = r.json();
  if (body.is_discarded() || body.value("password", "") != "right-password")
    return Reply::json({{"error", "Invalid credentials"}}, 401);
  std::string name = body.value("identifier", "ana");
  return Reply::json({{"session", {{"accessToken", "access-1"}, {"refreshToken", "refresh-1"}}},
                      {"user", {{"name", name}}},
                      {"device", {{"name", "Test desk"}}}});
}

// The music library's routes on the service and the audio host.
void serve_music(brenx::test::FakeHttpsServer& service) {
  static const std::string audio = [] {
    std::string bytes(3u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 7);
    return bytes;
  }();
  static const std::string audio_sha = [] {
    brenx::studio::music::Sha256 sha;
    sha.update(audio.data(), audio.size());
    return brenx::studio::music::hex_digest(*sha.finish());
  }();
  Json tracks = Json::array(
      {{{"id", "trk-beat"}, {"title", "Beat Street"}, {"artist", "Mira"}, {"licenseType", "CC0"},
        {"beatGrid", {0, 500, 1000}}, {"durationMs", 90000}},
       {{"id", "bad-sum"}, {"title", "Broken"}, {"artist", ""}, {"licenseType", "CC0"}}});
  // A real track, when the test gives one; a search then lists it too.
  static const std::string real = [] {
    const char* file = std::getenv("BRENX_UI_TRACK_AUDIO");
    if (!file || !*file) return std::string();
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  if (!real.empty())
    tracks.push_back({{"id", "trk-real"}, {"title", "Real Tune"}, {"artist", "Mira"}, {"licenseType", "CC-BY"},
                      {"licenseVersion", "4.0"}, {"beatGrid", {0, 500, 1000, 1500}}});
  service.on("GET", "/api/music/tracks", [tracks](const Received& r) {
    say(r);
    std::printf("MUSIC SEARCH %s\n", r.query.c_str());
    std::fflush(stdout);
    return Reply::json({{"tracks", tracks}, {"page", 1}, {"total", tracks.size()}});
  });
  const std::string media = service.origin("media.brenx.gg");
  static const std::string real_sha = [] {
    brenx::studio::music::Sha256 sha;
    sha.update(real.data(), real.size());
    return brenx::studio::music::hex_digest(*sha.finish());
  }();
  service.on("GET", "/api/music/tracks/*", [media](const Received& r) {
    say(r);
    const std::string rest = r.path.substr(std::string("/api/music/tracks/").size());
    const std::string id = rest.substr(0, rest.find('/'));
    if (rest.ends_with("/preview"))
      return Reply::json({{"url", media + "/preview/" + id + ".m4a"}, {"expiresAt", 1893456000000}});
    if (rest.ends_with("/download"))
      return Reply::json({{"url", media + "/audio/" + id + "?sig=signed-link-secret"},
                          {"sha256", id == "bad-sum"    ? std::string(64, '0')
                                     : id == "trk-real" ? real_sha
                                                        : audio_sha}});
    return Reply::json({{"error", "Not found"}}, 404);
  });
  // A song preview: the audio file that BRENX_UI_PREVIEW_AUDIO names, so a page can play it.
  service.on("GET", "/preview/*", [](const Received& r) {
    say(r);
    const char* path = std::getenv("BRENX_UI_PREVIEW_AUDIO");
    std::ifstream in(path ? path : "", std::ios::binary);
    if (!in) return Reply::json({{"error", "Not found"}}, 404);
    Reply reply = Reply::text(std::string(std::istreambuf_iterator<char>(in), {}));
    reply.content_type = "audio/mp4";
    return reply;
  });
  service.on("GET", "/audio/*", [](const Received& r) {
    say(r);
    Reply reply = Reply::text(r.path.starts_with("/audio/trk-real") ? real : audio);
    reply.content_type = "audio/mp4";
    return reply;
  });
  service.on("POST", "/api/kelvane/music/export", [](const Received& r) {
    say(r);
    std::printf("MUSIC EXPORT %s\n", r.body.c_str());
    std::fflush(stdout);
    return Reply::json({{"ok", true}});
  });
}

// The match the player plays while the fakes run in a process of their own.
const std::string kPlayedMatch = "00000000-0000-4000-8000-0000000000ff";

// A played match of 13 rounds whose first player is the signed-in one.
Json player_match(const std::string& puuid, const std::string& id, std::int64_t start_ms, int seed) {
  Json m = brenx::test::make_player_match(
      {.rounds = 13, .seed = static_cast<std::uint64_t>(seed)}, id, puuid);
  m["matchInfo"]["gameStartMillis"] = start_ms;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brenx::test;
  // Tests that stage a file which never answers give its read up sooner than a user's program.
  if (const char* ms = std::getenv("BRENX_UI_READ_STALL_MS"); ms && *ms)
    brenx::config().read_stall_ms = std::atoll(ms);
  if (const char* at = std::getenv("BRENX_UI_FAKES_AT"); at && *at) {
    point_at_fakes(at);
    return brenx_program_main(argc, argv);
  }
  const char* fakes_only = std::getenv("BRENX_UI_FAKES_ONLY");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGUSR1);
  sigaddset(&stop, SIGUSR2);
  sigaddset(&stop, SIGHUP);
  // Blocked before the servers' threads start, which inherit the mask: the signal is taken below,
  // and the fakes end tidily (the Riot Client's lockfile folder goes with them).
  if (fakes_only && *fakes_only) pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  FakeHttpsServer service({"brenx.gg", "media.brenx.gg"});
  brenx::config().site_url = service.origin();
  brenx::config().media_host = service.origin("media.brenx.gg");
  serve_music(service);
  service.on("POST", "/api/kelvane/auth/login", sign_in);
  Json account = {
      {"stored", 3},
      {"profile", {{"username", "ana"}, {"displayName", "Ana"}}},
      {"link", {{"riotId", "Ace#EUW"}}},
  };
  if (const char* id = std::getenv("BRENX_UI_RECENT"); id && *id)
    account["recent"] = Json::array({{{"riotMatchId", id}, {"outcome", "win"}, {"map", "Ascent"},
                                      {"queue", "competitive"}, {"kills", 20}, {"deaths", 10},
                                      {"assists", 5}, {"score", "13-9"}}});
  if (const char* status = std::getenv("BRENX_UI_STATUS")) account = Json::parse(status);
  const char* highlights = std::getenv("BRENX_UI_HIGHLIGHTS");
  // The match played between SIGUSR1 and SIGUSR2 (below): its start, once it began.
  static std::atomic<std::int64_t> played_start_ms{0};
  const std::pair<const char*, Json> answers[] = {
      {"/api/kelvane/identity", {{"ok", true}}},
      {"/api/kelvane/status", account},
      {"/api/kelvane/roster", {{"you", {{"username", "ana"}}}, {"players", Json::array()}}},
      {"/api/kelvane/sync/names", {{"needed", Json::array()}}},
      {"/api/kelvane/sync/career", {{"ok", true}}},
      {"/api/kelvane/presence", {{"ok", true}}},
      {"/api/kelvane/recording-report", {{"ok", true}}},
  };
  const char* delay_ms = std::getenv("BRENX_UI_SYNC_DELAY_MS");
  const std::chrono::milliseconds upload_delay{delay_ms ? std::atoi(delay_ms) : 0};
  // Every match asked about is new to the service, and every match uploaded is stored. The
  // first BRENX_UI_DEEP_CHECKS checks are answered with arrays nested 100,000 deep.
  static std::atomic<int> deep_checks{std::getenv("BRENX_UI_DEEP_CHECKS") ? std::atoi(std::getenv("BRENX_UI_DEEP_CHECKS")) : 0};
  service.on("POST", "/api/kelvane/sync/check", [](const Received& r) {
    say(r);
    if (deep_checks.fetch_sub(1) > 0) return Reply::text(nested_arrays(100'000));
    Json body = r.json();
    return Reply::json({{"unknown", body.is_discarded() ? Json::array() : body.value("matchIds", Json::array())}});
  });
  service.on("POST", "/api/kelvane/sync/matches", [upload_delay](const Received& r) {
    say(r);
    Json body = r.json();
    Json results = Json::array();
    if (!body.is_discarded())
      for (const auto& m : body.value("matches", Json::array()))
        results.push_back({{"matchId", m["matchInfo"].value("matchId", "")}, {"stored", true}});
    return Reply::json({{"results", results}}).after(upload_delay);
  });
  const Json any_highlights = highlights ? Json::parse(highlights) : Json{{"ok", true}};
  service.on("POST", "/api/kelvane/highlights", [any_highlights](const Received& r) {
    say(r);
    Json body = r.json();
    const std::int64_t start_ms = played_start_ms.load();
    if (body.is_discarded() || body.value("matchId", "") != kPlayedMatch || start_ms == 0)
      return Reply::json(any_highlights);
    const auto kill = [](const char* label, std::int64_t at) {
      return Json{{"kind", "kill"}, {"label", label}, {"round", 1}, {"startMs", at - 3000},
                  {"endMs", at + 3000}, {"score", 50}, {"kills", {at}}, {"heads", Json::array()},
                  {"killsExact", true}};
    };
    const std::chrono::sys_seconds started{std::chrono::seconds(start_ms / 1000)};
    return Reply::json(
        {{"events", {kill("Kill", 11'000), kill("Kill", 19'000)}},
         {"match",
          {{"startedAt", fmt::format("{:%FT%T}Z", started)}, {"durationMs", 1000}, {"map", "Ascent"},
           {"agent", "Jett"}, {"queue", "competitive"}}}});
  });
  for (const auto& [path, answer] : answers) {
    service.on("POST", path, [answer](const Received& r) {
      say(r);
      return Reply::json(answer);
    });
  }

  const char* upload_ms = std::getenv("BRENX_UI_UPLOAD_DELAY_MS");
  const std::chrono::milliseconds store_delay{upload_ms ? std::atoi(upload_ms) : 0};
  for (const char* kind : {"clips", "gifs"}) {
    const std::string prefix = std::string("/store/") + kind + "-";
    service.on("POST", fmt::format("/api/kelvane/{}/upload", kind), [&service, prefix](const Received& r) {
      say(r);
      Json body = r.json();
      const std::string name = prefix + (body.is_discarded() ? "x" : body.value("kind", "x"));
      return Reply::json({{"provider", "r2"},
                          {"uploadUrl", service.url(name + "?X-Amz-Signature=s")},
                          {"url", "https://media.brenx.gg" + name},
                          {"key", name}});
    });
    for (const char* part : {"video", "thumb", "still"})
      service.on("PUT", prefix + part, [store_delay](const Received& r) {
        say(r);
        return Reply::text("", 200).after(store_delay);
      });
  }
  service.on("POST", "/api/kelvane/clips/post", [](const Received& r) {
    say(r);
    Json body = r.json();
    std::printf("CLIP POST %s\n", r.body.c_str());
    std::fflush(stdout);
    if (!body.is_discarded() && body.value("caption", "") == "refuse me")
      return Reply::json({{"error", "Posting is paused for your account today."}}, 403);
    return Reply::json({{"path", "/clips/c_1"}, {"dailyEntry", "entered"}, {"duplicate", false}});
  });
  service.on("POST", "/api/kelvane/gifs/finalize", [](const Received& r) {
    say(r);
    Json body = r.json();
    const std::string title = body.is_discarded() ? "" : body.value("title", "");
    // A service that answers a title of another kind than text.
    if (title == "Object title") return Reply::json({{"item", {{"id", 8}, {"title", {{"en", title}}}}}});
    return Reply::json({{"item", {{"id", 7}, {"title", title}}}});
  });

  // Film's exchange: the facts of any match get the same small review back, which is also what
  // a review fetched again looks like; the rules are at version 1.
  const Json review = {{"fights", Json::array({{{"life", 1}, {"lead", "whiff"}, {"notes", Json::array()}}})},
                       {"rulesVersion", 1}};
  service.on("POST", "/api/kelvane/aim", [review](const Received& r) {
    say(r);
    return Reply::json(review);
  });
  service.on("GET", "/api/kelvane/aim", [review](const Received& r) {
    say(r);
    return Reply::json(r.query == "rulesVersion=1" ? Json{{"rulesVersion", 1}} : review);
  });

  std::unique_ptr<FakeRiotClient> riot;
  std::vector<HistoryMatch> history;
  std::unique_ptr<FakeRiotServices> riot_services;
  if (env_is("BRENX_UI_RIOT", "1")) {
    riot = std::make_unique<FakeRiotClient>();
    riot->write_lockfile();
    riot_services = std::make_unique<FakeRiotServices>();
    brenx::config().league_port = closed_port();
    const std::string puuid = riot->player().puuid;
    const int matches = std::getenv("BRENX_UI_MATCHES") ? std::atoi(std::getenv("BRENX_UI_MATCHES")) : 0;
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    for (int i = 0; i < matches; ++i) {
      const std::string id = fmt::format("00000000-0000-4000-8000-{:012x}", i + 1);
      history.push_back({id, now_ms - (i + 1) * 3'600'000LL});
      riot_services->set_match(id, player_match(puuid, id, history.back().start_ms, i + 1));
    }
    riot_services->set_history(puuid, history);
    if (env_is("BRENX_UI_GAME", "ingame"))
      riot->set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 5, 3));
    riot->on_spoiled([](PresenceFault fault) {
      std::printf("RIOT PRESENCE SPOILED %s\n", std::string(fault_name(fault)).c_str());
      std::fflush(stdout);
    });
    riot->on_late([](const std::string& path) {
      std::printf("RIOT ANSWERING LATE %s\n", path.c_str());
      std::fflush(stdout);
    });
  }
  // The faults that SIGHUP spoils the watcher's presence reads with, in order, and then the
  // paths whose next request it has answered late.
  std::deque<PresenceFault> faults;
  for (const std::string& name : env_list("BRENX_UI_PRESENCE_FAULTS"))
    if (auto fault = fault_named(name)) faults.push_back(*fault);
  std::deque<std::string> late_paths;
  for (std::string& path : env_list("BRENX_UI_LATE_ANSWERS")) late_paths.push_back(std::move(path));
  if (fakes_only && *fakes_only) {
    write_whereabouts(fakes_only);
    std::int64_t match_start_ms = 0;
    for (;;) {
      int got = 0;
      sigwait(&stop, &got);
      if (got != SIGUSR1 && got != SIGUSR2 && got != SIGHUP) return 0;
      if (!riot) continue;
      if (got == SIGHUP) {
        if (!faults.empty()) {
          riot->spoil_step_presence(faults.front());
          faults.pop_front();
        } else if (!late_paths.empty()) {
          riot->answer_late(late_paths.front(), std::chrono::seconds(11));
          late_paths.pop_front();
        }
        continue;
      }
      const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
      if (got == SIGUSR1) {
        match_start_ms = now_ms;
        played_start_ms = now_ms;
        riot->set_presence(PresenceState::ingame("/Game/Maps/Ascent/Ascent", 0, 0));
        continue;
      }
      const std::string puuid = riot->player().puuid;
      riot_services->set_match(kPlayedMatch, player_match(puuid, kPlayedMatch, match_start_ms, 255));
      history.insert(history.begin(), {kPlayedMatch, match_start_ms});
      riot_services->set_history(puuid, history);
      riot->set_presence(PresenceState::menus());
    }
  }
  return brenx_program_main(argc, argv);
}
