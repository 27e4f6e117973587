#include "shell/http_guard.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/threads.hpp"

namespace brenx::shell {

namespace {

using Clock = std::chrono::steady_clock;

// Reads and writes of one request, once its head has arrived: first from the bytes already read,
// then from the socket. Every read must come before the request's deadline, so a body that drips
// cannot hold a worker either; a write may wait its own time-out for a slow reader.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, std::string& buf, Clock::time_point deadline)
      : fd_(fd), buf_(buf), deadline_(deadline) {}

  bool is_readable() const override { return !buf_.empty() || wait(POLLIN, read_wait()); }
  bool is_writable() const override { return wait(POLLOUT, kWriteWaitMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (!buf_.empty()) {
      std::size_t n = std::min(size, buf_.size());
      std::copy_n(buf_.data(), n, ptr);
      buf_.erase(0, n);
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!wait(POLLIN, read_wait())) return -1;
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!wait(POLLOUT, kWriteWaitMs)) return -1;
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr int kWriteWaitMs = 5000;

  int read_wait() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
  }
  bool wait(short events, int ms) const {
    pollfd p{fd_, events, 0};
    for (;;) {
      int r = ::poll(&p, 1, ms);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 && (p.revents & (events | POLLHUP)) != 0 && !(p.revents & POLLNVAL);
    }
  }
  template <class F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  int fd_;
  std::string& buf_;
  Clock::time_point deadline_;
};

bool head_complete(const std::string& buf) { return buf.find("\r\n\r\n") != std::string::npos; }

void close_conn(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// The library's queue of accepted connections, which only hands each one on: that takes no
// time, so it needs no thread of its own that could fail to be made.
class HandOnQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

// The answer to a request no worker can take: the client hears that it may try again rather
// than meeting a silent hang-up.
void refuse_conn(int fd) {
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  close_conn(fd);
}

}  // namespace

GuardedServer::GuardedServer() {
  new_task_queue = [] { return new HandOnQueue; };
  // The library shares its port (SO_REUSEPORT): a second server of the same user bound to a
  // taken port without a word and took a part of its connections, which then met another
  // token or no answer. A port here is its server's alone; SO_REUSEADDR only lets a restarted
  // server bind past the last run's closing connections.
  set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    listen_fd_ = sock;
  });
  if (::pipe2(wake_fd_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  // Without its waiting thread the server takes no connection (bind_port fails), and says so.
  if (auto t = make_thread("the local server", [this] { wait_loop(); })) {
    waiter_ = std::move(*t);
    has_waiter_ = true;
  }
}

GuardedServer::~GuardedServer() {
  shut_down();
  for (int& fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void GuardedServer::shut_down() {
  stop();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake();
  work_cv_.notify_all();
  if (waiter_.joinable()) waiter_.join();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  std::lock_guard lock(mu_);
  for (auto& c : incoming_) close_conn(c.fd);
  for (auto& c : ready_) close_conn(c.fd);
  incoming_.clear();
  ready_.clear();
}

int GuardedServer::bind_port(const std::string& host, int port) {
  if (!has_waiter_) return -1;
  listen_fd_ = -1;
  const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
  if (bound <= 0 || listen_fd_ < 0) return -1;
  // Listening again on a listening socket only changes its backlog (capped by the system's); were
  // it refused, the library's own would stay.
  (void)::listen(listen_fd_, SOMAXCONN);
  return bound;
}

void GuardedServer::wake() {
  if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  int flags = ::fcntl(sock, F_GETFL);
  if (flags < 0 || ::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0 || !has_waiter_) {
    close_conn(sock);
    return false;
  }
  to_waiter(Conn{sock, {}, Clock::now() + kHeadTime, 0});
  return true;
}

void GuardedServer::to_waiter(Conn conn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      close_conn(conn.fd);
      return;
    }
    incoming_.push_back(std::move(conn));
  }
  wake();
}

void GuardedServer::to_worker(Conn conn) {
  std::lock_guard lock(mu_);
  if (stopping_) {
    close_conn(conn.fd);
    return;
  }
  ready_.push_back(std::move(conn));
  // A worker woken for an earlier request counts as idle until it takes it: another starts
  // whenever more requests wait than idle workers can take, or a request that came with another
  // would wait behind that one's whole download.
  if (ready_.size() > idle_workers_ && workers_.size() < kMaxWorkers) {
    if (auto t = make_thread("a request of the local server", [this] { work_loop(); })) {
      workers_.push_back(std::move(*t));
      return;
    }
    // No thread to be had (the system's limit): the workers there are take the request in turn;
    // with none at all, it is answered at once.
    if (workers_.empty()) {
      refuse_conn(ready_.back().fd);
      ready_.pop_back();
      return;
    }
  }
  work_cv_.notify_one();
}

void GuardedServer::wait_loop() {
  std::vector<Conn> waiting;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      for (auto& c : incoming_) waiting.push_back(std::move(c));
      incoming_.clear();
    }
    // A connection whose next request already came with the last one goes on at once.
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (!head_complete(waiting[i].buf)) continue;
      to_worker(std::move(waiting[i]));
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The longest waiting make room for newcomers.
    while (waiting.size() > kMaxWaiting) {
      close_conn(waiting.front().fd);
      waiting.erase(waiting.begin());
    }
    auto now = Clock::now();
    int wait_ms = -1;
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (waiting[i].deadline <= now) {
        close_conn(waiting[i].fd);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(waiting[i].deadline - now).count();
      wait_ms = wait_ms < 0 ? static_cast<int>(left) : std::min(wait_ms, static_cast<int>(left));
    }

    std::vector<pollfd> fds{{wake_fd_[0], POLLIN, 0}};
    for (const auto& c : waiting) fds.push_back({c.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_fd_[0], drain, sizeof drain) > 0) {
      }
    }
    for (std::size_t i = waiting.size(); i-- > 0;) {
      if (!fds[i + 1].revents) continue;
      Conn& c = waiting[i];
      char chunk[4096];
      ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool drop = n <= 0;
      if (!drop) {
        c.buf.append(chunk, static_cast<std::size_t>(n));
        if (head_complete(c.buf)) {
          to_worker(std::move(c));
          waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        drop = c.buf.size() > kMaxHead;
      }
      if (drop) {
        close_conn(c.fd);
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  for (auto& c : waiting) close_conn(c.fd);
}

void GuardedServer::work_loop() {
  for (;;) {
    Conn conn;
    {
      std::unique_lock lock(mu_);
      ++idle_workers_;
      work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      --idle_workers_;
      if (stopping_) return;
      conn = std::move(ready_.front());
      ready_.pop_front();
    }
    serve(std::move(conn));
  }
}

void GuardedServer::serve(Conn conn) {
  ++conn.served;
  bool closed = false;
  bool ok = false;
  {
    ConnStream stream(conn.fd, conn.buf, Clock::now() + kHeadTime);
    ok = process_request(stream, conn.served >= kMaxRequestsPerConnection, closed, nullptr);
  }
  if (!ok || closed || conn.served >= kMaxRequestsPerConnection) {
    close_conn(conn.fd);
    return;
  }
  // Kept open: the next request is waited for without a worker.
  conn.deadline = Clock::now() + kHeadTime;
  to_waiter(std::move(conn));
}

}  // namespace brenx::shell
