// Key exchange over the post-quantum hybrid X25519MLKEM768 (IANA group 4588).
// OpenSSL 3.5 and later can offer it, and the probe then offers X25519 first
// and the hybrid second, with a key share for each; Debian 12's OpenSSL 3.0
// cannot, and the probe falls back to offering X25519 alone. scripts/test.sh runs this file on both: the
// host's build and the OpenSSL 3.5 build inside the Debian 13 root
// (scripts/debian13.sh). The host build also meets a hybrid-only server run
// from that root, when the root is there.
// Test labels: posix
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/opensslv.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/library/internal/openssl.h"
#include "platform/library/tls.h"
#include "scanner/scanner.h"
#include "support/child_process.h"
#include "support/debian13_root.h"
#include "support/netns.h"
#include "support/openssl35_server.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Credential;
using testing::StartServerOrFail;
using testing::TestPKI;
using testing::TLSServer;
using testing::UniqueFd;

constexpr bool kOpenSSLHasHybrid = OPENSSL_VERSION_NUMBER >= 0x30500000L;

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

Scanner scanner() { return New(TestConfig()); }

// Reads from `fd` until `done` holds for what was read, EOF, or `limit`.
template <class Done>
std::string readUntil(int fd, std::chrono::milliseconds limit, Done done) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// What a ClientHello offers for the key exchange, in the client's order.
struct KeyExchangeOffer {
  std::vector<uint16_t> groups;     // supported_groups (RFC 8446, 4.2.7)
  std::vector<uint16_t> keyShares;  // the groups of key_share's entries (4.2.8)
};

// The key exchange offer of the ClientHello that opens `bytes`; nullopt when
// the bytes hold no complete ClientHello record or it lacks either extension.
std::optional<KeyExchangeOffer> offeredKeyExchange(const std::string& bytes) {
  size_t pos = 0;
  auto has = [&](size_t n) { return bytes.size() - pos >= n; };
  auto u8 = [&]() { return static_cast<uint8_t>(bytes[pos++]); };
  auto u16 = [&]() { return static_cast<uint16_t>(u8() << 8 | u8()); };
  auto skip = [&](size_t n) { pos += n; };

  if (!has(5) || u8() != 22) return std::nullopt;  // a handshake record
  skip(2);                                         // legacy record version
  size_t recordEnd = pos + u16();
  if (recordEnd > bytes.size() || !has(4) || u8() != 1) return std::nullopt;  // ClientHello
  skip(3 + 2 + 32);  // handshake length, legacy version, random
  if (!has(1)) return std::nullopt;
  skip(u8());  // session id
  if (!has(2)) return std::nullopt;
  skip(u16());  // cipher suites
  if (!has(1)) return std::nullopt;
  skip(u8());  // compression methods
  if (!has(2)) return std::nullopt;
  size_t extensionsEnd = pos + u16();
  if (extensionsEnd > recordEnd) return std::nullopt;
  std::optional<std::vector<uint16_t>> groups;
  std::optional<std::vector<uint16_t>> keyShares;
  while (pos + 4 <= extensionsEnd) {
    uint16_t type = u16();
    size_t end = pos + u16();
    if (end > extensionsEnd || !has(2)) return std::nullopt;
    size_t listEnd = pos + u16();
    if (type == 10) {
      if (listEnd != end) return std::nullopt;
      groups.emplace();
      while (pos + 2 <= listEnd) groups->push_back(u16());
    } else if (type == 51) {
      if (listEnd != end) return std::nullopt;
      keyShares.emplace();
      while (pos + 4 <= listEnd) {
        keyShares->push_back(u16());
        skip(u16());  // the share itself
      }
    }
    pos = end;
  }
  if (!groups || !keyShares) return std::nullopt;
  return KeyExchangeOffer{*groups, *keyShares};
}

TEST(HybridKeyExchange, ClientOffersTheHybridExactlyWhenOpenSSLHasIt) {
  VIRELLE_REQUIRE_NETNS();
  EXPECT_EQ(platform::ClientGroupsList(), kOpenSSLHasHybrid ? "*X25519:*X25519MLKEM768" : "X25519");

  // What goes on the wire: a listener takes the probe's ClientHello and hangs up.
  testing::TcpListener listener = testing::TcpListener::Listen(testnet::kHybridKex.At(1));
  ASSERT_EQ(listener.error(), "");
  std::string hello;
  std::thread capture([&] {
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return;
    UniqueFd conn(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) return;
    hello = readUntil(conn.get(), 10s, [](const std::string& got) {
      if (got.size() < 5) return false;
      size_t recordLength = static_cast<size_t>(static_cast<uint8_t>(got[3]) << 8 | static_cast<uint8_t>(got[4]));
      return got.size() >= 5 + recordLength;
    });
  });
  Result got = scanner().probeAddr(testnet::kHybridKex.At(1), listener.port(), "", 5s, 0);
  capture.join();

  EXPECT_THAT(got.Reason, ::testing::StartsWith("TLS handshake failed: "));
  std::optional<KeyExchangeOffer> offer = offeredKeyExchange(hello);
  ASSERT_TRUE(offer.has_value()) << "no ClientHello with supported_groups and key_share in " << hello.size()
                                 << " bytes";
  if (kOpenSSLHasHybrid) {
    EXPECT_THAT(offer->groups, ElementsAre(platform::kGroupX25519, platform::kGroupX25519MLKEM768));
    EXPECT_THAT(offer->keyShares, ElementsAre(platform::kGroupX25519, platform::kGroupX25519MLKEM768));
  } else {
    EXPECT_THAT(offer->groups, ElementsAre(platform::kGroupX25519));
    EXPECT_THAT(offer->keyShares, ElementsAre(platform::kGroupX25519));
  }
}

TEST(HybridKeyExchange, ServerThatChoosesTheHybridOrX25519IsFeasible) {
  VIRELLE_REQUIRE_NETNS();
  if (!kOpenSSLHasHybrid) {
    GTEST_SKIP() << OPENSSL_VERSION_TEXT << " has no X25519MLKEM768; scripts/debian13.sh runs this on OpenSSL 3.5";
  }
  // The probe sends a key share for both groups, so the server takes the
  // one it prefers at once. In OpenSSL's groups syntax "/" separates tiers of
  // preference; groups in one tier are equals.
  struct Case {
    const char* name;
    const char* serverGroups;
    const char* curve;
  } cases[] = {
      {"hybrid only", "X25519MLKEM768", "X25519MLKEM768"},
      {"hybrid preferred over X25519", "X25519MLKEM768/X25519", "X25519MLKEM768"},
      {"hybrid and X25519 as equals", "X25519MLKEM768:X25519", "X25519"},
  };
  Credential cred = TestPKI::Get().Issue({.commonName = testnet::kHybrid, .dnsNames = {testnet::kHybrid}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServerOrFail({.address = testnet::kHybridKex.At(2), .groups = c.serverGroups}, cred);
    ASSERT_NE(server, nullptr);
    platform::ErrorOr<Result> got =
        scanner().ScanOne(testnet::kHybrid + ":" + std::to_string(server->port()), "", 0);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Reason, "");
    EXPECT_EQ(got->CurveID, c.curve);
    EXPECT_TRUE(got->X25519);
    EXPECT_TRUE(got->TLS13);
    EXPECT_TRUE(got->H2);
    EXPECT_TRUE(got->CertValid);
    EXPECT_TRUE(got->Feasible);
    server->Stop();  // makes the count final
    EXPECT_EQ(server->handshakes(), 1);
  }
}

// Servers left at OpenSSL 3.5's default groups prefer the hybrid; with a key
// share for it in the first ClientHello they need no HelloRetryRequest.
TEST(HybridKeyExchange, ServerAtOpenSSL35DefaultsTakesTheHybridWithoutARetry) {
  VIRELLE_REQUIRE_NETNS();
  if (!kOpenSSLHasHybrid) {
    GTEST_SKIP() << OPENSSL_VERSION_TEXT << " has no X25519MLKEM768; scripts/debian13.sh runs this on OpenSSL 3.5";
  }
  std::string whyNot;
  std::optional<std::filesystem::path> root = testing::OpenSSL35Root(kOpenSSLHasHybrid, whyNot);
  if (!root) GTEST_SKIP() << whyNot;

  // -msg prints every handshake message, so a second ClientHello (the
  // answer to a retry request) would show.
  auto started = testing::OpenSSL35Server::Start(
      *root,
      {.accept = testnet::kHybridKex.At(4) + ":443", .name = testnet::kDefaults, .extra = {"-msg"}, .connections = 1});
  ASSERT_TRUE(started.ok()) << started.error().message();
  testing::ChildProcess& server = (*started)->process();

  platform::ErrorOr<Result> got = scanner().ScanOne(testnet::kDefaults, "", 0);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Reason, "");
  EXPECT_EQ(got->CurveID, "X25519MLKEM768");
  EXPECT_TRUE(got->Feasible);
  server.ReadUntil(nullptr, 10s);
  size_t clientHellos = 0;
  for (size_t at = 0; (at = server.out().find(", ClientHello", at)) != std::string::npos; ++at) ++clientHellos;
  EXPECT_EQ(clientHellos, 1u) << server.out();
}

// ---- The OpenSSL 3.0 client against an OpenSSL 3.5 server -------------------

TEST(HybridKeyExchange, ClassicClientFailsAgainstAHybridOnlyServerFromDebian13) {
  VIRELLE_REQUIRE_NETNS();
  if (kOpenSSLHasHybrid) GTEST_SKIP() << "pins the fallback of builds whose OpenSSL lacks the hybrid";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chroot into the Debian 13 root";
  std::optional<std::filesystem::path> root = testing::Debian13Root();
  if (!root) GTEST_SKIP() << "no Debian 13 root yet (scripts/debian13.sh --prepare makes it)";

  // OpenSSL 3.5's own s_server, run from the root, in this namespace; it is
  // stopped and reaped on every path.
  auto started = testing::OpenSSL35Server::Start(*root, {.accept = testnet::kHybridKex.At(3) + ":443",
                                                         .name = testnet::kHybridOnly,
                                                         .extra = {"-groups", "X25519MLKEM768"},
                                                         .connections = 1});
  ASSERT_TRUE(started.ok()) << started.error().message();
  testing::ChildProcess& server = (*started)->process();

  platform::ErrorOr<Result> got = scanner().ScanOne(testnet::kHybridOnly, "", 0);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Reason,
            "TLS handshake failed: sslv3 alert handshake failure (the server accepts none of the offered groups "
            "X25519, or no offered cipher)");
  EXPECT_FALSE(got->Feasible);
  EXPECT_EQ(got->CurveID, "");
  // The server's side of the story: the only share it could take was not sent.
  server.ReadUntil(nullptr, 10s);
  EXPECT_THAT(server.out(), HasSubstr("no suitable key share"));
}

}  // namespace
}  // namespace virelle::scanner
