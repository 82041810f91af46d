// TCP connections with deadlines: a connect that ends with its context or a
// per-attempt cap, reads and writes bounded by absolute deadlines, the two end
// points as TCP addresses, and errors that name the operation, the addresses
// and the reason ("dial tcp 127.0.0.1:443: connect: connection refused").
// Sockets are non-blocking; every wait polls, and no write ever raises
// SIGPIPE.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/io.h"
#include "platform/base/ip.h"

namespace virelle::platform {

namespace internal {
struct SocketAccess;
}  // namespace internal

// A connection that can name its TCP end points. Both are absent when the
// connection does not run over TCP (or is closed).
class NetConn : public Reader, public Writer {
 public:
  // The end point of this program's side.
  virtual std::optional<TcpAddr> LocalAddr() const = 0;
  // The end point of the peer's side.
  virtual std::optional<TcpAddr> RemoteAddr() const = 0;
};

// An open TCP connection that owns its socket and closes it when destroyed.
// Move-only. Not safe for concurrent use from several threads.
class TcpConn final : public NetConn {
 public:
  TcpConn() = default;
  ~TcpConn() override;
  TcpConn(TcpConn&& other) noexcept;
  TcpConn& operator=(TcpConn&& other) noexcept;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // True iff the connection is open.
  bool valid() const { return handle_ != kClosed; }

  // Sets the absolute time after which reads and writes fail with an error
  // wrapping ErrIOTimeout(); nullopt clears it. A time in the past makes every
  // further read and write fail at once.
  void SetDeadline(std::optional<Clock::time_point> t);
  // Sets the deadline of reads only.
  void SetReadDeadline(std::optional<Clock::time_point> t) { readDeadline_ = t; }
  // Sets the deadline of writes only.
  void SetWriteDeadline(std::optional<Clock::time_point> t) { writeDeadline_ = t; }
  std::optional<Clock::time_point> readDeadline() const { return readDeadline_; }
  std::optional<Clock::time_point> writeDeadline() const { return writeDeadline_; }

  // Reads what is available, up to `size` bytes, waiting for at least one
  // byte until the read deadline. ErrEndOfFile() when the peer has closed.
  ReadResult Read(char* buffer, size_t size) override;
  // Sends all of `data` unless the write deadline passes or an error occurs;
  // reports how much was sent. A peer that has gone away gives an error
  // ("broken pipe", "connection reset by peer"), never a signal.
  WriteResult Write(std::string_view data) override;
  // Closes the socket; later calls do nothing. Returns the close error, if
  // any.
  Error Close();

  std::optional<TcpAddr> LocalAddr() const override;
  std::optional<TcpAddr> RemoteAddr() const override;

 private:
  friend struct internal::SocketAccess;

  // The system's socket handle, held in a width that fits every system's;
  // only the platform's own files read it (os/internal/socket.h).
  static constexpr std::uintptr_t kClosed = ~std::uintptr_t{0};

  TcpConn(std::uintptr_t handle, TcpAddr local, TcpAddr remote) : handle_(handle), local_(local), remote_(remote) {}
  std::string endpoints() const;

  std::uintptr_t handle_ = kClosed;
  TcpAddr local_;
  TcpAddr remote_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
};

// Connects to `address`, an IP address literal and a decimal port ("1.2.3.4:443",
// "[::1]:443"); host names are refused, never resolved. `network` is "tcp",
// "tcp4" or "tcp6". The attempt ends when the context ends or, when
// `attemptTimeout` is positive, after that long, whichever comes first; both
// ends of time read "i/o timeout" and cancellation "operation was canceled".
// Errors name the network and address: "dial tcp 127.0.0.1:443: connect:
// connection refused".
ErrorOr<TcpConn> DialTCP(const Context& ctx, std::string_view network, std::string_view address,
                        Duration attemptTimeout = Duration::zero());

// Connect settings shared by many calls. Immutable, so any number of threads
// may use one Dialer at once.
struct Dialer {
  // Cap on each single connect attempt; zero means only the context limits it.
  Duration Timeout{};

  // DialTCP under this dialer's settings.
  ErrorOr<TcpConn> DialContext(const Context& ctx, std::string_view network,
                              std::string_view address) const {
    return DialTCP(ctx, network, address, Timeout);
  }
};

}  // namespace virelle::platform
