// TCP connections over POSIX sockets: non-blocking descriptors, poll for
// every wait, and MSG_NOSIGNAL on every send.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/os/internal/sockaddr.h"
#include "platform/os/errno_text.h"
#include "platform/os/internal/socket.h"
#include "platform/base/io.h"
#include "platform/os/socket.h"

namespace virelle::platform {

namespace {

const char kClosedConn[] = "use of closed network connection";

// Milliseconds for poll(), rounded up so a sub-millisecond remainder does not
// turn into a busy loop.
int pollMillis(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

short pollEvents(internal::Direction direction) {
  return direction == internal::Direction::kRead ? POLLIN : POLLOUT;
}

// Closes a descriptor on every early return of a dial.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

namespace internal {

ErrorOr<bool> PollSocket(NativeSocket socket, Direction direction, std::optional<Duration> timeout,
                         const std::vector<WaitHandle>& wakeups) {
  std::vector<pollfd> fds;
  fds.reserve(1 + wakeups.size());
  fds.push_back(pollfd{socket, pollEvents(direction), 0});
  for (WaitHandle handle : wakeups) fds.push_back(pollfd{handle, POLLIN, 0});
  int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout ? pollMillis(*timeout) : -1);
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
  int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), pollMillis(timeout));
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

ErrorOr<TcpConn> DialAddress(const Context& ctx, std::string_view network, std::string_view address,
                             const IPAddr& ip, int port, Duration attemptTimeout) {
  sockaddr_storage remote{};
  socklen_t remoteLen = internal::ToSockaddr(ip, port, remote);
  int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Errorf("dial %s %s: socket: %s", network, address, ErrnoText(errno));
  FdGuard guard(fd);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0) {
    // EINTR leaves the connect running in the background, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      return Errorf("dial %s %s: connect: %s", network, address, ErrnoText(errno));
    }
    std::optional<Clock::time_point> cap;
    if (attemptTimeout > Duration::zero()) cap = DeadlineAfter(attemptTimeout);
    if (Error e = WaitSocket(fd, Direction::kWrite, ctx, cap)) return Errorf("dial %s %s: %w", network, address, e);
    int soErr = 0;
    socklen_t soLen = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
    if (soErr != 0) return Errorf("dial %s %s: connect: %s", network, address, ErrnoText(soErr));
  }

  // Small writes such as a PROXY header or a ClientHello go out at once.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  sockaddr_storage local{};
  socklen_t localLen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return Errorf("dial %s %s: getsockname: %s", network, address, ErrnoText(errno));
  }
  std::optional<TcpAddr> localAddr = internal::FromSockaddr(local);
  std::optional<TcpAddr> remoteAddr = internal::FromSockaddr(remote);
  if (!localAddr || !remoteAddr) return Errorf("dial %s %s: unexpected socket address family", network, address);
  return SocketAccess::Adopt(guard.release(), *localAddr, *remoteAddr);
}

}  // namespace internal

TcpConn::~TcpConn() {
  if (valid()) ::close(internal::SocketOf(*this));
}

TcpConn::TcpConn(TcpConn&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      local_(std::exchange(other.local_, TcpAddr{})),
      remote_(std::exchange(other.remote_, TcpAddr{})),
      readDeadline_(std::exchange(other.readDeadline_, std::nullopt)),
      writeDeadline_(std::exchange(other.writeDeadline_, std::nullopt)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    if (valid()) ::close(internal::SocketOf(*this));
    handle_ = std::exchange(other.handle_, kClosed);
    local_ = std::exchange(other.local_, TcpAddr{});
    remote_ = std::exchange(other.remote_, TcpAddr{});
    readDeadline_ = std::exchange(other.readDeadline_, std::nullopt);
    writeDeadline_ = std::exchange(other.writeDeadline_, std::nullopt);
  }
  return *this;
}

ReadResult TcpConn::Read(char* buffer, size_t size) {
  if (!valid()) return {0, Errorf("read tcp%s: %s", endpoints(), kClosedConn)};
  if (internal::DeadlinePassed(readDeadline_)) return {0, Errorf("read tcp%s: %w", endpoints(), ErrIOTimeout())};
  if (size == 0) return {0, Error()};
  const int fd = internal::SocketOf(*this);
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, ErrEndOfFile()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, Errorf("read tcp%s: %s", endpoints(), ErrnoText(errno))};
    }
    if (Error e = internal::WaitUntilDeadline(fd, internal::Direction::kRead, readDeadline_)) {
      return {0, Errorf("read tcp%s: %w", endpoints(), e)};
    }
  }
}

WriteResult TcpConn::Write(std::string_view data) {
  if (!valid()) return {0, Errorf("write tcp%s: %s", endpoints(), kClosedConn)};
  if (internal::DeadlinePassed(writeDeadline_)) return {0, Errorf("write tcp%s: %w", endpoints(), ErrIOTimeout())};
  const int fd = internal::SocketOf(*this);
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a peer that has gone away must be an error value, not a
    // SIGPIPE that ends the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, Errorf("write tcp%s: %s", endpoints(), ErrnoText(errno))};
    }
    if (Error e = internal::WaitUntilDeadline(fd, internal::Direction::kWrite, writeDeadline_)) {
      return {done, Errorf("write tcp%s: %w", endpoints(), e)};
    }
  }
  return {done, Error()};
}

Error TcpConn::Close() {
  if (!valid()) return Error();
  const int fd = internal::SocketOf(*this);
  handle_ = kClosed;
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  int rc = ::close(fd);
  if (rc != 0 && errno != EINTR) return Errorf("close tcp%s: %s", endpoints(), ErrnoText(errno));
  return Error();
}

}  // namespace virelle::platform
