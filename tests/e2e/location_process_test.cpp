// Where the site sits, run as a process inside the test namespace, with a
// location database the test writes: the location of each row in each
// format, this server's place, AS targets, and databases that cannot be
// read (an error before any probe, and no line of libloc's own).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program.h"
#include "support/child_process.h"
#include "support/location_db.h"
#include "support/netns.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::cli {
namespace {

// Where the placement tests serve (tests/testnet.txt): locate-site.test in
// AS64500, locate-cdn.test's address in the anycast network, this server's
// address, and an address in AS64500 where nothing listens.
const std::string kSiteAddress = testnet::kLocate.At(4);
const std::string kCdnAddress = testnet::kAnycast.At(72);
const std::string kSelf = testnet::kLocateFound.At(1);
const std::string kRefusedAddress = testnet::kLocateLoopback.At(1);

using testing::Outcome;
using testing::TestPKI;

class LocationProcessTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    testing::ScratchDirTest::SetUp();
    if (!testing::InIsolatedNetns()) GTEST_SKIP() << "needs the isolated test namespace (run scripts/test.sh)";
    db_ = dir_ + "/location.db";
    ASSERT_TRUE(testing::WriteLocationDb(db_, testing::StandardTestLocations()));
    site_ = testing::StartServerOrFail(
        {.address = kSiteAddress, .port = 443},
        TestPKI::Get().Issue({.commonName = testnet::kLocateSite, .dnsNames = {testnet::kLocateSite}}));
    cdn_ = testing::StartServerOrFail(
        {.address = kCdnAddress, .port = 443},
        TestPKI::Get().Issue({.commonName = testnet::kLocateCdn, .dnsNames = {testnet::kLocateCdn}}));
    ASSERT_NE(site_, nullptr);
    ASSERT_NE(cdn_, nullptr);
    // A program built without libloc answers every case with one error.
    Outcome probe =
        scan("-locate -location-db " + db_ + " -self " + kSelf + " -allow-private " + kRefusedAddress + ":1");
    notBuilt_ = probe.err == "error: -locate: not available in this build\n";
  }

  Outcome scan(const std::string& args) {
    std::vector<std::string> words;
    std::istringstream in(args);
    for (std::string word; in >> word;) words.push_back(word);
    return testing::RunChild({.argv = testing::ScannerArgv(words),
                              .env = {.set = {{"SSL_CERT_FILE", TestPKI::Get().trustFile()}}, .unset = {"SSL_CERT_DIR"}}});
  }

  int64_t connections() const { return site_->accepted() + cdn_->accepted(); }

  std::string db_;
  bool notBuilt_ = false;
  std::unique_ptr<testing::TLSServer> site_, cdn_;
};

TEST_F(LocationProcessTest, EachFormatCarriesTheLocation) {
  if (notBuilt_) GTEST_SKIP() << "this build reads no location database";
  const std::string common = "-locate -allow-private -location-db " + db_ + " -self " + kSelf + " ";
  const std::string thisServer = "notice: this server: " + kSelf + ", AS64500 Example Hosting, DE\n";

  Outcome json = scan(common + "-output json -indent=false " + testnet::kLocateSite + " " + kCdnAddress);
  ASSERT_EQ(json.status, 0) << json;
  EXPECT_EQ(json.err, thisServer);
  EXPECT_NE(json.out.find("\"location\":{\"address\":\"" + kSiteAddress +
                          "\",\"network\":\"198.18.0.0/25\",\"asn\":64500,"
                          "\"asName\":\"Example Hosting\",\"country\":\"DE\",\"anycast\":false,\"sameAs\":true}"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"location\":{\"address\":\"" + kCdnAddress +
                          "\",\"network\":\"198.18.0.128/25\",\"asn\":64501,"
                          "\"asName\":\"Example CDN\",\"country\":\"US\",\"anycast\":true,\"sameAs\":false}"),
            std::string::npos)
      << json.out;

  Outcome jsonl = scan(common + "-output jsonl " + testnet::kLocateSite);
  ASSERT_EQ(jsonl.status, 0) << jsonl;
  EXPECT_NE(jsonl.out.find("\"location\":{\"address\":\"" + kSiteAddress + "\""), std::string::npos) << jsonl.out;

  Outcome csv = scan(common + "-output csv " + testnet::kLocateSite + " " + kRefusedAddress + ":1");
  ASSERT_EQ(csv.status, 0) << csv;
  const std::string header = csv.out.substr(0, csv.out.find('\n'));
  EXPECT_TRUE(header.ends_with(",reason,address,network,asn,asName,country,anycast,sameAs")) << header;
  EXPECT_NE(csv.out.find("," + kSiteAddress + ",198.18.0.0/25,64500,Example Hosting,DE,false,true\n"),
            std::string::npos)
      << csv.out;
  // The refused row reached no address: its location columns are empty.
  EXPECT_NE(csv.out.find(",,,,,,,\n"), std::string::npos) << csv.out;

  Outcome table = scan(common + testnet::kLocateSite + " " + kCdnAddress + " " + kRefusedAddress + ":1");
  ASSERT_EQ(table.status, 0) << table;
  EXPECT_NE(table.out.find("AS/CC\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("AS64500/DE\n"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("AS64501/US anycast\n"), std::string::npos) << table.out;

  // Without -locate, not a byte of it.
  Outcome plain = scan("-allow-private -output csv " + testnet::kLocateSite);
  ASSERT_EQ(plain.status, 0) << plain;
  EXPECT_TRUE(plain.out.substr(0, plain.out.find('\n')).ends_with(",latencyMs,reason")) << plain.out;
  EXPECT_EQ(plain.err, "");
}

// The namespace has only lo, whose addresses are loopback and benchmarking
// ones: this server's public address is unknown, and said to be.
TEST_F(LocationProcessTest, ThisServerFromTheInterfacesIsUnknownHere) {
  if (notBuilt_) GTEST_SKIP() << "this build reads no location database";
  Outcome o = scan("-locate -allow-private -output json -location-db " + db_ + " " + testnet::kLocateSite);
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, "notice: this server's public address is unknown; give it with -self\n");
  EXPECT_NE(o.out.find("\"sameAs\": false"), std::string::npos) << o.out;

  Outcome outside = scan("-locate -allow-private -location-db " + db_ + " -self 203.0.113.7 " + testnet::kLocateSite);
  EXPECT_EQ(outside.err, "notice: this server: 203.0.113.7, which the location database places in no AS\n");

  Outcome bad = scan("-locate -self server.test " + testnet::kLocateSite);
  EXPECT_EQ(bad.status, 2) << bad;
  EXPECT_TRUE(bad.err.starts_with("invalid value \"server.test\" for flag -self: not an IP address\n")) << bad.err;
}

TEST_F(LocationProcessTest, AsTargetsScanTheirNetworksAndSayWhatTheyGave) {
  if (notBuilt_) GTEST_SKIP() << "this build reads no location database";
  Outcome o = scan("-allow-private -output csv -max-addrs 0 -concurrency 64 -location-db " + db_ + " AS64501 AS64503");
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_NE(o.out.find("\nlocate-cdn.test:443,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\nAS64503,,,0,"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("AS64503: no IPv4 network in the location database"), std::string::npos) << o.out;
  EXPECT_EQ(o.err,
            "notice: AS64501: 1 IPv4 network with 128 addresses in the location database; 128 of them to probe\n"
            "notice: AS64503: 1 IPv6 network not scanned (an AS's IPv6 space is too large to walk), the first is "
            "2001:db8:2::/48\n");
}

// A database that cannot be read stops the run before any probe, with one
// error line and none of libloc's.
TEST_F(LocationProcessTest, UnreadableDatabasesStopTheRunBeforeAnyProbe) {
  std::ifstream in(db_, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), {});
  auto file = [&](const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  // A file of only the magic bytes: libloc 0.9.16 opens it and cannot read
  // its networks, 0.9.18 refuses it at open. The program under test may
  // link another libloc than this test, so either will do.
  const std::vector<std::string> magicOnly = {": damaged location database (its networks cannot be read)",
                                              ": not a location database, or a damaged one"};
  struct Case {
    std::string path;
    std::vector<std::string> reasons;  // one of these
  } cases[] = {
      {dir_ + "/none.db", {": no such file or directory"}},
      {file("empty.db", ""), {": the file is empty"}},
      {file("magic.db", whole.substr(0, 8)), magicOnly},
      {file("cut.db", whole.substr(0, whole.size() / 2)), {": not a location database, or a damaged one"}},
      {file("text.db", "198.18.0.0/25 AS64500\n"), {": not a location database, or a damaged one"}},
  };
  for (const Case& c : cases) {
    for (const std::string& target : {std::string("-locate " + testnet::kLocateSite), std::string("AS64500")}) {
      SCOPED_TRACE(c.path + " " + target);
      const int64_t before = connections();
      Outcome o = scan("-allow-private -self " + kSelf + " -location-db " + c.path + " " + target);
      EXPECT_EQ(connections(), before) << "a probe reached a site";
      EXPECT_EQ(o.status, 1) << o;
      EXPECT_EQ(o.out, "");
      if (notBuilt_) {
        EXPECT_TRUE(o.err.ends_with(": not available in this build\n")) << o.err;
      } else {
        std::vector<std::string> errors;
        for (const std::string& reason : c.reasons) {
          errors.push_back("error: -locate: location database " + c.path + reason + "\n");
        }
        EXPECT_THAT(errors, ::testing::Contains(o.err));
      }
    }
  }
}

}  // namespace
}  // namespace virelle::cli
