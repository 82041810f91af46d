#include "platform/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "support/netns.h"
#include "support/tcp_listener.h"

namespace virelle::platform {
namespace {

using namespace std::chrono_literals;
using testing::UniqueFd;

std::vector<std::string> texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const IPAddr& a : addrs) out.push_back(FormatIP(a));
  return out;
}

// A DNS server on a loopback UDP port, for lookups that leave the hosts file.
// It answers "answer.test" with 127.20.9.7 (A) and 2001:db8::7 (AAAA) and
// every other name with NXDOMAIN; when silent it reads queries and never
// answers.
class FakeDnsServer {
 public:
  explicit FakeDnsServer(bool silent) : silent_(silent) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.20.9.1", &sin.sin_addr);
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return;
    socklen_t len = sizeof sin;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeDnsServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The server for Resolver's constructor; empty when the bind failed.
  std::string servers() const { return port_ ? "127.20.9.1:" + std::to_string(port_) : ""; }
  int queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char q[512];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 12) continue;
      ++queries_;
      if (silent_) continue;
      std::string reply = answer(q, static_cast<size_t>(n));
      if (!reply.empty()) {
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  // Builds the reply to one query: its header and question, then the answers.
  static std::string answer(const unsigned char* q, size_t n) {
    size_t pos = 12;
    std::string name;
    while (pos < n && q[pos] != 0) {
      size_t len = q[pos];
      if (pos + 1 + len > n) return "";
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + pos + 1), len);
      pos += 1 + len;
    }
    if (pos + 5 > n) return "";
    int qtype = (q[pos + 1] << 8) | q[pos + 2];
    size_t questionEnd = pos + 5;

    std::string rdata;
    if (name == "answer.test" && qtype == 1) {
      unsigned char a[4];
      ::inet_pton(AF_INET, "127.20.9.7", a);
      rdata.assign(reinterpret_cast<char*>(a), 4);
    } else if (name == "answer.test" && qtype == 28) {
      unsigned char a[16];
      ::inet_pton(AF_INET6, "2001:db8::7", a);
      rdata.assign(reinterpret_cast<char*>(a), 16);
    }
    bool nxdomain = name != "answer.test";
    std::string r(reinterpret_cast<const char*>(q), questionEnd);
    r[2] = static_cast<char>(0x81);                    // response, recursion desired
    r[3] = static_cast<char>(nxdomain ? 0x83 : 0x80);  // recursion available, rcode
    r[6] = 0;
    r[7] = rdata.empty() ? 0 : 1;  // answers
    r[8] = r[9] = r[10] = r[11] = 0;
    if (!rdata.empty()) {
      const unsigned char rr[] = {0xC0, 0x0C,  // the question's name
                                  0, static_cast<unsigned char>(qtype), 0, 1, 0, 0, 0, 60, 0,
                                  static_cast<unsigned char>(rdata.size())};
      r.append(reinterpret_cast<const char*>(rr), sizeof rr);
      r += rdata;
    }
    return r;
  }

  bool silent_;
  UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// Addresses come in the hosts file's order, both families: sorting them for
// destination selection (RFC 6724) would put ::1 first and the reachable
// 198.18.0.1 before the unroutable 10.0.0.8.
TEST(Resolver, HostsFileNamesGiveBothFamiliesInFileOrder) {
  VIRELLE_REQUIRE_NETNS();
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
  };
  const Case cases[] = {
      {"dial-loop.test", {"127.0.0.1", "::1"}},
      {"dial-reach.test", {"10.0.0.8", "198.18.0.1"}},
      {"dial-v4.test", {"127.20.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorOr<std::vector<std::string>> got = LookupHost(Context::Background(), c.name);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.addrs);
  }
}

TEST(Resolver, AddressLiteralsComeBackWithoutAQuery) {
  VIRELLE_REQUIRE_NETNS();
  FakeDnsServer dns(/*silent=*/true);
  ASSERT_NE(dns.servers(), "");
  Resolver resolver(dns.servers());
  for (std::string literal : {"127.20.9.9", "2001:db8::9"}) {
    SCOPED_TRACE(literal);
    ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background(), literal);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(texts(*r), std::vector<std::string>{literal});
  }
  EXPECT_EQ(dns.queries(), 0);
}

TEST(Resolver, DnsAnswersOfBothFamilies) {
  VIRELLE_REQUIRE_NETNS();
  FakeDnsServer dns(/*silent=*/false);
  ASSERT_NE(dns.servers(), "");
  Resolver resolver(dns.servers());
  ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(10s), "answer.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got = texts(*r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"127.20.9.7", "2001:db8::7"}));
}

TEST(Resolver, UnknownNamesAreNoSuchHost) {
  VIRELLE_REQUIRE_NETNS();
  FakeDnsServer dns(/*silent=*/false);
  ASSERT_NE(dns.servers(), "");
  Resolver resolver(dns.servers());
  for (std::string name : {"nosuch.test", ""}) {
    SCOPED_TRACE(name);
    ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(10s), name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "lookup " + name + ": no such host");
  }
}

TEST(Resolver, ContextDeadlineEndsALookupTheServerLeavesUnanswered) {
  VIRELLE_REQUIRE_NETNS();
  FakeDnsServer dns(/*silent=*/true);
  ASSERT_NE(dns.servers(), "");
  Resolver resolver(dns.servers());
  ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(200ms), "silent.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup silent.test: i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrIOTimeout()));
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_GT(dns.queries(), 0);

  // The channel goes back to the pool clean: the next lookup works.
  ErrorOr<std::vector<IPAddr>> literal = resolver.LookupIP(Context::Background(), "127.20.9.9");
  EXPECT_TRUE(literal.ok());
}

TEST(Resolver, CancellationEndsALookup) {
  VIRELLE_REQUIRE_NETNS();
  FakeDnsServer dns(/*silent=*/true);
  ASSERT_NE(dns.servers(), "");
  Resolver resolver(dns.servers());
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(ctx, "silent.test");
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup silent.test: operation was canceled");
  EXPECT_TRUE(r.error().Is(ErrContextCanceled()));

  // An ended context fails before any query.
  int before = dns.queries();
  r = resolver.LookupIP(ctx, "other.test");
  EXPECT_EQ(r.error().message(), "lookup other.test: operation was canceled");
  EXPECT_EQ(dns.queries(), before);
}

TEST(Resolver, ConcurrentLookupsEachGetAChannel) {
  VIRELLE_REQUIRE_NETNS();
  FakeDnsServer dns(/*silent=*/false);
  ASSERT_NE(dns.servers(), "");
  Resolver resolver(dns.servers());
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(10s), "answer.test");
        if (!r.ok() || r->size() != 2) ++failures;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace virelle::platform
