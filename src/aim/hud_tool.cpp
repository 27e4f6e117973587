// aim-hud: a developer's look at the HUD stage on a real recording. Built, not installed.
//
//   aim-hud probe FILE              what the probe finds, the analysis rate and the geometry (JSON)
//   aim-hud read FILE               the whole HUD stage as the aim job runs it, with its speed (JSON)
//   aim-hud cut FILE DIR [SECONDS]  every HUD window as a PGM picture, one frame every SECONDS
//                                   (default 1), named "{frame}-{window}.pgm": material for the
//                                   masks and digit samples of the reference tables
//   aim-hud stacks FILE OUT         every stacked frame, raw, as ffmpeg's HUD graph writes them
//   aim-hud mask PGM...             the edge mask of each 144 x 20 icon window that `cut` wrote,
//                                   in the reference table's hexadecimal form
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "aim/hud_decode.hpp"
#include "aim/hud_probe.hpp"
#include "aim/hud_read.hpp"
#include "aim/store/queue.hpp"
#include "aim/weapon.hpp"
#include "common/process.hpp"

namespace {

using namespace brenx;
using namespace brenx::aim;
namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string ffmpeg_path() {
  if (const char* env = std::getenv("BRENX_FFMPEG")) return env;
  auto found = find_on_path("ffmpeg");
  return found ? found->string() : "ffmpeg";
}

Json rect_json(const Rect& r) { return Json{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}}; }

int complain(const Error& e) {
  fmt::print(stderr, "aim-hud: {}\n", e.full());
  return 1;
}

struct Opened {
  ProbeResult probe;
  std::uint32_t fps = 60;
  Geometry g;
};

Result<Opened> open_recording(const std::string& file) {
  auto p = probe_recording(ffmpeg_path(), file);
  if (!p) return std::unexpected(std::move(p.error()));
  if (auto why = size_refusal(p->width, p->height)) return std::unexpected(Error(*why));
  return Opened{*p, analysis_fps(p->fps), *geometry_for(p->width, p->height)};
}

int probe(const std::string& file) {
  auto p = probe_recording(ffmpeg_path(), file);
  if (!p) return complain(p.error());
  Json out{{"file", file}, {"width", p->width}, {"height", p->height}, {"fps", p->fps},
           {"duration_ms", p->duration_ms}, {"analysis_fps", analysis_fps(p->fps)}};
  if (auto why = size_refusal(p->width, p->height)) out["refused"] = *why;
  if (auto g = geometry_for(p->width, p->height)) {
    Json windows = Json::object();
    for (std::size_t k = 0; k < kHudWindows; ++k) windows[std::string(kHudBands[k].key)] = rect_json(geometry_rect(*g, k));
    out["geometry"] = Json{{"scale", g->scale}, {"windows", windows}};
  }
  fmt::print("{}\n", out.dump(2));
  return 0;
}

int read(const std::string& file) {
  // The reading writes its checkpoint and queue entry into a data folder of its own.
  fs::path data = fs::temp_directory_path() / fmt::format("aim-hud-{}", ::getpid());
  Job job;
  job.file = file;
  (void)save_aim_job(data, job);
  auto ctx = make_progress_context(data, job);
  std::optional<Progress> slot;
  auto start = std::chrono::steady_clock::now();
  auto r = read_recording_hud(ffmpeg_path(), RecordingFacts{file, 0, std::nullopt, std::nullopt}, slot, ctx);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::error_code ec;
  fs::remove_all(data, ec);
  if (!r) return complain(r.error());
  const AimReport& rep = r->report;
  Json out{{"file", file},
           {"fps", rep.recording.fps},
           {"duration_ms", rep.recording.duration_ms},
           {"readable", rep.readable},
           {"reason", rep.reason ? Json(*rep.reason) : Json()},
           {"frames", rep.coverage.frames},
           {"ammo_read", rep.coverage.ammo_read},
           {"health_read", rep.coverage.health_read},
           {"report_frames", rep.coverage.report_frames},
           {"spectate_frames", rep.coverage.spectate_frames},
           {"gave_up", slot && slot->gave_up},
           {"seconds", seconds},
           {"frames_per_second", seconds > 0 ? static_cast<double>(rep.coverage.frames) / seconds : 0.0}};
  fmt::print("{}\n", out.dump(2));
  return 0;
}

template <class Each>
int decode_all(const std::string& file, Each&& each) {
  auto o = open_recording(file);
  if (!o) return complain(o.error());
  auto dec = HudDecoder::open(file, DecodeMode::Software, o->fps, o->g, std::nullopt, 0);
  if (!dec) return complain(dec.error());
  std::vector<std::uint8_t> stack(kStackBytes);
  for (std::uint64_t f = 0;; ++f) {
    auto got = (*dec)->next(stack);
    if (!got) return complain(got.error());
    if (!*got) return 0;
    if (!each(f, *o, stack)) return 1;
  }
}

int cut(const std::string& file, const fs::path& dir, double every_s) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return decode_all(file, [&](std::uint64_t f, const Opened& o, const std::vector<std::uint8_t>& stack) {
    std::uint64_t every = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(every_s * o.fps + 0.5));
    if (f % every != 0) return true;
    for (std::size_t k = 0; k < kHudWindows; ++k) {
      WindowBand b = kHudBands[k].band;
      std::vector<std::uint8_t> px(std::size_t{b.w} * b.h);
      cut_window(stack, b, px);
      std::ofstream out(dir / fmt::format("{:06}-{}.pgm", f, kHudBands[k].key), std::ios::binary);
      out << fmt::format("P5\n{} {}\n255\n", b.w, b.h);
      out.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
      if (!out) {
        fmt::print(stderr, "aim-hud: cannot write into {}\n", dir.string());
        return false;
      }
    }
    return true;
  });
}

int stacks(const std::string& file, const fs::path& out_path) {
  std::ofstream out(out_path, std::ios::binary);
  if (!out) return complain(Error(fmt::format("cannot write {}", out_path.string())));
  return decode_all(file, [&](std::uint64_t, const Opened&, const std::vector<std::uint8_t>& stack) {
    out.write(reinterpret_cast<const char*>(stack.data()), static_cast<std::streamsize>(stack.size()));
    return static_cast<bool>(out);
  });
}

// A binary PGM ("P5", 8 bits) of the icon windows' size, as `cut` writes them.
Result<std::vector<std::uint8_t>> read_icon_pgm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  std::uint32_t w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  if (!in || magic != "P5" || maxval != 255) return fail(fmt::format("{} is not an 8-bit PGM", path.string()));
  if (w != kMaskW || h != kMaskH)
    return fail(fmt::format("{} is {} x {}, not an icon window of {} x {}", path.string(), w, h, kMaskW, kMaskH));
  std::vector<std::uint8_t> px(std::size_t{w} * h);
  in.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
  if (!in) return fail(fmt::format("{} ends early", path.string()));
  return px;
}

int masks(const std::vector<std::string>& files) {
  for (const auto& f : files) {
    auto px = read_icon_pgm(f);
    if (!px) return complain(px.error());
    fmt::print("{} {}\n", f, mask_to_hex(edge_mask(*px)));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "probe") return probe(a[1]);
  if (a.size() == 2 && a[0] == "read") return read(a[1]);
  if ((a.size() == 3 || a.size() == 4) && a[0] == "cut") return cut(a[1], a[2], a.size() == 4 ? std::atof(a[3].c_str()) : 1.0);
  if (a.size() == 3 && a[0] == "stacks") return stacks(a[1], a[2]);
  if (a.size() >= 2 && a[0] == "mask") return masks({a.begin() + 1, a.end()});
  fmt::print(stderr, "usage: aim-hud probe FILE | read FILE | cut FILE DIR [SECONDS] | stacks FILE OUT | mask PGM...\n");
  return 2;
}
