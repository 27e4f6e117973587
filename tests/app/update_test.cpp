// The update task against a fake feed on loopback, with packages signed by the real minisign
// program and a throwaway key pair, on the fake clock.
#include "app/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/services.hpp"
#include "app/ui_state.hpp"
#include "common/config.hpp"
#include "common/process.hpp"
#include "kit/fake_clock.hpp"
#include "kit/fake_shell.hpp"
#include "kit/https_server.hpp"
#include "kit/nested_json.hpp"
#include "kit/temp_dir.hpp"

namespace brenx::test {
namespace {

namespace fs = std::filesystem;

// In milliseconds: 3 x 3,600 x 1,000 = 10,800,000 and 15 x 60 x 1,000 = 900,000. A round returns
// one of these as the wait before the next one.
constexpr std::int64_t k3h = 10'800'000, k15min = 900'000;
const std::string kPackagePath = "/downloads/brenx-kelvane-0.20.0.tar.gz";

// Runs a real program with a limit of 60 seconds. A failure is recorded but does not stop the
// test: the caller gets an empty result, so later checks may fail as a consequence of the first.
RunResult must_run(std::string program, std::vector<std::string> args, const fs::path& cwd = {}) {
  Command c;
  c.program = std::move(program);
  c.args = std::move(args);
  c.cwd = cwd;
  RunOptions o;
  o.timeout_ms = 60000;
  auto r = run_process(c, o);
  EXPECT_TRUE(r && r->ok()) << c.program << ": " << (r ? r->err_tail : r.error().full());
  return r ? *r : RunResult{};
}

// A key pair of its own in a folder.
struct KeyPair {
  // Must be built before the constructor body runs, since pub() and sec() point into it.
  TempDir dir;
  // -W leaves the secret key without a password, so neither this call nor a later signing stops to
  // ask for one.
  KeyPair() { must_run("minisign", {"-G", "-W", "-p", pub().string(), "-s", sec().string()}); }
  fs::path pub() const { return dir / "k.pub"; }
  fs::path sec() const { return dir / "k.sec"; }
  // The setting holds the whole public key file as base64; -w0 keeps it on one line.
  std::string public_key_base64() const { return must_run("base64", {"-w0", pub().string()}).out; }
  // The comment goes in with -t as minisign's trusted comment, which the signature covers, unlike
  // the untrusted one. The updater reads the version from it, so a test can sign the right bytes
  // for the wrong version. Another signing of the same file overwrites its .minisig, but the text
  // returned earlier stays valid.
  std::string sign(const fs::path& file, const std::string& comment = "brenx-kelvane 0.20.0") const {
    must_run("minisign", {"-S", "-s", sec().string(), "-m", file.string(), "-x",
                          file.string() + ".minisig", "-t", comment});
    return read_text(file.string() + ".minisig");
  }
};

// Holds a full updater setup: an installed program that prints "old", a signed package whose
// program prints "new", and a feed offering it as 0.20.0 to a running 0.19.9. Tests bend one part,
// run a round, and then look at the returned wait, the UI log, the downloads, the restarts and
// what the program prints.
class UpdateTask : public testing::Test {
 protected:
  void SetUp() override {
    // The site address and key go into the configuration before the settings are made, because
    // update_feed_endpoint() is given no address and the key is read back from there.
    config().site_url = feed.origin();
    config().update_public_key = maker.public_key_base64();
    settings = {update_feed_endpoint(), config().update_public_key, "0.19.9", program()};
    write_program(program(), "old");
    package = make_package(std::string(kPackageProgram), "new");
    // Signs the file that make_package has just left in the folder, so the two calls must stay in
    // this order.
    signature = maker.sign(dir / "package.tar.gz");
    // The handler reads the signature when a request arrives, not now, so a test can change that
    // member after SetUp and the next offer carries the new value.
    feed.on("GET", "/api/kelvane/update", [this](const Received&) {
      return Reply::json({{"version", "0.20.0"},
                          {"url", feed.url(kPackagePath)},
                          {"signature", signature},
                          {"notes", "Faster clips."}});
    });
    feed.on("GET", kPackagePath, [this](const Received&) {
      // Runs before the reply is made, which lets a test change the program's state in the middle
      // of a download.
      if (on_download) on_download();
      Reply r = Reply::text(served_package ? *served_package : package);
      r.content_type = "application/gzip";
      return r;
    });
  }
  void TearDown() override {
    // The configuration and the core services are shared by the whole process, so changes to them
    // would leak into the next test.
    config() = saved_config;
    reset_core_services();
  }

  fs::path program() const { return dir / "bin" / "brenx-kelvane"; }
  static void write_program(const fs::path& at, const std::string& says) {
    write_text(at, "#!/bin/sh\necho " + says + "\n");
    fs::permissions(at, fs::perms(0755));
  }
  // A gzip tar holding one program that prints `says`, under `name`.
  std::string make_package(const std::string& name, const std::string& says) {
    TempDir content;
    write_program(content / name, says);
    must_run("tar",
             {"-czf", (dir / "package.tar.gz").string(), "-C", content.path().string(), name});
    return read_text(dir / "package.tar.gz");
  }
  std::string program_says() { return must_run(program().string(), {}).out; }
  // Anything beside the program in its folder: a staged copy left behind.
  bool staged_leftover() const {
    // The folder should hold the program and nothing else. A count of 0, with the program gone,
    // also gives true and fails the tests.
    return std::distance(fs::directory_iterator(dir / "bin"), fs::directory_iterator()) != 1;
  }

  // Gives the milliseconds until the next round, or nothing once a restart has been asked for.
  std::optional<std::int64_t> round() { return update_round(settings, update_task_io(app)); }
  // The UI log without the time in front of each line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // The time takes 8 characters and the gap 2, so "22:13:20  Installed" becomes "Installed".
    for (const auto& line : app.ui->read().log) out.push_back(line.substr(10));
    return out;
  }
  void clear_log() {
    app.ui->update([](UiInner& in) { in.log.clear(); });
  }
  void enter_match() {
    GameFacts g;
    g.game_state = "ingame";
    app.ui->set_game(g);
  }

  // Copied while the fixture is built, before SetUp changes the configuration.
  Config saved_config = config();
  DataDir data;
  FakeClock fake;
  ScopedClock scoped{fake};
  TempDir dir;
  KeyPair maker;
  FakeHttpsServer feed{{"brenx.gg"}};
  UpdateSettings settings;
  std::string package, signature;
  std::optional<std::string> served_package;
  std::function<void()> on_download;
  // Declared before the app, which is made from it.
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  App app = make_app(shell);
};

// The feed answers in a few hundred bytes: an answer past the cap of a few MiB is refused with a
// sentence, never held whole nor read; one at the cap reads.
TEST_F(UpdateTask, AFeedAnswerPastTheCapIsRefusedWithASentence) {
  // 4 << 20 is 4,194,304 bytes; the loop tries exactly that size and one byte more.
  constexpr std::size_t kCap = 4 << 20;
  auto updater = Updater::build(settings);
  ASSERT_TRUE(updater) << updater.error().full();
  const Json offer{{"version", "0.20.0"}, {"url", feed.url(kPackagePath)}, {"signature", signature}};
  for (std::size_t bytes : {kCap, kCap + 1}) {
    SCOPED_TRACE(bytes);
    // A reply queued this way is served ahead of the handler set in SetUp.
    feed.reply("GET", "/api/kelvane/update", Reply::text(json_of_size(offer, bytes)));
    auto checked = updater->check();
    if (bytes == kCap) {
      ASSERT_TRUE(checked && *checked) << (checked ? "no offer" : checked.error().full());
      EXPECT_EQ((*checked)->version, "0.20.0");
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().full(), feed.url("/api/kelvane/update") + ": the reply is larger than 4 MiB");
  }
}

TEST_F(UpdateTask, ChecksAfter8SecondsThenEvery3Hours) {
  // Three queued answers for three rounds: no content, the same version, and a failure.
  feed.reply("GET", "/api/kelvane/update", Reply::text("", 204));
  feed.reply("GET", "/api/kelvane/update", Reply::json({{"version", "0.19.9"}}));
  feed.reply("GET", "/api/kelvane/update", Reply::text("down for maintenance", 503));
  std::stop_source stop;
  UpdateTaskIo watched = update_task_io(app);
  // The original function is captured by value because this lambda takes its place; calling
  // watched.log from inside would call itself without end. The line is passed on first, so that
  // lines() already counts it when deciding to stop.
  watched.log = [&, log = watched.log](std::string_view line) {
    log(line);
    if (lines().size() == 3) stop.request_stop();
  };
  run_update_task(settings, watched, stop.get_token());

  // One wait of 8 seconds before the first check, then 3 hours after each of the three checks, the
  // failed one included. The stop comes during the third round, whose wait is still recorded.
  EXPECT_EQ(fake.sleeps(), (std::vector<std::int64_t>{8000, k3h, k3h, k3h}));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Checked for updates: this is the newest Brenx Kelvane.",
                "Checked for updates: this is the newest Brenx Kelvane.",
                "Could not check for updates: the update feed answered 503 Service Unavailable",
            }));
  auto asked = feed.requests("GET", "/api/kelvane/update");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].query, "current=0.19.9");
  EXPECT_EQ(shell->count("restart"), 0);
}

TEST_F(UpdateTask, ABusyProgramDefersBeforeAndAfterTheDownload) {
  // Busy from the start, so the round must end before the package is requested.
  core_services().recording_in_progress = [](const Capture&) { return true; };
  EXPECT_EQ(round(), k15min);
  EXPECT_TRUE(feed.requests("GET", kPackagePath).empty());

  // A match starts while the package downloads: it is downloaded, then dropped.
  reset_core_services();
  // Free at the first check and busy by the second: the package has been fetched, but the check
  // that follows the download keeps it from being installed.
  on_download = [this] { enter_match(); };
  EXPECT_EQ(round(), k15min);
  EXPECT_EQ(feed.requests("GET", kPackagePath).size(), 1u);

  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Brenx Kelvane 0.20.0 is available. Waiting to install it: a recording is "
                "running. Will look again in 15 minutes.",
                "Brenx Kelvane 0.20.0 is available. Downloading\u2026",
                "Downloaded 0.20.0, but not installing it now: you are in a match. Will look "
                "again in 15 minutes.",
            }));
  EXPECT_EQ(program_says(), "old\n");
  EXPECT_FALSE(staged_leftover());
  EXPECT_EQ(shell->count("restart"), 0);
}

TEST_F(UpdateTask, APackageThatDoesNotVerifyIsNeverInstalled) {
  KeyPair stranger;
  std::string tampered = package;
  // Flips some bits of one byte in the middle; the length stays the same and the signature is
  // still the maker's own.
  tampered[tampered.size() / 2] ^= 0x5A;
  // The cases are filled in before the loop starts, so the tampered one keeps the good signature
  // even though the loop overwrites that member.
  struct Case {
    std::string signature;
    std::optional<std::string> served;
    std::string line;
  } cases[] = {
      {stranger.sign(dir / "package.tar.gz"), std::nullopt,
       "Could not download 0.20.0: the package was signed with another key"},
      {signature, tampered, "Could not download 0.20.0: the signature does not match the package"},
      {"untrusted comment: nothing\n", std::nullopt,
       "Could not download 0.20.0: the signature file is malformed"},
      // Signed by the maker, but for an older version: it must not come back as 0.20.0.
      {maker.sign(dir / "package.tar.gz", "brenx-kelvane 0.19.0"), std::nullopt,
       "Could not download 0.20.0: the package's signature is not for version 0.20.0"},
      {maker.sign(dir / "package.tar.gz", "brenx-kelvane 0.20.0.1"), std::nullopt,
       "Could not download 0.20.0: the package's signature is not for version 0.20.0"},
  };
  for (auto& c : cases) {
    clear_log();
    signature = c.signature;
    served_package = c.served;
    // A refused package is not retried early: the next look comes after the normal 3 hours.
    EXPECT_EQ(round(), k3h) << c.line;
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Brenx Kelvane 0.20.0 is available. Downloading\u2026", c.line}));
  }

  // A feed that names no signature is refused before anything is downloaded.
  clear_log();
  feed.reply("GET", "/api/kelvane/update",
             Reply::json({{"version", "0.20.0"}, {"url", feed.url(kPackagePath)}}));
  EXPECT_EQ(round(), k3h);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "Could not check for updates: the update feed's reply has no signature text"}));
  // One download for each of the five cases above; the offer without a signature added none.
  EXPECT_EQ(feed.requests("GET", kPackagePath).size(), 5u);

  EXPECT_EQ(program_says(), "old\n");
  EXPECT_FALSE(staged_leftover());
  EXPECT_EQ(shell->count("restart"), 0);
}

TEST_F(UpdateTask, AGoodPackageReplacesTheProgramAndRestarts) {
  EXPECT_EQ(round(), std::nullopt);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"Brenx Kelvane 0.20.0 is available. Downloading\u2026",
                                      "Installed 0.20.0. Restarting\u2026"}));
  // The pause between the restarting line and the restart itself.
  EXPECT_EQ(fake.sleeps(), (std::vector<std::int64_t>{1200}));
  EXPECT_EQ(shell->count("restart"), 1);
  EXPECT_EQ(program_says(), "new\n");
  EXPECT_EQ(fs::status(program()).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(staged_leftover());
}

// The new program is in place, but a recording began after the last check: the restart waits
// until nothing needs protecting, asking again right before it restarts.
TEST_F(UpdateTask, TheRestartWaitsWhileTheProgramIsBusy) {
  struct Case {
    // The first answer is asked for before the download, the second before installing, and the
    // third once the new program is in place. After the 1200 ms pause comes one more, which must
    // be free for the restart to happen.
    std::vector<bool> busy;  // the answers of the busy check, in turn
    std::vector<std::int64_t> sleeps;
    std::vector<std::string> lines;
  };
  const std::string waiting =
      "Installed 0.20.0, but not restarting now: a recording is running. It starts once that "
      "is over.";
  const std::string restarting = "Installed 0.20.0. Restarting\u2026";
  // In the second case the fourth answer, after the pause, is busy but does not sleep by itself:
  // the check starts over, the fifth answer brings the 60,000 ms wait, and the sixth and seventh
  // are free. The waiting line appears once however long the wait, as the first case shows with
  // two sleeps.
  const Case cases[] = {
      // Busy once installed.
      {{false, false, true, true, false, false},
       {60'000, 60'000, 1200},
       {waiting, restarting}},
      // Busy from the last moment before the restart.
      {{false, false, false, true, true, false, false},
       {1200, 60'000, 1200},
       {restarting, waiting, restarting}},
  };
  for (const auto& c : cases) {
    // The case before has installed the new program and left its lines and sleeps behind, so all
    // three are put back.
    write_program(program(), "old");
    clear_log();
    fake.clear_sleeps();
    std::size_t asked = 0;
    UpdateTaskIo io = update_task_io(app);
    io.busy = [&]() -> std::optional<std::string> {
      // Questions past the end of the list count as free, so the round can finish; the comparison
      // of asked with the list's size then reports the surplus.
      bool busy = asked < c.busy.size() && c.busy[asked];
      ++asked;
      if (busy) {
        // Holds because the busy answers in the table start at the third question, after the
        // install.
        EXPECT_EQ(program_says(), "new\n");  // already in place meanwhile
      }
      return busy ? std::optional<std::string>("a recording is running") : std::nullopt;
    };
    // The shell counts across both cases, so the check is for one restart more than before.
    int restarts = shell->count("restart");
    EXPECT_EQ(update_round(settings, io), std::nullopt);
    EXPECT_EQ(asked, c.busy.size());
    EXPECT_EQ(fake.sleeps(), c.sleeps);
    std::vector<std::string> expected{"Brenx Kelvane 0.20.0 is available. Downloading\u2026"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(shell->count("restart"), restarts + 1);
  }
}

TEST_F(UpdateTask, ASignedPackageWithoutTheProgramLeavesItAlone) {
  package = make_package("something-else", "new");
  // make_package has replaced the file, so it is signed again. The signature is good, and the
  // refusal has to come from the install step instead of the download.
  signature = maker.sign(dir / "package.tar.gz");
  EXPECT_EQ(round(), k3h);
  EXPECT_EQ(lines().back(), "Could not install 0.20.0: the package holds no brenx-kelvane program");
  EXPECT_EQ(program_says(), "old\n");
  EXPECT_FALSE(staged_leftover());
  EXPECT_EQ(shell->count("restart"), 0);
}

}  // namespace
}  // namespace brenx::test
