// Test labels: posix
#include "platform/os/socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/os/internal/socket.h"
#include "support/tcp_listener.h"
#include "support/testnet.h"

namespace virelle::platform {
namespace {

using namespace std::chrono_literals;
using testing::TcpListener;
using testing::UniqueFd;

// Tests host and port splitting, dialing, reading, writing and waiting on TCP connections, using
// real local sockets. A TcpListener supplies the address, connectPair dials it and accepts the
// other end, and the tests then drive one side through TcpConn and the other through plain socket
// calls, so results are checked from outside the class. Listeners that leave a connect waiting
// serve the timeout, cancellation and wake-up tests. Errors are compared both by full message and
// by identity through Is, since callers can depend on either.
TEST(SplitHostPort, SplitsByTheHostAndPortRule) {
  struct Case {
    // An empty err marks input that must split. Host or port may still be empty then, as in
    // "host:" and ":443".
    std::string in, host, port, err;
  };
  // An IPv6 host needs brackets because its own colons would hide where the port starts:
  // 2001:db8::1 alone has too many colons. After the closing bracket only a colon and port may
  // follow, so "[::1]x:80" counts as having no port.
  const Case cases[] = {
      {"example.test:443", "example.test", "443", ""},
      {"1.2.3.4:80", "1.2.3.4", "80", ""},
      {"[2001:db8::1]:443", "2001:db8::1", "443", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"host:", "host", "", ""},
      {":443", "", "443", ""},
      {"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"2001:db8::1", "", "", "address 2001:db8::1: too many colons in address"},
      {"[2001:db8::1]", "", "", "address [2001:db8::1]: missing port in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ErrorOr<HostPort> r = SplitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      // A refused input has no value, so the host and port checks must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

// The brackets keep the text reversible: SplitHostPort takes [2001:db8::1]:443 apart again but
// refuses the same text without them. A mapped address is written dotted, has no colons of its own
// and so gets no brackets.
TEST(TcpAddr, BracketsIPv6AndWritesMappedAddressesDotted) {
  EXPECT_EQ((TcpAddr{*ParseIP("127.20.0.1"), 443}).String(), "127.20.0.1:443");
  EXPECT_EQ((TcpAddr{*ParseIP("2001:db8::1"), 443}).String(), "[2001:db8::1]:443");
  EXPECT_EQ((TcpAddr{*ParseIP("::ffff:10.0.0.1"), 80}).String(), "10.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", "8443"), "[::1]:8443");
}

// Dials `l` and returns the connection with the accepted peer.
std::pair<TcpConn, UniqueFd> connectPair(const TcpListener& l) {
  // The kernel completes the connection from the listen queue, so one thread can dial first and
  // accept afterwards.
  ErrorOr<TcpConn> c = DialTCP(Context::Background(), "tcp", l.address(), 5s);
  EXPECT_TRUE(c.ok()) << c.error().message();
  // ASSERT macros cannot be used in a function that returns a value. A failed dial therefore
  // returns an empty pair, and callers must check valid() before using it.
  if (!c.ok()) return {};
  UniqueFd peer = l.Accept();
  EXPECT_TRUE(peer.valid());
  return {std::move(c).value(), std::move(peer)};
}

TEST(TcpConn, ExchangesBytesAndNamesBothEndsIPv4AndIPv6) {
  for (const std::string& ip : {testnet::kSocket.At(1, 1), std::string("::1")}) {
    SCOPED_TRACE(ip);
    TcpListener l = TcpListener::Listen(ip);
    ASSERT_EQ(l.error(), "");
    auto [conn, peer] = connectPair(l);
    ASSERT_TRUE(conn.valid() && peer.valid());

    ASSERT_TRUE(conn.RemoteAddr().has_value());
    EXPECT_EQ(conn.RemoteAddr()->String(), l.address());
    // Large enough for an address of either family; ss_family tells which one was filled in.
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // The accepted socket's peer is the dialing end, so this gives an independent value to compare
    // LocalAddr with.
    ASSERT_EQ(::getpeername(peer.get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
    ASSERT_TRUE(conn.LocalAddr().has_value());
    if (ss.ss_family == AF_INET) {
      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
      // The address bytes are already in network order and are passed as they are, while the port
      // must be converted with ntohs.
      EXPECT_EQ(conn.LocalAddr()->ip, *IPFromBytes({reinterpret_cast<uint8_t*>(&sin.sin_addr), 4}));
      EXPECT_EQ(conn.LocalAddr()->port, ntohs(sin.sin_port));
    } else {
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
      EXPECT_EQ(conn.LocalAddr()->ip, *IPFromBytes({reinterpret_cast<uint8_t*>(&sin6.sin6_addr), 16}));
      EXPECT_EQ(conn.LocalAddr()->port, ntohs(sin6.sin6_port));
    }

    // One absolute time bounds all later reads and writes on conn, so a stall there becomes an
    // error instead of a hang.
    conn.SetDeadline(Clock::now() + 5s);
    WriteResult w = conn.Write("ping");
    EXPECT_TRUE(w.err.ok()) << w.err.message();
    EXPECT_EQ(w.n, 4u);
    char buf[16];
    ASSERT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 4);
    ASSERT_EQ(::send(peer.get(), "pong", 4, 0), 4);
    ReadResult r = conn.Read(buf, sizeof buf);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(std::string(buf, r.n), "pong");

    // Closing the accepted end makes the next read report end of file as an error, not as a
    // successful read of zero bytes.
    peer.reset();
    r = conn.Read(buf, sizeof buf);
    EXPECT_TRUE(r.err.Is(ErrEndOfFile()));
  }
}

TEST(DialTCP, RefusedConnectNamesAddressAndReason) {
  for (const std::string& ip : {testnet::kSocket.At(1, 2), std::string("::1")}) {
    SCOPED_TRACE(ip);
    TcpListener closed = TcpListener::BindOnly(ip);
    ASSERT_EQ(closed.error(), "");
    ErrorOr<TcpConn> c = DialTCP(Context::Background(), "tcp", closed.address(), 5s);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "dial tcp " + closed.address() + ": connect: connection refused");
  }
}

TEST(DialTCP, AttemptCapAndContextDeadlineBothReadAsTimeout) {
  TcpListener hanging = TcpListener::Hanging(testnet::kSocket.At(1, 3));
  ASSERT_EQ(hanging.error(), "");
  const std::string want = "dial tcp " + hanging.address() + ": i/o timeout";

  // The background context has no deadline, so only the 150ms cap can end this dial. The error is
  // then an I/O timeout but not a deadline error, which lets a caller tell a slow attempt from its
  // own expired context.
  ErrorOr<TcpConn> capped = DialTCP(Context::Background(), "tcp", hanging.address(), 150ms);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().message(), want);
  EXPECT_TRUE(capped.error().Is(ErrIOTimeout()));
  EXPECT_FALSE(capped.error().Is(ErrDeadlineExceeded()));

  // Here the context ends long before the 10s cap, so the same message must also carry the
  // deadline identity.
  Context ctx = Context::Background().WithTimeout(150ms);
  ErrorOr<TcpConn> expired = DialTCP(ctx, "tcp", hanging.address(), 10s);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().message(), want);
  EXPECT_TRUE(expired.error().Is(ErrIOTimeout()));
  EXPECT_TRUE(expired.error().Is(ErrDeadlineExceeded()));

  // A context that has already ended fails before any socket is made.
  ErrorOr<TcpConn> late = DialTCP(ctx, "tcp", testnet::kSocket.At(1, 3) + ":1", 10s);
  ASSERT_FALSE(late.ok());
  // ctx expired during the dial above, so the result is its timeout and not anything about port 1.
  EXPECT_EQ(late.error().message(), "dial tcp " + testnet::kSocket.At(1, 3) + ":1: i/o timeout");
}

TEST(DialTCP, CancellationEndsAWaitingConnect) {
  TcpListener hanging = TcpListener::Hanging(testnet::kSocket.At(1, 4));
  ASSERT_EQ(hanging.error(), "");
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The init-capture is needed because C++17 lambdas cannot capture a structured binding by name.
  std::thread canceller([cancel = cancel] {
    // The pause gives the dial time to reach its wait, so the cancel has to interrupt it.
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ErrorOr<TcpConn> c = DialTCP(ctx, "tcp", hanging.address(), 10s);
  // Join before asserting: a failed ASSERT returns, and destroying a thread that is still joinable
  // ends the process.
  canceller.join();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "dial tcp " + hanging.address() + ": operation was canceled");
  EXPECT_TRUE(c.error().Is(ErrOperationCanceled()));
  EXPECT_TRUE(c.error().Is(ErrContextCanceled()));
}

TEST(DialTCP, RefusesWhatIsNotALiteralAddressAndPort) {
  struct Case {
    std::string network, address, err;
  };
  // Names are not resolved here. 65536 is one above the largest 16-bit port. The zone in
  // fe80::1%lo passes SplitHostPort but is no accepted literal, and tcp4 and tcp6 refuse an
  // address of the other family.
  const Case cases[] = {
      {"tcp", "localhost:443", "dial tcp localhost:443: address localhost is not an IP address literal"},
      {"tcp", "127.20.1.5", "dial tcp 127.20.1.5: address 127.20.1.5: missing port in address"},
      {"tcp", "127.20.1.5:https", "dial tcp 127.20.1.5:https: invalid port \"https\""},
      {"tcp", "127.20.1.5:65536", "dial tcp 127.20.1.5:65536: invalid port \"65536\""},
      {"tcp", "[fe80::1%lo]:443", "dial tcp [fe80::1%lo]:443: address fe80::1%lo is not an IP address literal"},
      {"udp", "127.20.1.5:53", "dial udp 127.20.1.5:53: unknown network udp"},
      {"tcp4", "[::1]:443", "dial tcp4 [::1]:443: address ::1: no suitable address found"},
      {"tcp6", "127.20.1.5:443", "dial tcp6 127.20.1.5:443: address 127.20.1.5: no suitable address found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ErrorOr<TcpConn> r = DialTCP(Context::Background(), c.network, c.address, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(TcpConn, ReadDeadlineEndsTheWait) {
  TcpListener l = TcpListener::Listen(testnet::kSocket.At(1, 6));
  ASSERT_EQ(l.error(), "");
  auto [conn, peer] = connectPair(l);
  ASSERT_TRUE(conn.valid());
  const std::string ends = conn.LocalAddr()->String() + "->" + conn.RemoteAddr()->String();
  char buf[8];

  // The peer has sent nothing yet, so only the deadline can end this read.
  conn.SetReadDeadline(Clock::now() + 100ms);
  ReadResult r = conn.Read(buf, sizeof buf);
  EXPECT_EQ(r.err.message(), "read tcp " + ends + ": i/o timeout");
  EXPECT_TRUE(r.err.Is(ErrIOTimeout()));

  // A passed deadline fails even when data is waiting.
  ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
  // The deadline is absolute and stays set after it has passed, so this read fails too.
  r = conn.Read(buf, sizeof buf);
  EXPECT_TRUE(r.err.Is(ErrIOTimeout()));
  // Clearing the deadline makes the connection usable again. The byte sent earlier is still there,
  // which shows that the failed read consumed nothing.
  conn.SetDeadline(std::nullopt);
  r = conn.Read(buf, sizeof buf);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(r.n, 1u);
}

TEST(TcpConn, WriteDeadlineEndsAWriteThePeerDoesNotRead) {
  TcpListener l = TcpListener::Listen(testnet::kSocket.At(1, 7));
  ASSERT_EQ(l.error(), "");
  auto [conn, peer] = connectPair(l);
  ASSERT_TRUE(conn.valid());
  // Small buffers on both ends keep the kernel from absorbing the whole write.
  int small = 4096;
  ::setsockopt(internal::SocketOf(conn), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

  // 8 << 20 is 8388608 bytes, far more than the 4096 requested for each buffer, so the write must
  // block while the peer reads nothing.
  std::string big(8 << 20, 'x');
  conn.SetWriteDeadline(Clock::now() + 200ms);
  WriteResult w = conn.Write(big);
  EXPECT_TRUE(w.err.Is(ErrIOTimeout())) << w.err.message();
  // A timed-out write still reports how many bytes were taken, and that must be less than the
  // whole.
  EXPECT_LT(w.n, big.size());
  EXPECT_EQ(w.err.message(),
            "write tcp " + conn.LocalAddr()->String() + "->" + conn.RemoteAddr()->String() + ": i/o timeout");
}

TEST(TcpConn, WriteToAClosedPeerIsAnErrorNotASignal) {
  // With the default disposition a SIGPIPE would end this test process.
  struct sigaction dfl {}, old{};
  // Set explicitly because a process can inherit an ignored SIGPIPE, which would let this test
  // pass without proving anything.
  dfl.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);

  TcpListener l = TcpListener::Listen(testnet::kSocket.At(1, 8));
  ASSERT_EQ(l.error(), "");
  auto [conn, peer] = connectPair(l);
  ASSERT_TRUE(conn.valid());
  peer.reset();

  conn.SetWriteDeadline(Clock::now() + 5s);
  // A default Error is ok, which lets the loop start.
  Error err;
  // The first writes may still be taken before the peer's reset arrives.
  for (int i = 0; i < 50 && err.ok(); ++i) {
    err = conn.Write("data after close").err;
    // With 50 tries and 10ms between them, the loop gives the reset about half a second to arrive.
    if (err.ok()) std::this_thread::sleep_for(10ms);
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(err.ok());
  const std::string prefix = "write tcp " + conn.LocalAddr()->String() + "->" + conn.RemoteAddr()->String() + ": ";
    // Which reason appears depends on timing: a write that meets the pending reset reports it,
    // while one on a connection already shut down gets a broken pipe.
    EXPECT_TRUE(err.message() == prefix + "broken pipe" || err.message() == prefix + "connection reset by peer")
      << err.message();
}

TEST(TcpConn, MovesOwnershipAndClosesOnce) {
  TcpListener l = TcpListener::Listen(testnet::kSocket.At(1, 9));
  ASSERT_EQ(l.error(), "");
  auto [conn, peer] = connectPair(l);
  ASSERT_TRUE(conn.valid());
  // Kept as a plain number to show that the move hands over the same descriptor and does not
  // duplicate it.
  const int fd = internal::SocketOf(conn);
  const std::optional<TcpAddr> remote = conn.RemoteAddr();

  TcpConn moved = std::move(conn);
  EXPECT_EQ(internal::SocketOf(moved), fd);
  EXPECT_EQ(moved.RemoteAddr(), remote);
  EXPECT_FALSE(conn.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_FALSE(conn.LocalAddr().has_value());
  EXPECT_FALSE(conn.RemoteAddr().has_value());

  // Taken before the close, because the write error afterwards must still name both ends.
  const std::string ends = moved.LocalAddr()->String() + "->" + moved.RemoteAddr()->String();
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_TRUE(moved.Close().ok());  // a second close does nothing
  char buf[4];
  EXPECT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 0);  // the peer sees the close
  EXPECT_EQ(moved.Write("x").err.message(), "write tcp " + ends + ": use of closed network connection");

  // Destruction closes too.
  auto [other, otherPeer] = connectPair(l);
  ASSERT_TRUE(other.valid());
  { TcpConn scoped = std::move(other); }
  // The moved-to object closed the socket at the end of its block; without that, this recv would
  // have no end of stream to report.
  EXPECT_EQ(::recv(otherPeer.get(), buf, sizeof buf, 0), 0);
}

TEST(WaitSocket, ReturnsWhenReadyOrWhenTheContextEnds) {
  TcpListener l = TcpListener::Listen(testnet::kSocket.At(1, 10));
  ASSERT_EQ(l.error(), "");
  auto [conn, peer] = connectPair(l);
  ASSERT_TRUE(conn.valid());

  Context ctx = Context::Background().WithTimeout(100ms);
  const internal::NativeSocket socket = internal::SocketOf(conn);
  // No separate deadline is passed and the peer is silent, so the wait can end only through the
  // context.
  Error err = internal::WaitSocket(socket, internal::Direction::kRead, ctx);
  EXPECT_EQ(err.message(), "i/o timeout");
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(internal::WaitSocket(socket, internal::Direction::kRead, Context::Background(), Clock::now() + 50ms)
                  .Is(ErrIOTimeout()));

  ASSERT_EQ(::send(peer.get(), "x", 1, 0), 1);
  // The waiting byte makes the socket readable, so the wait succeeds without using up its 5s.
  EXPECT_TRUE(internal::WaitSocket(socket, internal::Direction::kRead, Context::Background(), Clock::now() + 5s).ok());
}

// A wait with no deadline at all ends only through its context's wake-up:
// the wait watches the wake-up's handle, so firing it from another thread
// ends the wait at once, a waiting connect as well as a waiting read.
TEST(WaitSocket, AWakeupEndsAWaitThatHasNoDeadline) {
  TcpListener l = TcpListener::Listen(testnet::kSocket.At(1, 11));
  ASSERT_EQ(l.error(), "");
  auto [conn, peer] = connectPair(l);
  ASSERT_TRUE(conn.valid());
  TcpListener hanging = TcpListener::Hanging(testnet::kSocket.At(1, 12));
  ASSERT_EQ(hanging.error(), "");

  for (bool dial : {false, true}) {
    SCOPED_TRACE(dial ? "connect" : "read");
    // Each round makes its own Wakeup, since the first round's has already fired.
    ErrorOr<std::shared_ptr<Wakeup>> wakeup = Wakeup::Make();
    ASSERT_TRUE(wakeup.ok()) << wakeup.error().message();
    const Context ctx = Context::Background().WithWakeup(*wakeup);
    EXPECT_TRUE(ctx.CanBeCancelled());
    // The wake-up has a handle to wait on, so the wait need not wake at intervals to check for
    // cancellation.
    EXPECT_FALSE(ctx.CancelNeedsPolling());
    // The thread copies the shared pointer and so holds its own reference to the Wakeup while it
    // sleeps.
    std::thread firer([w = *wakeup] {
      std::this_thread::sleep_for(50ms);
      w->Fire();
    });
    // Neither call passes a time limit, so firing the Wakeup is what must end the wait.
    Error err = dial ? DialTCP(ctx, "tcp", hanging.address()).error()
                     : internal::WaitSocket(internal::SocketOf(conn), internal::Direction::kRead, ctx);
    firer.join();
    // A wake-up must carry the same error identities as a call to a cancel function, so callers
    // need not tell them apart.
    EXPECT_TRUE(err.Is(ErrOperationCanceled())) << err.message();
    EXPECT_TRUE(err.Is(ErrContextCanceled())) << err.message();
    EXPECT_TRUE((*wakeup)->Fired());
  }
}

}  // namespace
}  // namespace virelle::platform
