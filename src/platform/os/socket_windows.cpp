// TCP connections over Winsock: non-blocking sockets that no child process
// inherits, select for the wait on one socket and WSAPoll for several.
// Windows has no SIGPIPE, so a send to a peer that has gone away is an
// error code as it is.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/os/internal/sockaddr.h"
#include "platform/os/internal/socket.h"
#include "platform/os/internal/error_windows.h"
#include "platform/base/io.h"
#include "platform/os/socket.h"

namespace virelle::platform {

namespace {

const char kClosedConn[] = "use of closed network connection";

// Winsock is started when the program loads, before any socket call
// (c-ares' included, which leaves that to the program), and stays started
// until the process ends.
const bool kWinsockStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

int pollMillis(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

// Closes a socket on every early return of a dial.
class SocketGuard {
 public:
  explicit SocketGuard(SOCKET s) : s_(s) {}
  ~SocketGuard() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

}  // namespace

namespace internal {

ErrorOr<bool> PollSocket(NativeSocket socket, Direction direction, std::optional<Duration> timeout,
                         const std::vector<WaitHandle>& wakeups) {
  // select rather than WSAPoll: WSAPoll on Windows before 10 version 2004
  // never reports a connect that failed, so a refused connection would wait
  // for its deadline. A failed connect shows in the exception set.
  // Wake-ups are sockets that turn readable; an fd_set holds 64 sockets, far
  // more than a context chain has wake-ups.
  const SOCKET s = static_cast<SOCKET>(socket);
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, direction == Direction::kRead ? &readable : &writable);
  FD_SET(s, &failed);
  for (WaitHandle handle : wakeups) FD_SET(static_cast<SOCKET>(handle), &readable);
  timeval tv{};
  if (timeout) {
    const int ms = pollMillis(*timeout);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  const int rc = ::select(0, &readable, &writable, &failed, timeout ? &tv : nullptr);
  if (rc < 0) return Errorf("poll: %s", internal::LastSocketErrorText());
  return rc > 0 && (FD_ISSET(s, &readable) || FD_ISSET(s, &writable) || FD_ISSET(s, &failed));
}

ErrorOr<int> PollSockets(std::vector<SocketInterest>& sockets, Duration timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (const SocketInterest& s : sockets) {
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s.socket),
                            static_cast<short>((s.read ? POLLRDNORM : 0) | (s.write ? POLLWRNORM : 0)), 0});
  }
  const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), pollMillis(timeout));
  if (rc < 0) return Errorf("poll: %s", internal::LastSocketErrorText());
  for (size_t i = 0; i < fds.size(); ++i) {
    sockets[i].readable = (fds[i].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
    sockets[i].writable = (fds[i].revents & POLLWRNORM) != 0;
  }
  return rc;
}

SocketIO SendSome(NativeSocket socket, const char* data, size_t size) {
  const int n = ::send(static_cast<SOCKET>(socket), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? SocketIO{-1, WSAGetLastError()} : SocketIO{static_cast<long>(n), 0};
}

SocketIO ReceiveSome(NativeSocket socket, char* buffer, size_t size) {
  const int n = ::recv(static_cast<SOCKET>(socket), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  return n == SOCKET_ERROR ? SocketIO{-1, WSAGetLastError()} : SocketIO{static_cast<long>(n), 0};
}

SocketIO PeekSome(NativeSocket socket, char* buffer, size_t size) {
  // Only at what is queued: a peek at an empty socket would take its pending
  // error (a datagram refused by ICMP, say) from its owner's next read.
  const SOCKET s = static_cast<SOCKET>(socket);
  u_long queued = 0;
  if (::ioctlsocket(s, FIONREAD, &queued) != 0 || queued == 0) return SocketIO{-1, WSAEWOULDBLOCK};
  const int n = ::recv(s, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), MSG_PEEK);
  if (n != SOCKET_ERROR) return SocketIO{static_cast<long>(n), 0};
  // A datagram longer than the buffer: Windows fills the buffer and says so
  // with an error where POSIX systems just cut the copy short.
  const int err = WSAGetLastError();
  return err == WSAEMSGSIZE ? SocketIO{static_cast<long>(std::min<size_t>(size, INT_MAX)), 0} : SocketIO{-1, err};
}

bool IsStreamSocket(NativeSocket socket) {
  int type = 0;
  int length = sizeof type;
  return ::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 &&
         type == SOCK_STREAM;
}

bool WouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

std::string SocketErrorText(int err) { return WindowsErrorText(static_cast<unsigned long>(err)); }

ErrorOr<TcpConn> DialAddress(const Context& ctx, std::string_view network, std::string_view address,
                             const IPAddr& ip, int port, Duration attemptTimeout) {
  if (!kWinsockStarted) return Errorf("dial %s %s: socket: %s", network, address, internal::LastSocketErrorText());
  sockaddr_storage remote{};
  const int remoteLen = internal::ToSockaddr(ip, port, remote);
  // No child process may inherit the socket.
  SOCKET s = ::WSASocketW(remote.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Errorf("dial %s %s: socket: %s", network, address, internal::LastSocketErrorText());
  SocketGuard guard(s);
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    return Errorf("dial %s %s: socket: %s", network, address, internal::LastSocketErrorText());
  }

  if (::connect(s, reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0) {
    const int err = WSAGetLastError();
    // A non-blocking connect in progress reports "would block".
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) {
      return Errorf("dial %s %s: connect: %s", network, address, SocketErrorText(err));
    }
    std::optional<Clock::time_point> cap;
    if (attemptTimeout > Duration::zero()) cap = Clock::now() + attemptTimeout;
    if (Error e = WaitSocket(s, Direction::kWrite, ctx, cap)) return Errorf("dial %s %s: %w", network, address, e);
    int soErr = 0;
    int soLen = sizeof soErr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &soLen) != 0) {
      soErr = WSAGetLastError();
    }
    if (soErr != 0) return Errorf("dial %s %s: connect: %s", network, address, SocketErrorText(soErr));
  }

  // Small writes such as a PROXY header or a ClientHello go out at once.
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);

  sockaddr_storage local{};
  int localLen = sizeof local;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
    return Errorf("dial %s %s: getsockname: %s", network, address, internal::LastSocketErrorText());
  }
  std::optional<TcpAddr> localAddr = internal::FromSockaddr(local);
  std::optional<TcpAddr> remoteAddr = internal::FromSockaddr(remote);
  if (!localAddr || !remoteAddr) return Errorf("dial %s %s: unexpected socket address family", network, address);
  return SocketAccess::Adopt(guard.release(), *localAddr, *remoteAddr);
}

}  // namespace internal

TcpConn::~TcpConn() {
  if (valid()) ::closesocket(static_cast<SOCKET>(internal::SocketOf(*this)));
}

TcpConn::TcpConn(TcpConn&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      local_(std::exchange(other.local_, TcpAddr{})),
      remote_(std::exchange(other.remote_, TcpAddr{})),
      readDeadline_(std::exchange(other.readDeadline_, std::nullopt)),
      writeDeadline_(std::exchange(other.writeDeadline_, std::nullopt)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    if (valid()) ::closesocket(static_cast<SOCKET>(internal::SocketOf(*this)));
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
  const SOCKET s = static_cast<SOCKET>(internal::SocketOf(*this));
  for (;;) {
    internal::SocketIO r = internal::ReceiveSome(s, buffer, size);
    if (r.n > 0) return {static_cast<size_t>(r.n), Error()};
    if (r.n == 0) return {0, ErrEndOfFile()};
    if (!internal::WouldBlock(r.err)) {
      return {0, Errorf("read tcp%s: %s", endpoints(), internal::SocketErrorText(r.err))};
    }
    if (Error e = internal::WaitUntilDeadline(s, internal::Direction::kRead, readDeadline_)) {
      return {0, Errorf("read tcp%s: %w", endpoints(), e)};
    }
  }
}

WriteResult TcpConn::Write(std::string_view data) {
  if (!valid()) return {0, Errorf("write tcp%s: %s", endpoints(), kClosedConn)};
  if (internal::DeadlinePassed(writeDeadline_)) return {0, Errorf("write tcp%s: %w", endpoints(), ErrIOTimeout())};
  const SOCKET s = static_cast<SOCKET>(internal::SocketOf(*this));
  size_t done = 0;
  while (done < data.size()) {
    internal::SocketIO r = internal::SendSome(s, data.data() + done, data.size() - done);
    if (r.n >= 0) {
      done += static_cast<size_t>(r.n);
      continue;
    }
    if (!internal::WouldBlock(r.err)) {
      return {done, Errorf("write tcp%s: %s", endpoints(), internal::SocketErrorText(r.err))};
    }
    if (Error e = internal::WaitUntilDeadline(s, internal::Direction::kWrite, writeDeadline_)) {
      return {done, Errorf("write tcp%s: %w", endpoints(), e)};
    }
  }
  return {done, Error()};
}

Error TcpConn::Close() {
  if (!valid()) return Error();
  const SOCKET s = static_cast<SOCKET>(internal::SocketOf(*this));
  handle_ = kClosed;
  if (::closesocket(s) != 0) return Errorf("close tcp%s: %s", endpoints(), internal::LastSocketErrorText());
  return Error();
}

}  // namespace virelle::platform
