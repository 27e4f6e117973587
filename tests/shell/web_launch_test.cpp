// The stand-in for a web process that ended before it sent its credentials: only a credentials
// socket whose peer went without a word reads an ended process of the program's own; every other
// read is the C library's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "shell/web_launch.hpp"

namespace brenx::shell {
namespace {

struct Read {
  ssize_t got = -1;
  std::optional<ucred> cred;
};

// One read as the engine's launcher makes it: one byte, room for one credentials message.
Read read_as_the_engine(int fd) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  Read r;
  r.got = ::recvmsg(fd, &msg, 0);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      r.cred = cred;
    }
  return r;
}

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST(EarlyWebProcessEnd, OnlyACredentialsSocketLeftWithoutAWordReadsAnEndedProcess) {
  keep_early_web_process_ends_survivable();
  struct Case {
    const char* name;
    bool passcred;
    bool peer_sends;
  };
  for (const Case& c : {Case{"the peer ended before it sent", true, false},
                        Case{"the peer sent its credentials", true, true},
                        Case{"a socket that asked for none", false, false}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    const int on = 1;
    if (c.passcred) {
      ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_PASSCRED, &on, sizeof on), 0);
    }
    if (c.peer_sends) {
      ASSERT_EQ(::send(fds[1], "x", 1, 0), 1);
    }
    ::close(fds[1]);
    const Read r = read_as_the_engine(fds[0]);
    ::close(fds[0]);
    if (c.peer_sends) {
      EXPECT_EQ(r.got, 1);
      ASSERT_TRUE(r.cred);
      EXPECT_EQ(r.cred->pid, ::getpid());
    } else if (c.passcred) {
      // Still an end for any reader; the credentials name a child of ours that has ended.
      EXPECT_EQ(r.got, 0);
      ASSERT_TRUE(r.cred);
      EXPECT_NE(r.cred->pid, ::getpid());
      EXPECT_EQ(process_state(r.cred->pid), 'Z');
      EXPECT_EQ(r.cred->uid, ::getuid());
    } else {
      EXPECT_EQ(r.got, 0);
      EXPECT_FALSE(r.cred);
    }
  }
}

}  // namespace
}  // namespace brenx::shell
