#pragma once
// An HTTP server for the loopback services (the media server and the test bridge) that idle
// clients cannot stall. The library's own server gives each connection a worker from the moment
// it is accepted, so a few connections that send nothing, or drip a byte now and then, hold every
// worker. Here one thread reads every connection's request head at once, each within a deadline,
// and a worker is taken only for a request whose head has fully arrived; a connection kept open
// between requests goes back to that thread, not to a worker.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenx::shell {

class GuardedServer : public httplib::Server {
 public:
  // How long a connection may take to send a whole request head (also the idle time allowed
  // between two requests on one connection), how much of a head is read, how many connections
  // may wait for their heads at once (the longest waiting is dropped for a newcomer), and how
  // many requests are served at the same time.
  static constexpr std::chrono::milliseconds kHeadTime{10000};
  static constexpr std::size_t kMaxHead = 16 * 1024;
  static constexpr std::size_t kMaxWaiting = 256;
  static constexpr std::size_t kMaxWorkers = 32;
  // Requests served on one connection before it is closed.
  static constexpr int kMaxRequestsPerConnection = 100;

  GuardedServer();
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  // Binds to `port` on `host` (0: a free port) and returns the port, or -1 (also when the thread
  // that reads request heads could not be made). The library listens
  // with the backlog it was built with, 5 connections: of a burst that came while its accept
  // thread waited for a core, the system dropped the handshakes beyond that, so those calls
  // waited a second or more for a retry and some were reset. The socket is given the system's
  // whole backlog instead, so the kernel holds a burst until it is accepted.
  int bind_port(const std::string& host, int port);

  // Stops listening, drops the waiting connections and waits for the running requests.
  void shut_down();

 private:
  struct Conn {
    int fd = -1;
    std::string buf;  // bytes read but not yet consumed by a request
    std::chrono::steady_clock::time_point deadline;
    int served = 0;
  };

  bool process_and_close_socket(socket_t sock) override;
  void wait_loop();
  void work_loop();
  void serve(Conn conn);
  void to_waiter(Conn conn);
  void to_worker(Conn conn);
  void wake();

  int listen_fd_ = -1;  // the socket the library bound last
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::vector<Conn> incoming_;  // handed to the waiting thread
  std::deque<Conn> ready_;      // heads complete, for a worker
  std::size_t idle_workers_ = 0;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  int wake_fd_[2] = {-1, -1};
  bool has_waiter_ = false;  // set once, in the constructor
  std::thread waiter_;
};

}  // namespace brenx::shell
