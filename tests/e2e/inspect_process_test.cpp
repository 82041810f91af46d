// -inspect as an operator meets it: the program, run as a process inside the
// test namespace, against real servers. nginx answers the front page in the
// ways a destination can (a page, a redirect to another site or to its www.
// twin, an error, an Alt-Svc for HTTP/3, a reset stream) and presents a chain
// whose Certificate record exceeds 8,192 bytes; OpenSSL 3.5's s_server from
// the Debian 13 root picks the groups a browser-like offer meets; a relay
// that delays every chunk makes a site look further away and counts the
// connections a scan makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/opensslv.h>

#include "e2e/output_text.h"
#include "e2e/program.h"
#include "output/output.h"
#include "support/child_process.h"
#include "support/debian13_root.h"
#include "support/netns.h"
#include "support/nginx.h"
#include "support/openssl35_server.h"
#include "support/tcp_relay.h"
#include "support/test_pki.h"
#include "support/testnet.h"

namespace virelle::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Credential;
using testing::NginxServer;
using testing::Outcome;
using testing::TestPKI;
using Lines = std::vector<std::string>;
using testnet::kBigInspect;
using testnet::kClassicInspect;
using testnet::kCountedInspect;
using testnet::kH3Inspect;
using testnet::kHybridOnlyInspect;
using testnet::kMissingInspect;
using testnet::kMovedInspect;
using testnet::kOkInspect;
using testnet::kPqInspect;
using testnet::kResetInspect;
using testnet::kRetryInspect;
using testnet::kSlowInspect;
using testnet::kStapledInspect;
using testnet::kTwinInspect;

constexpr time_t kDay = 24 * 60 * 60;

// The sites of the nginx on 127.72.0.1, each a server block of its own.
const std::string kSiteNames[] = {kOkInspect,      kMovedInspect, kTwinInspect,
                                  kMissingInspect, kH3Inspect,    kResetInspect,
                                  kSlowInspect,    kCountedInspect};

Outcome scan(const Lines& args) {
  return testing::RunChild({.argv = testing::ScannerArgv(args),
                            .env = {.set = {{"SSL_CERT_FILE", TestPKI::Get().trustFile()}}, .unset = {"SSL_CERT_DIR"}},
                            .deadline = 120s});
}



// One line per row: the target, then "-" for a row without inspection, or
// its facts joined by "|": status, location, h3, whether an error was given,
// largest record over 8 KiB, a flight seen, min <= median <= max, days left,
// OCSP, how many session tickets came, and the notes but "jitter" (load
// decides it), "no-hybrid" (the program's OpenSSL does; checked on its own)
// and "twin-tickets" (whether nginx's two tickets are of one length depends on
// what its session holds at that moment: 261 and 277 bytes were seen).
constexpr const char* kFactsFilter =
    R"(.[] | .target + " " + (if .inspection == null then "-" else (.inspection | [.http.status, .http.location,)"
    R"( .http.h3, (.http.error != ""), (.largestRecord > 8192), (.serverFlightBytes > .largestRecord),)"
    R"( (.handshakeMs.min > 0 and .handshakeMs.min <= .handshakeMs.median and .handshakeMs.median <= .handshakeMs.max),)"
    R"( .daysLeft, .ocspStapled, (.tickets | length),)"
    R"( ([.notes[] | select(. != "jitter" and . != "no-hybrid" and . != "twin-tickets")] | join(";"))])"
    R"( | map(tostring) | join("|")) end))";

// Whether each inspected row's "no-hybrid" note agrees with its browser
// group, and the group where it is known: "target group yes|no".
constexpr const char* kGroupFilter =
    R"(.[] | select(.inspection) | .target + " " + .inspection.browserGroup + " " +)"
    R"( (if (.inspection.notes | index("no-hybrid")) then "no-hybrid" else "-" end))";

std::map<std::string, std::string> byTarget(const std::string& lines) {
  std::map<std::string, std::string> rows;
  for (const std::string& line : testing::SplitLines(lines)) {
    size_t space = line.find(' ');
    rows[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return rows;
}

// The nginx sites and a second nginx with a big chain, the delaying relay in
// front of the first, and a counting relay without delay.
class InspectProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxServer::Available()) return;
    // Expiry half a day past whole days, so that the days left do not depend
    // on when in its second the scan runs.
    const time_t now = std::time(nullptr);
    Credential sites = TestPKI::Get().Issue({.commonName = kOkInspect,
                                             .dnsNames = {std::begin(kSiteNames), std::end(kSiteNames)},
                                             .notAfter = now + 20 * kDay + kDay / 2});
    testing::NginxOptions options;
    options.sites = {
        {kOkInspect, R"(location / { return 200 "ok\n"; })"},
        {kMovedInspect, "location / { return 301 https://elsewhere.test/; }"},
        {kTwinInspect, "location / { return 301 https://www.twin.inspect.test/start; }"},
        {kMissingInspect, "location / { return 404; }"},
        {kH3Inspect, R"(add_header Alt-Svc 'h3=":443"; ma=86400' always; location / { return 200 "ok\n"; })"},
        {kResetInspect, "location / { return 444; }"},
        {kSlowInspect + " " + kCountedInspect, R"(location / { return 200 "ok\n"; })"},
    };
    auto nginx = NginxServer::Start(testnet::kInspect.At(1), 443, sites, options);
    if (!nginx.ok()) {
      setupError_ = new std::string(nginx.error().message());
      return;
    }
    nginx_ = nginx->release();

    // Enough names that the leaf alone is longer than 8 KiB.
    std::vector<std::string> bigNames = {kBigInspect};
    for (int i = 0; i < 400; ++i) bigNames.push_back("filler-" + std::to_string(i) + ".big.inspect.test");
    // Valid for 90 days, 5 of them left: it expires soon, as a six-day
    // certificate with 5 left would not.
    Credential big = TestPKI::Get().Issue({.commonName = kBigInspect,
                                           .dnsNames = bigNames,
                                           .notAfter = now + 5 * kDay + kDay / 2,
                                           .notBefore = now - 85 * kDay});
    auto bigNginx = NginxServer::Start(testnet::kInspect.At(2), 443, big);
    if (!bigNginx.ok()) {
      setupError_ = new std::string(bigNginx.error().message());
      return;
    }
    bigNginx_ = bigNginx->release();

    auto slow = testing::TcpRelay::Start(testnet::kInspect.At(3), 443, testnet::kInspect.At(1), 443, 100ms);
    auto counted = testing::TcpRelay::Start(testnet::kInspect.At(4), 443, testnet::kInspect.At(1), 443, 0ms);
    if (!slow.ok() || !counted.ok()) {
      setupError_ = new std::string(!slow.ok() ? slow.error().message() : counted.error().message());
      return;
    }
    slow_ = slow->release();
    counted_ = counted->release();
  }

  static void TearDownTestSuite() {
    delete counted_;
    delete slow_;
    delete bigNginx_;
    delete nginx_;
    delete setupError_;
    counted_ = slow_ = nullptr;
    bigNginx_ = nginx_ = nullptr;
    setupError_ = nullptr;
  }

  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    if (!NginxServer::Available()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_EQ(setupError_, nullptr) << *setupError_;
  }

  static inline NginxServer* nginx_ = nullptr;
  static inline NginxServer* bigNginx_ = nullptr;
  static inline testing::TcpRelay* slow_ = nullptr;
  static inline testing::TcpRelay* counted_ = nullptr;
  static inline std::string* setupError_ = nullptr;
};

const Lines kTargets = {kOkInspect,  kMovedInspect, kTwinInspect,
                        kMissingInspect, kH3Inspect, kResetInspect,
                        kBigInspect, kSlowInspect,  testnet::kInspect.At(99)};

Lines withArgs(Lines args, const Lines& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST_F(InspectProcessTest, EachFactOfEachSite) {
  Outcome o = scan(withArgs({"-inspect", "-allow-private", "-output", "json"}, kTargets));
  ASSERT_EQ(o.status, 0) << o;
  // A build without the hybrid group says so once; nothing else is said.
  ASSERT_TRUE(o.err.empty() ||
              std::regex_match(o.err, std::regex("notice: this build's TLS library \\(OpenSSL [0-9.]+\\) cannot offer "
                                                 "X25519MLKEM768; the browser-like group is unknown \\(use the "
                                                 "release binary\\)\n")))
      << o;
  std::map<std::string, std::string> facts = byTarget(testing::Jq(kFactsFilter, o.out));
  // The sites' certificate has 20 whole days left, the big one 5; nginx over
  // OpenSSL sends two session tickets, as OpenSSL's servers do by default.
  const std::map<std::string, std::string> want = {
      {kOkInspect + ":443", "200||false|false|false|true|true|20|false|2|"},
      {kMovedInspect + ":443",
       "301|https://elsewhere.test/|false|false|false|true|true|20|false|2|redirect-other-site"},
      {kTwinInspect + ":443",
       "301|https://www.twin.inspect.test/start|false|false|false|true|true|20|false|2|"},
      {kMissingInspect + ":443", "404||false|false|false|true|true|20|false|2|http-error"},
      {kH3Inspect + ":443", "200||true|false|false|true|true|20|false|2|h3-advertised"},
      {kResetInspect + ":443", "0||false|true|false|true|true|20|false|2|http-error"},
      {kBigInspect + ":443", "200||false|false|true|true|true|5|false|2|record-over-8k;expires-soon"},
      {kSlowInspect + ":443", "200||false|false|false|true|true|20|false|2|"},
      // Refused: no handshake, so nothing to inspect.
      {testnet::kInspect.At(99) + ":443", "-"},
  };
  EXPECT_EQ(facts, want) << o.out;

  // nginx takes X25519 only: a program whose OpenSSL has the hybrid offered
  // it like a browser and notes that the site did not take it; one without
  // knows no group.
  for (const auto& [target, line] : byTarget(testing::Jq(kGroupFilter, o.out))) {
    SCOPED_TRACE(target);
    EXPECT_THAT(line, ::testing::AnyOf("X25519 no-hybrid", " -")) << o.out;
  }

  // Feasible rows come fewest notes that break first, then fewest that
  // stand out, then fastest to the whole millisecond.
  EXPECT_EQ(testing::Jq(R"(["record-over-8k", "http-error", "redirect-other-site", "refuses-repeat", "expired", "anycast"])"
               R"( as $breaks | [.[] | select(.feasible) | .inspection | [(.notes | map(select(IN($breaks[]))) |)"
               R"( length), (.notes | map(select(IN($breaks[]) | not)) | length), (.handshakeMs.median | round)]] | . == sort)",
               o.out),
            "true\n")
      << o.out;
}

// The relay's delay shows in the handshake times. One probe at a time, so
// that the sites' handshakes do not wait on each other (or on a slow
// build's CPU).
TEST_F(InspectProcessTest, HandshakeTimesShowTheDistance) {
  Outcome o = scan({"-inspect", "-allow-private", "-concurrency", "1", "-output", "json", kOkInspect,
                    kSlowInspect});
  ASSERT_EQ(o.status, 0) << o;
  std::map<std::string, std::string> medians =
      byTarget(testing::Jq(R"(.[] | select(.inspection) | .target + " " + (.inspection.handshakeMs.median | tostring))", o.out));
  ASSERT_EQ(medians.size(), 2u) << o.out;
  EXPECT_GT(std::stod(medians[kSlowInspect + ":443"]), std::stod(medians[kOkInspect + ":443"]))
      << o.out;
}

TEST_F(InspectProcessTest, EachFormatCarriesTheFacts) {
  const Lines targets = {kOkInspect, kMovedInspect, testnet::kInspect.At(99)};
  {
    SCOPED_TRACE("JSON lines");
    Outcome o = scan(withArgs({"-inspect", "-allow-private", "-output", "jsonl"}, targets));
    ASSERT_EQ(o.status, 0) << o;
    Lines rows = testing::SplitLines(testing::Jq(R"(.target + " " + (.inspection.http.status | tostring))", o.out));
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Lines{testnet::kInspect.At(99) + ":443 null", kMovedInspect + ":443 301",
                           kOkInspect + ":443 200"}))
        << o.out;
  }
  {
    SCOPED_TRACE("CSV");
    Outcome o = scan(withArgs({"-inspect", "-allow-private", "-output", "csv"}, targets));
    ASSERT_EQ(o.status, 0) << o;
    Lines lines = testing::SplitLines(o.out);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    std::string header;
    for (std::string_view column : output::kInspectionColumns) header += "," + std::string(column);
    EXPECT_TRUE(lines[0].ends_with("reason" + header)) << lines[0];
    const size_t fields = static_cast<size_t>(std::count(lines[0].begin(), lines[0].end(), ','));
    for (size_t i = 1; i < lines.size(); ++i) {
      SCOPED_TRACE(lines[i]);
      EXPECT_EQ(static_cast<size_t>(std::count(lines[i].begin(), lines[i].end(), ',')), fields);
      const std::string tail = lines[i].substr(lines[i].size() - std::size(output::kInspectionColumns) + 1);
      if (lines[i].starts_with(testnet::kInspect.At(99))) {
        EXPECT_EQ(tail, std::string(std::size(output::kInspectionColumns) - 1, ','));
      } else if (lines[i].starts_with("moved.")) {
        EXPECT_THAT(lines[i], HasSubstr(",301,https://elsewhere.test/,false,,"));
        EXPECT_THAT(lines[i], HasSubstr("redirect-other-site"));
      } else {
        EXPECT_THAT(lines[i], HasSubstr(",200,,false,,"));
      }
    }
  }
  {
    SCOPED_TRACE("table");
    Outcome o = scan(withArgs({"-inspect", "-allow-private"}, targets));
    ASSERT_EQ(o.status, 0) << o;
    // A second table below the first, keyed by target, for the inspected rows.
    const size_t second = o.out.find("\nOK  TARGET");
    ASSERT_NE(second, std::string::npos) << o.out;
    const std::string below = o.out.substr(second);
    EXPECT_THAT(below, HasSubstr(kOkInspect + ":443"));
    EXPECT_THAT(below, HasSubstr("redirect-other-site"));
    EXPECT_THAT(below, ::testing::Not(HasSubstr(testnet::kInspect.At(99))));
  }
}

// Without -inspect a scan makes one connection per target and prints no
// inspection; with it, ten handshakes more, each within -rate: the browser
// profile's, four plain ones, four of the certificate's other names and one
// without a name.
TEST_F(InspectProcessTest, ConnectionsWithAndWithoutInspect) {
  struct Case {
    const char* name;
    Lines args;
    int connections;
  };
  const Case cases[] = {
      {"plain scan", {"-allow-private", "-output", "json", kCountedInspect}, 1},
      {"inspected", {"-inspect", "-allow-private", "-output", "json", kCountedInspect}, 11},
      {"inspected under -rate",
       {"-inspect", "-rate", "20", "-allow-private", "-output", "json", kCountedInspect},
       11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = counted_->accepted();
    Outcome o = scan(c.args);
    ASSERT_EQ(o.status, 0) << o;
    EXPECT_EQ(counted_->accepted() - before, c.connections);
    EXPECT_EQ(testing::Jq(".[0].feasible", o.out), "true\n") << o.out;
    EXPECT_EQ(o.out.find("\"inspection\"") != std::string::npos, c.connections > 1) << o.out;
  }
}

// ---- The browser-like offer against OpenSSL 3.5 ------------------------------

// s_server serves its connections one at a time with ALPN h2 but speaks no
// HTTP/2, so every front page here is an error, bounded by -timeout.

TEST(InspectBrowserOffer, GroupsRetriesAndStaplingOfOpenSSL35) {
  VIRELLE_REQUIRE_NETNS();
  // Built in the Debian 13 root, this test runs there and its own
  // /usr/bin/openssl is 3.5; elsewhere the s_servers run from that root.
  std::string whyNot;
  std::optional<std::filesystem::path> root =
      testing::OpenSSL35Root(OPENSSL_VERSION_NUMBER >= 0x30500000L, whyNot);
  if (!root) GTEST_SKIP() << whyNot;

  struct Server {
    std::string accept;
    std::string name;
    std::vector<std::string> extra;
  };
  const Server servers[] = {
      {testnet::kInspect.At(10) + ":443", kPqInspect, {}},
      {testnet::kInspect.At(11) + ":443", kClassicInspect, {"-groups", "X25519"}},
      {testnet::kInspect.At(12) + ":443", kRetryInspect, {"-groups", "P-256/X25519"}},
      {testnet::kInspect.At(13) + ":443", kStapledInspect, {"-groups", "X25519", "-status_file", "OCSP"}},
      {testnet::kInspect.At(14) + ":443", kHybridOnlyInspect, {"-groups", "X25519MLKEM768"}},
  };
  std::vector<std::unique_ptr<testing::OpenSSL35Server>> running;
  Lines args = {"-inspect", "-allow-private", "-timeout", "3s", "-output", "json"};
  for (const Server& server : servers) {
    auto started = testing::OpenSSL35Server::Start(*root, {.accept = server.accept, .name = server.name, .extra = server.extra});
    ASSERT_TRUE(started.ok()) << server.name << ": " << started.error().message();
    running.push_back(std::move(started).value());
    args.push_back(server.name);
  }
  Outcome o = scan(args);
  ASSERT_EQ(o.status, 0) << o;
  // Each row: the probe's group, then the browser-like offer's group, retry
  // and stapling.
  std::map<std::string, std::string> rows = byTarget(
      testing::Jq(R"(.[] | .target + " " + .curveID + " " + (if .inspection then (.inspection | [.browserGroup, .helloRetry,)"
         R"( .ocspStapled, (.notes | index("hello-retry") != null), (.notes | index("no-hybrid") != null)])"
         R"( | map(tostring) | join("|")) else "-" end))",
         o.out));
  // The probe sends key shares for both groups, so a server at OpenSSL 3.5's
  // defaults takes the hybrid at once when the program has it.
  const bool hybrid = rows[kPqInspect + ":443"].starts_with("X25519MLKEM768 ");
  std::map<std::string, std::string> want;
  if (hybrid) {
    want = {
        {kPqInspect + ":443", "X25519MLKEM768 X25519MLKEM768|false|false|false|false"},
        {kClassicInspect + ":443", "X25519 X25519|false|false|false|true"},
        {kRetryInspect + ":443", "X25519 P-256|true|false|true|true"},
        {kStapledInspect + ":443", "X25519 X25519|false|true|false|true"},
        {kHybridOnlyInspect + ":443", "X25519MLKEM768 X25519MLKEM768|false|false|false|false"},
    };
  } else {
    // Without the hybrid the offer is no browser's: the group it would meet
    // and whether it would meet a retry are unknown, and the hybrid-only
    // server has no group in common with the probe.
    want = {
        {kPqInspect + ":443", "X25519 |null|false|false|false"},
        {kClassicInspect + ":443", "X25519 |null|false|false|false"},
        {kRetryInspect + ":443", "X25519 |null|false|false|false"},
        {kStapledInspect + ":443", "X25519 |null|true|false|false"},
        {kHybridOnlyInspect + ":443", " -"},
    };
  }
  EXPECT_EQ(rows, want) << o.out;
}

}  // namespace
}  // namespace virelle::cli
