// A polite batch scan against listeners on many addresses of the test
// namespace (198.19.0.0/16 on lo), each recording when it accepted: the rate
// limit spaces the starts, excluded addresses never see a connection (also
// through a name whose DNS answer changes between lookups), and range
// addresses are visited out of address order, each once.
// Test labels: posix
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netsafe/address_set.h"
#include "netsafe/rate_limiter.h"
#include "platform/base/format.h"
#include "scanner/scanner.h"
#include "platform/base/text.h"
#include "platform/library/resolver.h"
#include "support/dns_server.h"
#include "support/netns.h"
#include "support/tcp_listener.h"
#include "support/testnet.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TcpListener;

// The addresses BLOCK.FIRST .. BLOCK.FIRST+COUNT-1 of the polite-scan tests' block.
std::vector<std::string> addresses(int block, int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(testnet::kPolite.At(block, first + i));
  return out;
}

// Listeners on port 443 of addresses(BLOCK, FIRST, COUNT)
// that accept every connection, note the time and close it at once.
class AcceptRecorder {
 public:
  AcceptRecorder(int block, int first, int count) {
    for (const std::string& address : addresses(block, first, count)) {
      listeners_.push_back(TcpListener::Listen(address, 443, 64));
      EXPECT_EQ(listeners_.back().error(), "") << listeners_.back().ip();
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~AcceptRecorder() {
    stop_ = true;
    thread_.join();
  }

  struct Accept {
    std::string ip;
    Clock::time_point at;
  };
  // The connections accepted so far, in order.
  std::vector<Accept> accepts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepts_;
  }

 private:
  void serve() {
    std::vector<pollfd> fds;
    for (const TcpListener& l : listeners_) fds.push_back(pollfd{l.fd(), POLLIN, 0});
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        std::lock_guard<std::mutex> lock(mu_);
        accepts_.push_back(Accept{listeners_[i].ip(), now});
      }
    }
  }

  std::vector<TcpListener> listeners_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Accept> accepts_;
  std::thread thread_;
};

std::vector<std::string> ipsOf(const std::vector<AcceptRecorder::Accept>& accepts) {
  std::vector<std::string> ips;
  for (const auto& a : accepts) ips.push_back(a.ip);
  return ips;
}

// Neither private nor loopback, so the guard stays on as in real scans.
Config politeConfig(int64_t concurrency) {
  Config cfg = TestConfig(concurrency, 2s);
  cfg.AllowPrivate = false;
  return cfg;
}

// At -rate 5, twenty address targets on 32 workers: every one is probed, and
// no one-second window holds more starts than the burst of one plus five.
TEST(PoliteScan, RateLimitSpacesTheStarts) {
  VIRELLE_REQUIRE_NETNS();
  AcceptRecorder recorder(1, 100, 20);
  Config cfg = politeConfig(32);
  cfg.Limiter = std::make_shared<netsafe::RateLimiter>(5);
  std::string targets;
  for (const std::string& a : addresses(1, 100, 20)) targets += a + ",";
  const std::vector<Result> rows = ScanRows(New(cfg), targets);
  EXPECT_EQ(rows.size(), 20u);
  std::this_thread::sleep_for(100ms);
  const auto accepts = recorder.accepts();
  EXPECT_THAT(ipsOf(accepts), ::testing::UnorderedElementsAreArray(addresses(1, 100, 20)));
  for (size_t i = 0; i < accepts.size(); ++i) {
    size_t inWindow = 0;
    for (size_t j = i; j < accepts.size() && accepts[j].at - accepts[i].at < 1s; ++j) ++inWindow;
    EXPECT_LE(inWindow, 6u) << "starting at accept " << i;
  }
}

// A range, a name from the hosts file and an address target, each touching
// excluded addresses: no excluded address sees a connection; the range's are
// skipped without a row and counted, the name's gives a row that says so.
TEST(PoliteScan, ExcludedAddressesNeverSeeAConnection) {
  VIRELLE_REQUIRE_NETNS();
  AcceptRecorder recorder(2, 0, 16);  // 198.19.2.0/28
  auto excluded = std::make_shared<netsafe::AddressSet>();
  for (const std::string& entry :
       {testnet::kPolite.At(2, 1), testnet::kPolite.At(2, 8) + "/30", testnet::kPolite.At(2, 15)})
    ASSERT_TRUE(excluded->Add(entry).ok());
  excluded->Seal();
  Config cfg = politeConfig(4);
  cfg.Excluded = excluded;
  cfg.ShuffleRanges = true;
  const Scanner scanner = New(cfg);
  platform::ErrorOr<BatchScan> scan = scanner.ScanBatch(
      testnet::kPolite.At(2, 0) + "/28, " + testnet::kExcludeMe + ", " + testnet::kPolite.At(2, 15), {});
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  EXPECT_EQ(scan->Cuts.AddressesExcluded, 6);
  EXPECT_EQ(scan->Total, 12);  // 16 - 6 + the name and the address
  std::vector<std::string> rows;
  for (const Result& r : scan->Rows) rows.push_back(r.Target + " " + r.Reason + (r.PrivateTarget ? " private" : ""));
  EXPECT_THAT(
      rows, ::testing::UnorderedElementsAre(
                testnet::kExcludeMe + ":443 connection failed: excluded address " + testnet::kPolite.At(2, 9),
                testnet::kPolite.At(2, 15) + ":443 connection failed: excluded address " + testnet::kPolite.At(2, 15)));
  std::this_thread::sleep_for(100ms);
  std::vector<std::string> want;
  for (int i : {0, 2, 3, 4, 5, 6, 7, 12, 13, 14}) want.push_back(testnet::kPolite.At(2, i));
  EXPECT_THAT(ipsOf(recorder.accepts()), ::testing::UnorderedElementsAreArray(want));

  // A single check refuses the name as well.
  platform::ErrorOr<Result> one = scanner.ScanOne(testnet::kExcludeMe, "", 0);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->Reason, "connection failed: excluded address " + testnet::kPolite.At(2, 9));
  EXPECT_FALSE(one->PrivateTarget);
}

// A name whose DNS answer alternates between an allowed address and an
// excluded one, as a rebinding attacker's does: every lookup, single checks
// and batch scans alike, is screened after it answered, so the excluded
// listener never sees a connection, and each probe whose lookup gave the
// excluded address says so in its row without calling the target private.
TEST(PoliteScan, ExcludedAddressesStayUnreachedThroughARebindingName) {
  VIRELLE_REQUIRE_NETNS();
  const std::string allowed = testnet::kPolite.At(4, 1);
  const std::string barred = testnet::kPolite.At(4, 2);
  AcceptRecorder recorder(4, 1, 2);
  testing::DnsServerConfig dnsConfig;
  dnsConfig.names = {{.name = "rebind.test", .addresses = {allowed}, .alternate = {barred}}};
  platform::ErrorOr<std::unique_ptr<testing::DnsServer>> dns = testing::DnsServer::Start(dnsConfig);
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  const platform::Context viaTestDns = platform::ContextWithResolver(
      platform::Context::Background(), std::make_shared<platform::Resolver>((*dns)->servers()));

  auto excluded = std::make_shared<netsafe::AddressSet>();
  ASSERT_TRUE(excluded->Add(barred).ok());
  excluded->Seal();
  Config cfg = politeConfig(2);
  cfg.Excluded = excluded;
  const Scanner scanner = New(cfg);

  std::vector<Result> rows;
  for (int i = 0; i < 6; ++i) {
    platform::ErrorOr<Result> one = scanner.ScanOne("rebind.test", "", 0, viaTestDns);
    ASSERT_TRUE(one.ok()) << one.error().message();
    rows.push_back(*one);
  }
  BatchOptions batch;
  batch.Stop = viaTestDns;
  for (int i = 0; i < 4; ++i) {
    platform::ErrorOr<BatchScan> scan = scanner.ScanBatch("rebind.test", batch);
    ASSERT_TRUE(scan.ok()) << scan.error().message();
    ASSERT_EQ(scan->Rows.size(), 1u);
    rows.push_back(scan->Rows[0]);
  }

  int refused = 0;
  for (const Result& r : rows) {
    SCOPED_TRACE(r.Reason);
    EXPECT_EQ(r.Target, "rebind.test:443");
    EXPECT_FALSE(r.PrivateTarget);
    // The allowed listener closes every connection at once, so its rows end
    // in the handshake.
    if (r.Reason.starts_with("connection failed: ")) {
      EXPECT_EQ(r.Reason, "connection failed: excluded address " + barred);
      ++refused;
    } else {
      EXPECT_THAT(r.Reason, ::testing::StartsWith("TLS handshake failed: "));
    }
  }
  // Both answers came, so both kinds of row did.
  EXPECT_GT(refused, 0);
  EXPECT_LT(refused, static_cast<int>(rows.size()));

  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> reached = ipsOf(recorder.accepts());
  EXPECT_THAT(reached, ::testing::Each(allowed));
  EXPECT_EQ(reached.size(), rows.size() - static_cast<size_t>(refused));
}

// One worker over a /24 of listeners: the accept order is the probe order,
// which is not the address order, and every address is probed once.
TEST(PoliteScan, RangeAddressesComeInAShuffledOrder) {
  VIRELLE_REQUIRE_NETNS();
  AcceptRecorder recorder(3, 0, 256);  // 198.19.3.0/24
  Config cfg = politeConfig(1);
  cfg.ShuffleRanges = true;
  EXPECT_THAT(ScanRows(New(cfg), testnet::kPolite.At(3, 0) + "/24"), ::testing::IsEmpty());
  std::this_thread::sleep_for(100ms);
  const std::vector<std::string> order = ipsOf(recorder.accepts());
  EXPECT_THAT(order, ::testing::UnorderedElementsAreArray(addresses(3, 0, 256)));
  EXPECT_NE(order, addresses(3, 0, 256));
}

}  // namespace
}  // namespace virelle::scanner
