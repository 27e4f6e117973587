/*
 * Looks for a newer signed version, downloads it and puts it in place of the program's file.
 * run_update_task repeats update_round; a round builds an Updater, asks the feed and, while
 * nothing is busy, goes on to download, install and restart. The round's result steers the loop: a
 * number is the wait before the next round, none ends the task. The signature is checked in
 * download, not in install, so install must be given only what download returned.
 */
#include "app/update.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <functional>
#include <thread>
#include <tuple>

#include "app/busy.hpp"
#include "app/paths.hpp"
#include "app/ui_state.hpp"
#include "common/clock.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/threads.hpp"

namespace brenx {

namespace {

constexpr std::string_view kVersionPlaceholder = "{{current_version}}";
// A package download may take a while on a slow line; the feed itself answers at once.
constexpr std::int64_t kDownloadTimeoutMs = 30 * 60 * 1000;
// Two minutes for one run of tar; install() makes two runs, each with its own limit.
constexpr std::int64_t kUnpackTimeoutMs = 120'000;

// Accepts "0" and "12", but not "01", "+1", "12a" or a number beyond 64 bits: from_chars reports
// the overflow, and stopping before the end of the text shows stray characters.
std::optional<std::uint64_t> whole_number(std::string_view s) {
  // Semantic versioning forbids leading zeros in numeric parts.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The empty text needs its own test, because all_of is true for an empty range.
bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Keeps empty parts, so n separators give n + 1 parts: "1..2" becomes "1", "" and "2", which lets
// the callers refuse it. The parts are views into the given text and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Percent-encodes everything but the unreserved characters, so a version's "+" survives a query.
std::string query_value(std::string_view s) {
  std::string out;
  // Taken as unsigned so that a byte above 127 formats as two hex digits, not as a negative
  // number. "1.2.0+5" becomes "1.2.0%2B5".
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

std::string status_text(std::uint16_t status) {
  std::string_view reason = http::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

// Keeps only the last line, for a one-line log message. The line ends are removed first, or
// "a\nb\n" would give an empty text instead of "b".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  auto nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// A missing key, a value that is not a string and an empty string are the same failure, so a
// successful result is never empty. The type is tested before get_ref, which throws on a mismatch.
Result<std::string> feed_text(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return fail(fmt::format("the update feed's reply has no {} text", key));
  return it->get<std::string>();
}

// Runs tar over the package, fed through its standard input.
Result<RunResult> run_tar(std::vector<std::string> args, std::string_view package) {
  // An error from here means that the run itself failed. An exit code that reports failure is
  // still a result, so callers must test ok() too.
  Command tar;
  tar.program = "tar";
  tar.args = std::move(args);
  RunOptions options;
  options.timeout_ms = kUnpackTimeoutMs;
  options.stdin_data = std::string(package);
  auto ran = run_process(tar, options);
  if (!ran) return fail("the package could not be unpacked: " + ran.error().message());
  return ran;
}

}  // namespace

// Compares whole words, not substrings: a comment naming 1.2.30 must not pass for version 1.2.3.
// Blanks in a row give empty words, which match nothing because feed_text refuses an empty
// version.
bool names_version(std::string_view trusted_comment, std::string_view version) {
  // Words are separated by blanks and tabs.
  std::size_t at = 0;
  while (at < trusted_comment.size()) {
    std::size_t end = trusted_comment.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = trusted_comment.size();
    std::string_view word = trusted_comment.substr(at, end - at);
    if (word == version) return true;
    at = end + 1;
  }
  return false;
}

// Leaves the placeholder in the address; Updater::check() fills in the running version for each
// request.
std::string update_feed_endpoint() {
  return site_url() + "/api/kelvane/update?current=" + std::string(kVersionPlaceholder);
}

std::strong_ordering Semver::operator<=>(const Semver& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0)
    return c;
  // A pre-release comes before its release.
  if (pre.empty() || o.pre.empty()) return pre.empty() <=> o.pre.empty();
  // Both sides are pre-releases here, and the first differing identifier decides. For beta.2 and
  // beta.10 the words are equal, then the lengths 1 and 2 put beta.2 first, where comparing as
  // text would put it last.
  for (std::size_t i = 0; i < std::min(pre.size(), o.pre.size()); ++i) {
    const std::string &a = pre[i], &b = o.pre[i];
    bool na = is_numeric(a), nb = is_numeric(b);
    if (na && nb) {
      if (auto c = a.size() <=> b.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = a <=> b; c != 0) return c;
    } else if (na != nb) {
      // A number comes before a word, so 1.0.0-1 is older than 1.0.0-alpha.
      return na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a <=> b; c != 0) {
      return c;
    }
  }
  // All shared identifiers are equal, so the longer list is the later version: alpha comes before
  // alpha.1.
  return pre.size() <=> o.pre.size();
}

// Build metadata after "+" is dropped before anything else, so 1.2.3+7 and 1.2.3 compare as equal
// and neither is an update for the other.
std::optional<Semver> parse_semver(std::string_view text) {
  text = text.substr(0, text.find('+'));
  // Only the first hyphen separates the pre-release part; later ones belong to identifiers, so
  // "1.2.3-rc-1" has the single identifier "rc-1".
  std::string_view core = text.substr(0, text.find('-'));
  auto parts = split(core, '.');
  if (parts.size() != 3) return std::nullopt;
  Semver v;
  auto major = whole_number(parts[0]), minor = whole_number(parts[1]),
       patch = whole_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major, v.minor = *minor, v.patch = *patch;
  // The core is shorter than the text only when a hyphen was found. "1.2.3-" then gives one empty
  // identifier and is refused.
  if (core.size() < text.size()) {
    for (auto id : split(text.substr(core.size() + 1), '.')) {
      bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-';
      });
      // Numeric identifiers must pass whole_number as well, because the ordering compares them by
      // length and that holds only without leading zeros.
      if (!ok || (is_numeric(id) && !whole_number(id))) return std::nullopt;
      v.pre.emplace_back(id);
    }
  }
  return v;
}

// Has three outcomes: an error for a reply that cannot be used, an empty optional when there is
// nothing newer, and an Update whose three texts are all filled.
Result<std::optional<Update>> read_feed_reply(const http::Response& reply, const Semver& current) {
  if (reply.status == 204) return std::optional<Update>{};
  if (reply.status != 200)
    return fail(fmt::format("the update feed answered {}", status_text(reply.status)));
  auto body = parse_strict(reply.body);
  if (!body || !body->is_object()) return fail("the update feed's reply is not a JSON object");
  Update u;
  auto version = feed_text(*body, "version");
  if (!version) return std::unexpected(version.error());
  auto offered = parse_semver(*version);
  if (!offered)
    return fail(fmt::format("the update feed offers \"{}\", which is not a version", *version));
  // The same or an older version counts as no update, so 1.4.0 is not replaced by 1.3.9. The
  // address and signature are read only after this, so such a reply may lack them.
  if (*offered <= current) return std::optional<Update>{};
  auto url = feed_text(*body, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = feed_text(*body, "signature");
  if (!signature) return std::unexpected(signature.error());
  return Update{std::move(*version), std::move(*url), std::move(*signature)};
}

// Tests every setting the later steps rely on, so that check(), download() and install() can use
// the parsed key, the version and the paths without testing them again.
Result<Updater> Updater::build(const UpdateSettings& settings) {
  Updater u;
  u.settings_ = settings;
  auto key = parse_minisign_key(settings.public_key);
  if (!key) return fail("the update key is not a minisign public key");
  u.key_ = *key;
  auto current = parse_semver(settings.current_version);
  if (!current)
    return fail(
        fmt::format("the running version \"{}\" is not a version", settings.current_version));
  u.current_ = *current;
  // check() replaces the placeholder at the position find() gives, without a test of its own;
  // without this refusal, replace() would throw for an address that lacks it.
  if (settings.endpoint.find(kVersionPlaceholder) == std::string::npos)
    return fail("the update feed's address has no place for the running version");
  // install() stages the new file in the program's folder under a name made from its file name, so
  // both parts must exist; a path ending in a slash has no file name.
  if (!settings.program.is_absolute() || settings.program.filename().empty())
    return fail("the program's own file is not known");
  return u;
}

Result<std::optional<Update>> Updater::check() const {
  std::string url = settings_.endpoint;
  url.replace(url.find(kVersionPlaceholder), kVersionPlaceholder.size(),
              query_value(settings_.current_version));
  auto reply = http::send(http::Request{.url = url}.header("Accept", "application/json"));
  if (!reply) return std::unexpected(reply.error());
  return read_feed_reply(*reply, current_);
}

// The body is handed over only after the status, the signature and the signed version have passed,
// in that order. Time and size are bounded, since the whole package is held in memory.
Result<std::string> Updater::download(const Update& update) const {
  http::Request req{.url = update.url};
  req.timeout_ms = kDownloadTimeoutMs;
  req.max_body = kMaxPackageBytes;
  auto reply = http::send(req);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->ok())
    return fail(fmt::format("the package download answered {}", status_text(reply->status)));
  // Nothing of the package is written anywhere before its signature holds.
  auto verified = verify_minisign(key_, reply->body, update.signature);
  if (!verified) return std::unexpected(verified.error());
  // The signature covers the package, not the feed's reply: without the version in the signed
  // comment, an older signed package could be offered again as a newer version.
  if (!names_version(*verified, update.version))
    return fail(fmt::format("the package's signature is not for version {}", update.version));
  return std::move(reply->body);
}

Result<void> Updater::install(std::string_view package) const {
  const std::string member(kPackageProgram);
  // The program must be a plain file in the archive: a link or folder of that name is refused.
  auto listed = run_tar({"-tvzf", "-", member}, package);
  if (!listed) return std::unexpected(listed.error());
  // The first letter of a verbose listing is the entry's type: "-rwxr-xr-x" is a plain file, while
  // a link starts with "l" and a folder with "d".
  if (!listed->ok() || !listed->out.starts_with("-"))
    return fail(fmt::format("the package holds no {} program", member));

  // Unpacked to memory only, so no name in the archive can reach a path of its choosing.
  auto unpacked = run_tar({"-xzOf", "-", member}, package);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (!unpacked->ok())
    return fail("the package could not be unpacked: " + trimmed(unpacked->err_tail));
  // tar can succeed on an empty member, and writing that would replace the program with a file
  // that cannot run.
  if (unpacked->out.empty()) return fail(fmt::format("the package's {} program is empty", member));

  // Written beside the program and renamed over it: the swap is atomic, and a failure leaves
  // the running program's file as it was.
  const auto& program = settings_.program;
  // For /opt/app/prog this is /opt/app/.prog.update. It shares the program's folder because a
  // rename is atomic only within one file system.
  auto staged = program.parent_path() / ("." + program.filename().string() + ".update");
  if (auto written = write_file_atomic(program, unpacked->out, staged, 0755); !written) {
    // The error code form keeps a failed removal from throwing, so the write's own error is the
    // one reported.
    std::error_code ec;
    std::filesystem::remove(staged, ec);
    return fail("the new program could not be put in place: " + written.error().message());
  }
  return {};
}

// Asks io.busy() before the download, after it and around the restart, since each step may take
// long enough for the answer to change. A package is not kept between rounds: deferring after the
// download means downloading it again next time.
std::optional<std::int64_t> update_round(const UpdateSettings& settings, const UpdateTaskIo& io,
                                         std::stop_token stop) {
  // Only the wait before the restart uses this. A stop asked for during the check, download or
  // install does not cut that step short.
  auto stopped = [&stop] { return stop.stop_requested(); };
  auto updater = Updater::build(settings);
  if (!updater) {
    io.log("Could not start the updater: " + updater.error().message());
    return kQuietMs;
  }
  auto offered = updater->check();
  if (!offered) {
    io.log("Could not check for updates: " + offered.error().message());
    return kQuietMs;
  }
  if (!*offered) {
    io.log("Checked for updates: this is the newest Brenx Kelvane.");
    return kQuietMs;
  }
  const Update& update = **offered;
  if (auto reason = io.busy()) {
    io.log(fmt::format(
        "Brenx Kelvane {} is available. Waiting to install it: {}. Will look again in 15 minutes.",
        update.version, *reason));
    return kDeferMs;
  }
  io.log(fmt::format("Brenx Kelvane {} is available. Downloading\u2026", update.version));
  auto package = updater->download(update);
  if (!package) {
    io.log(fmt::format("Could not download {}: {}", update.version, package.error().message()));
    return kQuietMs;
  }
  // The download may have run for up to half an hour, so the earlier answer no longer counts.
  if (auto reason = io.busy()) {
    io.log(
        fmt::format("Downloaded {}, but not installing it now: {}. Will look again in 15 minutes.",
                    update.version, *reason));
    return kDeferMs;
  }
  if (auto installed = updater->install(*package); !installed) {
    io.log(fmt::format("Could not install {}: {}", update.version, installed.error().message()));
    return kQuietMs;
  }
  // The new program is in place, but a match or a recording may have begun since the last
  // check: the restart waits until nothing needs protecting, and asks once more just before it.
  bool told = false;
  // From here on the file on disk is already the new version, so no further round is wanted: the
  // loop ends only with a restart or a stop. `told` keeps the waiting message from being logged at
  // every poll.
  for (;;) {
    if (auto reason = io.busy()) {
      if (!told)
        io.log(fmt::format("Installed {}, but not restarting now: {}. It starts once that is over.",
                           update.version, *reason));
      told = true;
      if (!clock().sleep_ms(kRestartPollMs, stopped)) return std::nullopt;
      continue;
    }
    io.log(fmt::format("Installed {}. Restarting\u2026", update.version));
    clock().sleep_whole_ms(kRestartMs);
    // Something may have begun during the pause above; then the loop goes back to polling instead
    // of restarting.
    if (io.busy()) continue;
    io.restart();
    return std::nullopt;
  }
}

void run_update_task(const UpdateSettings& settings, const UpdateTaskIo& io, std::stop_token stop) {
  // A task that nothing can stop waits in one piece.
  std::function<bool()> stopped;
  // Left empty when the token can never be stopped. stop_asked below is separate because calling
  // an empty std::function throws.
  if (stop.stop_possible()) stopped = [&stop] { return stop.stop_requested(); };
  auto stop_asked = [&stop] { return stop.stop_requested(); };
  if (!clock().sleep_ms(kFirstCheckMs, stopped)) return;
  while (!stop_asked()) {
    // Set before the round so that one that throws still leaves a wait: the loop then pauses for
    // kQuietMs instead of retrying at once.
    std::optional<std::int64_t> wait = kQuietMs;
    // An exception must not end the task: it counts as a failed round.
    try {
      wait = update_round(settings, io, stop);
    } catch (const std::exception& e) {
      io.log(std::string("Could not check for updates: ") + e.what());
    }
    if (!wait || !clock().sleep_ms(*wait, stopped)) return;
  }
}

// Each function captures its own copy of the handle it needs, not the App reference, because the
// detached thread may still call it after the caller's App is gone.
UpdateTaskIo update_task_io(const App& app) {
  return {[ui = app.ui](std::string_view line) { ui->log_line(line); },
          [ui = app.ui, cap = app.cap] { return busy_reason(*ui, *cap); },
          [shell = app.shell] { shell->restart(); }};
}

// The settings are moved into the thread's function, which owns them for as long as the task runs.
void start_update_task(const App& app, UpdateSettings settings) {
  // Without its thread there is no update check this run; the log says why.
  (void)start_detached("the updater", [io = update_task_io(app), settings = std::move(settings)] {
    // Linux allows thread names of at most 15 characters and the call fails for longer ones; this
    // one has 12.
    pthread_setname_np(pthread_self(), "brenx-update");
    run_update_task(settings, io);
  });
}

}  // namespace brenx
