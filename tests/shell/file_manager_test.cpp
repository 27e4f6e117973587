// The folder commands through the real desktop shell: files and folders open through GIO with the
// desktop's default handler (a fake one, named in the test's own MIME defaults), and a file is
// shown selected through the file-manager service on the test's private session bus (a fake
// one, owned by this process), with its folder opened when no such service answers.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "app/records.hpp"
#include "clips/library_commands.hpp"
#include "kit/ipc_call.hpp"
#include "kit/temp_dir.hpp"
#include "kit/xvfb.hpp"
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

std::string uri_of(const fs::path& p) {
  GFile* f = g_file_new_for_path(p.c_str());
  char* uri = g_file_get_uri(f);
  std::string out = uri;
  g_free(uri);
  g_object_unref(f);
  return out;
}

// org.freedesktop.FileManager1 on its own connection and thread, recording what it was asked.
class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& bus) {
    thread_ = std::thread([this, bus] { run(bus); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return owned_ || failed_; });
  }
  ~FakeFileManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lock(mu_);
    return owned_;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void run(const std::string& bus) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* xml =
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
        "<arg type='s' name='startup_id' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*,
            GVariant* params, GDBusMethodInvocation* call, gpointer self) {
          auto* fm = static_cast<FakeFileManager*>(self);
          GVariantIter* it = nullptr;
          const char* startup = nullptr;
          g_variant_get(params, "(as&s)", &it, &startup);
          const char* uri = nullptr;
          std::lock_guard lock(fm->mu_);
          while (g_variant_iter_next(it, "&s", &uri)) fm->shown_.push_back(uri);
          g_variant_iter_free(it);
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr, nullptr, {}};
    bool ok = conn && g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                                         info->interfaces[0], &vtable, this,
                                                         nullptr, nullptr) > 0;
    GVariant* owner =
        ok ? g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "RequestName",
                                         g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)
           : nullptr;
    loop_ = g_main_loop_new(ctx, FALSE);
    {
      std::lock_guard lock(mu_);
      owned_ = owner != nullptr;
      failed_ = !owned_;
    }
    cv_.notify_all();
    if (owner) {
      g_variant_unref(owner);
      g_main_loop_run(loop_);
    }
    g_main_loop_unref(loop_);
    g_dbus_node_info_unref(info);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false, failed_ = false;
  std::vector<std::string> shown_;
};

// One private desktop for the tests of this program (GLib reads the XDG folders once per
// process): X, a session bus, XDG folders with a fake default handler for folders and videos
// that writes what it is given to a file, and the real shell with the real commands.
class FileManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    x = new Xvfb(640, 480);
    home = new TempDir;
    fs::create_directories(*home / "runtime");
    ::chmod((*home / "runtime").c_str(), 0700);
    fs::path handler = *home / "bin" / "fake-files";
    write_text(handler, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                            opened_log().string() + "'\n");
    fs::permissions(handler, fs::perms::owner_all);
    write_text(*home / "data/applications/fake-files.desktop",
               "[Desktop Entry]\nType=Application\nName=Fake files\nExec=" + handler.string() +
                   " %u\nMimeType=inode/directory;video/mp4;\n");
    write_text(*home / "config/mimeapps.list",
               "[Default Applications]\ninode/directory=fake-files.desktop\n"
               "video/mp4=fake-files.desktop\n");
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"HOME", home->path().string()},
             {"XDG_RUNTIME_DIR", (*home / "runtime").string()},
             {"XDG_DATA_HOME", (*home / "data").string()},
             {"XDG_DATA_DIRS", (*home / "data").string() + ":/usr/share"},
             {"XDG_CONFIG_HOME", (*home / "config").string()},
             {"XDG_CACHE_HOME", (*home / "cache").string()},
             {"BRENX_DATA", data().string()},
             {"GDK_BACKEND", "x11"},
             {"NO_AT_BRIDGE", "1"}})
      ::setenv(k.c_str(), v.c_str(), 1);
    for (auto [k, v] : x->env()) ::setenv(k.c_str(), v.c_str(), 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    dispatcher = new Dispatcher;
    gtk = new shell::GtkShell(shell::generate_context(), *dispatcher);
    app = new App(make_app(std::shared_ptr<ShellApi>(gtk, [](ShellApi*) {})));
    register_core_commands(*dispatcher, *app);
    register_clip_commands(*dispatcher, *app);
  }
  static void TearDownTestSuite() {
    delete app;
    delete gtk;
    delete dispatcher;
    delete home;
    delete x;
  }
  void SetUp() override {
    fs::remove(opened_log());
    write_text(clip(), "video");
    write_text(data() / "studio/exports/cut.mp4", "video");
  }

  static fs::path data() { return *home / "brenx" / "Brenx Kelvane"; }
  static fs::path clip() { return data() / "clips/2024-05-01/a clip.mp4"; }
  static fs::path opened_log() { return *home / "opened.txt"; }

  // What the fake handler was given, once it has written `count` lines.
  static std::vector<std::string> opened(std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
      lines.clear();
      std::string text = read_text(opened_log()), line;
      for (char c : text) {
        if (c != '\n') {
          line += c;
        } else {
          lines.push_back(line);
          line.clear();
        }
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return lines;
  }

  static std::string run(const std::string& command, Json args = Json::object()) {
    return reply_text(call(*dispatcher, command, std::move(args)).reply);
  }

  static inline Xvfb* x = nullptr;
  static inline TempDir* home = nullptr;
  static inline Dispatcher* dispatcher = nullptr;
  static inline shell::GtkShell* gtk = nullptr;
  static inline App* app = nullptr;
};

TEST_F(FileManagerTest, FilesAreShownSelectedThroughTheFileManagerService) {
  FakeFileManager fm(x->bus());
  ASSERT_TRUE(fm.owned());
  EXPECT_EQ(run("clips_reveal", {{"file", clip().string()}}), "null");
  EXPECT_EQ(run("studio_reveal", {{"path", (data() / "studio/exports/cut.mp4").string()}}), "null");
  EXPECT_EQ(fm.shown(), (std::vector<std::string>{uri_of(clip()),
                                                  uri_of(data() / "studio/exports/cut.mp4")}));
  // A path outside the clips folder reaches nobody.
  EXPECT_EQ(run("clips_reveal", {{"file", (*home / "elsewhere.mp4").string()}}), "null");
  EXPECT_EQ(fm.shown().size(), 2u);
  EXPECT_EQ(read_text(opened_log()), "");
}

// GIO hands a local file to a "%u" handler as its path.
TEST_F(FileManagerTest, FoldersAndVideosOpenWithTheDefaultHandler) {
  EXPECT_EQ(run("open_data_dir"), "null");
  EXPECT_EQ(opened(1), std::vector<std::string>{data().string()});
  EXPECT_EQ(run("studio_open", {{"path", clip().string()}}), "null");
  EXPECT_EQ(opened(2), (std::vector<std::string>{data().string(), clip().string()}));
  // Without a file-manager service, revealing opens the file's folder instead.
  EXPECT_EQ(run("clips_reveal", {{"file", clip().string()}}), "null");
  EXPECT_EQ(opened(3).back(), clip().parent_path().string());
}

TEST_F(FileManagerTest, WhatCannotBeOpenedIsReported) {
  // Neither the service nor the folder: the reveal fails with a sentence.
  auto revealed = gtk->reveal((*home / "gone/x.mp4").string());
  ASSERT_FALSE(revealed);
  EXPECT_TRUE(revealed.error().message().starts_with("Could not show ")) << revealed.error().message();
  // The data folder is not there: GIO cannot open it, and the reply says so.
  fs::remove_all(data());
  std::string reply = run("open_data_dir");
  EXPECT_TRUE(reply.starts_with("error: Could not open " + data().string() + ": ")) << reply;
}

}  // namespace
}  // namespace brenx::test
