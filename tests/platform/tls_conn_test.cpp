// TlsConn against real peers: the in-process test servers, and OpenSSL's
// s_server from the Debian 13 root (OpenSSL 3.5, which can take the hybrid
// group) for the offers' groups, the retry and a stapled OCSP response.
// Test labels: posix
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/library/internal/openssl.h"
#include "platform/base/wakeup.h"
#include "platform/library/tls.h"
#include "platform/os/internal/socket.h"
#include "platform/os/socket.h"
#include "support/child_process.h"
#include "support/debian13_root.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "support/openssl35_server.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Credential;
using testing::TestPKI;
using testing::TLSServer;

constexpr bool kOpenSSLHasHybrid = OPENSSL_VERSION_NUMBER >= 0x30500000L;

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

ErrorOr<TlsConn> connect(const std::string& endpoint, std::string_view sni, TlsOffer offer) {
  Context ctx = Context::Background().WithTimeout(10s);
  ErrorOr<TcpConn> conn = DialTCP(ctx, "tcp", endpoint);
  if (!conn.ok()) return conn.error();
  conn->SetDeadline(DeadlineAfter(10s));
  return TlsConn::Handshake(ctx, std::move(conn).value(), sni, offer);
}

// A TLS record carries at most 2^14 bytes of plaintext; TLS 1.3 adds the
// inner content type and the AEAD tag, and allows 256 bytes of expansion.
constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;

TEST(HandshakeFacts, RecordSizesFollowTheChain) {
  VIRELLE_REQUIRE_NETNS();
  Credential small = TestPKI::Get().Issue({.dnsNames = {"facts.test"}, .rsaKey = true});
  // About 20 KB of names: the Certificate message needs two records.
  std::vector<std::string> manyNames;
  for (int i = 0; i < 900; ++i) manyNames.push_back("name-" + std::to_string(i) + ".facts.test");
  manyNames.push_back("facts.test");
  Credential big = TestPKI::Get().Issue({.dnsNames = manyNames, .rsaKey = true});
  struct Case {
    const char* what;
    const Credential* cred;
    int maxVersion;
    bool bigRecord;
  } cases[] = {
      {"small chain, TLS 1.3", &small, TLS1_3_VERSION, false},
      {"big chain, TLS 1.3", &big, TLS1_3_VERSION, true},
      {"small chain, TLS 1.2", &small, TLS1_2_VERSION, false},
      {"big chain, TLS 1.2", &big, TLS1_2_VERSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = TLSServer::Start(
        {.address = testnet::kTlsConn.At(1), .maxVersion = c.maxVersion, .groups = "P-256:X25519"}, *c.cred);
    ASSERT_TRUE(server.ok()) << server.error().message();
    ErrorOr<TlsConn> conn = connect((*server)->endpoint(), "facts.test", TlsOffer::kProbe);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    size_t chainBytes = 0;
    size_t certificateMessage = 0;
    const bool tls13 = c.maxVersion == TLS1_3_VERSION;
    // The message body: TLS 1.3 adds a request context (1), and each entry
    // an empty extension block (2), to the list's and each entry's 3-byte
    // length.
    certificateMessage += tls13 ? 1 + 3 : 3;
    for (const Certificate& cert : conn->PeerChain()) {
      chainBytes += cert.der.size();
      certificateMessage += 3 + cert.der.size() + (tls13 ? 2 : 0);
    }
    const HandshakeFacts facts = conn->HandshakeFacts();
    EXPECT_EQ(facts.certificateBytes, std::optional<size_t>(certificateMessage));
    EXPECT_TRUE(facts.tickets.empty());
    EXPECT_GT(facts.serverFlightBytes, chainBytes);
    EXPECT_LT(facts.serverFlightBytes, chainBytes + 4096);
    EXPECT_LE(facts.largestRecord, kMaxCiphertext);
    if (c.bigRecord) {
      EXPECT_GE(facts.largestRecord, kMaxPlaintext);
    } else {
      EXPECT_LT(facts.largestRecord, kMaxPlaintext);
      EXPECT_GT(facts.largestRecord, chainBytes);  // the chain fits in one record
    }
    EXPECT_FALSE(facts.helloRetry);
    EXPECT_EQ(facts.group, "X25519");  // the probe offers no P-256
    EXPECT_FALSE(facts.ocspStapled);
  }
}

// The browser-like offers list P-256 without a key share for it, but for
// firefox's, which sends one where the library can (OpenSSL 3.5): a server
// that wants only P-256 asks the others for one. Each profile's lists are
// ones this library takes.
TEST(HandshakeFacts, RetryForAGroupWithoutAKeyShare) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = TestPKI::Get().Issue({.dnsNames = {"facts.test"}});
  auto server = TLSServer::Start({.address = testnet::kTlsConn.At(2), .groups = "P-256"}, cred);
  ASSERT_TRUE(server.ok()) << server.error().message();
  struct Case {
    TlsOffer offer;
    bool retry;
  } cases[] = {
      {TlsOffer::kChrome, true},
      {TlsOffer::kFirefox, !kOpenSSLHasHybrid},
      {TlsOffer::kSafari, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(OfferName(c.offer));
    PrepareOffer(c.offer);
    ErrorOr<TlsConn> conn = connect((*server)->endpoint(), "facts.test", c.offer);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ(conn->HandshakeFacts().helloRetry, c.retry);
    EXPECT_EQ(conn->HandshakeFacts().group, "P-256");
    EXPECT_EQ(conn->group(), 23);
    EXPECT_EQ(conn->version(), kTLS13);
    EXPECT_EQ(conn->alpn(), "h2");
  }
}

// Only bytes that are exactly one OCSP response count as a staple.
TEST(HandshakeFacts, StapleCountsOnlyWhenItParses) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = TestPKI::Get().Issue({.dnsNames = {"facts.test"}});
  const std::string tryLater("\x30\x03\x0a\x01\x03", 5);  // OCSPResponse { responseStatus tryLater }
  struct Case {
    const char* what;
    std::string staple;
    bool stapled;
  } cases[] = {
      {"an OCSP response", tryLater, true},
      {"bytes of no response", "not an OCSP response", false},
      {"a response with bytes after it", tryLater + "junk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = TLSServer::Start({.address = testnet::kTlsConn.At(6), .staple = c.staple}, cred);
    ASSERT_TRUE(server.ok()) << server.error().message();
    ErrorOr<TlsConn> conn = connect((*server)->endpoint(), "facts.test", TlsOffer::kChrome);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ(conn->HandshakeFacts().ocspStapled, c.stapled);
  }
}

// A connection that has gone quiet after its handshake keeps the handshake's
// context: once that context's wake-up has fired (a Ctrl-C), a read ends at
// once instead of waiting for its deadline two minutes away.
TEST(TlsConnWaits, EndWithTheHandshakesContext) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = TestPKI::Get().Issue({.dnsNames = {"facts.test"}});
  auto server =
      TLSServer::Start({.address = testnet::kTlsConn.At(3)}, cred);  // completes the handshake, then says nothing
  ASSERT_TRUE(server.ok()) << server.error().message();
  ErrorOr<std::shared_ptr<Wakeup>> wakeup = Wakeup::Make();
  ASSERT_TRUE(wakeup.ok()) << wakeup.error().message();
  const Context ctx = Context::Background().WithWakeup(*wakeup);
  ErrorOr<TcpConn> tcp = DialTCP(ctx, "tcp", (*server)->endpoint());
  ASSERT_TRUE(tcp.ok()) << tcp.error().message();
  tcp->SetDeadline(DeadlineAfter(120s));
  ErrorOr<TlsConn> conn = TlsConn::Handshake(ctx, std::move(tcp).value(), "facts.test");
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  (*wakeup)->Fire();
  char buffer[64];
  const ReadResult read = conn->Read(buffer, sizeof buffer);
  EXPECT_EQ(read.n, 0u);
  EXPECT_TRUE(read.err.Is(ErrOperationCanceled())) << read.err.message();
}

// A server that never stops sending records a client must take without
// answering (HelloRequests before the ServerHello, session tickets after the
// handshake) keeps OpenSSL reading as long as data arrives; the connection's
// deadline, its context's deadline and its context's wake-up must each end
// the handshake or the read all the same.
constexpr auto kBound = 300ms;

TEST(TlsConnBounds, EndlessRecordsEndAtEachBound) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = TestPKI::Get().Issue({.dnsNames = {"flood.test"}});
  enum class Bound { kConnDeadline, kContextDeadline, kWakeup };
  struct Case {
    const char* what;
    testing::TLSServerConfig server;
    Bound bound;
  };
  const testing::TLSServerConfig helloFlood{.address = testnet::kTlsConn.At(4),
                                            .mode = testing::ServerMode::kHelloRequestFlood};
  const testing::TLSServerConfig ticketFlood{.address = testnet::kTlsConn.At(5), .floodTickets = true};
  const Case cases[] = {
      {"HelloRequests, connection deadline", helloFlood, Bound::kConnDeadline},
      {"HelloRequests, context deadline", helloFlood, Bound::kContextDeadline},
      {"HelloRequests, wake-up", helloFlood, Bound::kWakeup},
      {"tickets, connection deadline", ticketFlood, Bound::kConnDeadline},
      {"tickets, context deadline", ticketFlood, Bound::kContextDeadline},
      {"tickets, wake-up", ticketFlood, Bound::kWakeup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = TLSServer::Start(c.server, cred);
    ASSERT_TRUE(server.ok()) << server.error().message();
    ErrorOr<std::shared_ptr<Wakeup>> wakeup = Wakeup::Make();
    ASSERT_TRUE(wakeup.ok()) << wakeup.error().message();
    const bool flood = c.server.mode == testing::ServerMode::kHelloRequestFlood;
    Context ctx = Context::Background().WithWakeup(*wakeup);
    // The ticket flood's handshake must complete first, within the second.
    if (c.bound == Bound::kContextDeadline) ctx = ctx.WithTimeout(flood ? kBound : 1s);
    ErrorOr<TcpConn> tcp = DialTCP(ctx, "tcp", (*server)->endpoint());
    ASSERT_TRUE(tcp.ok()) << tcp.error().message();
    tcp->SetDeadline(DeadlineAfter(c.bound == Bound::kConnDeadline && flood ? kBound : 10s));

    const auto start = std::chrono::steady_clock::now();
    std::jthread firer;
    if (c.bound == Bound::kWakeup) {
      firer = std::jthread([w = *wakeup] {
        std::this_thread::sleep_for(kBound);
        w->Fire();
      });
    }
    Error err;
    ErrorOr<TlsConn> conn = TlsConn::Handshake(ctx, std::move(tcp).value(), "flood.test");
    if (flood) {
      err = conn.ok() ? Error::New("handshake completed") : conn.error();
    } else {
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      if (c.bound == Bound::kConnDeadline) conn->tcp().SetDeadline(DeadlineAfter(kBound));
      char buffer[256];
      ReadResult read{};
      do {
        read = conn->Read(buffer, sizeof buffer);
      } while (read.err.ok());
      err = read.err;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (firer.joinable()) firer.join();
    if (!flood && conn.ok()) {
      EXPECT_EQ(conn->HandshakeFacts().tickets.size(), 32u);
    }
    if (c.bound == Bound::kWakeup) {
      EXPECT_TRUE(err.Is(ErrOperationCanceled())) << err.message();
    } else {
      EXPECT_EQ(err.message(), "i/o timeout");
      EXPECT_TRUE(err.Is(ErrIOTimeout())) << err.message();
    }
    // Far above the bound: this catches a call that never ends, not a slow machine.
    EXPECT_LT(elapsed, kBound + 10s);
  }
}

// Servers send session tickets after the handshake, and an HTTP/2 server
// its settings, without being asked. A client that closed with those bytes
// unread would reset the connection, which the server logs as a failure;
// closing takes what has arrived first, so the server reads the client's
// close_notify and then its FIN. A peer that never stops sending cannot
// hold the close.
TEST(TlsConnClose, EndsWithAFinAfterUnreadBytes) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = TestPKI::Get().Issue({.dnsNames = {"close.test"}});
  struct Case {
    const char* what;
    testing::TLSServerConfig server;
  };
  const Case cases[] = {
      {"two tickets", {.address = testnet::kTlsConn.At(20), .tickets = 2}},
      {"tickets and 40 KiB of data",
       {.address = testnet::kTlsConn.At(21), .tickets = 2, .sendAfterHandshake = std::string(40 << 10, 'd')}},
      {"tickets without end", {.address = testnet::kTlsConn.At(22), .floodTickets = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = TLSServer::Start(c.server, cred);
    ASSERT_TRUE(server.ok()) << server.error().message();
    ErrorOr<TlsConn> conn = connect((*server)->endpoint(), "close.test", TlsOffer::kProbe);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    if (!c.server.floodTickets) {
      // Everything the server sent has arrived before the close.
      const internal::NativeSocket socket = internal::SocketOf(conn->tcp());
      std::string queued(64 << 10, '\0');
      const auto giveUp = std::chrono::steady_clock::now() + 10s;
      for (;;) {
        const int64_t sent = (*server)->unaskedBytes();
        const internal::SocketIO peeked = internal::PeekSome(socket, queued.data(), queued.size());
        if (sent > 0 && peeked.n >= sent) break;
        ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << "sent " << sent << ", arrived " << peeked.n;
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_TRUE(conn->Close().ok());
    (*server)->Stop();
    EXPECT_EQ((*server)->handshakes(), 1);
    if (!c.server.floodTickets) {
      EXPECT_EQ((*server)->resets(), 0);
    }
  }
}

TEST(HandshakeFacts, OffersAgainstOpenSSL35) {
  VIRELLE_REQUIRE_NETNS();
  struct Case {
    const char* what;
    std::vector<std::string> serverArgs;
    TlsOffer offer;
    bool needsHybrid;
    bool helloRetry;
    const char* group;
    bool ocspStapled;
  } cases[] = {
      {"X25519 only, browser", {"-groups", "X25519"}, TlsOffer::kChrome, false, false, "X25519", false},
      {"X25519 only, probe", {"-groups", "X25519"}, TlsOffer::kProbe, false, false, "X25519", false},
      {"hybrid only, browser", {"-groups", "X25519MLKEM768"}, TlsOffer::kChrome, true, false, "X25519MLKEM768", false},
      {"hybrid only, probe", {"-groups", "X25519MLKEM768"}, TlsOffer::kProbe, true, false, "X25519MLKEM768", false},
      {"P-256 first, browser", {"-groups", "P-256/X25519"}, TlsOffer::kChrome, false, true, "P-256", false},
      {"defaults, probe", {}, TlsOffer::kProbe, true, false, "X25519MLKEM768", false},
      {"stapled, browser", {"-groups", "X25519", "-status_file", "OCSP"}, TlsOffer::kChrome, false, false, "X25519", true},
      {"stapled, probe asks for none", {"-groups", "X25519", "-status_file", "OCSP"}, TlsOffer::kProbe, false, false,
       "X25519", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsHybrid && !kOpenSSLHasHybrid) continue;
    const std::string address = testnet::kTlsConn.At(10 + n++);
    std::string whyNot;
    std::optional<std::filesystem::path> root = testing::OpenSSL35Root(kOpenSSLHasHybrid, whyNot);
    if (!root) GTEST_SKIP() << whyNot;
    auto server = testing::OpenSSL35Server::Start(
        *root, {.accept = address + ":443", .name = "facts.test", .extra = c.serverArgs, .connections = 1});
    ASSERT_TRUE(server.ok()) << server.error().message();
    ErrorOr<TlsConn> conn = connect(address + ":443", "facts.test", c.offer);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    const HandshakeFacts facts = conn->HandshakeFacts();
    EXPECT_EQ(facts.helloRetry, c.helloRetry);
    EXPECT_EQ(facts.group, c.group);
    EXPECT_EQ(facts.ocspStapled, c.ocspStapled);
    EXPECT_FALSE(conn->PeerChain().empty());

    // The connection carries bytes both ways.
    ASSERT_TRUE(WriteAll(*conn, "GET / HTTP/1.0\r\n\r\n").ok());
    std::string page;
    char buf[4096];
    for (;;) {
      ReadResult r = conn->Read(buf, sizeof buf);
      page.append(buf, r.n);
      if (!r.err.ok()) {
        EXPECT_TRUE(r.err.Is(ErrEndOfFile())) << r.err.message();
        break;
      }
    }
    EXPECT_THAT(page, ::testing::StartsWith("HTTP/1.0 200 ok"));
    // OpenSSL's servers send two tickets of one length after the handshake.
    const std::vector<size_t> tickets = conn->HandshakeFacts().tickets;
    ASSERT_EQ(tickets.size(), 2u);
    EXPECT_EQ(tickets[0], tickets[1]);
    EXPECT_TRUE(conn->Close().ok());
  }
}

}  // namespace
}  // namespace virelle::platform
