// Test labels: posix
#include "scanner/proxy_header.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/internal/socket.h"
#include "platform/os/socket.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/tcp_listener.h"
#include "support/test_pki.h"
#include "support/testnet.h"

namespace virelle::scanner {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Error;
using platform::TcpAddr;
using platform::TcpConn;

TcpAddr addr(const std::string& ip, int port) { return TcpAddr{*platform::ParseIP(ip), port}; }

std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A connection that records every write and whose addresses a test chooses.
class FakeConn : public platform::NetConn {
 public:
  FakeConn(std::optional<TcpAddr> local, std::optional<TcpAddr> remote)
      : local_(std::move(local)), remote_(std::move(remote)) {}

  platform::ReadResult Read(char*, size_t) override { return {0, platform::ErrEndOfFile()}; }
  platform::WriteResult Write(std::string_view data) override {
    writes.emplace_back(data);
    return {failWith.ok() ? data.size() : 0, failWith};
  }
  std::optional<TcpAddr> LocalAddr() const override { return local_; }
  std::optional<TcpAddr> RemoteAddr() const override { return remote_; }

  std::vector<std::string> writes;
  Error failWith;

 private:
  std::optional<TcpAddr> local_, remote_;
};

constexpr const char* kSignature = "0D0A0D0A000D0A515549540A";

TEST(ProxyHeader, GoldenBytesInOneWrite) {
  struct Case {
    std::string name;
    TcpAddr local, remote;
    std::string v1;
    std::string v2hex;
  };
  const std::string v4v2 = std::string(kSignature) + "21 11 000C C000020A C6336407 02BC 01BB";
  const Case cases[] = {
      {"IPv4", addr("192.0.2.10", 700), addr("198.51.100.7", 443),
       "PROXY TCP4 192.0.2.10 198.51.100.7 700 443\r\n", v4v2},
      {"IPv4-mapped", addr("::ffff:192.0.2.10", 700), addr("::ffff:198.51.100.7", 443),
       "PROXY TCP4 192.0.2.10 198.51.100.7 700 443\r\n", v4v2},
      {"IPv6", addr("2001:db8::10", 700), addr("2001:db8::7", 443), "PROXY TCP6 2001:db8::10 2001:db8::7 700 443\r\n",
       std::string(kSignature) + "21 21 0024 20010DB8000000000000000000000010 20010DB8000000000000000000000007 02BC 01BB"},
      {"mixed", addr("192.0.2.10", 65535), addr("2001:db8::7", 1), "PROXY TCP6 192.0.2.10 2001:db8::7 65535 1\r\n",
       std::string(kSignature) + "21 21 0024 00000000000000000000FFFFC000020A 20010DB8000000000000000000000007 FFFF 0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int version : {-1, 0, 1, 2, 3}) {
      SCOPED_TRACE(version);
      FakeConn conn(c.local, c.remote);
      Error err = writeProxyProtocolHeader(conn, version);
      ASSERT_TRUE(err.ok()) << err.message();
      ASSERT_EQ(conn.writes.size(), 1u);
      EXPECT_EQ(conn.writes[0], version < 2 ? c.v1 : fromHex(c.v2hex));
    }
  }
  EXPECT_EQ(fromHex(v4v2).size(), 28u);
  EXPECT_EQ(fromHex(cases[2].v2hex).size(), 52u);
}

TEST(ProxyHeader, NoTcpAddressesWritesNothing) {
  const std::optional<TcpAddr> some = addr("192.0.2.10", 700);
  for (auto [local, remote] : {std::pair{std::optional<TcpAddr>(), some}, std::pair{some, std::optional<TcpAddr>()},
                               std::pair{std::optional<TcpAddr>(), std::optional<TcpAddr>()}}) {
    for (int version : {1, 2}) {
      FakeConn conn(local, remote);
      Error err = writeProxyProtocolHeader(conn, version);
      EXPECT_EQ(err.message(), "connection has no TCP addresses");
      EXPECT_TRUE(conn.writes.empty());
    }
  }
}

TEST(ProxyHeader, WriteErrorIsReturnedUnchanged) {
  for (int version : {1, 2}) {
    FakeConn conn(addr("192.0.2.10", 700), addr("198.51.100.7", 443));
    conn.failWith = Error::New("write tcp: i/o timeout");
    Error err = writeProxyProtocolHeader(conn, version);
    EXPECT_TRUE(err.Is(conn.failWith));
    EXPECT_EQ(err.message(), "write tcp: i/o timeout");
    EXPECT_EQ(conn.writes.size(), 1u);
  }
}

TEST(ProxyHeader, TcpConnSendsItsOwnAddresses) {
  VIRELLE_REQUIRE_NETNS();
  testing::TcpListener l = testing::TcpListener::Listen(testnet::kProxyHeader.At(10, 1));
  ASSERT_EQ(l.error(), "");
  platform::ErrorOr<TcpConn> conn = platform::DialTCP(Context::Background(), "tcp", l.address(), 5s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  testing::UniqueFd peer = l.Accept();
  ASSERT_TRUE(peer.valid());
  conn->SetDeadline(platform::Clock::now() + 5s);

  ASSERT_TRUE(writeProxyProtocolHeader(*conn, 1).ok());
  const std::string want = "PROXY TCP4 " + platform::FormatIP(conn->LocalAddr()->ip) + " " +
                           testnet::kProxyHeader.At(10, 1) + " " + std::to_string(conn->LocalAddr()->port) + " " +
                           std::to_string(l.port()) + "\r\n";
  std::string got(want.size(), '\0');
  ASSERT_EQ(::recv(peer.get(), got.data(), got.size(), MSG_WAITALL), static_cast<ssize_t>(want.size()));
  EXPECT_EQ(got, want);
}

// haproxy from Debian as the receiver: it takes the PROXY header, then a TLS
// handshake, and answers an HTTP request with the client and server
// addresses it learned from the header. Stopped and reaped on every path.
class Haproxy {
 public:
  static constexpr const char* kBinary = "/usr/sbin/haproxy";

  static platform::ErrorOr<std::unique_ptr<Haproxy>> Start(const std::string& ip, int port) {
    const testing::TestPKI& pki = testing::TestPKI::Get();
    testing::Credential cred = pki.Issue({.commonName = "proxy.test", .dnsNames = {"proxy.test"}});
    const std::string stem = "haproxy-" + ip;
    auto [chainPath, keyPath] = pki.WritePEM(cred, stem);
    const std::string dir = pki.dir();
    const std::string pemPath = dir + "/" + stem + ".pem";  // haproxy wants chain and key in one file
    const std::string confPath = dir + "/" + stem + ".cfg";
    const std::string logPath = dir + "/" + stem + ".log";
    {
      std::ofstream pem(pemPath, std::ios::trunc);
      pem << readFile(chainPath) << readFile(keyPath);
      std::ofstream conf(confPath, std::ios::trunc);
      conf << "global\n"
              "  maxconn 64\n"
              "defaults\n"
              "  mode http\n"
              "  timeout connect 5s\n"
              "  timeout client 5s\n"
              "  timeout server 5s\n"
              "frontend proxied\n"
              "  bind "
           << ip << ":" << port << " accept-proxy ssl crt " << pemPath << "\n"
           << "  http-request return status 200 content-type text/plain lf-string "
              "\"src=%[src]:%[src_port] dst=%[dst]:%[dst_port]\"\n";
    }
    auto started = testing::StartServer({.argv = {kBinary, "-db", "-f", confPath},
                                         .out = testing::Output::File(logPath),
                                         .err = testing::Output::SameAsOut()},
                                        ip, port, {logPath});
    if (!started.ok()) return started.error();
    return std::unique_ptr<Haproxy>(
        new Haproxy(std::move(started).value(), platform::JoinHostPort(ip, std::to_string(port))));
  }

  Haproxy(const Haproxy&) = delete;
  Haproxy& operator=(const Haproxy&) = delete;

  const std::string& address() const { return address_; }

 private:
  Haproxy(std::unique_ptr<testing::ChildProcess> process, std::string address)
      : process_(std::move(process)), address_(std::move(address)) {}

  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<testing::ChildProcess> process_;
  std::string address_;
};

// A minimal TLS client over the connection: handshake for "proxy.test"
// (verified against the test root), one HTTP/1.0 request, the whole response.
platform::ErrorOr<std::string> tlsRequest(TcpConn& conn) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(ctx.get(), testing::TestPKI::Get().trustFile().c_str(), nullptr);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), platform::internal::SocketOf(conn));
  SSL_set_tlsext_host_name(ssl.get(), "proxy.test");
  SSL_set1_host(ssl.get(), "proxy.test");
  Context deadline = Context::Background().WithTimeout(5s);

  // Runs one OpenSSL call on the non-blocking socket until it completes.
  auto drive = [&](auto call) -> platform::ErrorOr<int> {
    for (;;) {
      ERR_clear_error();
      int rc = call();
      if (rc > 0) return rc;
      int why = SSL_get_error(ssl.get(), rc);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        if (why == SSL_ERROR_ZERO_RETURN) return 0;
        char text[256] = "connection closed";
        if (unsigned long e = ERR_get_error()) ERR_error_string_n(e, text, sizeof text);
        return platform::Errorf("TLS error %d: %s", why, std::string(text));
      }
      const auto direction =
          why == SSL_ERROR_WANT_READ ? platform::internal::Direction::kRead : platform::internal::Direction::kWrite;
      if (Error e = platform::internal::WaitSocket(platform::internal::SocketOf(conn), direction, deadline)) return e;
    }
  };

  platform::ErrorOr<int> hs = drive([&] { return SSL_connect(ssl.get()); });
  if (!hs.ok()) return platform::Errorf("handshake: %w", hs.error());
  const std::string request = "GET / HTTP/1.0\r\nHost: proxy.test\r\n\r\n";
  platform::ErrorOr<int> sent = drive([&] { return SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())); });
  if (!sent.ok()) return sent.error();
  std::string response;
  char buf[4096];
  for (;;) {
    platform::ErrorOr<int> n = drive([&] { return SSL_read(ssl.get(), buf, sizeof buf); });
    if (!n.ok() || *n == 0) break;  // haproxy may close without close_notify after the reply
    response.append(buf, static_cast<size_t>(*n));
  }
  return response;
}

class ProxyReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    ASSERT_EQ(::access(Haproxy::kBinary, X_OK), 0) << "haproxy is not installed (scripts/install-deps.sh --test)";
    ::signal(SIGPIPE, SIG_IGN);  // the test client writes through OpenSSL's plain socket BIO
  }

  // Starts haproxy on `ip` (one address per test: tests run in parallel).
  void startOn(const std::string& ip) {
    auto started = Haproxy::Start(ip, 443);
    ASSERT_TRUE(started.ok()) << started.error().message();
    proxy_ = std::move(started).value();
  }

  TcpConn dial() {
    platform::ErrorOr<TcpConn> conn = platform::DialTCP(Context::Background(), "tcp", proxy_->address(), 5s);
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    if (!conn.ok()) return TcpConn();
    conn->SetDeadline(platform::Clock::now() + 5s);
    return std::move(conn).value();
  }

  std::unique_ptr<Haproxy> proxy_;
};

TEST_F(ProxyReceiver, AcceptsBothVersionsThenCompletesTheHandshake) {
  startOn(testnet::kProxyHeader.At(10, 2));
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    TcpConn conn = dial();
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(writeProxyProtocolHeader(conn, version).ok());
    platform::ErrorOr<std::string> response = tlsRequest(conn);
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_NE(response->find("200"), std::string::npos) << *response;
    EXPECT_NE(response->find("src=" + conn.LocalAddr()->String() + " dst=" + conn.RemoteAddr()->String()),
              std::string::npos)
        << *response;
  }
}

TEST_F(ProxyReceiver, TakesTheAddressesFromTheHeader) {
  startOn(testnet::kProxyHeader.At(10, 3));
  struct Case {
    TcpAddr src, dst;
    std::string want;
  };
  const Case cases[] = {
      {addr("192.0.2.10", 700), addr("198.51.100.7", 443), "src=192.0.2.10:700 dst=198.51.100.7:443"},
      {addr("2001:db8::10", 700), addr("2001:db8::7", 443), "src=2001:db8::10:700 dst=2001:db8::7:443"},
  };
  for (const Case& c : cases) {
    for (int version : {1, 2}) {
      SCOPED_TRACE(c.want + " v" + std::to_string(version));
      TcpConn conn = dial();
      ASSERT_TRUE(conn.valid());
      Error err = version == 1 ? writeProxyV1(conn, c.src, c.dst) : writeProxyV2(conn, c.src, c.dst);
      ASSERT_TRUE(err.ok()) << err.message();
      platform::ErrorOr<std::string> response = tlsRequest(conn);
      ASSERT_TRUE(response.ok()) << response.error().message();
      EXPECT_NE(response->find(c.want), std::string::npos) << *response;
    }
  }
}

TEST_F(ProxyReceiver, RefusesAHandshakeWithoutTheHeader) {
  startOn(testnet::kProxyHeader.At(10, 4));
  TcpConn conn = dial();
  ASSERT_TRUE(conn.valid());
  platform::ErrorOr<std::string> response = tlsRequest(conn);
  ASSERT_FALSE(response.ok()) << *response;
  EXPECT_EQ(response.error().message().rfind("handshake: ", 0), 0u) << response.error().message();
}

}  // namespace
}  // namespace virelle::scanner
