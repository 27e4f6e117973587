// The whole aim reading of a recording as the aim job runs it (the HUD stage with the summary,
// then the fight sight stage and the turn stage), against ffmpeg's bare decode of the same file
// (`ffmpeg -threads 2 -i FILE -f null -`), both on the same two cores, alternating in one run so
// that a busy moment of the machine weighs on both. Goal: the reading within 1.3 times the bare
// decode, wall clock and CPU time alike. The replay step is not part of this wait: the aim job
// runs it in a later pass, and only for a match whose replay the game kept. Saving the report and
// entering the match in Film, small beside the reading, are not timed.
//
// The recording is made once in the build folder: 75 s of 1080p60 H.264 at 10 Mbit/s, a panning
// textured scene with the HUD painted from a scenario of two lives that end in lost fights (shots,
// hits taken, the combat report, spectating) and a yellow enemy outline at the crosshair through
// each fight.
//
//   bench_aim_reading [--cores A,B] [--rounds N] [--save-before]
//
// Each reading's report and turn file are kept beside the recording (aim-reading-report.json)
// and compared field by field (all but the time of the reading) with the before-report (aim-reading-report.before.json): the first run, or a
// run with --save-before, makes it. A difference fails the run.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aim/hud_decode.hpp"
#include "aim/hud_paint.hpp"
#include "aim/hud_read.hpp"
#include "aim/services.hpp"
#include "aim/store/progress.hpp"
#include "aim/store/queue.hpp"
#include "app/busy.hpp"
#include "common/process.hpp"
#include "elapsed.hpp"
#include "ffmpeg_runs.hpp"
#include "temp_folder.hpp"

namespace fs = std::filesystem;
using namespace brenx;
using namespace brenx::aim;

namespace {

constexpr std::uint32_t W = 1920, H = 1080, kFps = 60;
constexpr std::uint64_t kFrames = 75 * kFps;

// Two lives ending in lost fights at 30 s and 58 s, each with the enemy in sight from 22 s and
// 50 s; a third life runs to the end.
constexpr std::string_view kScenario = R"(
  fps 60
  length 4500
  from 0: ammo 25, health 100, primary A
  from 1500: ammo 24
  from 1530: ammo 23
  from 1560: ammo 22
  from 1590: health 70
  from 1620: ammo 21
  from 1650: ammo 20
  from 1680: health 35
  from 1710: ammo 19
  frames 1800-1859: report dealt 80 taken 150, health none, ammo none
  from 1860: health none, ammo none, spectate
  from 2200: no spectate, ammo 25, health 100
  from 3180: ammo 24
  from 3210: ammo 23
  from 3240: health 50
  from 3270: ammo 22
  from 3300: ammo 21
  from 3330: ammo 20
  from 3360: health 10
  frames 3480-3539: report dealt 40 taken 150, health none, ammo none
  from 3540: health none, ammo none, spectate
  from 3900: no spectate, ammo 25, health 100
)";
constexpr std::pair<std::uint64_t, std::uint64_t> kEnemy[] = {{1320, 1800}, {3000, 3480}};

// A smooth gray texture 480 columns wider than the screen, so that the scene can pan.
std::vector<std::uint8_t> texture() {
  constexpr std::uint32_t kw = 480 + 1, kh = 216 + 1, tw = W + 480;
  std::mt19937 rng(7);
  std::vector<int> grid(std::size_t{kw} * kh);
  for (auto& v : grid) v = 50 + static_cast<int>(rng() % 140);
  std::vector<std::uint8_t> t(std::size_t{tw} * H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < tw; ++x) {
      const std::uint32_t gx = x / 5, gy = y / 5, fx = x % 5, fy = y % 5;
      const int a = grid[std::size_t{gy} * kw + gx], b = grid[std::size_t{gy} * kw + gx + 1];
      const int c = grid[std::size_t{gy + 1} * kw + gx], d = grid[std::size_t{gy + 1} * kw + gx + 1];
      const int top = a * static_cast<int>(5 - fx) + b * static_cast<int>(fx);
      const int bottom = c * static_cast<int>(5 - fx) + d * static_cast<int>(fx);
      t[std::size_t{y} * tw + x] = static_cast<std::uint8_t>((top * static_cast<int>(5 - fy) + bottom * static_cast<int>(fy)) / 25);
    }
  return t;
}

// A hollow box of yellow, 4 pixels thick, at even positions (the chroma stays on the lines).
void yellow_box(std::vector<std::uint8_t>& f, int x0, int y0, int w, int h) {
  std::uint8_t* u = f.data() + std::size_t{W} * H;
  std::uint8_t* v = u + std::size_t{W} * H / 4;
  auto put = [&](int x, int y) {
    f[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] = 210;
    u[static_cast<std::size_t>(y / 2) * (W / 2) + static_cast<std::size_t>(x / 2)] = 16;
    v[static_cast<std::size_t>(y / 2) * (W / 2) + static_cast<std::size_t>(x / 2)] = 146;
  };
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      if (x < x0 + 4 || x >= x0 + w - 4 || y < y0 + 4 || y >= y0 + h - 4) put(x, y);
}

// Frame f: the panned scene, the HUD windows of the scenario's stack, the enemy in a fight.
void paint(std::vector<std::uint8_t>& f, std::uint64_t n, const std::vector<std::uint8_t>& tex,
           const test::Scenario& s) {
  constexpr std::uint32_t tw = W + 480;
  const std::uint32_t pan = static_cast<std::uint32_t>(n * 4 % 480);
  for (std::uint32_t y = 0; y < H; ++y) std::memcpy(f.data() + std::size_t{y} * W, tex.data() + std::size_t{y} * tw + pan, W);
  std::memset(f.data() + std::size_t{W} * H, 128, std::size_t{W} * H / 2);
  test::paint_hud_windows(f, s.stack(n));
  for (const auto& [from, to] : kEnemy) {
    if (n < from || n >= to) continue;
    const int sway = static_cast<int>(std::lround(20 * std::sin(static_cast<double>(n) / 25.0))) & ~1;
    const int cx = static_cast<int>(W / 2) + sway, cy = static_cast<int>(H / 2);
    yellow_box(f, cx - 10, cy - 58, 20, 26);   // head
    yellow_box(f, cx - 24, cy - 30, 48, 100);  // body
  }
}

fs::path media() { return fs::path(BRENX_BENCH_MEDIA); }

bool made_recording(const fs::path& file, const test::Scenario& s) {
  if (fs::exists(file)) return true;
  fs::create_directories(file.parent_path());
  std::printf("making %s (once)...\n", file.filename().c_str());
  std::fflush(stdout);
  const fs::path part = file.string() + ".part.mp4";
  Command cmd{"ffmpeg", {"-hide_banner", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1920x1080",
                         "-r", "60", "-i", "-", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "10M", "-maxrate",
                         "10M", "-bufsize", "10M", "-g", "120", "-pix_fmt", "yuv420p", "-y", part.string()}};
  ChildOptions opts;
  opts.pipe_stdin = true;
  auto child = Child::start(cmd, opts);
  if (!child) return false;
  const auto tex = texture();
  std::vector<std::uint8_t> frame(std::size_t{W} * H * 3 / 2);
  for (std::uint64_t n = 0; n < kFrames; ++n) {
    paint(frame, n, tex, s);
    if (!(*child)->write_all(std::span<const std::uint8_t>(frame))) return false;
  }
  (*child)->close_stdin();
  if (!(*child)->wait().success()) return false;
  fs::rename(part, file);
  return true;
}

// The process's CPU time, its own threads and its waited-for children together.
double cpu_now() { return bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN); }

struct Span {
  double wall = 0, cpu = 0;
};
struct Clock {
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  double c0 = cpu_now();
  Span took() const { return {bench::seconds_since(t0), cpu_now() - c0}; }
};

// The stages of one reading, timed: the summary, the sight stage, the turn stage (the HUD stage
// is the rest).
struct StageTimes {
  Span summary, sight, turn;
};

void time_stages(StageTimes& t) {
  auto& st = hud_read_stages();
  auto summarize = st.summarize_aim;
  st.summarize_aim = [summarize, &t](AimReport& out, const RecordingFacts& rec, const Geometry& g, const HudSeries& s,
                                     SummarySpans& spans) {
    Clock c;
    summarize(out, rec, g, s, spans);
    t.summary = c.took();
  };
  auto sight = st.sight_stage;
  st.sight_stage = [sight, &t](WindowStageInput& in) {
    Clock c;
    auto r = sight(in);
    t.sight = c.took();
    return r;
  };
  auto turn = st.turn_stage;
  st.turn_stage = [turn, &t](WindowStageInput& in) {
    Clock c;
    auto r = turn(in);
    t.turn = c.took();
    return r;
  };
}

// The paths (and values) where two JSON values differ.
void differences(const nlohmann::json& a, const nlohmann::json& b, const std::string& at,
                 std::vector<std::string>& out, std::size_t& fields) {
  if (a.is_object() && b.is_object()) {
    std::map<std::string, int> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys[it.key()] |= 1;
    for (auto it = b.begin(); it != b.end(); ++it) keys[it.key()] |= 2;
    for (const auto& [k, where] : keys) {
      if (where != 3) {
        out.push_back(at + "." + k + (where == 1 ? ": only before" : ": only after"));
        continue;
      }
      // When the reading ran is no part of what it read.
      if (at == "report.report" && k == "analysed_at_ms") continue;
      differences(a[k], b[k], at + "." + k, out, fields);
    }
    return;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size())
      out.push_back(at + ": " + std::to_string(a.size()) + " entries before, " + std::to_string(b.size()) + " after");
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
      differences(a[i], b[i], at + "[" + std::to_string(i) + "]", out, fields);
    return;
  }
  ++fields;
  if (a != b) out.push_back(at + ": " + a.dump() + " before, " + b.dump() + " after");
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

double share(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> cores = bench::first_cores(2);
  int rounds = bench::kRounds;
  bool save_before = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cores" && i + 1 < argc) {
      cores.clear();
      std::stringstream list(argv[++i]);
      for (std::string c; std::getline(list, c, ',');) cores.push_back(std::stoi(c));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::stoi(argv[++i]));
    } else if (a == "--save-before") {
      save_before = true;
    } else {
      std::fprintf(stderr, "usage: %s [--cores A,B] [--rounds N] [--save-before]\n", argv[0]);
      return 2;
    }
  }

  const test::Scenario scenario = test::parse_scenario(kScenario);
  const fs::path file = media() / "aim-reading-1080p60-10M.mp4";
  if (!made_recording(file, scenario)) {
    std::fprintf(stderr, "the recording could not be made\n");
    return 1;
  }
  if (!bench::pin_cores(cores)) {
    std::fprintf(stderr, "could not pin to the cores asked for\n");
    return 1;
  }

  bench::TempFolder data;
  const HudTables tables = test::test_tables(1);
  install_aim_services();
  hud_read_stages().tables = &tables;
  StageTimes stages;
  time_stages(stages);

  Job job;
  job.file = file.string();
  job.started_at_ms = 1'765'000'000'000;
  job.stopped_at_ms = job.started_at_ms + 75'000;
  std::string report_text;
  bool failed = false;
  auto reading = [&]() -> bench::Took {
    std::error_code ec;
    fs::remove_all(data.path / "aim", ec);
    if (!save_aim_job(data.path, job)) return {};
    ReadingSlot slot_of_job(ReadingJob{job.file, 1, 0, 0, 0});
    auto ctx = make_progress_context(data.path, job);
    std::optional<Progress> checkpoint;
    Clock c;
    auto r = read_recording_hud("ffmpeg", RecordingFacts{job.file, 0, job.started_at_ms, std::nullopt}, checkpoint, ctx);
    const Span s = c.took();
    if (!r) {
      std::fprintf(stderr, "the reading failed: %s\n", r.error().full().c_str());
      failed = true;
      return {};
    }
    // The report and the turn file, as the aim job writes them.
    report_text = "{\"report\":" + serialize_aim_report(r->report) +
                  ",\"turn\":" + (r->turn ? serialize_turn(*r->turn) : std::string("null")) + "}";
    const Span hud{s.wall - stages.sight.wall - stages.turn.wall - stages.summary.wall,
                   s.cpu - stages.sight.cpu - stages.turn.cpu - stages.summary.cpu};
    std::printf("    stages: HUD %.0f %% wall (%.0f %% CPU), summary %.0f %% (%.0f %%), sight %.0f %% (%.0f %%), "
                "turns %.0f %% (%.0f %%); %zu lost fights, %zu won, turns %s\n",
                share(hud.wall, s.wall), share(hud.cpu, s.cpu), share(stages.summary.wall, s.wall),
                share(stages.summary.cpu, s.cpu), share(stages.sight.wall, s.wall), share(stages.sight.cpu, s.cpu),
                share(stages.turn.wall, s.wall), share(stages.turn.cpu, s.cpu), r->report.fights.size(),
                r->report.won.size(), r->turn ? "read" : "not read");
    return {s.wall, s.cpu};
  };
  auto bare = [&]() -> bench::Took {
    const double c0 = bench::children_cpu();
    const auto t0 = std::chrono::steady_clock::now();
    Command cmd{"ffmpeg", {"-hide_banner", "-nostdin", "-v", "error", "-threads", "2", "-i", file.string(), "-f", "null", "-"}};
    auto r = run_process(cmd);
    if (!r || !r->ok()) return {};
    return {bench::seconds_since(t0), bench::children_cpu() - c0};
  };

  std::printf("the whole aim reading of a 75 s 1080p60 recording with two lost fights, on cores");
  for (int c : cores) std::printf(" %d", c);
  std::printf("\n");
  if (!bench::compare_rounds("the reading against the bare decode", bare, reading, "goal: at most 1.3x both", rounds) ||
      failed) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  // The report against the before-report, field by field.
  const fs::path after = media() / "aim-reading-report.json", before = media() / "aim-reading-report.before.json";
  write_text(after, report_text);
  if (save_before || !fs::exists(before)) {
    write_text(before, report_text);
    std::printf("  report kept as the before-report: %s\n", before.c_str());
    return 0;
  }
  const auto a = nlohmann::json::parse(read_text(before), nullptr, false);
  const auto b = nlohmann::json::parse(report_text, nullptr, false);
  std::vector<std::string> diff;
  std::size_t fields = 0;
  differences(a, b, "report", diff, fields);
  if (diff.empty()) {
    std::printf("  report: the same as the before-report, %zu fields\n", fields);
    return 0;
  }
  std::printf("  report: %zu differences from the before-report:\n", diff.size());
  for (const auto& d : diff) std::printf("    %s\n", d.c_str());
  return 1;
}
