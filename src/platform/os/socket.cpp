// TCP connections on every system: the wait errors, deadlines, the dial,
// reads, writes and the end points' text, written once over the thin
// system calls of socket_<system>.cpp.
#include "platform/os/socket.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "platform/os/internal/sockaddr.h"
#include "platform/os/internal/socket.h"

namespace virelle::platform {

namespace {

// A decimal port 0-65535; nothing but digits.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

const char kClosedConn[] = "use of closed network connection";

// Closes a socket on every early return of a dial.
class SocketGuard {
 public:
  explicit SocketGuard(internal::NativeSocket socket) : socket_(socket) {}
  ~SocketGuard() {
    if (socket_ != internal::kNoSocket) internal::CloseSocket(socket_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  internal::NativeSocket release() { return std::exchange(socket_, internal::kNoSocket); }

 private:
  internal::NativeSocket socket_;
};

}  // namespace

namespace internal {

int PollMillis(Duration d) {
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

Error WaitSocket(NativeSocket socket, Direction direction, const Context& ctx,
                 std::optional<Clock::time_point> deadline) {
  const std::vector<WaitHandle> handles = ctx.WaitHandles();
  for (;;) {
    if (Error e = ctx.err()) return ContextWaitError(e);
    Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) return ErrIOTimeout();
    // A cancel function can only be noticed by looking again after each
    // slice; the context's wake-ups are watched beside the socket and end the
    // wait as they fire. Otherwise only the deadlines end it, and sleeping
    // until the nearest keeps thousands of waiting probes from waking for
    // nothing.
    std::optional<Duration> wait;
    if (ctx.CancelNeedsPolling()) wait = kCancelPollInterval;
    for (auto end : {deadline, ctx.deadline()}) {
      if (end) wait = std::min(wait.value_or(Duration::max()), *end - now);
    }
    ErrorOr<bool> ready = PollSocket(socket, direction, wait, handles);
    if (!ready.ok()) return ready.error();
    if (*ready) return Error();
  }
}

Error WaitUntilDeadline(NativeSocket socket, Direction direction, std::optional<Clock::time_point> deadline) {
  for (;;) {
    std::optional<Duration> timeout;
    if (deadline) {
      Duration left = *deadline - Clock::now();
      if (left <= Duration::zero()) return ErrIOTimeout();
      timeout = left;
    }
    ErrorOr<bool> ready = PollSocket(socket, direction, timeout);
    if (!ready.ok()) return ready.error();
    if (*ready) return Error();
  }
}

ErrorOr<TcpConn> DialAddress(const Context& ctx, std::string_view network, std::string_view address,
                             const IPAddr& ip, int port, Duration attemptTimeout) {
  sockaddr_storage remote{};
  const socklen_t remoteLen = ToSockaddr(ip, port, remote);
  const SocketOpen opened = OpenStreamSocket(remote.ss_family);
  if (opened.err != 0) return Errorf("dial %s %s: socket: %s", network, address, SocketErrorText(opened.err));
  SocketGuard guard(opened.socket);

  if (int err = StartConnect(opened.socket, &remote, static_cast<int>(remoteLen)); err != 0) {
    if (!WouldBlock(err)) return Errorf("dial %s %s: connect: %s", network, address, SocketErrorText(err));
    std::optional<Clock::time_point> cap;
    if (attemptTimeout > Duration::zero()) cap = DeadlineAfter(attemptTimeout);
    if (Error e = WaitSocket(opened.socket, Direction::kWrite, ctx, cap)) {
      return Errorf("dial %s %s: %w", network, address, e);
    }
    if (int outcome = ConnectOutcome(opened.socket); outcome != 0) {
      return Errorf("dial %s %s: connect: %s", network, address, SocketErrorText(outcome));
    }
  }

  // Small writes such as a PROXY header or a ClientHello go out at once.
  SetNoDelay(opened.socket);

  sockaddr_storage local{};
  int localLen = sizeof local;
  if (int err = LocalName(opened.socket, &local, &localLen); err != 0) {
    return Errorf("dial %s %s: getsockname: %s", network, address, SocketErrorText(err));
  }
  std::optional<TcpAddr> localAddr = FromSockaddr(local);
  std::optional<TcpAddr> remoteAddr = FromSockaddr(remote);
  if (!localAddr || !remoteAddr) return Errorf("dial %s %s: unexpected socket address family", network, address);
  return SocketAccess::Adopt(guard.release(), *localAddr, *remoteAddr);
}

}  // namespace internal

TcpConn::~TcpConn() {
  if (valid()) internal::CloseSocket(internal::SocketOf(*this));
}

TcpConn::TcpConn(TcpConn&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      local_(std::exchange(other.local_, TcpAddr{})),
      remote_(std::exchange(other.remote_, TcpAddr{})),
      readDeadline_(std::exchange(other.readDeadline_, std::nullopt)),
      writeDeadline_(std::exchange(other.writeDeadline_, std::nullopt)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    if (valid()) internal::CloseSocket(internal::SocketOf(*this));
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
  const internal::NativeSocket socket = internal::SocketOf(*this);
  for (;;) {
    const internal::SocketIO r = internal::ReceiveSome(socket, buffer, size);
    if (r.n > 0) return {static_cast<size_t>(r.n), Error()};
    if (r.n == 0) return {0, ErrEndOfFile()};
    if (!internal::WouldBlock(r.err)) {
      return {0, Errorf("read tcp%s: %s", endpoints(), internal::SocketErrorText(r.err))};
    }
    if (Error e = internal::WaitUntilDeadline(socket, internal::Direction::kRead, readDeadline_)) {
      return {0, Errorf("read tcp%s: %w", endpoints(), e)};
    }
  }
}

WriteResult TcpConn::Write(std::string_view data) {
  if (!valid()) return {0, Errorf("write tcp%s: %s", endpoints(), kClosedConn)};
  if (internal::DeadlinePassed(writeDeadline_)) return {0, Errorf("write tcp%s: %w", endpoints(), ErrIOTimeout())};
  const internal::NativeSocket socket = internal::SocketOf(*this);
  size_t done = 0;
  while (done < data.size()) {
    const internal::SocketIO r = internal::SendSome(socket, data.data() + done, data.size() - done);
    if (r.n >= 0) {
      done += static_cast<size_t>(r.n);
      continue;
    }
    if (!internal::WouldBlock(r.err)) {
      return {done, Errorf("write tcp%s: %s", endpoints(), internal::SocketErrorText(r.err))};
    }
    if (Error e = internal::WaitUntilDeadline(socket, internal::Direction::kWrite, writeDeadline_)) {
      return {done, Errorf("write tcp%s: %w", endpoints(), e)};
    }
  }
  return {done, Error()};
}

Error TcpConn::Close() {
  if (!valid()) return Error();
  const internal::NativeSocket socket = internal::SocketOf(*this);
  handle_ = kClosed;
  if (int err = internal::CloseSocket(socket); err != 0) {
    return Errorf("close tcp%s: %s", endpoints(), internal::SocketErrorText(err));
  }
  return Error();
}

void TcpConn::SetDeadline(std::optional<Clock::time_point> t) {
  readDeadline_ = t;
  writeDeadline_ = t;
}

std::string TcpConn::endpoints() const {
  if (local_.ip.len == 0) return "";
  return " " + local_.String() + "->" + remote_.String();
}

std::optional<TcpAddr> TcpConn::LocalAddr() const {
  if (local_.ip.len == 0) return std::nullopt;
  return local_;
}

std::optional<TcpAddr> TcpConn::RemoteAddr() const {
  if (remote_.ip.len == 0) return std::nullopt;
  return remote_;
}

ErrorOr<TcpConn> DialTCP(const Context& ctx, std::string_view network, std::string_view address,
                         Duration attemptTimeout) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Errorf("dial %s %s: unknown network %s", network, address, network);
  }
  ErrorOr<HostPort> split = SplitHostPort(address);
  if (!split.ok()) return Errorf("dial %s %s: %w", network, address, split.error());
  std::optional<IPAddr> ip = ParseIP(split->host);
  if (!ip) {
    return Errorf("dial %s %s: address %s is not an IP address literal", network, address, split->host);
  }
  std::optional<int> port = parsePort(split->port);
  if (!port) return Errorf("dial %s %s: invalid port %q", network, address, split->port);
  bool isV4 = ip->len == 4 || IsIPv4Mapped(*ip);
  if ((network == "tcp4" && !isV4) || (network == "tcp6" && isV4)) {
    return Errorf("dial %s %s: address %s: no suitable address found", network, address, split->host);
  }
  if (Error e = ctx.err()) return Errorf("dial %s %s: %w", network, address, ContextWaitError(e));
  return internal::DialAddress(ctx, network, address, *ip, *port, attemptTimeout);
}

}  // namespace virelle::platform
