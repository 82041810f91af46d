// What the platform's own files (TLS, the resolver) and the tests need of a
// socket beyond the public TcpConn: the system's handle, waits on it, and
// the raw sends and receives under the TLS layer. Code above the platform
// never includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/error.h"
#include "platform/base/ip.h"
#include "platform/os/socket.h"
#include "platform/base/wakeup.h"

namespace virelle::platform::internal {

// The system's socket handle, the type c-ares and OpenSSL take as well. It is
// the type of a wake-up's handle, so one wait watches both.
using NativeSocket = WaitHandle;

// The handle of a closed or never opened connection.
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(-1);

struct SocketAccess {
  static NativeSocket Get(const TcpConn& conn) { return static_cast<NativeSocket>(conn.handle_); }
  static TcpConn Adopt(NativeSocket socket, TcpAddr local, TcpAddr remote) {
    return TcpConn(static_cast<std::uintptr_t>(socket), local, remote);
  }
};

// The socket of `conn` (non-blocking), still owned by it; kNoSocket when the
// connection is closed.
inline NativeSocket SocketOf(const TcpConn& conn) { return SocketAccess::Get(conn); }

// Connects to `ip` and `port`, the checked parts of `address`, for DialTCP,
// which has already refused every malformed request. Errors start with
// "dial NETWORK ADDRESS: ".
ErrorOr<TcpConn> DialAddress(const Context& ctx, std::string_view network, std::string_view address,
                             const IPAddr& ip, int port, Duration attemptTimeout);

enum class Direction { kRead, kWrite };

// Waits until `socket` is ready in `direction`, the context ends or
// `deadline` passes, whichever comes first. Returns none when the socket is
// ready (or reports an error condition for the next call to pick up),
// ContextWaitError() when the context ended, and ErrIOTimeout() at the
// deadline.
Error WaitSocket(NativeSocket socket, Direction direction, const Context& ctx,
                 std::optional<Clock::time_point> deadline = std::nullopt);

// Waits until `socket` is ready in `direction` or `deadline` passes (for
// good without one), for the reads and writes of a connection, which have a
// deadline but no context. Returns none when ready, ErrIOTimeout() at the
// deadline, or the poll error.
Error WaitUntilDeadline(NativeSocket socket, Direction direction, std::optional<Clock::time_point> deadline);

// True iff `deadline` is set and has passed.
inline bool DeadlinePassed(const std::optional<Clock::time_point>& deadline) {
  return deadline && Clock::now() >= *deadline;
}

// One wait of the system's poll on one socket: true when it is ready (or in
// an error condition), false when `timeout` passed or a signal cut the wait
// short. Without a timeout it waits as long as it takes. Fails with
// "poll: REASON".
// The wake-up handles in `wakeups` are watched as well: one that is ready
// ends the wait early with false.
ErrorOr<bool> PollSocket(NativeSocket socket, Direction direction, std::optional<Duration> timeout,
                         const std::vector<WaitHandle>& wakeups = {});

// A socket a wait watches, and what the wait found.
struct SocketInterest {
  NativeSocket socket = kNoSocket;
  bool read = false;
  bool write = false;
  bool readable = false;  // set by PollSockets; an error or hang-up counts
  bool writable = false;  // set by PollSockets
};

// Waits until one of `sockets` is ready or `timeout` passes, and marks which
// are. Returns how many are ready, 0 after the timeout or a signal. Fails
// with "poll: REASON".
ErrorOr<int> PollSockets(std::vector<SocketInterest>& sockets, Duration timeout);

// The outcome of one send or receive: bytes moved, or -1 with the system's
// error code in `err`.
struct SocketIO {
  long n = 0;
  int err = 0;
};

// Sends what the socket takes now; a peer that has gone away is an error
// code, never a signal. Retries calls cut short by a signal.
SocketIO SendSome(NativeSocket socket, const char* data, size_t size);
// Receives what is there now, up to `size` bytes; 0 when the peer closed.
// Retries calls cut short by a signal.
SocketIO ReceiveSome(NativeSocket socket, char* buffer, size_t size);
// Copies up to `size` bytes from the front of what is waiting on `socket`
// without taking them (the next datagram's first bytes on a datagram
// socket); -1 with WouldBlock when nothing is there. A pending error stays
// for the next receive.
SocketIO PeekSome(NativeSocket socket, char* buffer, size_t size);
// True iff `socket` is a stream (TCP) socket rather than a datagram one.
bool IsStreamSocket(NativeSocket socket);
// Milliseconds for the system's poll, rounded up so that a sub-millisecond
// remainder does not turn into a busy loop; 0 for a time already past.
int PollMillis(Duration d);

// The thin system calls under a connection (socket_<system>.cpp). Each
// returns the system's error code, 0 when the call succeeded; the logic
// above them (socket.cpp) is the same on every system.

// A socket opened for a dial, or the code of the failure.
struct SocketOpen {
  NativeSocket socket = kNoSocket;
  int err = 0;
};
// Opens a non-blocking TCP socket of address family `family` that no child
// process inherits.
SocketOpen OpenStreamSocket(int family);
// Starts connecting `socket` to the `length` bytes of address at `remote`:
// 0 when connected at once, else a code that WouldBlock() accepts while the
// connect goes on in the background.
int StartConnect(NativeSocket socket, const void* remote, int length);
// The outcome of a connect that went on in the background, once the socket
// is writable: 0 when it connected.
int ConnectOutcome(NativeSocket socket);
// Sends small writes at once (no Nagle delay); a failure only costs speed.
void SetNoDelay(NativeSocket socket);
// Writes the local address of `socket` into the `*length` bytes at `local`
// and sets `*length` to its size.
int LocalName(NativeSocket socket, void* local, int* length);
// Closes `socket`; the handle is released even when this reports an error.
int CloseSocket(NativeSocket socket);

// True iff `err` means the call would have waited (try again when ready).
bool WouldBlock(int err);
// The system's text for socket error code `err`, as ErrnoText words it
// ("connection reset by peer").
std::string SocketErrorText(int err);

}  // namespace virelle::platform::internal
