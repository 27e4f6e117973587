/*
 * Decides by an exclusive flock which process of a user is the running copy, and passes later
 * launches to it over a Unix socket beside the lock file. acquire takes the lock and binds the
 * socket, or returns a Secondary that holds neither; its hand_over sends one line of JSON and
 * waits for the line "ok". In the Primary, listen starts a thread that polls the clients, the
 * socket and a wake pipe, and release ends that thread before it closes what the thread uses.
 * wait_for_lock is for a caller that outwaits a holder on its way out.
 */
#include "shell/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/threads.hpp"

namespace brenx::shell {

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;
// How long a client may take to send its launch, and how many are read at once.
constexpr int kClientMs = 2000;
constexpr std::size_t kMaxClients = 32;

// A path that cannot be examined counts as not private. The mask refuses any group or other
// permission: 0750 & 077 leaves 050, 0700 & 077 leaves 0.
bool private_folder(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<sockaddr_un> address_of(const fs::path& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = socket_path.string();
  // sun_path must also hold the closing NUL: of its 108 bytes on Linux, 107 are left for the path.
  if (s.size() >= sizeof addr.sun_path)
    return fail("The instance socket path is too long: " + s);
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// timeval wants seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. The limit holds for
// each send or recv, not for the whole exchange, and 0 would mean no limit.
void set_timeout(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
    // closed peer an error return instead of a SIGPIPE, which would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first line break; none on time-out, error or an oversized message.
std::optional<std::string> read_line(int fd) {
  std::string buf;
  char chunk[4096];
  // The size is checked before each read, so the buffer can pass the limit by at most one chunk.
  while (buf.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (auto nl = buf.find('\n'); nl != std::string::npos) return buf.substr(0, nl);
  }
  return std::nullopt;
}

// All or nothing: one argument that is not a string rejects the whole launch, as skipping it would
// shift the later ones. Other keys are ignored.
std::optional<Launch> parse_launch(const std::string& line) {
  auto v = parse_strict(line);
  if (!v || !v->is_object()) return std::nullopt;
  auto args = v->find("args");
  auto cwd = v->find("cwd");
  if (args == v->end() || !args->is_array() || cwd == v->end() || !cwd->is_string())
    return std::nullopt;
  Launch launch;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

// Whether nobody holds the lock on `file` now (taking it shared for a moment says so).
bool lock_is_free(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  // A lock file that cannot be opened counts as held, so hand_over does not take it as a sign that
  // the running copy has quit.
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Signal 0 delivers nothing and only checks the target; EPERM still proves that the process
// exists, under another user.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<pid_t> lock_holder(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the holder's pid, then the file's device
    // (major and minor in hexadecimal) and inode. A waiter's line has "->" before its kind.
    std::istringstream in(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    if (!(in >> number >> kind) || kind != "FLOCK" || !(in >> mode >> access >> pid >> device)) continue;
    unsigned dev_major = 0, dev_minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &dev_major, &dev_minor, &inode) != 3) continue;
    // "08:01:5678" gives major 8, minor 1 and inode 5678, which is decimal unlike the other two. A
    // pid of 0 or below is passed over because kill would take it for a group of processes.
    if (pid > 0 && inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev))
      return static_cast<pid_t>(pid);
  }
  return std::nullopt;
}

bool wait_for_lock(const fs::path& file, const std::function<bool()>& take, int limit_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // The try comes before the look at the clock, so even a limit of 0 gives one. When no holder
    // can be named, the loop goes on trying until the limit.
    if (take()) return true;
    // A process lets its locks go before it is gone: one gone leaves the lock to the next try,
    // and one still held then belongs to someone else.
    if (auto holder = lock_holder(file); holder && !process_exists(*holder)) return take();
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

fs::path SingleInstance::lock_path(const fs::path& folder) { return folder / "brenx-kelvane.lock"; }

Result<fs::path> runtime_dir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/' && private_folder(x))
    return fs::path(x);
  fs::path p = fs::temp_directory_path() / ("brenx-kelvane-" + std::to_string(::getuid()));
  // EEXIST is accepted because private_folder judges the folder next, whoever made it.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Cannot make the runtime folder " + p.string() + ": " + os_error_text(errno));
  if (!private_folder(p))
    return fail("The runtime folder " + p.string() + " is not private to this user.");
  return p;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& folder) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = folder / "brenx-kelvane.sock";
  const fs::path lock_path = SingleInstance::lock_path(folder);
  // An flock belongs to the open file, so a descriptor inherited by a started program would keep
  // it held after this process ends; O_CLOEXEC prevents that.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return fail("Cannot open the instance lock " + lock_path.string() + ": " +
                os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK) return fail("Cannot lock " + lock_path.string() + ": " + os_error_text(err));
    self->role_ = Role::Secondary;
    return self;
  }
  // Stored before the steps that can fail: an early return below destroys self, and its release
  // then gives the lock up.
  self->lock_fd_ = fd;
  self->role_ = Role::Primary;

  auto addr = address_of(self->socket_path_);
  if (!addr) return fail(addr.error());
  // The lock is ours, so a socket left behind is stale.
  ::unlink(self->socket_path_.c_str());
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("Cannot make the instance socket: " + os_error_text(errno));
  if (::bind(s, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(s, 8) != 0) {
    int err = errno;
    ::close(s);
    return fail("Cannot listen on " + self->socket_path_.string() + ": " + os_error_text(err));
  }
  ::chmod(self->socket_path_.c_str(), 0600);
  self->listen_fd_ = s;
  return self;
}

SingleInstance::~SingleInstance() { release(); }

Result<void> SingleInstance::hand_over(const Launch& launch, int timeout_ms) {
  auto addr = address_of(socket_path_);
  if (!addr) return fail(addr.error());
  Json msg = {{"args", launch.args}, {"cwd", launch.cwd}};
  // dump escapes line breaks inside the arguments, so the only raw one is the end mark the
  // listener looks for. Invalid UTF-8 is replaced, since dump would otherwise throw.
  std::string line = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail("Cannot make a socket: " + os_error_text(errno));
    // Only a failed connect is tried again. Once connected, every path returns, so a launch whose
    // acknowledgement is lost is not sent twice.
    if (::connect(s, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
      set_timeout(s, timeout_ms);
      bool ok = peer_is_us(s) && write_all(s, line);
      auto reply = ok ? read_line(s) : std::nullopt;
      ::close(s);
      if (reply && *reply == "ok") return {};
      if (lock_is_free(lock_path(socket_path_.parent_path())))
        return fail("The running Brenx Kelvane has quit.");
      return fail("The running Brenx Kelvane did not take the launch.");
    }
    ::close(s);
    // The running instance may hold the lock before its listener is up: try again shortly. One
    // that let its lock go has quit: there is nobody to hand the launch to.
    if (lock_is_free(lock_path(socket_path_.parent_path())))
      return fail("The running Brenx Kelvane has quit.");
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("The running Brenx Kelvane does not answer.");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Result<void> SingleInstance::listen(std::function<void(Launch)> on_launch) {
  if (role_ != Role::Primary || listen_fd_ < 0) return fail("Not the running instance.");
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return fail("Cannot make a pipe: " + os_error_text(errno));
  auto listener = make_thread("the listener for later launches", [this, on_launch = std::move(on_launch)] {
    using Clock = std::chrono::steady_clock;
    // Every client is read at once, each with its own deadline, so one that sends slowly (or
    // nothing) never keeps the next launch waiting.
    struct Client {
      int fd;
      Clock::time_point deadline;
      std::string buf;
    };
    std::vector<Client> clients;
    auto drop = [&](std::size_t i) {
      ::close(clients[i].fd);
      clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
      auto now = Clock::now();
      // Backwards, because drop shifts the later entries down and the indexes still to visit must
      // stay right.
      for (std::size_t i = clients.size(); i-- > 0;)
        if (clients[i].deadline <= now) drop(i);
      int wait_ms = -1;
      for (const auto& c : clients) {
        // Rounded up, so 0.4 ms left waits 1 ms; rounded down to 0, poll would return at once
        // again and again until the deadline. The shortest wait wins: 1500 and 300 give 300.
        // Without clients it stays -1, which waits without limit.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
        wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
      }
      // Slot 0 is the listening socket and slot 1 the wake pipe, so client i sits at i + 2.
      std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
      for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      // Clients first, by position, before the list changes.
      for (std::size_t i = clients.size(); i-- > 0;) {
        if (!fds[i + 2].revents) continue;
        char chunk[4096];
        ssize_t n = ::recv(clients[i].fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          drop(i);
          continue;
        }
        clients[i].buf.append(chunk, static_cast<std::size_t>(n));
        auto nl = clients[i].buf.find('\n');
        if (nl == std::string::npos) {
          if (clients[i].buf.size() > kMaxMessage) drop(i);
          continue;
        }
        // The "ok" follows the return of on_launch. A message that does not parse gets no answer:
        // the sender sees the connection close and reports a failure.
        if (auto launch = parse_launch(clients[i].buf.substr(0, nl))) {
          on_launch(std::move(*launch));
          write_all(clients[i].fd, "ok\n");
        }
        drop(i);
      }
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0 && !peer_is_us(c)) {
          ::close(c);
        } else if (c >= 0) {
          // A crowd of silent clients costs the oldest its place, never the newcomer.
          if (clients.size() >= kMaxClients) drop(0);
          // The deadline is fixed here and later bytes do not extend it, so a slow sender cannot
          // keep its place.
          clients.push_back({c, Clock::now() + std::chrono::milliseconds(kClientMs), {}});
        }
      }
    }
    for (auto& c : clients) ::close(c.fd);
  });
  if (!listener) return fail("Later launches cannot reach this one: " + listener.error().message() + ".");
  thread_ = std::move(*listener);
  return {};
}

// Must not be called from on_launch, which runs on the listener thread: the join would wait for
// itself. Each descriptor becomes -1 once closed, so the destructor's call after an earlier one
// does nothing.
void SingleInstance::release() {
  if (wake_fd_[1] >= 0) {
    (void)!::write(wake_fd_[1], "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int& fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // The socket file goes while the lock is still held. With the lock given up first, a new copy
  // could bind its own socket and this unlink would remove it. A Secondary has no listen_fd_, so
  // it leaves the running copy's file alone.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

}  // namespace brenx::shell
