// Test labels: posix
#include "netsafe/dialer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/library/resolver.h"
#include "platform/os/socket.h"
#include "support/netns.h"
#include "support/tcp_listener.h"
#include "support/testnet.h"

namespace virelle::netsafe {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::ErrorOr;
using platform::TcpConn;
using testing::TcpListener;

Context allowing(bool allow, platform::Duration timeout = 10s) {
  return ContextWithAllowPrivate(Context::Background().WithTimeout(timeout), allow);
}

std::string withPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// dial-loop.test resolves to 127.0.0.1, then ::1. Returns a socket on ::1
// (listening or refusing) and a refusing one on 127.0.0.1 at the same port,
// so that a dial of the name fails on its first candidate and reaches ::1.
std::pair<TcpListener, TcpListener> refusingV4ThenV6(bool listenOnV6) {
  for (int attempt = 1;; ++attempt) {
    TcpListener v6 = listenOnV6 ? TcpListener::Listen("::1") : TcpListener::BindOnly("::1");
    TcpListener v4 = TcpListener::BindOnly("127.0.0.1", v6.port());
    // The port may be taken on 127.0.0.1 by another test: try another.
    if ((v6.error().empty() && v4.error().empty()) || attempt == 8) return {std::move(v4), std::move(v6)};
  }
}

TEST(AllowPrivate, NearestValueWinsAndDeadlinesPassThrough) {
  Context root = Context::Background();
  EXPECT_FALSE(AllowPrivateFromContext(root));
  Context allowed = ContextWithAllowPrivate(root.WithTimeout(1h), true);
  EXPECT_TRUE(AllowPrivateFromContext(allowed));
  EXPECT_TRUE(allowed.deadline().has_value());
  auto [child, cancel] = allowed.WithCancel();
  EXPECT_TRUE(AllowPrivateFromContext(child));
  EXPECT_FALSE(AllowPrivateFromContext(ContextWithAllowPrivate(child, false)));
  Context refused = ContextWithAllowPrivate(child, false);
  cancel();
  EXPECT_TRUE(refused.err().Is(platform::ErrContextCanceled()));
}

TEST(ErrBlockedAddress, IsOneValueWithItsMessage) {
  EXPECT_EQ(ErrBlockedAddress().message(), "blocked private/internal address");
  EXPECT_TRUE(ErrBlockedAddress().Is(ErrBlockedAddress()));
  EXPECT_FALSE(platform::Error::New("blocked private/internal address").Is(ErrBlockedAddress()));
}

TEST(SSRFGuardedDialContext, SplittingErrorsPassThroughUnchanged) {
  VIRELLE_REQUIRE_NETNS();  // a faulty splitter could otherwise dial out
  struct Case {
    std::string address, err;
  };
  const Case cases[] = {
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"2001:db8::1:443", "address 2001:db8::1:443: too many colons in address"},
      {"[::1]", "address [::1]: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(false), "tcp", c.address);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_FALSE(r.error().Is(ErrBlockedAddress()));
  }
}

// Literal hosts are screened without a lookup and without a connect attempt.
TEST(SSRFGuardedDialContext, BlockedLiteralsAreRefusedAndNamedCanonically) {
  VIRELLE_REQUIRE_NETNS();
  struct Case {
    std::string address, named;
  };
  const Case cases[] = {
      {"192.168.1.1:443", "192.168.1.1"},
      {"[::ffff:10.0.0.1]:443", "10.0.0.1"},
      {"[::1]:443", "::1"},
      {"[fe80::1]:443", "fe80::1"},
      {"[64:ff9b::a00:1]:443", "64:ff9b::a00:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(false), "tcp", c.address);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "blocked private/internal address " + c.named);
    EXPECT_TRUE(r.error().Is(ErrBlockedAddress()));
  }
}

TEST(SSRFGuardedDialContext, NameOfLoopbackAddressesIsRefusedWithoutConnecting) {
  VIRELLE_REQUIRE_NETNS();
  // A faulty dialer would connect to the first candidate, which accepts.
  TcpListener l = TcpListener::Listen("127.0.0.1");
  ASSERT_EQ(l.error(), "");
  ErrorOr<std::vector<platform::IPAddr>> order = platform::LookupIP(Context::Background(), testnet::kDialLoop);
  ASSERT_TRUE(order.ok() && order->size() == 2);
  ASSERT_EQ(platform::FormatIP(order->front()), "127.0.0.1");

  ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(false), "tcp", withPort(testnet::kDialLoop, l.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "blocked private/internal address " + platform::FormatIP(order->back()));
  EXPECT_TRUE(r.error().Is(ErrBlockedAddress()));
  EXPECT_FALSE(l.HasPending());

  // A private address refuses like loopback, whatever the name looks like.
  r = SSRFGuardedDialContext(allowing(false), "tcp", testnet::kDialPrivate + ":443");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "blocked private/internal address 10.0.0.5");
}

TEST(SSRFGuardedDialContext, AllowedFlagConnectsToLoopbackNames) {
  VIRELLE_REQUIRE_NETNS();
  TcpListener l = TcpListener::Listen(testnet::kDial.At(2));
  ASSERT_EQ(l.error(), "");
  ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(true), "tcp", withPort(testnet::kDialV4, l.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RemoteAddr()->String(), l.address());
  EXPECT_TRUE(l.Accept().valid());

  // One candidate is loopback, the other private: with the flag neither is
  // screened, and the first that accepts is used.
  TcpListener both = TcpListener::Listen(testnet::kDial.At(3));
  ASSERT_EQ(both.error(), "");
  r = SSRFGuardedDialContext(allowing(true), "tcp", withPort(testnet::kDialPrivateLoop, both.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RemoteAddr()->String(), both.address());
}

TEST(SSRFGuardedDialContext, IPv6CandidatesAreDialledInBrackets) {
  VIRELLE_REQUIRE_NETNS();
  auto [v4, v6] = refusingV4ThenV6(/*listenOnV6=*/true);
  ASSERT_EQ(v6.error(), "");
  ASSERT_EQ(v4.error(), "");
  ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(true), "tcp", withPort(testnet::kDialLoop, v6.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RemoteAddr()->String(), "[::1]:" + std::to_string(v6.port()));

  auto [v4Refusing, v6Refusing] = refusingV4ThenV6(/*listenOnV6=*/false);
  ASSERT_EQ(v6Refusing.error(), "");
  ASSERT_EQ(v4Refusing.error(), "");
  r = SSRFGuardedDialContext(allowing(true), "tcp", withPort(testnet::kDialLoop, v6Refusing.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "dial tcp [::1]:" + std::to_string(v6Refusing.port()) + ": connect: connection refused");
  EXPECT_FALSE(r.error().Is(ErrBlockedAddress()));
}

TEST(SSRFGuardedDialContext, BlockedAndFailedCandidatesGiveTheCompositeError) {
  VIRELLE_REQUIRE_NETNS();
  // 10.0.0.7 is skipped; 198.51.100.1 has no route in the namespace, so the
  // connect fails at once and nothing leaves the machine.
  ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(false), "tcp", testnet::kDialMixed + ":443");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "blocked private/internal address 10.0.0.7; dial tcp 198.51.100.1:443: connect: network is unreachable");
  EXPECT_TRUE(r.error().Is(ErrBlockedAddress()));

  // The connect error stays identifiable too: here a timeout of the context.
  TcpListener hanging = TcpListener::Hanging(testnet::kDialOffLoopback.At(1));
  ASSERT_EQ(hanging.error(), "");
  r = SSRFGuardedDialContext(allowing(false, 200ms), "tcp", withPort(testnet::kDialReach, hanging.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "blocked private/internal address 10.0.0.8; dial tcp " + hanging.address() +
                                     ": i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrBlockedAddress()));
  EXPECT_TRUE(r.error().Is(platform::ErrIOTimeout()));
  EXPECT_TRUE(r.error().Is(platform::ErrDeadlineExceeded()));
}

TEST(SSRFGuardedDialContext, AnAllowedCandidateThatAcceptsDropsTheBlockedError) {
  VIRELLE_REQUIRE_NETNS();
  TcpListener l = TcpListener::Listen(testnet::kDialOffLoopback.At(1));
  ASSERT_EQ(l.error(), "");
  ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(false), "tcp", withPort(testnet::kDialReach, l.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RemoteAddr()->String(), l.address());
}

TEST(SSRFGuardedDialContext, AnEndedContextFailsEveryRemainingCandidate) {
  VIRELLE_REQUIRE_NETNS();
  ErrorOr<std::vector<platform::IPAddr>> order = platform::LookupIP(Context::Background(), testnet::kDialTwo);
  ASSERT_TRUE(order.ok() && order->size() == 2);
  // The first candidate hangs until the context's deadline; the second would
  // accept on the same port but is tried only after the context has ended.
  TcpListener first = TcpListener::Hanging(platform::FormatIP(order->front()));
  ASSERT_EQ(first.error(), "");
  TcpListener second = TcpListener::Listen(platform::FormatIP(order->back()), first.port());
  ASSERT_EQ(second.error(), "");

  ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(true, 200ms), "tcp", withPort(testnet::kDialTwo, first.port()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp " + second.address() + ": i/o timeout");
  EXPECT_TRUE(r.error().Is(platform::ErrDeadlineExceeded()));
  EXPECT_FALSE(second.HasPending());
}

TEST(SSRFGuardedDialContext, AnExpiredContextEndsTheLookupOrTheConnect) {
  VIRELLE_REQUIRE_NETNS();
  Context expired = allowing(true, -1s);
  ErrorOr<TcpConn> r = SSRFGuardedDialContext(expired, "tcp", testnet::kDialV4 + ":443");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup " + testnet::kDialV4 + ": i/o timeout");
  EXPECT_FALSE(r.error().Is(ErrBlockedAddress()));

  TcpListener l = TcpListener::Listen(testnet::kDial.At(4));
  ASSERT_EQ(l.error(), "");
  r = SSRFGuardedDialContext(expired, "tcp", l.address());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp " + l.address() + ": i/o timeout");
  EXPECT_FALSE(l.HasPending());

  // Screening comes first: a blocked literal is refused as such.
  r = SSRFGuardedDialContext(ContextWithAllowPrivate(expired, false), "tcp", l.address());
  EXPECT_EQ(r.error().message(), "blocked private/internal address " + testnet::kDial.At(4));
}

// A name that looks like a number is dialled only where the hosts file or
// DNS sends it. Nothing resolves these here (the namespace has no DNS
// server), so the listener on 127.0.0.1 that some of them read as is never
// reached; the hosts file sends 0177.0.0.2 to 127.20.9.30, not 177.0.0.2.
TEST(SSRFGuardedDialContext, NamesThatLookLikeNumbersGoOnlyWhereTheResolversSendThem) {
  VIRELLE_REQUIRE_NETNS();
  TcpListener loopback = TcpListener::Listen("127.0.0.1");
  ASSERT_EQ(loopback.error(), "");
  for (const char* name : {"127.0.0.01", "127.000.000.001", "0177.0.0.1", "0x7f.1", "127.1", "2130706433"}) {
    SCOPED_TRACE(name);
    ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(true), "tcp", withPort(name, loopback.port()));
    ASSERT_FALSE(r.ok()) << "connected to " << r->RemoteAddr()->String();
    EXPECT_EQ(r.error().message().rfind(std::string("lookup ") + name + ": ", 0), 0u) << r.error().message();
  }
  EXPECT_FALSE(loopback.HasPending());

  TcpListener mapped = TcpListener::Listen(testnet::kDial.At(9, 30));
  ASSERT_EQ(mapped.error(), "");
  ErrorOr<TcpConn> r = SSRFGuardedDialContext(allowing(true), "tcp", withPort("0177.0.0.2", mapped.port()));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->RemoteAddr()->String(), mapped.address());
}

TEST(SSRFGuardedDialContext, LookupFailuresPassThroughUnchanged) {
  VIRELLE_REQUIRE_NETNS();
  Context ctx = allowing(false);
  ErrorOr<std::vector<platform::IPAddr>> direct = platform::LookupIP(ctx, "nosuch.test");
  ASSERT_FALSE(direct.ok());
  ErrorOr<TcpConn> r = SSRFGuardedDialContext(ctx, "tcp", "nosuch.test:443");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), direct.error().message());
  EXPECT_EQ(r.error().message().rfind("lookup nosuch.test: ", 0), 0u) << r.error().message();
  EXPECT_FALSE(r.error().Is(ErrBlockedAddress()));
}

}  // namespace
}  // namespace virelle::netsafe
