// Test labels: posix
#include "scanner/scan_memo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "scanner/scanner.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

using virelle::testing::Credential;
using virelle::testing::Issuer;
using virelle::testing::StartServerOrFail;
using virelle::testing::TestPKI;
using virelle::testing::TLSServer;

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

// Probes that share a memo give the same results as probes that do not:
// the same chain on several addresses (one of which its name resolves to),
// an untrusted chain, and a name that resolves nowhere.
TEST(ScanMemoTest, SharedVerdictsAndLookupsChangeNoResult) {
  VIRELLE_REQUIRE_NETNS();
  Credential site = TestPKI::Get().Issue({.commonName = testnet::kMemoSite, .dnsNames = {testnet::kMemoSite}});
  Credential untrusted = TestPKI::Get().Issue(
      {.commonName = testnet::kMemoSite, .dnsNames = {testnet::kMemoSite}, .issuer = Issuer::kUntrustedRoot});
  Credential nowhere =
      TestPKI::Get().Issue({.commonName = "memo-nowhere.test", .dnsNames = {"memo-nowhere.test"}});
  struct Endpoint {
    std::string address;
    const Credential* cred;
  };
  const std::vector<Endpoint> endpoints = {
      {testnet::kMemo.At(1), &site},      {testnet::kMemo.At(2), &site},    {testnet::kMemo.At(3), &site},
      {testnet::kMemo.At(4), &untrusted}, {testnet::kMemo.At(5), &untrusted}, {testnet::kMemo.At(6), &nowhere},
      {testnet::kMemo.At(7), &nowhere},
  };
  std::vector<std::unique_ptr<TLSServer>> servers;
  for (const Endpoint& e : endpoints) {
    auto server = StartServerOrFail({.address = e.address, .port = 443}, *e.cred);
    ASSERT_NE(server, nullptr);
    servers.push_back(std::move(server));
  }

  Scanner scanner = New(TestConfig(8));
  // Each endpoint twice, all at once, so that probes meet on the same keys
  // while a first computation is still in flight.
  ScanMemo memo;
  std::vector<Result> shared(endpoints.size() * 2);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < shared.size(); ++i) {
    threads.emplace_back([&, i] {
      shared[i] = scanner.probeAddr(endpoints[i % endpoints.size()].address, 443, "", std::chrono::seconds(5), 0, &memo);
    });
  }
  for (std::thread& t : threads) t.join();

  for (size_t i = 0; i < shared.size(); ++i) {
    const Endpoint& e = endpoints[i % endpoints.size()];
    SCOPED_TRACE(e.address);
    Result alone = scanner.probeAddr(e.address, 443, "", std::chrono::seconds(5), 0);
    Result memoised = shared[i];
    alone.LatencyMs = memoised.LatencyMs = 0;
    alone.Latency = memoised.Latency;
    alone.NotAfter = memoised.NotAfter;  // the same certificate either way
    EXPECT_EQ(memoised, alone) << memoised.Reason << " vs " << alone.Reason;
  }
  // The three outcomes are what they should be, with or without the memo.
  EXPECT_TRUE(shared[0].Feasible);
  EXPECT_EQ(shared[1].Reason, "CDN/indirect: " + testnet::kMemoSite + " does not resolve to " + testnet::kMemo.At(2));
  EXPECT_EQ(shared[3].Reason.rfind("certificate not trusted: ", 0), 0u) << shared[3].Reason;
  EXPECT_FALSE(shared[3].CertChainValid);
  EXPECT_EQ(shared[5].Reason, "CDN/indirect: memo-nowhere.test does not resolve to " + testnet::kMemo.At(6));
}

}  // namespace
}  // namespace virelle::scanner
