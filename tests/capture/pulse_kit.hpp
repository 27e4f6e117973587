/*
 * Lets a test play known tones to a sound server of its own and measure them in the recorded file.
 * Building a PulseServer starts the daemon and points PULSE_SERVER of the test process at its
 * socket, so it comes before whatever is to play or record there. The files from tone are the
 * input; read_wav turns a recording into header sizes and left-channel samples, and power_at
 * measures one frequency in them. The tones and the measurement both assume 48,000 samples a
 * second.
 */
#pragma once
// A private PulseAudio server, tones to play through it and a reader of the WAV files that the
// game-audio capture writes, for the tests of game sound.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "kit/child.hpp"

namespace brenx {

namespace fs = std::filesystem;

// A sound server of the test's own, with one null output, reached through its own socket.
class PulseServer {
 public:
  explicit PulseServer(const fs::path& dir) : dir_(dir) {
    const auto pa = dir / "test.pa";
    std::ofstream(pa) << "load-module module-null-sink sink_name=out\nset-default-sink out\n"
                      << "load-module module-native-protocol-unix socket=" << (dir / "native").string()
                      << " auth-anonymous=1\n";
    pid_ = fork();
    if (pid_ == 0) {
      // The child leads its own process group, which lets the destructor's kill(-pid_) reach the
      // processes it starts too.
      setpgid(0, 0);
      setenv("HOME", dir.c_str(), 1);
      setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
      setenv("PULSE_RUNTIME_PATH", (dir / "rt").c_str(), 1);
      freopen("/dev/null", "w", stderr);
      test::exec_or_exit({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "-F",
                          pa.string(), "--use-pid-file=false", "--disable-shm=true"});
    }
    setenv("PULSE_SERVER", ("unix:" + (dir / "native").string()).c_str(), 1);
    // The server is ready once pactl gets an answer from it. After ten seconds without one ready_
    // stays false, which the test has to check.
    ready_ = test::wait_until(
        [&] { auto r = run_process(Command{"pactl", {"info"}}); return r && r->ok(); }, 10000);
  }
  ~PulseServer() {
    kill(-pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

inline fs::path tone(const fs::path& dir, int hz, int seconds = 2) {
  auto out = dir / ("tone" + std::to_string(hz) + "-" + std::to_string(seconds) + ".wav");
  auto r = run_process(Command{"ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i",
                                          "sine=frequency=" + std::to_string(hz) +
                                              ":sample_rate=48000:duration=" + std::to_string(seconds),
                                          "-ac", "2", out.string()}});
  EXPECT_TRUE(r && r->ok());
  return out;
}

struct Wav {
  std::uint32_t riff_size = 0, data_size = 0;
  std::vector<std::int16_t> left;
  std::size_t file_size = 0;
};

inline Wav read_wav(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  Wav w;
  w.file_size = bytes.size();
  // A file shorter than the header yields only its size and zeros, so a test may poll a file that
  // is just being created.
  if (bytes.size() < 44) return w;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    // Little-endian, built from the highest byte down: 24 00 00 00 in hex reads as 36.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return v;
  };
  w.riff_size = u32(4);
  w.data_size = u32(40);
  // One step is a stereo pair of 16-bit samples, of which the first is kept. Reading runs to the
  // end of the file, whatever data_size says, and drops an incomplete last pair.
  for (std::size_t at = 44; at + 4 <= bytes.size(); at += 4) {
    std::int16_t s;
    std::memcpy(&s, bytes.data() + at, 2);
    w.left.push_back(s);
  }
  return w;
}

// The strength of one frequency in the samples (Goertzel), scaled by their count.
inline double power_at(const std::vector<std::int16_t>& x, double hz) {
  const double k = 2 * std::cos(2 * M_PI * hz / 48000.0);
  double s1 = 0, s2 = 0;
  for (auto v : x) {
    double s0 = v + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // A steady tone's figure still grows with its length, so compare frequencies within the same
  // samples. No samples give 0.
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (x.size() ? static_cast<double>(x.size()) : 1.0);
}

}  // namespace brenx
