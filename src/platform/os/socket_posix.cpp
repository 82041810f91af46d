// The system calls under TCP connections on POSIX systems: non-blocking
// descriptors, poll for every wait, and MSG_NOSIGNAL on every send.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os/errno_text.h"
#include "platform/os/internal/socket.h"

namespace virelle::platform::internal {

namespace {

short pollEvents(Direction direction) { return direction == Direction::kRead ? POLLIN : POLLOUT; }

}  // namespace

ErrorOr<bool> PollSocket(NativeSocket socket, Direction direction, std::optional<Duration> timeout,
                         const std::vector<WaitHandle>& wakeups) {
  std::vector<pollfd> fds;
  fds.reserve(1 + wakeups.size());
  fds.push_back(pollfd{socket, pollEvents(direction), 0});
  for (WaitHandle handle : wakeups) fds.push_back(pollfd{handle, POLLIN, 0});
  int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout ? PollMillis(*timeout) : -1);
  if (rc > 0) return fds[0].revents != 0;
  if (rc < 0 && errno != EINTR) return Errorf("poll: %s", ErrnoText(errno));
  return false;
}

ErrorOr<int> PollSockets(std::vector<SocketInterest>& sockets, Duration timeout) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (const SocketInterest& s : sockets) {
    fds.push_back(pollfd{s.socket, static_cast<short>((s.read ? POLLIN : 0) | (s.write ? POLLOUT : 0)), 0});
  }
  int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollMillis(timeout));
  if (rc < 0) {
    if (errno == EINTR) return 0;
    return Errorf("poll: %s", ErrnoText(errno));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    sockets[i].readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = (fds[i].revents & POLLOUT) != 0;
  }
  return rc;
}

SocketIO SendSome(NativeSocket socket, const char* data, size_t size) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL: a peer that has gone away must be an error value, not a
    // SIGPIPE that ends the process.
    n = ::send(socket, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? SocketIO{-1, errno} : SocketIO{static_cast<long>(n), 0};
}

SocketIO ReceiveSome(NativeSocket socket, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? SocketIO{-1, errno} : SocketIO{static_cast<long>(n), 0};
}

SocketIO PeekSome(NativeSocket socket, char* buffer, size_t size) {
  // Only at what is queued: a peek at an empty socket would take its pending
  // error (a datagram refused by ICMP, say) from its owner's next read.
  int queued = 0;
  if (::ioctl(socket, FIONREAD, &queued) != 0 || queued <= 0) return SocketIO{-1, EAGAIN};
  ssize_t n;
  do {
    n = ::recv(socket, buffer, size, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? SocketIO{-1, errno} : SocketIO{static_cast<long>(n), 0};
}

bool IsStreamSocket(NativeSocket socket) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS; }

std::string SocketErrorText(int err) { return ErrnoText(err); }

SocketOpen OpenStreamSocket(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? SocketOpen{kNoSocket, errno} : SocketOpen{fd, 0};
}

int StartConnect(NativeSocket socket, const void* remote, int length) {
  if (::connect(socket, static_cast<const sockaddr*>(remote), static_cast<socklen_t>(length)) == 0) return 0;
  // EINTR leaves the connect running in the background, like EINPROGRESS.
  return errno == EINTR ? EINPROGRESS : errno;
}

int ConnectOutcome(NativeSocket socket) {
  int err = 0;
  socklen_t length = sizeof err;
  return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &length) == 0 ? err : errno;
}

void SetNoDelay(NativeSocket socket) {
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int LocalName(NativeSocket socket, void* local, int* length) {
  socklen_t size = static_cast<socklen_t>(*length);
  if (::getsockname(socket, static_cast<sockaddr*>(local), &size) != 0) return errno;
  *length = static_cast<int>(size);
  return 0;
}

int CloseSocket(NativeSocket socket) {
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried, nor reported.
  if (::close(socket) == 0 || errno == EINTR) return 0;
  return errno;
}

}  // namespace virelle::platform::internal
