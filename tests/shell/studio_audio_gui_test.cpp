// A 29 MB audio file through the real main window on a private X server: the page makes the
// file and sends it as the Audio tool does, with `invokeFile`, which in the window reads it to
// base64 text (about 40.5 million characters) and calls the shell's own message handler; the
// program's import, in this process, stores it whole. The limit is the import's, not the
// window's message channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/paths.hpp"
#include "kit/program_window.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

// Makes a 16-bit mono 44.1 kHz WAV of a 220 Hz tone, `bytes` long in all, as a file, and sends
// it; the outcome lands in window.__import as {ok, value} or {ok: false, error}.
constexpr const char* kSendScript = R"JS((() => {
  const total = %BYTES%;
  const buf = new Uint8Array(total);
  const view = new DataView(buf.buffer);
  const text = (at, s) => { for (let i = 0; i < s.length; i++) buf[at + i] = s.charCodeAt(i); };
  const data = total - 44;
  text(0, 'RIFF'); view.setUint32(4, total - 8, true); text(8, 'WAVE');
  text(12, 'fmt '); view.setUint32(16, 16, true); view.setUint16(20, 1, true);
  view.setUint16(22, 1, true); view.setUint32(24, 44100, true); view.setUint32(28, 88200, true);
  view.setUint16(32, 2, true); view.setUint16(34, 16, true);
  text(36, 'data'); view.setUint32(40, data, true);
  for (let i = 0; i < data / 2; i++)
    view.setInt16(44 + 2 * i, Math.round(9000 * Math.sin(2 * Math.PI * 220 * i / 44100)), true);
  const file = new File([buf], 'long tone.wav', { type: 'audio/wav' });
  window.__BRENX__.core.invokeFile('studio_import_audio', { name: file.name }, 'base64', file)
    .then((value) => { window.__import = { ok: true, value }; },
          (error) => { window.__import = { ok: false, error: String(error) }; });
  return 'sent';
})())JS";

class StudioAudioWindow : public ProgramWindowTest {
 protected:
  static void SetUpTestSuite() {
    start_program();
    show_main();
  }
  static void TearDownTestSuite() { stop_program(); }
};

TEST_F(StudioAudioWindow, A29MegabyteFileArrivesWholeThroughTheWindow) {
  ASSERT_TRUE(until("typeof window.__BRENX__ === 'object' && typeof window.__BRENX_PAGE__ === 'object'", 30000));
  constexpr std::uintmax_t kBytes = 29ull * 1024 * 1024;
  std::string script = kSendScript;
  script.replace(script.find("%BYTES%"), 7, std::to_string(kBytes));
  ASSERT_EQ(eval(script, 60000), "sent");
  ASSERT_TRUE(until("!!window.__import", 240000));
  ASSERT_EQ(eval("String(window.__import.ok)"), "true") << eval("window.__import.error");
  const std::string file = eval("window.__import.value.file");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(fs::file_size(data_dir() / "studio" / "audio" / file), kBytes);
  // 29 MiB less the header, at 88,200 bytes a second, as ffmpeg states it (to 10 ms).
  const double ms = std::stod(eval("String(window.__import.value.durationMs)"));
  EXPECT_NEAR(ms, static_cast<double>(kBytes - 44) / 88.2, 10);
}

}  // namespace
}  // namespace brenx::test
