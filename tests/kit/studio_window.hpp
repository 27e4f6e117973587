#pragma once
// The program's main window with clips to make Clip Studio projects of: what the Studio window
// tests share to set their program up. Header only, as its base.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "app/paths.hpp"
#include "clips/sidecar.hpp"
#include "kit/ipc_call.hpp"
#include "kit/lavfi_clip.hpp"
#include "kit/program_window.hpp"
#include "kit/x11_windows.hpp"

namespace brenx::test {

class StudioProgramTest : public ProgramWindowTest {
 protected:
  // The program on a screen taller than the window, so that it shows the window whole, with a
  // 3 s 640x360 clip under each of `names` in the clips folder (copies of one made as `source`
  // among the test media), each with the record of a double kill at 0.6 s and 1.8 s, labelled
  // with its name, that `more` may change before it is written.
  static void start_with_clips(const std::string& source, std::initializer_list<const char*> names,
                               const std::function<void(ClipMeta&)>& more = {}) {
    start_program(1280, 900);
    const std::filesystem::path clips = data_dir() / "clips";
    std::filesystem::create_directories(clips);
    const auto made = lavfi_clip(std::filesystem::path(BRENX_MEDIA_DIR) / source, 3, "640x360");
    for (const char* name : names) {
      const std::filesystem::path file = clips / name;
      std::filesystem::copy_file(made, file);
      ClipMeta m;
      m.file = file.string();
      m.kind = "double";
      m.label = name;
      m.created_ms = now_ms();
      m.duration_ms = 3000;
      m.bytes = std::filesystem::file_size(file);
      m.width = 640;
      m.height = 360;
      m.kills = {600, 1800};
      m.kills_exact = true;
      m.marks_checked = true;
      if (more) more(m);
      ASSERT_TRUE(write_clip_meta(m));
    }
  }

  // The project stored through the program's command, as the page stores it; its id, or "" (and
  // a failure) when the program refused it.
  static std::string store_project(const Json& project) {
    const auto saved = call(*dispatcher, "studio_project_save", Json{{"project", project}});
    EXPECT_TRUE(saved.reply && *saved.reply) << reply_text(saved.reply);
    return saved.reply && *saved.reply ? (*saved.reply)->value("id", "") : std::string();
  }

  // The workspace's block `i` picked as a hand picks it, the pointer moved and clicked through the
  // X server once the timeline has stopped moving.
  static void pick_block(int i) {
    const std::string at = std::to_string(i);
    const std::string block = ".sw-block[data-i=\"" + at + "\"]";
    const std::string place = "JSON.stringify(document.querySelector('" + block + "')?.getBoundingClientRect())";
    std::string was = eval(place);
    ASSERT_TRUE(pump_until([&] {
      pump_until([] { return false; }, 300);
      const std::string now = eval(place);
      return std::exchange(was, now) == now;
    }, 30000)) << was;
    ASSERT_TRUE(pointer_over(block));
    ASSERT_TRUE(xdotool(*x, {"click", "1"}));
    ASSERT_TRUE(until("document.querySelector('.sw-block.on')?.dataset.i === '" + at + "'", 5000))
        << eval("document.querySelector('.sw-block.on')?.outerHTML.slice(0, 200)") << " " << was;
  }

  static void click(const std::string& selector) {
    eval("document.querySelector('" + selector + "').click(), 'ok'");
  }
};

}  // namespace brenx::test
