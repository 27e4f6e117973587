// The cost of taking 1080p frames from a game window (XComposite pixmap read with XShm, copied
// into a picture buffer as the pipe needs) against ffmpeg's own x11grab of the same private Xvfb
// screen at 60 frames per second. A painter process redraws a full-screen window 60 times a
// second throughout. Prints, for each, frames taken and CPU milliseconds per frame (our process
// or ffmpeg, plus the X server's share above the painter's baseline).
//   bench_capture_x11_live [seconds]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/frames.hpp"
#include "capture/platform.hpp"
#include "capture/session.hpp"
#include "live_source.hpp"

namespace {

using namespace std::chrono;

// User + system seconds of another process.
double proc_cpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto at = s.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> f;
  std::string cur;
  for (char c : s.substr(at + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // After the name: state is field 0 here; utime and stime are fields 11 and 12.
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t start_xvfb(std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 3);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
           nullptr);
    _exit(127);
  }
  close(fds[1]);
  char buf[32] = {};
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, 10000) > 0 && read(fds[0], buf, sizeof buf - 1) > 0) display = ":" + std::string(buf, strcspn(buf, "\n"));
  close(fds[0]);
  return pid;
}

// A full-screen window titled "VALORANT", redrawn 60 times a second in a process of its own.
pid_t start_painter() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1920, 1080, 0, 0, 0x801010);
  XStoreName(d, w, "VALORANT");
  XMapWindow(d, w);
  GC gc = XCreateGC(d, w, 0, nullptr);
  auto next = steady_clock::now();
  for (long f = 0;; ++f) {
    XSetForeground(d, gc, 0x801010 + static_cast<unsigned long>(f % 64));
    XFillRectangle(d, w, gc, 0, 0, 1920, 1080);
    XSync(d, False);
    next += microseconds(16'667);
    std::this_thread::sleep_until(next);
  }
}

// Copies each frame into a reused picture buffer, as the pipe's handler does.
class CopyingEncoder final : public brenx::BuiltInEncoder {
 public:
  explicit CopyingEncoder(std::atomic<std::uint64_t>* n) : n_(n), buf_(1920 * 1080 * 4) {}
  brenx::Result<void> send(const brenx::CapturedFrame& f, std::int64_t) override {
    brenx::fit_frame(f, 1920, 1080, buf_);
    ++*n_;
    return {};
  }
  brenx::Result<void> finish() override { return {}; }

 private:
  std::atomic<std::uint64_t>* n_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string display;
  pid_t xvfb = start_xvfb(display);
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  pid_t painter = start_painter();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // The X server's CPU with the painter alone.
  double x0 = proc_cpu(xvfb);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double x_base = (proc_cpu(xvfb) - x0) / seconds;

  // Ours: the window session with a copying handler.
  std::atomic<std::uint64_t> frames{0};
  brenx::set_builtin_encoder_factory([&](const brenx::RecordingSettings&) {
    return brenx::Result<std::unique_ptr<brenx::BuiltInEncoder>>(std::make_unique<CopyingEncoder>(&frames));
  });
  auto& platform = brenx::capture_platform();
  auto w = platform.find_game_window();
  if (!w) {
    std::fprintf(stderr, "no game window on %s\n", display.c_str());
    return 1;
  }
  auto shared = std::make_shared<brenx::RecorderShared>("/dev/null", std::nullopt,
                                                        brenx::Encoder{brenx::Encoder::Kind::MfH264, ""});
  auto started = brenx::await_capture_start(shared, platform.start_window_capture(*w, {1920, 1080, shared}));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  frames = 0;
  double c0 = brenx::bench::cpu_seconds(RUSAGE_SELF);
  x0 = proc_cpu(xvfb);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double ours_cpu = brenx::bench::cpu_seconds(RUSAGE_SELF) - c0, ours_x = proc_cpu(xvfb) - x0 - x_base * seconds;
  const auto ours_frames = frames.load();
  (void)shared->capture_control.take()->stop();

  // ffmpeg's x11grab of the same screen at 60 frames per second.
  x0 = proc_cpu(xvfb);
  const std::string log = "/tmp/brenx-bench-x11grab-" + std::to_string(getpid()) + ".log";
  pid_t ff = fork();
  if (ff == 0) {
    int null = open("/dev/null", O_RDWR);
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 1);
    dup2(err, 2);
    const std::string t = std::to_string(seconds);
    const std::string in = display + ".0+0,0";
    execlp("ffmpeg", "ffmpeg", "-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080",
           "-i", in.c_str(), "-t", t.c_str(), "-f", "null", "-", nullptr);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  wait4(ff, &status, 0, &ru);
  const double ff_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  const double ff_x = proc_cpu(xvfb) - x0 - x_base * seconds;
  // The last "frame=" count ffmpeg reported.
  std::ifstream lf(log);
  std::string text((std::istreambuf_iterator<char>(lf)), {});
  std::remove(log.c_str());
  const auto at = text.rfind("frame=");
  const double ff_frames = at == std::string::npos ? 0 : std::atof(text.c_str() + at + 6);

  std::printf("ours:    %llu frames in %d s (%.1f/s), %.2f ms CPU per frame (process %.2f + X %.2f)\n",
              static_cast<unsigned long long>(ours_frames), seconds, ours_frames / double(seconds),
              (ours_cpu + ours_x) * 1000 / ours_frames, ours_cpu * 1000 / ours_frames,
              ours_x * 1000 / ours_frames);
  std::printf("x11grab: %.0f frames in %d s, %.2f ms CPU per frame (ffmpeg %.2f + X %.2f)\n", ff_frames,
              seconds, (ff_cpu + ff_x) * 1000 / ff_frames, ff_cpu * 1000 / ff_frames,
              ff_x * 1000 / ff_frames);
  std::printf("ratio ours / x11grab: %.2f\n",
              ((ours_cpu + ours_x) / ours_frames) / ((ff_cpu + ff_x) / ff_frames));
  kill(painter, SIGKILL);
  waitpid(painter, nullptr, 0);
  kill(-xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return 0;
}
