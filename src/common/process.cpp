#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/files.hpp"

extern char** environ;

namespace brenx {

namespace {

std::int64_t mono_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> merged_env(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string key = kv.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : cmd.env) replaced = replaced || k == key;
    if (!replaced) out.push_back(std::move(kv));
  }
  for (const auto& [k, v] : cmd.env) out.push_back(k + "=" + v);
  return out;
}

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
};

Result<Spawned> spawn(const Command& cmd, bool capture_out, bool capture_err, bool feed_in) {
  std::string program = cmd.program;
  if (program.find('/') == std::string::npos) {
    auto found = find_on_path(program);
    if (!found) return fail("could not start " + cmd.program + ": not found");
    program = found->string();
  }
  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if ((capture_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (capture_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (feed_in && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return fail("could not start " + cmd.program + ": " + os_error_text(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (feed_in)
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture_out)
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (capture_err)
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cmd.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s;
  argv_s.push_back(cmd.program);
  for (const auto& a : cmd.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = merged_env(cmd);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    return fail("could not start " + cmd.program + ": " + os_error_text(rc));
  }
  if (cmd.lower_priority) ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);

  Spawned s;
  s.pid = pid;
  if (capture_out) {
    ::close(out_pipe[1]);
    s.out_fd = out_pipe[0];
  }
  if (capture_err) {
    ::close(err_pipe[1]);
    s.err_fd = err_pipe[0];
  }
  if (feed_in) {
    ::close(in_pipe[0]);
    s.in_fd = in_pipe[1];
  }
  return s;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (::access(std::string(name).c_str(), X_OK) == 0) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::filesystem::path cand = std::filesystem::path(dir) / std::string(name);
    std::error_code ec;
    if (::access(cand.c_str(), X_OK) == 0 && !std::filesystem::is_directory(cand, ec)) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

Result<RunResult> run_process(const Command& cmd, const RunOptions& opts) {
  auto sp = spawn(cmd, opts.capture_stdout, true, opts.stdin_data.has_value());
  if (!sp) return std::unexpected(sp.error());
  Spawned s = *sp;
  RunResult res;

  std::string pending_in = opts.stdin_data.value_or("");
  size_t in_off = 0;
  if (s.in_fd >= 0) {
    ::fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
    if (pending_in.empty()) {
      ::close(s.in_fd);
      s.in_fd = -1;
    }
  }
  const std::int64_t deadline = opts.timeout_ms > 0 ? mono_now_ms() + opts.timeout_ms : 0;
  bool killed = false;
  auto kill_group = [&] {
    if (!killed) {
      ::kill(-s.pid, SIGKILL);
      killed = true;
    }
  };

  while (s.out_fd >= 0 || s.err_fd >= 0 || s.in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (s.out_fd >= 0) { idx_out = n; fds[n++] = {s.out_fd, POLLIN, 0}; }
    if (s.err_fd >= 0) { idx_err = n; fds[n++] = {s.err_fd, POLLIN, 0}; }
    if (s.in_fd >= 0) { idx_in = n; fds[n++] = {s.in_fd, POLLOUT, 0}; }
    int pr = ::poll(fds, static_cast<nfds_t>(n), 100);
    if (pr < 0 && errno != EINTR) break;
    if (opts.cancel && opts.cancel->load()) {
      res.cancelled = true;
      kill_group();
    }
    if (deadline && mono_now_ms() > deadline) {
      res.timed_out = true;
      kill_group();
    }
    char buf[65536];
    auto drain = [&](int& fd, int idx, bool is_err) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) return;
        ::close(fd);
        fd = -1;
        return;
      }
      if (is_err) {
        res.err_tail.append(buf, static_cast<size_t>(r));
        if (res.err_tail.size() > opts.stderr_tail_bytes * 2)
          res.err_tail.erase(0, res.err_tail.size() - opts.stderr_tail_bytes);
      } else {
        res.out.append(buf, static_cast<size_t>(r));
      }
    };
    drain(s.out_fd, idx_out, false);
    drain(s.err_fd, idx_err, true);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(s.in_fd, pending_in.data() + in_off, pending_in.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = pending_in.size();
      if (in_off >= pending_in.size()) {
        ::close(s.in_fd);
        s.in_fd = -1;
      }
    }
  }
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(s.pid, &status, WNOHANG);
    if (w == s.pid || (w < 0 && errno != EINTR)) break;
    if (opts.cancel && opts.cancel->load()) {
      res.cancelled = true;
      kill_group();
    }
    if (deadline && mono_now_ms() > deadline) {
      res.timed_out = true;
      kill_group();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  if (res.err_tail.size() > opts.stderr_tail_bytes)
    res.err_tail.erase(0, res.err_tail.size() - opts.stderr_tail_bytes);
  return res;
}

Result<pid_t> spawn_detached(const Command& cmd) {
  auto sp = spawn(cmd, false, false, false);
  if (!sp) return std::unexpected(sp.error());
  pid_t pid = sp->pid;
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace brenx
