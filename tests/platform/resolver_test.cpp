// Test labels: posix
#include "platform/library/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/socket.h"
#include "support/dns_server.h"
#include "support/netns.h"
#include "support/testnet.h"

namespace virelle::platform {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const IPAddr& a : addrs) out.push_back(FormatIP(a));
  return out;
}

// The answers of the DNS server the tests below ask: answer.test has an
// address of each family, every other name is NXDOMAIN; a silent server
// reads every query and never replies.
std::unique_ptr<testing::DnsServer> startDns(bool silent) {
  testing::DnsServerConfig config;
  config.names = {{"answer.test", {testnet::kDial.At(9, 7), "2001:db8::7"}}};
  if (silent) {
    config.names.clear();
    config.otherNames = testing::DnsReply::kSilence;
  }
  platform::ErrorOr<std::unique_ptr<testing::DnsServer>> server = testing::DnsServer::Start(config);
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return nullptr;
  }
  return std::move(server).value();
}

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
      {testnet::kDialLoop, {"127.0.0.1", "::1"}},
      {testnet::kDialReach, {"10.0.0.8", testnet::kDialOffLoopback.At(1)}},
      {testnet::kDialV4, {testnet::kDial.At(2)}},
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
  auto dns = startDns(/*silent=*/true);
  ASSERT_TRUE(dns);
  Resolver resolver(dns->servers());
  for (const std::string& literal : {testnet::kDial.At(9, 9), std::string("2001:db8::9")}) {
    SCOPED_TRACE(literal);
    ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background(), literal);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(texts(*r), std::vector<std::string>{literal});
  }
  EXPECT_EQ(dns->queries(), 0);
}

TEST(Resolver, DnsAnswersOfBothFamilies) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = startDns(/*silent=*/false);
  ASSERT_TRUE(dns);
  Resolver resolver(dns->servers());
  ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(10s), "answer.test");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got = texts(*r);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{testnet::kDial.At(9, 7), "2001:db8::7"}));
}

TEST(Resolver, UnknownNamesAreNoSuchHost) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = startDns(/*silent=*/false);
  ASSERT_TRUE(dns);
  Resolver resolver(dns->servers());
  for (std::string name : {"nosuch.test", ""}) {
    SCOPED_TRACE(name);
    ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(10s), name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "lookup " + name + ": no such host");
  }
}

// c-ares reads some of these names as addresses (0177.0.0.1 as 177.0.0.1,
// 127.0.0.01 as 127.0.0.1) without asking anyone. They are host names: the
// hosts file answers first, then DNS, and nothing else.
TEST(Resolver, NamesThatLookLikeNumbersGetOnlyTheResolversAnswers) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = testing::DnsServer::Start({.names = {{"0177.0.0.1", {testnet::kResolverAnswers.At(4)}},
                                                  {"0x7f.1", {testnet::kResolverAnswers.At(5)}},
                                                  {"127.1", {"2001:db8::21"}},
                                                  {"0177.0.0.2", {testnet::kResolverAnswers.At(6)}}}});
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  Resolver resolver((*dns)->servers());
  struct Case {
    std::string name;
    std::vector<std::string> addrs;  // empty: no such host
    bool asksDns;
  };
  const Case cases[] = {
      {"0177.0.0.1", {testnet::kResolverAnswers.At(4)}, true},
      {"0x7f.1", {testnet::kResolverAnswers.At(5)}, true},
      {"127.1", {"2001:db8::21"}, true},
      {"2130706433", {}, true},
      {"127.0.0.01", {}, true},
      {"01.02.03.04", {}, true},
      // From the hosts file, which DNS does not overrule.
      {"0177.0.0.2", {testnet::kDial.At(9, 30)}, false},
      {"0x7f.2", {testnet::kDial.At(9, 31)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = (*dns)->queries();
    ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(10s), c.name);
    if (c.addrs.empty()) {
      ASSERT_FALSE(r.ok()) << ::testing::PrintToString(texts(*r));
      EXPECT_EQ(r.error().message(), "lookup " + c.name + ": no such host");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(texts(*r), c.addrs);
    }
    EXPECT_EQ((*dns)->queries() > before, c.asksDns);
  }
  // The names reach DNS as written.
  for (const std::string& asked : (*dns)->questions()) {
    EXPECT_TRUE(asked == "0177.0.0.1" || asked == "0x7f.1" || asked == "127.1" || asked == "2130706433" ||
                asked == "127.0.0.01" || asked == "01.02.03.04")
        << asked;
  }
}

// A server that answers SERVFAIL misbehaves; one that cannot be reached is
// not contacted at all; one that says NXDOMAIN means no such host.
TEST(Resolver, FailureAnswersAreToldApart) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = testing::DnsServer::Start({.names = {{"servfail.test", {}, testing::DnsReply::kServFail},
                                                  {"nxdomain.test", {}, testing::DnsReply::kNxDomain}}});
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  Resolver answering((*dns)->servers());
  // Nothing listens on this port, so every query is refused.
  Resolver unreachable(testnet::kDial.At(9, 2) + ":9");
  struct Case {
    Resolver* resolver;
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {&answering, "servfail.test", "lookup servfail.test: server misbehaving"},
      {&answering, "nxdomain.test", "lookup nxdomain.test: no such host"},
      {&answering, "0177.0.0.9", "lookup 0177.0.0.9: no such host"},
      {&unreachable, "servfail.test", "lookup servfail.test: could not contact DNS servers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.message);
    ErrorOr<std::vector<IPAddr>> r = c.resolver->LookupIP(Context::Background().WithTimeout(10s), c.name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Resolver, ContextDeadlineEndsALookupTheServerLeavesUnanswered) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = startDns(/*silent=*/true);
  ASSERT_TRUE(dns);
  Resolver resolver(dns->servers());
  ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(Context::Background().WithTimeout(200ms), "silent.test");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup silent.test: i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrIOTimeout()));
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_GT(dns->queries(), 0);

  // The channel goes back to the pool clean: the next lookup works.
  ErrorOr<std::vector<IPAddr>> literal = resolver.LookupIP(Context::Background(), testnet::kDial.At(9, 9));
  EXPECT_TRUE(literal.ok());
}

TEST(Resolver, CancellationEndsALookup) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = startDns(/*silent=*/true);
  ASSERT_TRUE(dns);
  Resolver resolver(dns->servers());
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
  int before = dns->queries();
  r = resolver.LookupIP(ctx, "other.test");
  EXPECT_EQ(r.error().message(), "lookup other.test: operation was canceled");
  EXPECT_EQ(dns->queries(), before);
}

// A wake-up ends a lookup through its handle alone: the lookup has no
// deadline and no cancel function, so nothing else would end it before
// c-ares gives up on the silent server.
TEST(Resolver, AWakeupEndsALookupWithoutPolling) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = startDns(/*silent=*/true);
  ASSERT_TRUE(dns);
  Resolver resolver(dns->servers());
  ErrorOr<std::shared_ptr<Wakeup>> wakeup = Wakeup::Make();
  ASSERT_TRUE(wakeup.ok()) << wakeup.error().message();
  Context ctx = Context::Background().WithWakeup(*wakeup);
  ASSERT_FALSE(ctx.CancelNeedsPolling());
  std::thread firer([w = *wakeup] {
    std::this_thread::sleep_for(100ms);
    w->Fire();
  });
  ErrorOr<std::vector<IPAddr>> r = resolver.LookupIP(ctx, "silent.test");
  firer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup silent.test: operation was canceled");
}

TEST(Resolver, ConcurrentLookupsEachGetAChannel) {
  VIRELLE_REQUIRE_NETNS();
  auto dns = startDns(/*silent=*/false);
  ASSERT_TRUE(dns);
  Resolver resolver(dns->servers());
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
