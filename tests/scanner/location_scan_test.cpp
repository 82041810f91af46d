// AS targets planned from the location database, and rows placed in it.
// Test labels: posix
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "netsafe/address_set.h"
#include "scanner/internal/task_source.h"
#include "scanner/placement.h"
#include "scanner/scanner.h"
#include "support/location_db.h"
#include "support/netns.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

// Where the placement tests serve (tests/testnet.txt): locate-site.test in
// AS64500, locate-cdn.test's address in the anycast network
// and an address in AS64500 where nothing listens.
const std::string kSiteAddress = testnet::kLocate.At(4);
const std::string kCdnAddress = testnet::kAnycast.At(72);
const std::string kRefusedAddress = testnet::kLocateLoopback.At(1);

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

// The standard test database, written once for the whole program.
std::shared_ptr<const platform::LocationDb> testDb() {
  // A function-local static is initialized once, even with several threads calling. If writing or
  // opening fails, the null result is kept for the rest of the run, and REQUIRE_TEST_DB reports it
  // in each test that needs the database.
  static const std::shared_ptr<const platform::LocationDb> db = [] {
    const std::string dir = testing::NewTempDirectory("virelle_locate.");
    const std::string path = dir + "/location.db";
    std::shared_ptr<const platform::LocationDb> opened;
    if (testing::WriteLocationDb(path, testing::StandardTestLocations())) {
      platform::ErrorOr<std::shared_ptr<const platform::LocationDb>> open = platform::LocationDb::Open(path);
      if (open.ok()) opened = *open;
    }
    // The database stays mapped; its file is not needed any more.
    std::filesystem::remove_all(dir);
    return opened;
  }();
  return db;
}

// Has to be a macro: GTEST_SKIP and ASSERT_NE return from the function they stand in, so inside a
// helper they would end just the helper and the test would run on. Availability is checked first,
// so that a build without database support skips instead of failing on the null pointer.
#define REQUIRE_TEST_DB()                                                                  \
  do {                                                                                     \
    if (!platform::LocationAvailable()) GTEST_SKIP() << "this build reads no location database"; \
    ASSERT_NE(testDb(), nullptr);                                                          \
  } while (0)

// Surrounding blanks are dropped and the number must fit 32 bits: 4294967295 is the largest taken,
// one more is refused. Zero, a leading zero, a port, a sign or further text after the number give
// nullopt, and so does a bare number, which lacks the prefix.
TEST(ParseAsTarget, TakesAsAndANumberInEitherCase) {
  struct Case {
    const char* text;
    std::optional<uint32_t> asn;
  } cases[] = {
      {"AS64500", 64500},  {"as64500", 64500},     {"aS1", 1},           {" AS4294967295 ", 4294967295u},
      {"AS", std::nullopt}, {"AS0", std::nullopt}, {"AS064500", std::nullopt}, {"AS4294967296", std::nullopt},
      {"AS64500:443", std::nullopt}, {"AS-1", std::nullopt}, {"ASN64500", std::nullopt},
      {"as64500.test", std::nullopt}, {"64500", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseAsTarget(c.text), c.asn);
  }
}

// "address..." of every task a source makes, in order.
std::vector<std::string> dialHosts(TaskSource& source) {
  // Drains the source, so it can be used once per TaskSource. On the way it checks that each task
  // is marked bulk and carries no SNI, since an address from a network has no name to send.
  std::vector<std::string> out;
  while (std::optional<NumberedTask> task = source.Next()) {
    EXPECT_TRUE(task->task.bulk);
    EXPECT_EQ(task->task.sni, "");
    out.push_back(task->task.dialHost);
  }
  return out;
}

// A maxAddrs of 0 means no limit per network, as the /16 case below shows by taking all 65536
// addresses. ShuffleRanges is not set here; a test that wants it does so itself.
Config asConfig(int64_t maxAddrs, int64_t maxTotal) {
  Config cfg = TestConfig(4);
  cfg.DiscoverMaxIPs = maxAddrs;
  cfg.ScanMaxTotal = maxTotal;
  cfg.Locations = testDb();
  return cfg;
}

// Folds the plan into one line, so that a case can state it as a string and a failure shows all
// the fields together. An AS without IPv6 networks leaves a trailing blank after "v6 0".
std::string describe(const AsTargetPlan& p) {
  return p.Target + " v4 " + std::to_string(p.Networks4) + " (" + p.Addresses4 + ") taken " +
         std::to_string(p.Taken) + " left " + std::to_string(p.NetworksLeft) + " v6 " +
         std::to_string(p.Networks6) + " " + p.FirstNetwork6;
}

// An AS target's IPv4 networks are planned as ranges in the database's
// order, each under -max-addrs and all under -max-total, without the
// breadth check of a written range; its IPv6 networks are counted only.
TEST(AsTargets, ExpandIntoTheirIPv4NetworksUnderTheLimits) {
  // AS64500 has a /16 and a /25, so 65536 + 128 = 65664 addresses. A limit of 4 per network takes
  // 4 + 4 = 8 and counts both as cut. AS64502 has 256 + 4 addresses: a total of 200 runs out
  // inside the first network, leaving one network untouched, and that is not counted as a cut
  // range.
  REQUIRE_TEST_DB();
  struct Case {
    const char* name;
    std::string text;
    int64_t maxAddrs, maxTotal;
    int64_t total;
    std::string plan;
    std::string rangesCut;  // "count first (size)"
  } cases[] = {
      {"a /16 is no too-broad range here", "AS64500", 0, 100000, 65536 + 128,
       "AS64500 v4 2 (65664) taken 65664 left 0 v6 1 2001:db8::/32", "0  ()"},
      {"each network cut by -max-addrs", "as64500", 4, 512, 8,
       "AS64500 v4 2 (65664) taken 8 left 0 v6 1 2001:db8::/32", "2 127.0.0.0/16 (65536)"},
      {"-max-total stops part-way and leaves the rest", "AS64502", 0, 200, 200,
       "AS64502 v4 2 (260) taken 200 left 1 v6 1 2001:db8:1::/48", "0  ()"},
      {"an anycast AS is an AS like any other", "AS64501", 256, 512, 128,
       "AS64501 v4 1 (128) taken 128 left 0 v6 0 ", "0  ()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSource source(c.text, asConfig(c.maxAddrs, c.maxTotal));
    EXPECT_EQ(source.Total(), c.total);
    EXPECT_TRUE(source.Rejected().empty());
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(source.Cuts().AsTargets.size(), 1u);
    EXPECT_EQ(describe(source.Cuts().AsTargets[0]), c.plan);
    // With nothing cut, the name and size are empty strings, which is why the cases expect "0  ()"
    // with two blanks.
    EXPECT_EQ(std::to_string(source.Cuts().RangesCut) + " " + source.Cuts().FirstRangeCut + " (" +
                  source.Cuts().FirstRangeSize + ")",
              c.rangesCut);
  }
  TaskSource cut("AS64500", asConfig(3, 512));
  EXPECT_THAT(dialHosts(cut), ::testing::ElementsAre("127.0.0.0", "127.0.0.1", "127.0.0.2", "198.18.0.0",
                                                     "198.18.0.1", "198.18.0.2"));
}

TEST(AsTargets, ExclusionsAndShuffleApplyAsToRanges) {
  REQUIRE_TEST_DB();
  auto excluded = std::make_shared<netsafe::AddressSet>();
  ASSERT_TRUE(excluded->Add("198.19.0.0/25").ok());
  // The set is filled first and sealed before the config hands it to the source.
  excluded->Seal();
  Config cfg = asConfig(0, 512);
  cfg.Excluded = excluded;
  cfg.ShuffleRanges = true;
  TaskSource source("AS64502, a.test", cfg);
  EXPECT_EQ(source.Cuts().AddressesExcluded, 128);
  // The AS has 256 + 4 addresses, 128 of them fall in the excluded /25, and the name adds one
  // task: 133 in all.
  EXPECT_EQ(source.Total(), 256 + 4 - 128 + 1);
  std::vector<std::string> hosts;
  while (std::optional<NumberedTask> task = source.Next()) hosts.push_back(task->task.dialHost);
  EXPECT_EQ(hosts.size(), 133u);
  // Shuffling stays within the networks: the name written after the AS target still comes last.
  EXPECT_EQ(hosts.back(), "a.test");
  // The prefix is 9 characters long, so substr(9) is the last octet. The prefix test comes first
  // and short-circuits, which keeps std::stoi away from "a.test", where it would throw.
  for (const std::string& h : hosts) EXPECT_FALSE(h.starts_with("198.19.0.") && std::stoi(h.substr(9)) < 128) << h;
}

TEST(AsTargets, WithoutIPv4NetworksOrDatabaseTheyAreRejectedRows) {
  REQUIRE_TEST_DB();
  // AS64503 has an IPv6 network and no IPv4 one. A rejected row keeps the target as it was typed,
  // "as65000", while its reason spells it in capitals.
  TaskSource six("AS64503, as65000", asConfig(256, 512));
  EXPECT_EQ(six.Total(), 0);
  ASSERT_EQ(six.Rejected().size(), 2u);
  EXPECT_EQ(six.Rejected()[0].Target, "AS64503");
  EXPECT_EQ(six.Rejected()[0].Reason, "AS64503: no IPv4 network in the location database");
  EXPECT_EQ(six.Rejected()[1].Target, "as65000");
  EXPECT_EQ(six.Rejected()[1].Reason, "AS65000: no IPv4 network in the location database");
  // Rejected targets still get a plan, so the IPv6 networks that were not scanned can be reported.
  ASSERT_EQ(six.Cuts().AsTargets.size(), 2u);
  EXPECT_EQ(describe(six.Cuts().AsTargets[0]), "AS64503 v4 0 () taken 0 left 0 v6 1 2001:db8:2::/48");

  Config none = asConfig(256, 512);
  none.Locations = nullptr;
  TaskSource without("AS64500", none);
  ASSERT_EQ(without.Rejected().size(), 1u);
  EXPECT_EQ(without.Rejected()[0].Reason, "AS64500: no location database");
}

// ---- rows placed by the probe (in the test namespace) ----

class LocatedProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so the bodies can rely on both
    // servers being up.
    if (!testing::InIsolatedNetns()) GTEST_SKIP() << "needs the test namespace (scripts/in-netns.sh)";
    REQUIRE_TEST_DB();
    // Each certificate carries its site's name, which is how a row reached by bare address gets
    // named in the tests below.
    const testing::Credential site =
        testing::TestPKI::Get().Issue({.commonName = testnet::kLocateSite, .dnsNames = {testnet::kLocateSite}});
    const testing::Credential cdn =
        testing::TestPKI::Get().Issue({.commonName = testnet::kLocateCdn, .dnsNames = {testnet::kLocateCdn}});
    site_ = testing::StartServerOrFail({.address = kSiteAddress, .port = 443}, site);
    cdn_ = testing::StartServerOrFail({.address = kCdnAddress, .port = 443}, cdn);
    ASSERT_NE(site_, nullptr);
    ASSERT_NE(cdn_, nullptr);
  }

  // A selfAsn of 0 stands for an unknown own AS, and then SameAs stays false.
  Scanner scanner(bool locate, uint32_t selfAsn) {
    Config cfg = TestConfig(4);
    cfg.Locations = testDb();
    cfg.Locate = locate;
    cfg.SelfAsn = selfAsn;
    return New(cfg);
  }

  std::unique_ptr<testing::TLSServer> site_, cdn_;
};

TEST_F(LocatedProbeTest, RowsOfNamesAndAddressesGetTheirPlace) {
  const std::vector<Result> rows =
      ScanRows(scanner(true, 64500), testnet::kLocateSite + ", " + kCdnAddress + ", " + kRefusedAddress + ":1");
  ASSERT_EQ(rows.size(), 3u);
  // Keyed by target, so the checks do not depend on the order in which the probes finish.
  std::map<std::string, std::optional<Location>> byTarget;
  for (const Result& r : rows) byTarget[r.Target] = r.Located;
  // The last two values are Anycast and SameAs. The scanner was given 64500 as its own AS, so this
  // site shares it and the CDN's 64501 does not.
  const Location site{kSiteAddress, "198.18.0.0/25", 64500, "Example Hosting", "DE", false, true};
  const Location cdn{kCdnAddress, "198.18.0.128/25", 64501, "Example CDN", "US", true, false};
  EXPECT_EQ(byTarget[testnet::kLocateSite + ":443"], site);
  // The address target's row is named by its certificate.
  EXPECT_EQ(byTarget[testnet::kLocateCdn + ":443"], cdn);
  // A refused connection reached no address, so nothing is placed.
  EXPECT_EQ(byTarget[kRefusedAddress + ":1"], std::nullopt);

  platform::ErrorOr<Result> one = scanner(true, 0).ScanOne(testnet::kLocateSite, "", 0);
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_TRUE(one->Located.has_value());
  EXPECT_FALSE(one->Located->SameAs);  // this server's AS unknown
  EXPECT_EQ(one->Located->Asn, 64500);
}

// The scanner still has the database and an own AS number, so the Locate flag alone has to turn
// placing off.
TEST_F(LocatedProbeTest, WithoutLocateNothingIsPlaced) {
  for (const Result& r : ScanRows(scanner(false, 64500), testnet::kLocateSite + ", " + kCdnAddress)) {
    EXPECT_FALSE(r.Located.has_value()) << r.Target;
  }
}

TEST_F(LocatedProbeTest, AnAsTargetScansItsNetworks) {
  Config cfg = TestConfig(16, std::chrono::seconds(2));
  cfg.Locations = testDb();
  cfg.Locate = true;
  // Lifts the limit per network, so all 128 addresses of AS64501 are tried, among them the one the
  // CDN server listens on.
  cfg.DiscoverMaxIPs = 0;
  const std::vector<Result> rows = ScanRows(New(cfg), "AS64501");
  // The other addresses give no row, because their tasks are bulk. An address written out as a
  // target does get a row when it refuses, as in the first test of this fixture.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Target, testnet::kLocateCdn + ":443");
  ASSERT_TRUE(rows[0].Located.has_value());
  EXPECT_TRUE(rows[0].Located->Anycast);
}

}  // namespace
}  // namespace virelle::scanner
