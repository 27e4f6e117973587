#include "shell/web_launch.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

// The engine reads the credentials with one recvmsg of one byte and room for one SCM_CREDENTIALS
// message, and aborts when no message came. The program's own recvmsg stands before the C
// library's for every caller in the process (the executable's symbols come first) and passes each
// call through as it is, but one: a socket that asked for its peers' credentials (SO_PASSCRED)
// and found its peer gone without any. There it hands back the credentials of a process of the
// program's own that has already ended, so the engine goes on as it does for a process that ended
// just after its start: it finds the connection to it closed and tells the view that its web
// process ended, and the window loads its page again. Any other reader of such a socket still
// reads an end (nothing read), which is what it acts on.

namespace {

using RecvMsg = ssize_t (*)(int, msghdr*, int);

RecvMsg real_recvmsg() {
  static const auto real = reinterpret_cast<RecvMsg>(::dlsym(RTLD_NEXT, "recvmsg"));
  return real;
}

// A child that ends at once and is never reaped: its id stays taken, as a process that has
// ended, for as long as the program runs. The engine may later send the id a signal or look it
// up; neither reaches any other process. Made once, at the first need, and handed out only once
// it has ended (vfork lets the parent go on while the child is still on its way out), which
// WNOWAIT waits for without reaping it.
pid_t ended_process() {
  static std::once_flag once;
  static pid_t pid = -1;
  std::call_once(once, [] {
    const pid_t child = ::vfork();
    if (child == 0) ::_exit(0);
    if (child < 0) return;
    siginfo_t info{};
    int rc;
    do rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) pid = child;
  });
  return pid;
}

bool wants_credentials(int fd) {
  int on = 0, domain = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, &len) != 0 || !on) return false;
  len = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
}

}  // namespace

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
  const RecvMsg real = real_recvmsg();
  if (!real) {
    errno = ENOSYS;
    return -1;
  }
  const std::size_t room = msg ? msg->msg_controllen : 0;
  const ssize_t got = real(fd, msg, flags);
  if (got != 0 || !msg || !msg->msg_control || msg->msg_controllen != 0 ||
      room < CMSG_SPACE(sizeof(ucred)) || !wants_credentials(fd))
    return got;
  const pid_t stand_in = ended_process();
  if (stand_in <= 0) return got;
  std::memset(msg->msg_control, 0, CMSG_SPACE(sizeof(ucred)));
  msg->msg_controllen = CMSG_SPACE(sizeof(ucred));
  cmsghdr* c = CMSG_FIRSTHDR(msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_CREDENTIALS;
  c->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred cred{stand_in, ::getuid(), ::getgid()};
  std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
  return got;
}

namespace brenx::shell {

void keep_early_web_process_ends_survivable() { (void)real_recvmsg(); }

}  // namespace brenx::shell
