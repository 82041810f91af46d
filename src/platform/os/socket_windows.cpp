// The system calls under TCP connections on Windows: non-blocking Winsock
// sockets that no child process inherits, select for the wait on one socket
// and WSAPoll for several. Windows has no SIGPIPE, so a send to a peer that
// has gone away is an error code as it is.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/os/internal/error_windows.h"
#include "platform/os/internal/socket.h"

namespace virelle::platform::internal {

namespace {

// Winsock is started when the program loads, before any socket call
// (c-ares' included, which leaves that to the program), and stays started
// until the process ends.
const bool kWinsockStarted = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace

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
    const int ms = PollMillis(*timeout);
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
  }
  const int rc = ::select(0, &readable, &writable, &failed, timeout ? &tv : nullptr);
  if (rc < 0) return Errorf("poll: %s", LastSocketErrorText());
  return rc > 0 && (FD_ISSET(s, &readable) || FD_ISSET(s, &writable) || FD_ISSET(s, &failed));
}

ErrorOr<int> PollSockets(std::vector<SocketInterest>& sockets, Duration timeout) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(sockets.size());
  for (const SocketInterest& s : sockets) {
    fds.push_back(WSAPOLLFD{static_cast<SOCKET>(s.socket),
                            static_cast<short>((s.read ? POLLRDNORM : 0) | (s.write ? POLLWRNORM : 0)), 0});
  }
  const int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), PollMillis(timeout));
  if (rc < 0) return Errorf("poll: %s", LastSocketErrorText());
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

SocketOpen OpenStreamSocket(int family) {
  if (!kWinsockStarted) return SocketOpen{kNoSocket, WSAGetLastError()};
  // No child process may inherit the socket.
  const SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return SocketOpen{kNoSocket, WSAGetLastError()};
  u_long nonBlocking = 1;
  if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    const int err = WSAGetLastError();
    ::closesocket(s);
    return SocketOpen{kNoSocket, err};
  }
  return SocketOpen{static_cast<NativeSocket>(s), 0};
}

int StartConnect(NativeSocket socket, const void* remote, int length) {
  // A non-blocking connect in progress reports "would block".
  if (::connect(static_cast<SOCKET>(socket), static_cast<const sockaddr*>(remote), length) == 0) return 0;
  return WSAGetLastError();
}

int ConnectOutcome(NativeSocket socket) {
  int err = 0;
  int length = sizeof err;
  if (::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length) != 0) {
    return WSAGetLastError();
  }
  return err;
}

void SetNoDelay(NativeSocket socket) {
  const BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

int LocalName(NativeSocket socket, void* local, int* length) {
  return ::getsockname(static_cast<SOCKET>(socket), static_cast<sockaddr*>(local), length) == 0 ? 0 : WSAGetLastError();
}

int CloseSocket(NativeSocket socket) {
  return ::closesocket(static_cast<SOCKET>(socket)) == 0 ? 0 : WSAGetLastError();
}

}  // namespace virelle::platform::internal
