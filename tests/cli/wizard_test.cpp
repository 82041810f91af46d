// Test labels: posix
#include "cli/wizard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/io.h"
#include "platform/base/text.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::cli {
namespace {

// The test root is the trust store from the start: a scan of any test (the
// private ranges' included) reads the store once for the whole binary.
VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

using platform::Error;

const std::string kBanner =
    "======================================================\n"
    " virelle-scanner - Interactive Wizard\n"
    " (Type 'q' or 'quit' at any prompt to exit)\n"
    " (Advanced options: run 'virelle-scanner --help')\n"
    "======================================================\n";
const std::string kQ1 =
    "\n1. Enter target(s) to scan (e.g., www.microsoft.com, 1.1.1.0/24)\n"
    "   [Press Enter to use built-in default candidates]: ";
const std::string kQ2 = "\n2. Filter output to show ONLY feasible targets? (Y/n) [Default: Y]: ";
const std::string kQ3 =
    "\n3. Select output format:\n   1) Table (Default)\n   2) JSON\n   3) CSV\n   Choice (1/2/3): ";
const std::string kStart =
    "\nStarting scan...\n======================================================\n";

struct Session {
  platform::StringWriter out;
  platform::StringWriter err;
  Error error;

  // Feeds `input` in chunks of `chunk` bytes, so answers arrive typed ahead
  // or split across reads.
  explicit Session(std::string input, size_t chunk = SIZE_MAX) {
    platform::StringReader in(std::move(input), chunk);
    error = runInteractive(in, out, err);
  }
};

// Dialogues that end before anything is scanned: safe anywhere.
TEST(WizardTest, QuestionsReaskAndEndWithoutScanning) {
  struct Case {
    std::string name;
    std::string input;
    std::string wantOut;  // after the banner
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"quit at the first question", "q\n", kQ1, "user quit"},
      {"QUIT in any case at the third", "\nYES\n QUIT \n", kQ1 + kQ2 + kQ3, "user quit"},
      {"exit at the second", "1.2.3.4\nExit\n", kQ1 + kQ2, "user quit"},
      {"a too broad range asks again",
       "1.1.1.0/18\nq\n",
       kQ1 + "   ⚠  CIDR /18 is too broad: minimum allowed prefix is /19 (e.g. x.x.x.x/19 covers 8192 IPs)\n"
             "   Please enter a more specific range, e.g. 1.1.1.0/19 ~ 1.1.1.0/32.\n" + kQ1,
       "user quit"},
      {"a bad range anywhere in the answer",
       "1.2.3.4, 10.0.0.0/33\nquit\n",
       kQ1 + "   ⚠  invalid CIDR address: 10.0.0.0/33\n"
             "   Please enter a more specific range, e.g. 1.1.1.0/19 ~ 1.1.1.0/32.\n" + kQ1,
       "user quit"},
      {"a pasted URL asks again, without the range hint",
       "https://alpha.test/\nq\n",
       kQ1 + "   ⚠  invalid target \"https://alpha.test/\": give the host name (alpha.test), not a URL\n" + kQ1,
       "user quit"},
      {"invalid filter answers",
       "\nmaybe\nNo\nq\n",
       kQ1 + kQ2 + "   Invalid input. Please enter 'y', 'n', or press Enter for default.\n" + kQ2 + kQ3,
       "user quit"},
      {"format answers compare exactly",
       "\n\njson\n 4\nq\n",
       kQ1 + kQ2 + kQ3 + "   Invalid input. Please enter '1', '2', '3', or press Enter for default.\n" +
           kQ3 + "   Invalid input. Please enter '1', '2', '3', or press Enter for default.\n" + kQ3,
       "user quit"},
      {"end of input inside an answer", "1.2.3.4\ny", kQ1 + kQ2 + "\n", "input aborted (EOF)"},
      {"end of input at once", "", kQ1 + "\n", "input aborted (EOF)"},
      {"byte-order marks are not part of the answer", "\xEF\xBB\xBF\xEF\xBB\xBFq\r\n", kQ1,
       "user quit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {SIZE_MAX, size_t{1}}) {
      Session s(c.input, chunk);
      EXPECT_EQ(s.error.message(), c.wantError);
      EXPECT_EQ(s.out.str(), kBanner + c.wantOut);
      EXPECT_EQ(s.err.str(), "");
    }
  }
}

TEST(WizardTest, ReadInputTrimsAndKeepsCase) {
  platform::StringReader in(" \t Alpha.Example \r\n\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBFx\n");
  platform::StringWriter out;
  AnswerReader reader(in);
  auto first = readInput(reader, out);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "Alpha.Example");
  // Only two marks are removed; a third stays.
  auto second = readInput(reader, out);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, "\xEF\xBB\xBFx");
  EXPECT_EQ(out.str(), "");
}

TEST(WizardTest, ReadErrorsOtherThanEndOfInputPassThrough) {
  class FailingReader : public platform::Reader {
   public:
    platform::ReadResult Read(char*, size_t) override { return {0, failure}; }
    Error failure = Error::New("read: input/output error");
  } in;
  platform::StringWriter out;
  AnswerReader reader(in);
  auto answer = readInput(reader, out);
  EXPECT_TRUE(answer.error().Is(in.failure));
  EXPECT_EQ(out.str(), "");
}

TEST(WizardTest, CidrBlocks24) {
  struct Case {
    std::string range;
    size_t count;
    std::string first, last;
  };
  const std::vector<Case> cases = {
      {"1.2.3.4/23", 2, "1.2.2.0/24", "1.2.3.0/24"},
      {"1.2.3.4/28", 1, "1.2.3.4/28", "1.2.3.4/28"},
      {"1.1.0.0/19", 32, "1.1.0.0/24", "1.1.31.0/24"},
      {"1.0.0.0/15", 512, "1.0.0.0/24", "1.1.255.0/24"},
      {"255.255.0.0/16", 256, "255.255.0.0/24", "255.255.255.0/24"},
      {"::ffff:1.2.3.0/120", 1, "::ffff:1.2.3.0/120", "::ffff:1.2.3.0/120"},
      {"2001:db8::/120", 0, "", ""},
      {"not a range", 0, "", ""},
      {" 1.2.3.0/24", 0, "", ""},  // not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::vector<std::string> blocks = cidrBlocks24(c.range);
    ASSERT_EQ(blocks.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(blocks.front(), c.first);
    EXPECT_EQ(blocks.back(), c.last);
  }
  std::vector<std::string> blocks = cidrBlocks24("1.0.0.0/15");
  EXPECT_EQ(blocks[255], "1.0.255.0/24");
  EXPECT_EQ(blocks[256], "1.1.0.0/24");
}

// Scans of ranges that the guarded dialer refuses at once (private and
// documentation addresses, no -allow-private) or that nothing answers:
// nothing leaves the namespace. An IPv6 range has no /24 blocks and is
// scanned whole, as one block, within the scan's limits.
TEST(WizardScanTest, PrivateRangesGiveZeroFeasibleAndNoResults) {
  VIRELLE_REQUIRE_NETNS();
  Session s("10.0.0.0/23, 2001:db8::/120, 2001:db8::/64, fd00::/124\n\n3\n");
  EXPECT_TRUE(s.error.ok()) << s.error.message();
  // The /64 is cut by the per-range limit, which a notice tells.
  EXPECT_NE(s.err.str().find("no results\n"), std::string::npos) << s.err.str();
  EXPECT_NE(s.err.str().find("2001:db8::/64"), std::string::npos) << s.err.str();
  const std::string summary =
      "  10.0.0.0/23  →  2 /24 subnet(s), 512 IPs to probe\n"
      "  2001:db8::/120  →  1 block, 256 IPs to probe\n"
      "  2001:db8::/64  →  1 block, 256 IPs to probe (the first of 2^64)\n"
      "  fd00::/124  →  1 block, 16 IPs to probe\n";
  const std::string& out = s.out.str();
  ASSERT_EQ(out.substr(0, kBanner.size() + kQ1.size() + kQ2.size() + kQ3.size() + kStart.size() +
                              summary.size() + 1),
            kBanner + kQ1 + kQ2 + kQ3 + kStart + summary + "\n");
  // Every block ends with its completion line, each range's blocks after an
  // empty line.
  const std::string done[] = {
      "\r  [1/2] ✓ 10.0.0.0/24  —  0 feasible",
      "\r  [2/2] ✓ 10.0.1.0/24  —  0 feasible",
      "\r  [1/1] ✓ 2001:db8::/120  —  0 feasible",
      "\r  [1/1] ✓ 2001:db8::/64  —  0 feasible",
      "\r  [1/1] ✓ fd00::/124  —  0 feasible",
  };
  size_t at = 0;
  for (const std::string& line : done) {
    SCOPED_TRACE(line);
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << out;
    at = found + line.size();
  }
  EXPECT_EQ(out.find_first_not_of(' ', at), out.size() - 1) << out.substr(at);
  const std::string progress[] = {
      "\r  [1/2] Scanning 10.0.0.0/24 | 256/256 IPs | 0 feasible",
      "\r  [1/1] Scanning 2001:db8::/120 | 256/256 IPs | 0 feasible",
      "\r  [1/1] Scanning 2001:db8::/64 | 256/256 IPs | 0 feasible",
      "\r  [1/1] Scanning fd00::/124 | 16/16 IPs | 0 feasible",
  };
  for (const std::string& line : progress) EXPECT_NE(out.find(line), std::string::npos) << line;
  EXPECT_EQ(out.find("0 /24 subnet(s)"), std::string::npos);
}

TEST(WizardScanTest, CompletionLineBlanksTheLongerProgressLine) {
  VIRELLE_REQUIRE_NETNS();
  Session s("10.1.2.0/24\nn\n1\n");
  EXPECT_TRUE(s.error.ok()) << s.error.message();
  const std::string& out = s.out.str();
  // The fill is counted in terminal columns: the completion line's ✓ and —
  // take three bytes each but one column, and must still blank out every
  // column of the progress line written last (workers report in any order,
  // so that is not always the 256/256 one).
  const std::string done = "\r  [1/1] ✓ 10.1.2.0/24  —  0 feasible";
  size_t at = out.find(done);
  ASSERT_NE(at, std::string::npos) << out;
  size_t last = out.rfind("\r  [1/1] Scanning 10.1.2.0/24 | ", at);
  ASSERT_NE(last, std::string::npos) << out;
  size_t lastEnd = out.find(" feasible", last) + std::string(" feasible").size();
  size_t lastColumns = lastEnd - last - 1;  // ASCII: one column per byte
  size_t doneColumns = platform::CountRunes(done) - 1;
  ASSERT_GT(lastColumns, doneColumns);
  EXPECT_EQ(out.substr(at + done.size()), std::string(lastColumns - doneColumns, ' ') + "\n");
  EXPECT_NE(out.find("| 256/256 IPs | 0 feasible"), std::string::npos);
  EXPECT_EQ(s.err.str(),
            "no results\nnotice: 256 addresses of the ranges were refused as private or internal (use -allow-private "
            "to probe them)\n");
}

}  // namespace
}  // namespace virelle::cli

namespace virelle::cli {
namespace {

// The wizard refuses loopback, so its sites serve in the wizard tests' block
// off it; the range holds the site's address.
const std::string kSiteAddress = testnet::kWizard.At(18);
const std::string kFilterAddress = testnet::kWizard.At(8);
const std::string kSiteRange = testnet::kWizard.At(16) + "/28";

// A real TLS server on an address the wizard may reach (the benchmarking
// range on lo, inside the namespace): one feasible site in a /28.
// ctest runs the tests side by side, so each one serves its own site on its
// own address: the test's name and address.
class WizardSiteTest : public ::testing::Test {
 protected:
  WizardSiteTest(std::string site, std::string address) : site_(std::move(site)), address_(std::move(address)) {}
  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    auto cred = virelle::testing::TestPKI::Get().Issue({.commonName = site_, .dnsNames = {site_}});
    auto server = virelle::testing::StartServerOrFail({.address = address_, .port = 443}, cred);
    ASSERT_NE(server, nullptr);
    server_ = std::move(server);
  }
  std::string site_;
  std::string address_;
  std::unique_ptr<virelle::testing::TLSServer> server_;
};

class WizardRangeAndPlainTest : public WizardSiteTest {
 protected:
  WizardRangeAndPlainTest() : WizardSiteTest(testnet::kWizardSite, kSiteAddress) {}
};

class WizardFilterTest : public WizardSiteTest {
 protected:
  WizardFilterTest() : WizardSiteTest(testnet::kWizardFilter, kFilterAddress) {}
};

TEST_F(WizardRangeAndPlainTest, RangeRowsComeBeforeThePlainTargetRow) {
  Session s(kSiteRange + ", " + testnet::kWizardSite + "\n\n2\n");
  ASSERT_TRUE(s.error.ok()) << s.error.message();
  const std::string& out = s.out.str();
  EXPECT_NE(out.find("  " + kSiteRange + "  →  1 /24 subnet(s), 16 IPs to probe\n"), std::string::npos);
  EXPECT_NE(out.find("\r  [1/1] ✓ " + kSiteRange + "  —  1 feasible"), std::string::npos);
  // Indented JSON: the range's row (found by address, no SNI), then the
  // plain target's row (a single check with the name as SNI).
  const std::string site = testnet::kWizardSite;
  size_t json = out.find("[\n  {\n    \"target\": \"" + site + ":443\",\n    \"host\": \"" + site + "\",\n" +
                         "    \"ip\": \"" + kSiteAddress + "\",");
  ASSERT_NE(json, std::string::npos) << out;
  size_t second = out.find("  {\n    \"target\": \"" + site + ":443\",\n    \"host\": \"" + site + "\",\n" +
                               "    \"ip\": \"\",",
                           json + 1);
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 4), "}\n]\n");
  // One handshake without SNI and one with the name. The server records a
  // name when its own side of a handshake ends, on one thread per
  // connection, so its record need not follow the scanner's order: the rows
  // above show that order.
  server_->Stop();  // the records are final once the server has stopped
  EXPECT_THAT(server_->serverNames(), ::testing::UnorderedElementsAre("", testnet::kWizardSite));
  EXPECT_EQ(s.err.str(), "");
}

TEST_F(WizardFilterTest, FeasibleOnlyFilterAndTable) {
  // Two plain targets go to one batch scan; the unreachable name is filtered.
  Session s(testnet::kWizardFilter + ", missing-site.test\ny\n\n");
  ASSERT_TRUE(s.error.ok()) << s.error.message();
  const std::string& out = s.out.str();
  size_t table = out.find("OK  TARGET");
  ASSERT_NE(table, std::string::npos) << out;
  EXPECT_NE(out.find("✔   " + testnet::kWizardFilter + ":443", table), std::string::npos) << out.substr(table);
  EXPECT_EQ(out.find("missing-site.test", table), std::string::npos);
}

}  // namespace
}  // namespace virelle::cli
