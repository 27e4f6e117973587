// A process killed at random moments while it saves the settings, the session or the user's key
// never leaves a file that does not read, and what its cut-short saves leave behind goes at the
// next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "app/paths.hpp"
#include "app/session.hpp"
#include "app/state.hpp"
#include "common/config.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "kit/temp_dir.hpp"
#include "platform/protect.hpp"

extern char** environ;

namespace brenx {
namespace {

void write_text_file(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Starts the writer, waits until its saves begin, lets it run for a random moment and kills it.
void run_and_kill(const std::string& kind, const fs::path& key_file, std::mt19937& random) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = BRENX_STORE_WRITER;
  std::string key = key_file.string();
  char* argv[] = {program.data(), const_cast<char*>(kind.c_str()), key.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  char started = 0;
  EXPECT_EQ(::read(out[0], &started, 1), 1);
  ::close(out[0]);
  std::this_thread::sleep_for(std::chrono::microseconds(
      std::uniform_int_distribution<int>(0, 20'000)(random)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class KillDuringSave : public testing::Test {
 protected:
  test::DataDir data;
  test::TempDir keys;
  fs::path key_file = keys / "user.key";
  FileKeyStore store{key_file};
  std::mt19937 random{std::random_device{}()};
  static constexpr int kRounds = 100;
  Config saved = config();
  void TearDown() override {
    set_user_key_store(nullptr);
    config() = saved;
  }
};

TEST_F(KillDuringSave, SettingsStillRead) {
  for (int round = 0; round < kRounds; ++round) {
    run_and_kill("state", key_file, random);
    auto text = read_file(state_path());
    if (!text) continue;  // killed before the first save
    auto json = parse_strict(*text);
    ASSERT_TRUE(json) << "round " << round << ": " << json.error().message();
    ASSERT_TRUE(read_state(*json)) << "round " << round;
    ASSERT_FALSE(fs::exists(data / "state.unreadable.json")) << "round " << round;
  }
  EXPECT_FALSE(load_state().synced.empty());
}

TEST_F(KillDuringSave, SessionStillReads) {
  config().site_url = "https://brenx.gg";
  for (int round = 0; round < kRounds; ++round) {
    run_and_kill("session", key_file, random);
    if (!fs::exists(session_path())) continue;
    set_user_key_store(&store);  // forget the key kept by the last round
    auto s = read_session();
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().full();
    ASSERT_EQ(s->access_token.rfind("access-", 0), 0u);
  }
}

TEST_F(KillDuringSave, KeyFileIsAbsentOrWhole) {
  int whole = 0;
  for (int round = 0; round < kRounds; ++round) {
    run_and_kill("key", key_file, random);
    auto k = store.find();
    ASSERT_TRUE(k) << "round " << round << ": " << k.error().full();
    if (*k) ++whole;
  }
  EXPECT_GT(whole, 0);
}

// The temporary files of atomic writes under a folder, at any depth.
std::vector<fs::path> temporaries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (is_atomic_temp_name(it->path().filename().string())) out.push_back(it->path());
  return out;
}

// Writers killed in the middle of their saves leave temporary files beside the settings, the
// session and the key. The next start removes those older than itself and keeps the stores and
// whatever a write under way now holds.
TEST_F(KillDuringSave, LeftoversOfKilledWritersGoAtTheNextStart) {
  test::EnvGuard env{"XDG_CONFIG_HOME"};
  test::TempDir config_home;
  ::setenv("XDG_CONFIG_HOME", config_home.path().c_str(), 1);
  const fs::path key = default_key_file();
  fs::create_directories(key.parent_path());
  config().site_url = "https://brenx.gg";
  // A bounded number of kills; a save is mostly its flush to disk, so kills soon land in one.
  for (int round = 0; round < 40; ++round) {
    for (const char* kind : {"state", "session", "key"}) run_and_kill(kind, key, random);
    if (!temporaries(data.path()).empty() && !temporaries(key.parent_path()).empty()) break;
  }
  ASSERT_FALSE(temporaries(data.path()).empty());
  ASSERT_FALSE(temporaries(key.parent_path()).empty());
  // A store in a sub-folder (an aim queue entry) cut short the same way.
  const fs::path deep = data / "aim" / "queue" / "m.json.tmp-99999-1";
  write_text_file(deep);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto started = fs::file_time_type::clock::now();
  // A save that another writer began after the start keeps its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const fs::path fresh = data / "state.json.tmp-99999-7";
  write_text_file(fresh);

  tidy_data_folder(started);
  EXPECT_EQ(temporaries(data.path()), std::vector<fs::path>{fresh});
  EXPECT_TRUE(temporaries(key.parent_path()).empty());
  EXPECT_FALSE(fs::exists(deep));
  // The stores themselves stay as the last whole save left them.
  if (auto text = read_file(state_path())) {
    EXPECT_TRUE(parse_strict(*text));
  }
}

}  // namespace
}  // namespace brenx
