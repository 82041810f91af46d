// ScanBatch against real TLS servers on loopback, inside the test namespace:
// range discovery, collapsing addresses that serve one name, the per-range and
// total limits, the concurrency bound, progress reports and the final order.
// Every listening address lies in 127.40.0.0/16.
// Test labels: posix
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "scanner/internal/pool.h"
#include "scanner/scanner.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

using testing::Credential;
using testing::LeafSpec;
using testing::ServerMode;
using testing::StartServerOrFail;
using testing::TestPKI;
using testing::TLSServer;
using testing::TLSServerConfig;
using ::testing::ElementsAre;

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

// Address probes get a shorter timeout than names, as on the command line.
Config loopbackConfig(int64_t concurrency) {
  Config cfg = TestConfig(concurrency);
  cfg.DiscoverTimeout = std::chrono::seconds(2);
  return cfg;
}

Credential leafFor(const std::string& name) {
  return TestPKI::Get().Issue(LeafSpec{.commonName = name, .dnsNames = {name}});
}

std::vector<Result> scan(const Config& cfg, const std::string& targets, const ScanObserver& observer = {}) {
  return ScanRows(New(cfg), targets, observer);
}

// An observer that only counts probes, through `onProbe`.
ScanObserver probeObserver(std::function<void(const ProgressInfo&)> onProbe) {
  ScanObserver observer;
  observer.OnProbe = std::move(onProbe);
  return observer;
}

std::vector<std::string> targetsOf(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const Result& r : results) out.push_back(r.Target);
  return out;
}

// Collects every progress report of one scan.
struct ProgressLog {
  std::mutex mu;
  std::vector<ProgressInfo> infos;

  std::function<void(const ProgressInfo&)> callback() {
    return [this](const ProgressInfo& info) {
      std::lock_guard<std::mutex> lock(mu);
      infos.push_back(info);
    };
  }
};

// Servers on port 443 of some addresses of one /24 (ctest runs tests of one
// executable side by side, so each test has a /24 of its own). The first
// three addresses present a certificate for `name`, which resolves (if at
// all) to the second of them.
class RangeServers {
 public:
  RangeServers(int subnet, const std::string& name) : subnet_(subnet) {
    const Credential cred = leafFor(name);
    for (int host : {1, 2, 3}) add(host, {.port = 443}, cred);
  }

  // The address subnet.host of the batch tests' block.
  std::string at(int host) const { return testnet::kBatch.At(subnet_, host); }

  void add(int host, TLSServerConfig config, const Credential& cred) {
    config.address = at(host);
    servers_.push_back(StartServerOrFail(config, cred));
  }

  // Connections accepted by the server at at(host).
  int64_t accepted(int host) const {
    for (const auto& s : servers_) {
      if (s && s->address() == at(host)) return s->accepted();
    }
    ADD_FAILURE() << "no server at " << at(host);
    return -1;
  }

 private:
  int subnet_;
  std::vector<std::unique_ptr<TLSServer>> servers_;
};

// In 127.40.1.0/28, shared.batch.test is served on .1 to .3 and resolves to
// .2; solo.batch.test, served on .5, resolves nowhere; .9 stalls, .11 resets,
// and the other ten addresses refuse connections.
TEST(BatchScan, RangeRowsOnlyForHandshakesAndOnePerName) {
  VIRELLE_REQUIRE_NETNS();
  RangeServers range(1, testnet::kSharedBatch);
  range.add(5, {.port = 443}, leafFor("solo.batch.test"));
  range.add(9, {.port = 443, .mode = ServerMode::kStall}, leafFor(testnet::kSharedBatch));
  range.add(11, {.port = 443, .mode = ServerMode::kReset}, leafFor(testnet::kSharedBatch));

  ProgressLog progress;
  Config cfg = loopbackConfig(8);
  const std::vector<Result> results = scan(cfg, testnet::kBatch.At(1, 0) + "/28", probeObserver(progress.callback()));

  ASSERT_THAT(targetsOf(results), ElementsAre(testnet::kSharedBatch + ":443", "solo.batch.test:443"));
  EXPECT_TRUE(results[0].Feasible) << results[0].Reason;
  EXPECT_EQ(results[0].IP, testnet::kBatch.At(1, 2));
  EXPECT_EQ(results[0].Host, testnet::kSharedBatch);
  EXPECT_FALSE(results[1].Feasible);
  EXPECT_EQ(results[1].IP, testnet::kBatch.At(1, 5));
  EXPECT_EQ(results[1].Reason, "CDN/indirect: solo.batch.test does not resolve to " + testnet::kBatch.At(1, 5));
  for (int host : {1, 2, 3, 5, 9, 11}) EXPECT_EQ(range.accepted(host), 1) << range.at(host);

  // One report per address, with distinct Probed values and the scan's own
  // totals; exactly one probe was feasible.
  ASSERT_EQ(progress.infos.size(), 16u);
  std::set<int64_t> probed;
  std::set<std::string> dialed;
  int64_t mostFeasible = 0;
  for (const ProgressInfo& info : progress.infos) {
    EXPECT_EQ(info.Total, 16);
    EXPECT_LE(info.Feasible, info.Probed);
    probed.insert(info.Probed);
    dialed.insert(info.LastIP);
    mostFeasible = std::max(mostFeasible, info.Feasible);
  }
  EXPECT_EQ(probed.size(), 16u);
  EXPECT_EQ(*probed.begin(), 1);
  EXPECT_EQ(*probed.rbegin(), 16);
  EXPECT_EQ(dialed.size(), 16u);
  EXPECT_TRUE(dialed.count(testnet::kBatch.At(1, 0)) && dialed.count(testnet::kBatch.At(1, 15)));
  EXPECT_EQ(mostFeasible, 1);
}

TEST(BatchScan, PerRangeLimitTakesTheFirstAddressesOnly) {
  VIRELLE_REQUIRE_NETNS();
  RangeServers range(9, "limit.batch.test");
  Config cfg = loopbackConfig(4);
  cfg.DiscoverMaxIPs = 2;
  const std::vector<Result> results = scan(cfg, testnet::kBatch.At(9, 0) + "/28");

  // Only .0 and .1 were probed.
  ASSERT_THAT(targetsOf(results), ElementsAre("limit.batch.test:443"));
  EXPECT_EQ(results[0].IP, testnet::kBatch.At(9, 1));
  EXPECT_EQ(range.accepted(1), 1);
  EXPECT_EQ(range.accepted(2), 0);
  EXPECT_EQ(range.accepted(3), 0);
}

// Two scans on one Scanner count from scratch: with one worker the reports
// arrive in order, and each scan's run from 1 to its own total.
TEST(BatchScan, ProgressCountersBelongToOneScan) {
  VIRELLE_REQUIRE_NETNS();
  RangeServers range(10, testnet::kCountersBatch);
  ProgressLog progress;
  Config cfg = loopbackConfig(1);
  cfg.DiscoverMaxIPs = 4;
  const Scanner scanner = New(cfg);
  BatchOptions options;
  options.Observer = probeObserver(progress.callback());
  ASSERT_TRUE(scanner.ScanBatch(testnet::kBatch.At(10, 0) + "/28", options).ok());
  ASSERT_TRUE(scanner.ScanBatch(testnet::kBatch.At(10, 2) + ", " + testnet::kBatch.At(10, 4), options).ok());

  std::vector<std::string> seen;
  for (const ProgressInfo& info : progress.infos) {
    seen.push_back(std::to_string(info.Probed) + "/" + std::to_string(info.Total) + " " +
                   std::to_string(info.Feasible) + " " + info.LastIP);
  }
  EXPECT_THAT(seen, ElementsAre("1/4 0 " + testnet::kBatch.At(10, 0), "2/4 0 " + testnet::kBatch.At(10, 1),
                                "3/4 1 " + testnet::kBatch.At(10, 2), "4/4 1 " + testnet::kBatch.At(10, 3),
                                "1/2 1 " + testnet::kBatch.At(10, 2), "2/2 1 " + testnet::kBatch.At(10, 4)));
}

// Three addresses of one name, none feasible (the name resolves nowhere):
// the row is the fastest that completed, even though it is neither the first
// nor the last of them.
TEST(BatchScan, InfeasibleNameKeepsTheFastestAddress) {
  VIRELLE_REQUIRE_NETNS();
  const Credential slow = leafFor("slow.batch.test");
  auto a = StartServerOrFail(
      {.address = testnet::kBatch.At(3, 1), .port = 443, .handshakeDelay = std::chrono::milliseconds(600)}, slow);
  auto b = StartServerOrFail({.address = testnet::kBatch.At(3, 2), .port = 443}, slow);
  auto c = StartServerOrFail(
      {.address = testnet::kBatch.At(3, 3), .port = 443, .handshakeDelay = std::chrono::milliseconds(600)}, slow);

  const std::vector<Result> results = scan(loopbackConfig(4), testnet::kBatch.At(3, 0) + "/29");
  ASSERT_THAT(targetsOf(results), ElementsAre("slow.batch.test:443"));
  EXPECT_EQ(results[0].IP, testnet::kBatch.At(3, 2));
  EXPECT_FALSE(results[0].Feasible);
  // On loopback the handshake may well take under a millisecond and print
  // as 0; it completed all the same.
  ASSERT_TRUE(results[0].Latency.has_value());
  EXPECT_LT(*results[0].Latency, std::chrono::milliseconds(600));
  EXPECT_LT(results[0].LatencyMs, 600);
}

// Two ranges of four addresses with room for six tasks: the second range is
// cut after its second address, and a target after it is never examined.
TEST(BatchScan, TotalLimitCutsPartWayThroughARange) {
  VIRELLE_REQUIRE_NETNS();
  const Credential cred = leafFor("cut.batch.test");
  auto first = StartServerOrFail({.address = testnet::kBatch.At(5, 1), .port = 443}, cred);
  auto second = StartServerOrFail({.address = testnet::kBatch.At(5, 2), .port = 443}, cred);
  auto after = StartServerOrFail({.address = testnet::kBatch.At(5, 3), .port = 443}, cred);

  ProgressLog progress;
  Config cfg = loopbackConfig(4);
  cfg.ScanMaxTotal = 6;
  const std::vector<Result> results = scan(cfg,
                                           testnet::kBatch.At(4, 0) + "/30, " + testnet::kBatch.At(5, 0) + "/30, " +
                                               testnet::kBatch.At(5, 3) + ", bad_name.test",
                                           probeObserver(progress.callback()));

  EXPECT_EQ(first->accepted(), 1);
  EXPECT_EQ(second->accepted(), 0);
  EXPECT_EQ(after->accepted(), 0);
  ASSERT_THAT(targetsOf(results), ElementsAre("cut.batch.test:443"));
  EXPECT_EQ(results[0].IP, testnet::kBatch.At(5, 1));
  ASSERT_EQ(progress.infos.size(), 6u);
  for (const ProgressInfo& info : progress.infos) EXPECT_EQ(info.Total, 6);
}

// The bound on probes in flight, seen from both ends: a connection the server
// has accepted belongs to a probe that has started, and a pool thread starts
// its next probe only after its previous one has reported progress. So when a
// report arrives, accepted connections minus reports so far counts probes
// still in flight besides the reporting one, which must stay below the bound.
// (The server's own count of open connections cannot be used: it notices a
// client's close a moment late, so a serial scan can look like two at once.)
TEST(BatchScan, NeverMoreProbesInFlightThanTheConcurrency) {
  VIRELLE_REQUIRE_NETNS();
  auto server = StartServerOrFail(
      {.address = testnet::kBatch.At(6, 1), .port = 443, .handshakeDelay = std::chrono::milliseconds(50)},
      leafFor("busy.batch.test"));
  ASSERT_TRUE(server);
  const std::string endpoint = server->endpoint();

  int64_t acceptedBefore = 0;
  for (int64_t concurrency : {1, 3}) {
    SCOPED_TRACE(concurrency);
    std::mutex mu;
    int64_t reports = 0;
    int64_t mostOthers = 0;
    Config cfg = loopbackConfig(concurrency);
    const ScanObserver observer = probeObserver([&](const ProgressInfo&) {
      std::lock_guard<std::mutex> lock(mu);
      ++reports;
      mostOthers = std::max(mostOthers, server->accepted() - acceptedBefore - reports);
    });
    std::string targets;
    for (int i = 0; i < 12; ++i) targets += endpoint + ",";
    const std::vector<Result> results = scan(cfg, targets, observer);

    EXPECT_EQ(server->accepted() - acceptedBefore, 12);
    EXPECT_LE(mostOthers, concurrency - 1);
    EXPECT_THAT(targetsOf(results), ElementsAre("busy.batch.test:443"));
    acceptedBefore = server->accepted();
  }
}

// Probed rows come before rejected ones, both before the sort: rows of equal
// standing (no latency, infeasible) keep that order, a feasible row leads and
// a completed infeasible row follows them. An explicit address that refuses
// gets a row, and a target named twice is probed twice and reported once.
TEST(BatchScan, OrderOfProbedRejectedAndSortedRows) {
  VIRELLE_REQUIRE_NETNS();
  auto alpha = StartServerOrFail({.address = testnet::kBatch.At(2, 1), .port = 443}, leafFor(testnet::kAlphaBatch));
  auto http11 = StartServerOrFail({.address = testnet::kBatch.At(2, 2),
                       .port = 443,
                       .alpn = {"http/1.1"},
                       .handshakeDelay = std::chrono::milliseconds(20)},
                      leafFor(testnet::kHttp11Batch));

  const std::vector<Result> results =
      scan(loopbackConfig(4), "bad_name.test, " + testnet::kHttp11Batch + ", " + testnet::kBatch.At(7, 1) + ", " +
                                  testnet::kAlphaBatch + ", 1.2.3.0/8, " + testnet::kBatch.At(7, 2) + ":8443, " +
                                  testnet::kAlphaBatch);

  ASSERT_THAT(targetsOf(results), ElementsAre(testnet::kAlphaBatch + ":443", testnet::kBatch.At(7, 1) + ":443",
                                              testnet::kBatch.At(7, 2) + ":8443", "bad_name.test", "1.2.3.0/8",
                                              testnet::kHttp11Batch + ":443"));
  EXPECT_EQ(alpha->accepted(), 2);
  EXPECT_TRUE(results[0].Feasible) << results[0].Reason;

  for (size_t i : {1, 2}) {
    SCOPED_TRACE(results[i].Target);
    EXPECT_EQ(results[i].Reason.rfind("connection failed: ", 0), 0u) << results[i].Reason;
    EXPECT_EQ(results[i].LatencyMs, 0);
    EXPECT_EQ(results[i].Port, i == 1 ? 443 : 8443);
  }

  Result rejected;
  rejected.Target = "bad_name.test";
  rejected.Reason = results[3].Reason;
  EXPECT_EQ(results[3], rejected);
  EXPECT_EQ(results[3].Reason.rfind("invalid target host: ", 0), 0u) << results[3].Reason;
  EXPECT_EQ(results[4].Reason,
            "CIDR /8 is too broad: minimum allowed prefix is /19 (e.g. x.x.x.x/19 covers 8192 IPs)");

  EXPECT_EQ(results[5].Reason, "server does not negotiate HTTP/2 (h2)");
  EXPECT_GE(results[5].LatencyMs, 20);
}

// Thousands of workers at once: every address of a /21 where nothing listens
// is probed by its own worker; each one reports, none leaves a row.
TEST(BatchScan, ThousandsOfWorkersAtOnce) {
  VIRELLE_REQUIRE_NETNS();
  std::mutex mu;
  std::set<int64_t> probed;
  Config cfg = loopbackConfig(2048);
  cfg.DiscoverMaxIPs = 0;
  cfg.ScanMaxTotal = 2048;
  const ScanObserver observer = probeObserver([&](const ProgressInfo& info) {
    std::lock_guard<std::mutex> lock(mu);
    probed.insert(info.Probed);
  });
  EXPECT_THAT(scan(cfg, testnet::kBatch.At(16, 0) + "/21", observer), ::testing::IsEmpty());
  ASSERT_EQ(probed.size(), 2048u);
  EXPECT_EQ(*probed.begin(), 1);
  EXPECT_EQ(*probed.rbegin(), 2048);
}

// How deep a probe reaches into a worker's stack: paint the unused part,
// probe (TLS handshake, both certificate verifications, the lookup of the
// certificate's name), and find the lowest byte that changed. The depth is
// counted from the top of the stack, so it includes whatever the C library
// and a sanitizer runtime keep there (TSan keeps its thread state there).
constexpr unsigned char kPaint = 0xA5;

__attribute__((noinline)) void paintStack(unsigned char* low, size_t size) {
  volatile unsigned char* p = low;
  for (size_t i = 0; i < size; ++i) p[i] = kPaint;
}

TEST(BatchScan, ProbeFitsEasilyInAWorkerStack) {
  VIRELLE_REQUIRE_NETNS();
  auto server = StartServerOrFail({.address = testnet::kBatch.At(8, 1), .port = 443}, leafFor(testnet::kSharedBatch));
  const Scanner scanner = New(loopbackConfig(1));

  size_t deepest = 0;
  Result result;
  runWorkers(1, [&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* base = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    unsigned char* low = static_cast<unsigned char*>(base);
    unsigned char here;
    // Leave room below this frame for the painting call's own frame.
    const size_t paintable = static_cast<size_t>(&here - low) - 4096;
    paintStack(low, paintable);
    result = scanner.probeAddr(testnet::kBatch.At(8, 1), 443, "", std::chrono::seconds(5), 0);
    size_t untouched = 0;
    while (untouched < paintable && low[untouched] == kPaint) ++untouched;
    deepest = size - untouched;
  });
  EXPECT_EQ(result.TLSVersion, "1.3") << result.Reason;
  EXPECT_TRUE(result.CertChainValid);
  std::printf("a probe reached %zu bytes into a worker stack of %zu\n", deepest, workerStackSize());
  EXPECT_LT(deepest, workerStackSize() / 2);
}

}  // namespace
}  // namespace virelle::scanner
