// The parts of TCP connections that every system shares: the wait errors,
// deadlines, the end points' text and the checks a dial makes before the
// system's socket calls (socket_<system>.cpp) take over.
#include "platform/os/socket.h"

#include <algorithm>
#include <vector>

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

namespace internal {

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

}  // namespace internal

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
