// -inspect against peers that answer a browser's offer otherwise than the
// probe's, run as a process inside the test namespace: nginx stapling OCSP
// from a local responder, with a chain that crosses 8,192 bytes only with
// the staple; nginx refusing names it does not serve; haproxy turning away a
// second connection from one address; OpenSSL 3.5's s_server compressing its
// certificate, preferring P-256 and sending its session tickets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>

#include "e2e/output_text.h"
#include "e2e/program.h"
#include "output/output.h"
#include "support/child_process.h"
#include "support/debian13_root.h"
#include "support/netns.h"
#include "support/nginx.h"
#include "support/openssl35_server.h"
#include "support/test_pki.h"
#include "support/testnet.h"

namespace virelle::cli {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ChildProcess;
using testing::Credential;
using testing::NginxServer;
using testing::Outcome;
using testing::Output;
using testing::TestPKI;
using Lines = std::vector<std::string>;
using testnet::kAgainPeers;
using testnet::kCompressedPeers;
using testnet::kNamesPeers;
using testnet::kOneTicketPeers;
using testnet::kP256Peers;
using testnet::kPlainPeers;
using testnet::kRepeatPeers;
using testnet::kStapledPeers;
using testnet::kThreeTicketsPeers;
using testnet::kTicketsPeers;

constexpr const char* kOpenSSL = "/usr/bin/openssl";
constexpr const char* kHaproxy = "/usr/sbin/haproxy";

// The OCSP responder the stapling site's leaf names, by address: nginx then
// needs no resolver to reach it. OpenSSL 3.0's responder listens on every
// address of the namespace (which has only loopback ones), on a port no
// other test uses and outside the ephemeral range.
const std::string kResponderAddress = testnet::kPeers.At(9);
constexpr int kResponderPort = 18491;

Outcome scan(const Lines& args) {
  return testing::RunChild({.argv = testing::ScannerArgv(args),
                            .env = {.set = {{"SSL_CERT_FILE", TestPKI::Get().trustFile()}}, .unset = {"SSL_CERT_DIR"}},
                            .deadline = 120s});
}

Outcome inspect(const Lines& targets, const Lines& more = {}) {
  Lines args = {"-inspect", "-allow-private", "-timeout", "3s", "-output", "json"};
  args.insert(args.end(), more.begin(), more.end());
  args.insert(args.end(), targets.begin(), targets.end());
  return scan(args);
}



// jq's "target rest" lines as a map from target to rest.
std::map<std::string, std::string> byTarget(const std::string& lines) {
  std::map<std::string, std::string> rows;
  for (const std::string& line : testing::SplitLines(lines)) {
    const size_t space = line.find(' ');
    rows[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return rows;
}

// Each row's inspection facts through `facts`, a jq expression on
// .inspection giving a list: "target fact|fact|...", "-" when not inspected.
std::map<std::string, std::string> factsOf(const std::string& facts, const std::string& json) {
  return byTarget(testing::Jq(".[] | .target + \" \" + (if .inspection == null then \"-\" else (.inspection | " + facts +
                         " | map(tostring) | join(\"|\")) end)",
                     json));
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// True iff a socket of this namespace listens on ip:port (IPv4), or on the
// port of every address (IPv4 or IPv6), from /proc/net/tcp: a way to wait for a server
// without connecting to it.
bool listening(const std::string& ip, int port) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return false;
  char want[32], any[32];
  std::snprintf(want, sizeof want, "%02X%02X%02X%02X:%04X", d, c, b, a, static_cast<unsigned>(port));
  std::snprintf(any, sizeof any, "00000000:%04X", static_cast<unsigned>(port));
  const std::string any6 = std::string(32, '0') + std::string(any).substr(8);
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(file);
    for (std::string line; std::getline(table, line);) {
      // "  sl  local_address rem_address   st ...": state 0A is LISTEN.
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if ((local == want || local == any || local == any6) && state == "0A") return true;
    }
  }
  return false;
}

// The leaf's serial number as OpenSSL's index files write it.
std::string serialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return text;
}

// A leaf of `filler` extra names on top of `names`: its size decides the
// Certificate record's.
std::vector<std::string> withFiller(std::vector<std::string> names, int filler, const std::string& suffix) {
  for (int i = 0; i < filler; ++i) names.push_back("filler-" + std::to_string(i) + "." + suffix);
  return names;
}

// How many filler names make the stapling site's Certificate record about
// 400 bytes short of 8,192 without the staple, which (the response with the
// responder's signature and certificate, some 800 bytes) takes it about as
// far over.
constexpr int kStapleFiller = 219;

// One nginx on 127.73.0.1 whose leaf names an OCSP responder (a local
// `openssl ocsp`): stapled.peers.test staples its answer, plain.peers.test
// (the same leaf) does not, nor does repeat.peers.test, which haproxy on
// 127.73.0.3 fronts. Another nginx on 127.73.0.2 serves only some of its
// leaf's names and refuses every other name, and a handshake without one.
class InspectPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxServer::Available()) return;
    setupError_ = new std::string(startServers());
  }

  static std::string startServers() {
    const TestPKI& pki = TestPKI::Get();
    // Expiry half a day past whole days, so that the days left do not
    // depend on when in its second a scan runs.
    const time_t notAfter = std::time(nullptr) + 30 * 24 * 60 * 60 + 12 * 60 * 60;
    const std::string url = "http://" + std::string(kResponderAddress) + ":" + std::to_string(kResponderPort);
    Credential stapled = pki.Issue({.commonName = kStapledPeers,
                                    .dnsNames = withFiller({kStapledPeers, kPlainPeers,
                                                            kRepeatPeers, kAgainPeers},
                                                           kStapleFiller, kStapledPeers),
                                    .notAfter = notAfter,
                                    .ocspUrl = url + "/"});

    // The responder knows the leaf as valid and signs as its issuer.
    const std::filesystem::path dir = pki.dir() + "/ocsp-responder";
    std::filesystem::create_directories(dir);
    writeFile(dir / "index.txt",
              "V\t351231235959Z\t\t" + serialHex(stapled.leaf()) + "\tunknown\t/CN=" + kStapledPeers + "\n");
    auto [issuerPem, issuerKey] = pki.WritePEM(pki.IntermediateCredential(), "ocsp-issuer");
    auto responder = ChildProcess::Start(
        {.argv = {kOpenSSL, "ocsp", "-index", (dir / "index.txt").string(), "-port",
                  std::to_string(kResponderPort), "-rsigner", issuerPem,
                  "-rkey", issuerKey, "-CA", issuerPem, "-ndays", "7"},
         .out = Output::File((dir / "responder.log").string()),
         .err = Output::SameAsOut()});
    if (!responder.ok()) return "openssl ocsp: " + responder.error().message();
    responder_ = responder->release();
    for (int i = 0; i < 100 && !listening(kResponderAddress, kResponderPort); ++i) std::this_thread::sleep_for(50ms);
    if (!listening(kResponderAddress, kResponderPort)) return "openssl ocsp does not listen";

    testing::NginxOptions stapling;
    stapling.sites = {
        {kStapledPeers, R"(ssl_stapling on; location / { return 200 "ok\n"; })"},
        {kPlainPeers + " " + kRepeatPeers + " " + kAgainPeers,
         R"(location / { return 200 "ok\n"; })"},
    };
    auto nginx = NginxServer::Start(testnet::kPeers.At(1), 443, stapled, stapling);
    if (!nginx.ok()) return nginx.error().message();
    stapling_ = nginx->release();
    // nginx asks the responder on the first handshake that wants a staple
    // and staples from then on: wait until it does.
    std::string last;
    for (int i = 0; i < 50; ++i) {
      Outcome o = testing::RunChild({.argv = {kOpenSSL, "s_client", "-connect", testnet::kPeers.At(1) + ":443",
                                              "-servername", kStapledPeers, "-status", "-tls1_3"},
                                     .env = {.unset = {"SSL_CERT_FILE", "SSL_CERT_DIR"}},
                                     .deadline = 10s});
      last = o.out;
      if (o.out.find("OCSP Response Status: successful") != std::string::npos) {
        last.clear();
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (!last.empty()) return "nginx staples no OCSP response:\n" + last;

    Credential names = pki.Issue({.commonName = kNamesPeers,
                                  .dnsNames = {kNamesPeers, "b.names.peers.test", "*.any.names.peers.test",
                                               "c.names.peers.test", "www.names.peers.test", "d.names.peers.test",
                                               "e.names.peers.test"},
                                  .notAfter = notAfter});
    testing::NginxOptions some;
    some.sites = {
        {"", "ssl_reject_handshake on;"},
        {kNamesPeers + " www.names.peers.test c.names.peers.test e.names.peers.test",
         R"(location / { return 200 "ok\n"; })"},
    };
    auto namesNginx = NginxServer::Start(testnet::kPeers.At(2), 443, names, some);
    if (!namesNginx.ok()) return namesNginx.error().message();
    names_ = namesNginx->release();
    return "";
  }

  static void TearDownTestSuite() {
    delete names_;
    delete stapling_;
    delete responder_;
    delete setupError_;
    names_ = stapling_ = nullptr;
    responder_ = nullptr;
    setupError_ = nullptr;
  }

  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    if (!NginxServer::Available()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh --test)";
    ASSERT_TRUE(setupError_ != nullptr && setupError_->empty()) << (setupError_ ? *setupError_ : "");
  }

  static inline ChildProcess* responder_ = nullptr;
  static inline NginxServer* stapling_ = nullptr;
  static inline NginxServer* names_ = nullptr;
  static inline std::string* setupError_ = nullptr;
};

// The probe's handshake asks for no staple and its Certificate record stays
// under 8,192 bytes; the browser profile's asks for one and, on the stapling
// site, gets a record over the limit. The same leaf without stapling stays
// under it on both.
TEST_F(InspectPeersTest, StapleTakesTheCertificateRecordOverTheLimit) {
  Outcome o = inspect({kStapledPeers, kPlainPeers});
  ASSERT_EQ(o.status, 0) << o;
  const std::map<std::string, std::string> facts = factsOf(
      R"([.ocspStapled, .ocspResponder, (.largestRecord > 8192), (.certificateBytes > 8192),)"
      R"( (.notes | index("record-over-8k") != null)])",
      o.out);
  const std::map<std::string, std::string> want = {
      {kStapledPeers + ":443", "true|true|true|true|true"},
      {kPlainPeers + ":443", "false|true|false|false|false"},
  };
  EXPECT_EQ(facts, want) << o.out;
  // The staple is what crossed the limit: the certificates alone are the
  // same on both.
  const std::map<std::string, std::string> bytes = factsOf("[.certificateBytes, .largestRecord]", o.out);
  ASSERT_EQ(bytes.size(), 2u) << o.out;
  const int stapledBytes = std::stoi(bytes.at(kStapledPeers + ":443"));
  const int plainBytes = std::stoi(bytes.at(kPlainPeers + ":443"));
  EXPECT_GT(stapledBytes, plainBytes + 300) << o.out;
  EXPECT_LT(plainBytes, 8192 - 100) << o.out;
}

// The leaf names seven names; the server serves four of them and alerts on
// the others and on a handshake without a name. The wildcard is never
// tried, the "www." twin first, then the leaf's order, four at most.
TEST_F(InspectPeersTest, AcceptedNamesAreTheServedOnes) {
  Outcome o = inspect({kNamesPeers});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(testing::Jq(R"(.[0].inspection | [(.acceptedNames | join(",")), .noSni, ([.errors[].handshake] | join(",")),)"
               R"( ([.errors[].error | startswith("TLS handshake failed: ")] | all),)"
               R"( (.notes | map(select(. == "refuses-repeat")) | length)] | map(tostring) | join(" "))",
               o.out),
            kNamesPeers + ",www.names.peers.test,c.names.peers.test false name:b.names.peers.test,"
            "name:d.names.peers.test,no-sni true 0\n")
      << o.out;
}

// haproxy lets one connection from an address through within 10 s and
// resets the others before a ClientHello: the probe's row is feasible, every
// further handshake an error, its facts unknown and the site noted.
TEST_F(InspectPeersTest, SiteThatRefusesRepeatsIsNoted) {
  ASSERT_EQ(::access(kHaproxy, X_OK), 0) << "haproxy is not installed (scripts/install-deps.sh --test)";
  const std::filesystem::path conf = TestPKI::Get().dir() + "/repeat-haproxy.cfg";
  writeFile(conf,
            "global\n"
            "  maxconn 64\n"
            "defaults\n"
            "  mode tcp\n"
            "  timeout connect 5s\n"
            "  timeout client 5s\n"
            "  timeout server 5s\n"
            "frontend once\n"
            "  bind " + testnet::kPeers.At(3) + ":443\n"
            "  stick-table type ip size 1k expire 30s store conn_rate(10s)\n"
            "  tcp-request connection track-sc0 src\n"
            "  tcp-request connection reject if { sc0_conn_rate gt 1 }\n"
            "  default_backend site\n"
            "frontend again\n"
            "  bind " + testnet::kPeers.At(4) + ":443\n"
            "  stick-table type ip size 1k expire 30s store conn_rate(10s)\n"
            "  tcp-request connection track-sc0 src\n"
            "  tcp-request connection reject if { sc0_conn_rate gt 1 }\n"
            "  default_backend site\n"
            "backend site\n"
            "  server site " + testnet::kPeers.At(1) + ":443\n");
  auto started = ChildProcess::Start({.argv = {kHaproxy, "-db", "-f", conf.string()},
                                      .out = Output::File(conf.string() + ".log"),
                                      .err = Output::SameAsOut()});
  ASSERT_TRUE(started.ok()) << started.error().message();
  std::unique_ptr<ChildProcess> haproxy = std::move(started).value();
  // A connection to see whether it listens would count as the first.
  for (const std::string& address : {testnet::kPeers.At(3), testnet::kPeers.At(4)}) {
    for (int i = 0; i < 100 && !listening(address, 443); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(listening(address, 443)) << "haproxy does not listen on " << address;
  }

  Outcome o = inspect({kRepeatPeers});
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(testing::Jq(".[0].feasible", o.out), "true\n") << o.out;
  const std::map<std::string, std::string> facts =
      factsOf(R"([([.errors[].handshake] | join(",")), .helloRetry, .ocspStapled, .certificateBytes, .browserGroup,)"
              R"( (.acceptedNames | length), .noSni, (.handshakeMs | [.min, .median, .max] |)"
              // jq 1.7 keeps a number's "0.0" as written, 1.6 prints 0.
              R"( map(if . == floor then floor else . end | tostring) | join("/")),)"
              R"( (.notes | index("refuses-repeat") != null), .http.status])",
              o.out);
  // The further handshakes: the profile's, four plain ones, the leaf's
  // first four other names, one without a name.
  EXPECT_EQ(facts.at(kRepeatPeers + ":443"),
            "browser,plain,plain,plain,plain,name:" + kStapledPeers + ",name:" + kPlainPeers + ","
            "name:" + kAgainPeers + ",name:filler-0.stapled.peers.test,no-sni|null|null|null||0|false|"
            "0/0/0|true|200")
      << o.out;

  // The table shows the unknown facts as "?" (the second frontend has a
  // table of its own, so its first connection passes).
  Outcome table = scan({"-inspect", "-allow-private", "-timeout", "3s", kAgainPeers});
  ASSERT_EQ(table.status, 0) << table;
  const size_t second = table.out.find("\nOK  TARGET");
  ASSERT_NE(second, std::string::npos) << table.out;
  Lines below = testing::SplitLines(table.out.substr(second + 1));
  ASSERT_EQ(below.size(), 3u) << table.out;
  EXPECT_THAT(below[2], ::testing::MatchesRegex("✔ +again\\.peers\\.test:443 +200 +[0-9]+ +\\? +\\? +[0-9]+ +"
                                                "[0-9.]+ +.*refuses-repeat.*"))
      << table.out;
}


// The inspection's CSV columns of each row, from the JSON as the CSV writes
// them (lists joined by ";", settings as id=value, errors as handshake=error,
// unknowns empty), "#" for those that change from one run to the next (the
// samples, the tickets, the flight's sizes, which hold a signature) and the
// notes without those that follow them ("jitter", and "twin-tickets": nginx's
// two tickets are of one length in some runs only); one tab-separated line
// per row, target first.
constexpr const char* kColumnsFilter =
    R"(.target + " " + ((if .inspection == null then [range(22) | ""] else (.inspection | [.http.status,)"
    R"( .http.location, .http.h3, .http.error, "#", "#", .helloRetry, .browserGroup, "#", "#", "#", .ocspStapled,)"
    R"( .daysLeft, ([.notes[] | select(. != "jitter" and . != "twin-tickets")] | join(";")), .client, .certificateBytes, .ocspResponder,)"
    R"( "#", (.h2Settings | to_entries | map(.key + "=" + (.value | tostring)) | join(";")),)"
    R"( (.acceptedNames | join(";")), .noSni, (.errors | map(.handshake + "=" + .error) | join(";"))])"
    R"( | map(if . == null then "" else tostring end)) end) | join("\t")))";

// Every fact reaches every format: the JSON lines and the CSV's inspection
// columns (after every column of a plain scan, in the order of the JSON's
// members) carry what the JSON does, for rows with and without unknowns
// and for one not inspected, each from a run of its own.
TEST_F(InspectPeersTest, EveryFactInEveryFormat) {
  const Lines targets = {kStapledPeers, kNamesPeers, testnet::kPeers.At(99)};
  Outcome json = inspect(targets);
  Outcome lines = inspect(targets, {"-output", "jsonl"});
  Outcome csv = inspect(targets, {"-output", "csv"});
  for (const Outcome* o : {&json, &lines, &csv}) ASSERT_EQ(o->status, 0) << *o;

  const std::map<std::string, std::string> fromJson = byTarget(testing::Jq(std::string(".[] | ") + kColumnsFilter, json.out));
  ASSERT_EQ(fromJson.size(), 3u) << json.out;
  EXPECT_EQ(byTarget(testing::Jq(kColumnsFilter, lines.out)), fromJson) << lines.out;

  const Lines csvLines = testing::SplitLines(csv.out);
  ASSERT_EQ(csvLines.size(), 4u) << csv.out;
  const Lines header = testing::CsvFields(csvLines[0]);
  const size_t first = header.size() - std::size(output::kInspectionColumns);
  ASSERT_EQ(header[first - 1], "reason") << csvLines[0];
  std::map<std::string, std::string> fromCsv;
  for (size_t i = 1; i < csvLines.size(); ++i) {
    Lines fields = testing::CsvFields(csvLines[i]);
    ASSERT_EQ(fields.size(), header.size()) << csvLines[i];
    std::string row;
    for (size_t column = first; column < fields.size(); ++column) {
      const std::string& name = header[column];
      std::string field = fields[column];
      if (name.starts_with("handshakeMs") || name == "tickets" || name == "largestRecord" ||
          name == "serverFlightBytes") {
        // Present where the row was inspected, numbers joined by ";".
        EXPECT_EQ(field.empty(), fields[first].empty()) << name;
        EXPECT_TRUE(std::regex_match(field, std::regex("[0-9.;]*"))) << name << ": " << field;
        if (!fields[first].empty()) field = "#";
      }
      if (name == "notes") {
        std::string kept;
        std::istringstream notes(field);
        for (std::string note; std::getline(notes, note, ';');) {
          if (note != "jitter" && note != "twin-tickets") kept += (kept.empty() ? "" : ";") + note;
        }
        field = kept;
      }
      row += "\t" + field;
    }
    fromCsv[fields[0]] = row.substr(1);
  }
  EXPECT_EQ(fromCsv, fromJson) << csv.out;
}

// Without -inspect, -client changes nothing: the same rows, members and
// columns (but for the times) as a scan that never heard of inspections.
TEST_F(InspectPeersTest, ClientWithoutInspectChangesNothing) {
  const Lines targets = {kStapledPeers, kNamesPeers, testnet::kPeers.At(99)};
  struct Case {
    const char* format;
    const char* rows;  // jq over the output: each row without its time, a line each
  } cases[] = {
      {"json", ".[] | del(.latencyMs) | tojson"},
      {"jsonl", "del(.latencyMs) | tojson"},
  };
  // The rows come in the order their probes ended.
  auto sorted = [](Lines lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Lines args = {"-allow-private", "-output", c.format};
    args.insert(args.end(), targets.begin(), targets.end());
    Outcome plain = scan(args);
    args.insert(args.begin(), {"-client", "firefox"});
    Outcome client = scan(args);
    ASSERT_EQ(plain.status, 0) << plain;
    ASSERT_EQ(client.status, 0) << client;
    EXPECT_EQ(client.err, plain.err);
    const Lines rows = sorted(testing::SplitLines(testing::Jq(c.rows, plain.out)));
    EXPECT_EQ(rows.size(), targets.size());
    EXPECT_EQ(sorted(testing::SplitLines(testing::Jq(c.rows, client.out))), rows);
    EXPECT_THAT(plain.out, ::testing::Not(HasSubstr("inspection")));
  }
  Outcome csv = scan({"-allow-private", "-client", "safari", "-output", "csv", kStapledPeers});
  ASSERT_EQ(csv.status, 0) << csv;
  EXPECT_TRUE(csv.out.starts_with("target,host,ip,port,feasible,directIP,tlsVersion,alpn,curveID,certValid,"
                                  "certChainValid,certSubject,certIssuer,notAfter,serverNames,latencyMs,reason\n"))
      << csv.out;
}

// ---- OpenSSL 3.5's s_server --------------------------------------------------

// s_server serves one connection at a time with ALPN h2 but speaks no
// HTTP/2, so every front page here is an error, bounded by -timeout.
class InspectOpenSSL35Test : public ::testing::Test {
 protected:
  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    std::string whyNot;
    root_ = testing::OpenSSL35Root(OPENSSL_VERSION_NUMBER >= 0x30500000L, whyNot);
    if (!root_) GTEST_SKIP() << whyNot;
  }

  // Starts s_server for `name` on accept; nullptr (and a failure) when it
  // does not start.
  std::unique_ptr<testing::OpenSSL35Server> start(const testing::OpenSSL35ServerOptions& options) {
    auto started = testing::OpenSSL35Server::Start(*root_, options);
    EXPECT_TRUE(started.ok()) << options.name << ": " << started.error().message();
    return started.ok() ? std::move(started).value() : nullptr;
  }

  // Whether the program under test has the hybrid group (OpenSSL 3.5, the
  // release binary), from what it says of a scan of `json`'s rows.
  static bool programHasHybrid(const Outcome& o) { return o.err.find("cannot offer X25519MLKEM768") == std::string::npos; }

  std::optional<std::filesystem::path> root_;
};

// A server that prefers P-256 to X25519 (both in its first choice would be
// equal; here P-256 comes first alone) asks chrome's and safari's offers,
// which carry no P-256 key share, to retry; firefox's carries one.
TEST_F(InspectOpenSSL35Test, P256PreferenceRetriesOfferWithoutItsShare) {
  auto server = start(
      {.accept = testnet::kPeers.At(11) + ":443", .name = kP256Peers, .extra = {"-groups", "P-256/X25519"}});
  ASSERT_TRUE(server);
  struct Case {
    const char* client;
    const char* withHybrid;  // browserGroup|helloRetry|hello-retry noted
  } cases[] = {
      {"chrome", "chrome|P-256|true|true"},
      {"firefox", "firefox|P-256|false|false"},
      {"safari", "safari|P-256|true|true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    Outcome o = inspect({kP256Peers}, {"-client", c.client});
    ASSERT_EQ(o.status, 0) << o;
    const std::string facts =
        factsOf(R"([.client, .browserGroup, .helloRetry, (.notes | index("hello-retry") != null)])", o.out)
            .at(kP256Peers + ":443");
    // Without the hybrid no offer is a browser's: group and retry unknown.
    EXPECT_EQ(facts, programHasHybrid(o) ? c.withHybrid : std::string(c.client) + "||null|false") << o;
  }
}

// s_server -cert_comp compresses its certificate with what its library has
// (zlib and zstd in Debian 13's, no brotli). chrome's offer lists brotli
// only, so it gets the certificate whole, in a record over 8,192 bytes, with
// the staple in it; firefox's lists zlib and zstd too, and where the
// program's library has them (OpenSSL 3.5) it gets it compressed. OpenSSL
// compresses a server's certificate once, ahead, so a compressed one carries
// no staple: its uncompressed length is then the whole one less the staple.
TEST_F(InspectOpenSSL35Test, CompressedCertificateComesWholeToChrome) {
  auto server = start({.accept = testnet::kPeers.At(10) + ":443",
                       .name = kCompressedPeers,
                       .moreNames = withFiller({}, 300, kCompressedPeers),
                       .extra = {"-cert_comp", "-status_file", "OCSP"}});
  ASSERT_TRUE(server);
  std::map<std::string, std::string> got;
  bool hybrid = false;
  for (const char* client : {"chrome", "firefox"}) {
    SCOPED_TRACE(client);
    Outcome o = inspect({kCompressedPeers}, {"-client", client});
    ASSERT_EQ(o.status, 0) << o;
    hybrid = programHasHybrid(o);
    got[client] = factsOf(R"([.certificateBytes, .ocspStapled, (.largestRecord > 8192),)"
                          R"( (.notes | index("record-over-8k") != null)])",
                          o.out)
                      .at(kCompressedPeers + ":443");
  }
  const std::string whole = got["chrome"];
  ASSERT_THAT(whole, ::testing::MatchesRegex("[0-9]+\\|true\\|true\\|true")) << whole;
  EXPECT_GT(std::stoi(whole), 8192);
  // The probe's offer compresses too where the library can, so with firefox
  // no handshake of the inspection sends the whole record.
  const std::string certificateBytes = whole.substr(0, whole.find('|'));
  // Which it is follows the program's library: OpenSSL before 3.2, and a
  // build without zlib and zstd, decompress nothing.
  if (got["firefox"] != certificateBytes + "|true|true|true") {
    ASSERT_THAT(got["firefox"], ::testing::MatchesRegex("[0-9]+\\|false\\|false\\|false")) << got["firefox"];
    EXPECT_LT(std::stoi(got["firefox"]), std::stoi(certificateBytes));
    EXPECT_TRUE(hybrid) << "compressed for a library without compression";
  }
}

// OpenSSL's servers send two session tickets of one length after the
// handshake unless told otherwise: the twin tickets note, for exactly two.
TEST_F(InspectOpenSSL35Test, TwinTicketsAreTwoOfOneLength) {
  struct Case {
    std::string accept;
    std::string name;
    Lines extra;
    const char* want;  // how many tickets, all of one length, twin-tickets noted
  } cases[] = {
      {testnet::kPeers.At(12) + ":443", kTicketsPeers, {}, "2|true|true"},
      {testnet::kPeers.At(13) + ":443", kOneTicketPeers, {"-num_tickets", "1"}, "1|true|false"},
      {testnet::kPeers.At(14) + ":443", kThreeTicketsPeers, {"-num_tickets", "3"}, "3|true|false"},
  };
  std::vector<std::unique_ptr<testing::OpenSSL35Server>> servers;
  Lines targets;
  for (const Case& c : cases) {
    servers.push_back(start({.accept = c.accept, .name = c.name, .extra = c.extra}));
    ASSERT_TRUE(servers.back());
    targets.push_back(c.name);
  }
  Outcome o = inspect(targets);
  ASSERT_EQ(o.status, 0) << o;
  const std::map<std::string, std::string> facts = factsOf(
      R"([(.tickets | length), (.tickets | unique | length == 1), (.notes | index("twin-tickets") != null)])", o.out);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(facts.at(std::string(c.name) + ":443"), c.want) << o.out;
  }
}

}  // namespace
}  // namespace virelle::cli
