// Probes against servers that misbehave on purpose: silent, stalled part-way
// through a handshake, resetting, speaking garbage or plaintext HTTP, sending
// a huge certificate chain or names full of control characters, invalid UTF-8
// or 10,000 bytes, closing right after the PROXY header. Each probe must come
// back within its timeout with one row and a sensible reason, and leave no
// descriptor or thread behind. A whole range of stalling addresses must end in
// about (addresses / concurrency) x timeout.
//
// Servers listen in 127.71.0.0/16 (tests/testnet.txt): single servers on
// 127.71.0.x with ephemeral ports, the stalling range on 127.71.1.0/27 port
// 443.
// Test labels: posix
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/library/internal/openssl.h"
#include "platform/library/resolver.h"
#include "platform/library/tls.h"
#include "scanner/scanner.h"
#include "support/netns.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Credential;
using testing::LeafSpec;
using testing::TcpListener;
using testing::StartServerOrFail;
using testing::TestPKI;
using testing::TLSServer;
using testing::UniqueFd;

constexpr Duration kProbeTimeout = 1s;
// For servers that answer at once: only the answer ends such a probe, however
// slowly a loaded machine schedules the server.
constexpr Duration kAnswerTimeout = 30s;
// Far above the timeout: this catches a probe that ignores its deadline, not
// a slow machine.
constexpr auto kGenerousBound = kProbeTimeout + 5s;

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

// Entries of a /proc/self directory (the listing's own descriptor included
// every time, so counts compare).
int countEntries(const char* dir) {
  int n = 0;
  DIR* d = ::opendir(dir);
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

struct Resources {
  int fds = countEntries("/proc/self/fd");
  int threads = countEntries("/proc/self/task");
};

// Waits until `fd` is readable or `stop` is set; false when stopped.
bool waitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

// Reads what one send of the client delivers (a ClientHello, a PROXY
// header); empty when the client closed or the server stops first.
std::string readSome(int fd, const std::atomic<bool>& stop) {
  if (!waitReadable(fd, stop)) return {};
  char buf[16384];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Reads and drops everything until the client closes or the server stops.
void drainUntilClosed(int fd, const std::atomic<bool>& stop) {
  while (waitReadable(fd, stop)) {
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A TCP server on one address that hands its first connection to a
// behaviour and closes it afterwards. The behaviour must return once `stop`
// is set; the destructor sets it and joins.
class HostileServer {
 public:
  using Behaviour = std::function<void(int fd, const std::atomic<bool>& stop)>;

  HostileServer(const std::string& ip, Behaviour behaviour)
      : listener_(TcpListener::Listen(ip)), behaviour_(std::move(behaviour)) {
    if (listener_.error().empty()) thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  const std::string& error() const { return listener_.error(); }
  int port() const { return listener_.port(); }

 private:
  void serve() {
    if (!waitReadable(listener_.fd(), stop_)) return;
    UniqueFd conn(::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) behaviour_(conn.get(), stop_);
  }

  TcpListener listener_;
  Behaviour behaviour_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Scanner scanner(Duration timeout = kProbeTimeout) { return New(TestConfig(1, timeout)); }

struct Timed {
  Result result;
  std::chrono::steady_clock::duration elapsed;
};

Timed timedProbe(const std::string& ip, int port, const std::string& sni, int proxyVersion = 0,
                 Duration timeout = kProbeTimeout) {
  auto start = std::chrono::steady_clock::now();
  Result r = scanner(timeout).probeAddr(ip, port, sni, timeout, proxyVersion);
  return {std::move(r), std::chrono::steady_clock::now() - start};
}

class HostileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Pays the one-time costs (trust store, TLS context, resolver channel)
    // before any count is taken, so only per-probe resources are compared.
    if (!testing::InIsolatedNetns()) return;
    Credential cred = TestPKI::Get().Issue({.commonName = "warm.hostile.test", .dnsNames = {"warm.hostile.test"}});
    auto server = TLSServer::Start({.address = testnet::kHostile.At(1)}, cred);
    if (server.ok()) (void)scanner().probeAddr(testnet::kHostile.At(1), (*server)->port(), "", kProbeTimeout, 0);
    (void)platform::LookupHost(platform::Context::Background().WithTimeout(1s), "nowhere.hostile.test");
  }

  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    before_ = Resources();
  }

  // Call after every server of the test is gone.
  void ExpectNoLeaks() {
    Resources after;
    EXPECT_EQ(after.fds, before_.fds) << "descriptors leaked";
    EXPECT_EQ(after.threads, before_.threads) << "threads leaked";
  }

  // Probes a raw server that behaves as given and checks the row. A server
  // expected to answer (with garbage, a reset, a close) gets a timeout that
  // a loaded machine's scheduling cannot reach, so only its answer can end
  // the probe.
  Result probeRaw(const std::string& ip, HostileServer::Behaviour behaviour, int proxyVersion = 0,
                  Duration timeout = kProbeTimeout) {
    Timed t;
    {
      HostileServer server(ip, std::move(behaviour));
      if (!server.error().empty()) {
        ADD_FAILURE() << server.error();
        return {};
      }
      t = timedProbe(ip, server.port(), "hostile.test", proxyVersion, timeout);
    }
    // Far above the timeout: this catches a probe that ignores its deadline.
    EXPECT_LT(t.elapsed, timeout + 5s);
    EXPECT_FALSE(t.result.Feasible);
    EXPECT_EQ(t.result.Target, ip + ":" + std::to_string(t.result.Port));
    EXPECT_EQ(t.result.TLSVersion, "");
    EXPECT_EQ(t.result.LatencyMs, 0);
    EXPECT_FALSE(t.result.Latency.has_value());
    EXPECT_FALSE(t.result.ServerNames.has_value());
    ExpectNoLeaks();
    return t.result;
  }

  Resources before_;
};

TEST_F(HostileServerTest, SilentServerTimesOutInTheHandshake) {
  Result r = probeRaw(testnet::kHostile.At(10), [](int fd, const auto& stop) { drainUntilClosed(fd, stop); });
  EXPECT_EQ(r.Reason, "TLS handshake failed: i/o timeout");
}

TEST_F(HostileServerTest, ServerHelloCutShortTimesOut) {
  Result r = probeRaw(testnet::kHostile.At(11), [](int fd, const auto& stop) {
    if (readSome(fd, stop).empty()) return;
    // A handshake record announcing 80 bytes whose ServerHello announces 76,
    // followed by the version and 10 of its 32 random bytes, then nothing.
    sendAll(fd, std::string("\x16\x03\x03\x00\x50\x02\x00\x00\x4c\x03\x03", 11) + std::string(10, '\x5a'));
    drainUntilClosed(fd, stop);
  });
  EXPECT_EQ(r.Reason, "TLS handshake failed: i/o timeout");
}

// HelloRequests (a TLS 1.2 server's "start again"), which a client ignores
// before the ServerHello, sent without end: the TLS library reads them for as
// long as they come, and the probe must still end at its deadline.
TEST_F(HostileServerTest, EndlessHelloRequestsTimeOut) {
  Result r = probeRaw(testnet::kHostile.At(18), [](int fd, const auto& stop) {
    if (readSome(fd, stop).empty()) return;
    std::string burst;
    for (int i = 0; i < 1000; ++i) burst.append("\x16\x03\x03\x00\x04\x00\x00\x00\x00", 9);
    // Whole records only, until the client has gone.
    while (!stop.load()) {
      for (std::string_view rest = burst; !rest.empty();) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  });
  EXPECT_EQ(r.Reason, "TLS handshake failed: i/o timeout");
}

TEST_F(HostileServerTest, ResetAfterClientHelloFailsTheHandshake) {
  Result r = probeRaw(testnet::kHostile.At(12), [](int fd, const auto& stop) {
    if (readSome(fd, stop).empty()) return;
    linger abortive{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }, 0, kAnswerTimeout);
  EXPECT_THAT(r.Reason, StartsWith("TLS handshake failed: "));
  EXPECT_THAT(r.Reason, ::testing::HasSubstr("reset"));
}

TEST_F(HostileServerTest, GarbageAnswerFailsTheHandshake) {
  Result r = probeRaw(testnet::kHostile.At(13), [](int fd, const auto& stop) {
    if (readSome(fd, stop).empty()) return;
    std::string garbage(4096, '\0');
    uint32_t x = 2463534242u;
    for (char& c : garbage) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    sendAll(fd, garbage);
    drainUntilClosed(fd, stop);
  }, 0, kAnswerTimeout);
  EXPECT_THAT(r.Reason, StartsWith("TLS handshake failed: "));
  EXPECT_NE(r.Reason, "TLS handshake failed: i/o timeout");
  // The record layer's own reason, not the summary newer OpenSSL queues after it.
  EXPECT_THAT(r.Reason, Not(HasSubstr("record layer failure")));
}

TEST_F(HostileServerTest, PlaintextHTTPAnswerFailsTheHandshake) {
  Result r = probeRaw(testnet::kHostile.At(14), [](int fd, const auto& stop) {
    if (readSome(fd, stop).empty()) return;
    sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n"
                "Connection: close\r\n\r\nBad Request");
  }, 0, kAnswerTimeout);
  EXPECT_THAT(r.Reason, StartsWith("TLS handshake failed: "));
  EXPECT_NE(r.Reason, "TLS handshake failed: i/o timeout");
  EXPECT_THAT(r.Reason, Not(HasSubstr("record layer failure")));
}

TEST_F(HostileServerTest, CloseRightAfterTheProxyHeader) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    std::string header;
    Result r = probeRaw(
        testnet::kHostile.At(15),
        [&header](int fd, const auto& stop) { header = readSome(fd, stop); }, version, kAnswerTimeout);
    EXPECT_THAT(header, AnyOf(StartsWith("PROXY TCP4 "), StartsWith(std::string("\r\n\r\n\0\r\nQUIT\n", 12))));
    EXPECT_THAT(r.Reason, AnyOf(StartsWith("TLS handshake failed: "), StartsWith("proxy protocol write failed: ")));
    EXPECT_NE(r.Reason, "TLS handshake failed: i/o timeout");
  }
}

// A chain far beyond what a certificate message normally holds: the leaf,
// then the intermediate repeated until the chain passes `bytes`.
Credential bloatedChain(size_t bytes) {
  Credential cred = TestPKI::Get().Issue({.commonName = "big.hostile.test", .dnsNames = {"big.hostile.test"}});
  X509* intermediate = cred.chain.at(1).get();
  const size_t each = static_cast<size_t>(i2d_X509(intermediate, nullptr));
  for (size_t total = 0; total < bytes; total += each) cred.chain.push_back(platform::ShareX509(intermediate));
  return cred;
}

TEST_F(HostileServerTest, HugeCertificateChainGivesARowWithAReason) {
  for (size_t bytes : {size_t{120} * 1024, size_t{600} * 1024}) {
    SCOPED_TRACE(bytes);
    Timed t;
    {
      auto server = StartServerOrFail({.address = testnet::kHostile.At(16)}, bloatedChain(bytes));
      ASSERT_NE(server, nullptr);
      t = timedProbe(testnet::kHostile.At(16), server->port(), "big.hostile.test");
    }
    EXPECT_LT(t.elapsed, kGenerousBound);
    // Either the client refuses a certificate message this large, or it
    // takes it and the repeated intermediate still verifies.
    if (t.result.Feasible) {
      EXPECT_EQ(t.result.Reason, "");
    } else {
      EXPECT_THAT(t.result.Reason, StartsWith("TLS handshake failed: "));
      EXPECT_NE(t.result.Reason, "TLS handshake failed: i/o timeout");
    }
    ExpectNoLeaks();
  }
}

TEST_F(HostileServerTest, HostileCertificateNamesGiveARowWithAReason) {
  const std::string longName = std::string(10000, 'a') + ".hostile.test";
  struct Case {
    const char* what;
    LeafSpec leafSpec;
  } cases[] = {
      {"control characters", {.commonName = "ctl\x01\x1b[31m\x7f.hostile.test",
                              .dnsNames = {"line\nfeed.hostile.test", "tab\tname.hostile.test"}}},
      {"10,000-byte names", {.commonName = longName, .dnsNames = {longName}}},
      {"invalid UTF-8", {.dnsNames = {"\xff\xfe\xc3.hostile.test", "bad\x80.hostile.test"}}},
      {"NUL bytes", {.dnsNames = {std::string("nul\0.hostile.test", 17)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Timed t;
    {
      auto server = StartServerOrFail({.address = testnet::kHostile.At(17)}, TestPKI::Get().Issue(c.leafSpec));
      ASSERT_NE(server, nullptr);
      // Without SNI the certificate's first usable name becomes the check
      // name and is looked up: the hostile text reaches the verifier and the
      // resolver.
      t = timedProbe(testnet::kHostile.At(17), server->port(), "");
    }
    EXPECT_LT(t.elapsed, kGenerousBound);
    EXPECT_EQ(t.result.TLSVersion, "1.3");
    EXPECT_FALSE(t.result.Feasible);
    EXPECT_FALSE(t.result.Reason.empty());
    EXPECT_TRUE(t.result.ServerNames.has_value());
    ExpectNoLeaks();
  }
}

TEST_F(HostileServerTest, StallingRangeEndsInAboutTasksOverConcurrencyTimesTimeout) {
  // 32 addresses that accept (the kernel completes the connection) and never
  // answer, probed 8 at a time with 300 ms each: about 4 x 300 ms.
  constexpr int kAddresses = 32;
  constexpr int kConcurrency = 8;
  constexpr Duration kTimeout = 300ms;
  std::atomic<int64_t> probed{0};
  std::chrono::steady_clock::duration elapsed{};
  std::vector<Result> results;
  {
    std::vector<TcpListener> listeners;
    for (int i = 0; i < kAddresses; ++i) {
      listeners.push_back(TcpListener::Listen(testnet::kHostile.At(1, i), 443));
      ASSERT_EQ(listeners.back().error(), "");
    }
    Config cfg = TestConfig(kConcurrency, kTimeout);
    cfg.DiscoverMaxIPs = 0;
    ScanObserver observer;
    observer.OnProbe = [&probed](const ProgressInfo&) { ++probed; };
    auto start = std::chrono::steady_clock::now();
    results = ScanRows(New(cfg), testnet::kHostile.At(1, 0) + "/27", observer);
    elapsed = std::chrono::steady_clock::now() - start;
  }
  EXPECT_EQ(probed.load(), kAddresses);
  EXPECT_TRUE(results.empty()) << "range addresses without a handshake are dropped";
  EXPECT_GE(elapsed, kTimeout * (kAddresses / kConcurrency));
  EXPECT_LT(elapsed, kTimeout * (kAddresses / kConcurrency) + 5s);
  ExpectNoLeaks();
}

}  // namespace
}  // namespace virelle::scanner
