#include "platform/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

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

// Waits for `events` until `deadline` (forever without one). Returns none when
// ready, ErrIOTimeout() at the deadline, or the poll error.
Error pollUntil(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      Duration left = *deadline - Clock::now();
      if (left <= Duration::zero()) return ErrIOTimeout();
      timeout = pollMillis(left);
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return Errorf("poll: %s", ErrnoText(errno));
  }
}

bool deadlinePassed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

std::optional<TcpAddr> fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    auto ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&sin.sin_addr), 4});
    if (!ip) return std::nullopt;
    return TcpAddr{*ip, ntohs(sin.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    auto ip = IPFromBytes({reinterpret_cast<const uint8_t*>(&sin6.sin6_addr), 16});
    if (!ip) return std::nullopt;
    return TcpAddr{*ip, ntohs(sin6.sin6_port)};
  }
  return std::nullopt;
}

// An IPv4-mapped address is dialled over IPv4, as the plain IPv4 address it
// stands for.
socklen_t toSockaddr(const IPAddr& ip, int port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ip.len == 4 || IsIPv4Mapped(ip)) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin.sin_addr, ip.bytes.data() + (ip.len - 4), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sin6.sin6_addr, ip.bytes.data(), 16);
  return sizeof sin6;
}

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

const Error& ErrIOTimeout() {
  static const Error kError = Error::New("i/o timeout");
  return kError;
}

const Error& ErrOperationCanceled() {
  static const Error kError = Error::New("operation was canceled");
  return kError;
}

Error ContextWaitError(const Error& ctxErr) {
  if (ctxErr.Is(ErrContextCanceled())) {
    return Error::Wrapping(ErrOperationCanceled().message(), {ErrOperationCanceled(), ctxErr});
  }
  return Error::Wrapping(ErrIOTimeout().message(), {ErrIOTimeout(), ctxErr});
}

Error WaitFd(int fd, short events, const Context& ctx, std::optional<Clock::time_point> deadline) {
  for (;;) {
    if (Error e = ctx.err()) return ContextWaitError(e);
    Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) return ErrIOTimeout();
    // The context has no wake-up descriptor, so a cancellable one is looked
    // at again after each slice; otherwise only the deadlines end the wait,
    // and sleeping until the nearest keeps thousands of waiting probes from
    // waking for nothing.
    std::optional<Duration> wait;
    if (ctx.CanBeCancelled()) wait = kCancelPollInterval;
    for (auto end : {deadline, ctx.deadline()}) {
      if (end) wait = std::min(wait.value_or(Duration::max()), *end - now);
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, wait ? pollMillis(*wait) : -1);
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return Errorf("poll: %s", ErrnoText(errno));
  }
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

TcpConn::TcpConn(TcpConn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      local_(std::exchange(other.local_, TcpAddr{})),
      remote_(std::exchange(other.remote_, TcpAddr{})),
      readDeadline_(std::exchange(other.readDeadline_, std::nullopt)),
      writeDeadline_(std::exchange(other.writeDeadline_, std::nullopt)) {}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    local_ = std::exchange(other.local_, TcpAddr{});
    remote_ = std::exchange(other.remote_, TcpAddr{});
    readDeadline_ = std::exchange(other.readDeadline_, std::nullopt);
    writeDeadline_ = std::exchange(other.writeDeadline_, std::nullopt);
  }
  return *this;
}

void TcpConn::SetDeadline(std::optional<Clock::time_point> t) {
  readDeadline_ = t;
  writeDeadline_ = t;
}

std::string TcpConn::endpoints() const {
  if (local_.ip.len == 0) return "";
  return " " + local_.String() + "->" + remote_.String();
}

ReadResult TcpConn::Read(char* buffer, size_t size) {
  if (fd_ < 0) return {0, Errorf("read tcp%s: %s", endpoints(), kClosedConn)};
  if (deadlinePassed(readDeadline_)) return {0, Errorf("read tcp%s: %w", endpoints(), ErrIOTimeout())};
  if (size == 0) return {0, Error()};
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, ErrEndOfFile()};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, Errorf("read tcp%s: %s", endpoints(), ErrnoText(errno))};
    }
    if (Error e = pollUntil(fd_, POLLIN, readDeadline_)) {
      return {0, Errorf("read tcp%s: %w", endpoints(), e)};
    }
  }
}

WriteResult TcpConn::Write(std::string_view data) {
  if (fd_ < 0) return {0, Errorf("write tcp%s: %s", endpoints(), kClosedConn)};
  if (deadlinePassed(writeDeadline_)) return {0, Errorf("write tcp%s: %w", endpoints(), ErrIOTimeout())};
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a peer that has gone away must be an error value, not a
    // SIGPIPE that ends the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {done, Errorf("write tcp%s: %s", endpoints(), ErrnoText(errno))};
    }
    if (Error e = pollUntil(fd_, POLLOUT, writeDeadline_)) {
      return {done, Errorf("write tcp%s: %w", endpoints(), e)};
    }
  }
  return {done, Error()};
}

Error TcpConn::Close() {
  if (fd_ < 0) return Error();
  // Linux releases the descriptor even when close reports EINTR, so it is
  // never retried.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return Errorf("close tcp%s: %s", endpoints(), ErrnoText(errno));
  return Error();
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

  sockaddr_storage remote{};
  socklen_t remoteLen = toSockaddr(*ip, *port, remote);
  int fd = ::socket(remote.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Errorf("dial %s %s: socket: %s", network, address, ErrnoText(errno));
  FdGuard guard(fd);

  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), remoteLen) != 0) {
    // EINTR leaves the connect running in the background, like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
      return Errorf("dial %s %s: connect: %s", network, address, ErrnoText(errno));
    }
    std::optional<Clock::time_point> cap;
    if (attemptTimeout > Duration::zero()) cap = Clock::now() + attemptTimeout;
    if (Error e = WaitFd(fd, POLLOUT, ctx, cap)) return Errorf("dial %s %s: %w", network, address, e);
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
  std::optional<TcpAddr> localAddr = fromSockaddr(local);
  std::optional<TcpAddr> remoteAddr = fromSockaddr(remote);
  if (!localAddr || !remoteAddr) return Errorf("dial %s %s: unexpected socket address family", network, address);
  return TcpConn(guard.release(), *localAddr, *remoteAddr);
}

}  // namespace virelle::platform
