// Runs the real program as a child process against real servers on loopback
// inside the test namespace: nginx (TLS 1.3, h2), openssl s_server limited to
// TLS 1.2 or without h2, haproxy with accept-proxy in front of nginx, and
// in-process TLS servers on a CIDR range. The child trusts the test CA
// through SSL_CERT_FILE. Every server is stopped when its test ends, on every
// path.
//
// Addresses (the block RunModes, 127.50.0.0/16, of tests/testnet.txt):
//   127.50.0.10:443  nginx, e2e-site.test (certificate also names e2e-proxied.test)
//   127.50.0.11:443  nginx with the same certificate; e2e-site.test does not map here
//   127.50.0.20:443  s_server TLS 1.2 only, e2e-tls12.test
//   127.50.0.21:443  s_server TLS 1.3 offering http/1.1 only, e2e-http11.test
//   127.50.0.30:443  nothing listens: connections are refused
//   127.50.0.40:443  haproxy accept-proxy -> 127.50.0.10:443, e2e-proxied.test
//   127.50.0.60:443  an in-process witness that must never be contacted
//   127.50.1.0/28    in-process servers on .1 and .2 (e2e-range.test, which maps
//                    to .2 only) and .5 (e2e-range-cdn.test, which maps elsewhere)
#include <fcntl.h>
#include <signal.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/output_text.h"
#include "e2e/program.h"
#include "output/output.h"
#include "support/child_process.h"
#include "support/netns.h"
#include "support/nginx.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"
#include "support/unique_fd.h"

namespace virelle::cli {
namespace {

// The servers of the header's list, by what each is for.
const std::string kSiteAddress = testnet::kRunModes.At(10);
const std::string kTwinAddress = testnet::kRunModes.At(11);
const std::string kTls12Address = testnet::kRunModes.At(20);
const std::string kHttp11Address = testnet::kRunModes.At(21);
const std::string kRefusedAddress = testnet::kRunModes.At(30);
const std::string kProxyAddress = testnet::kRunModes.At(40);
const std::string kWitnessAddress = testnet::kRunModes.At(60);

using Lines = std::vector<std::string>;
using testing::ChildProcess;
using testing::Credential;
using testing::Input;
using testing::NginxServer;
using testing::Outcome;
using testing::Output;
using testing::TestPKI;
using testing::TLSServer;
using testing::UniqueFd;
using testnet::kE2eHttp11;
using testnet::kE2eProxied;
using testnet::kE2eRange;
using testnet::kE2eRangeCdn;
using testnet::kE2eSite;
using testnet::kE2eTls12;
using testnet::kE2eWizard;

constexpr const char* kOpenSSL = "/usr/bin/openssl";
constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr const char* kJq = "/usr/bin/jq";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}


// ---- child processes ----

// The variables that choose a trust store: the program gets its own, other
// tools none.
const Lines kTrustVariables = {"SSL_CERT_FILE", "SSL_CERT_DIR"};

// Starts a server whose output goes to `logPath`; it is ready once it accepts
// connections on address:port.
platform::ErrorOr<std::unique_ptr<ChildProcess>> StartServer(const Lines& argv, const std::string& logPath,
                                                             const std::string& address, int port) {
  return testing::StartServer({.argv = argv, .out = Output::File(logPath), .err = Output::SameAsOut()}, address,
                              port, {logPath});
}

// Serialises the tests that use the fixed addresses above: ctest may run two
// of them at once, and they would compete for the same address and port. The
// lock is on the program under test, which every such test has.
class FarmLock {
 public:
  FarmLock() : fd_(::open(testing::ScannerPath().c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_.valid()) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;  // closing it releases the lock
};

// ---- the fixture ----

// The columns a test compares, one row per line: target, ip, port, feasible,
// tlsVersion, alpn, certValid, directIP, privateTarget, reason.
constexpr const char* kRowFilter =
    ".[] | [.target, .ip, .port, .feasible, .tlsVersion, .alpn, .certValid, .directIP, .privateTarget, .reason]"
    " | map(tostring) | join(\"|\")";

class RunModesProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    VIRELLE_REQUIRE_NETNS();
    ASSERT_TRUE(NginxServer::Available()) << "nginx is not installed (scripts/install-deps.sh --test)";
    for (const char* tool : {kOpenSSL, kHaproxy, kJq}) {
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is not installed (scripts/install-deps.sh --test)";
    }
    lock_ = std::make_unique<FarmLock>();
    ASSERT_TRUE(lock_->held()) << "cannot lock " << testing::ScannerPath();
    const TestPKI& pki = TestPKI::Get();
    emptyDir_ = pki.dir() + "/empty-cert-dir";
    std::filesystem::create_directories(emptyDir_);
  }

  // nginx on 127.50.0.10:443 for e2e-site.test (and e2e-proxied.test).
  void StartSite() {
    if (site_) return;
    auto started = NginxServer::Start(kSiteAddress, 443, siteCredential());
    ASSERT_TRUE(started.ok()) << started.error().message();
    site_ = std::move(started).value();
  }

  // The same site on 127.50.0.11:443, where its name does not point.
  void StartSiteMirror() {
    auto started = NginxServer::Start(kTwinAddress, 443, siteCredential());
    ASSERT_TRUE(started.ok()) << started.error().message();
    mirror_ = std::move(started).value();
  }

  // openssl s_server on 127.50.0.20:443 that speaks TLS 1.2 only (and offers h2).
  void StartTLS12() {
    // A TLS 1.2 server needs an RSA key: the client lists no curve an ECDSA
    // certificate could use.
    Credential cred = TestPKI::Get().Issue({.commonName = kE2eTls12, .dnsNames = {kE2eTls12},
                                            .rsaKey = true});
    tls12_ = StartSServer(kTls12Address, cred, {"-tls1_2", "-alpn", "h2"});
    ASSERT_TRUE(tls12_);
  }

  // openssl s_server on 127.50.0.21:443 that speaks TLS 1.3 but selects http/1.1.
  void StartHTTP11() {
    Credential cred = TestPKI::Get().Issue({.commonName = kE2eHttp11, .dnsNames = {kE2eHttp11}});
    http11_ = StartSServer(kHttp11Address, cred, {"-tls1_3", "-alpn", "http/1.1", "-groups", "X25519"});
    ASSERT_TRUE(http11_);
  }

  // haproxy on 127.50.0.40:443: takes a PROXY header (v1 or v2), then
  // forwards the bytes to nginx on 127.50.0.10:443.
  void StartProxy() {
    ASSERT_NO_FATAL_FAILURE(StartSite());
    const std::string dir = TestPKI::Get().dir();
    const std::string conf = dir + "/e2e-haproxy.cfg";
    writeFile(conf,
              "global\n"
              "  maxconn 64\n"
              "defaults\n"
              "  mode tcp\n"
              "  timeout connect 5s\n"
              "  timeout client 5s\n"
              "  timeout server 5s\n"
              "frontend proxied\n"
              "  bind " + kProxyAddress + ":443 accept-proxy\n"
              "  default_backend site\n"
              "backend site\n"
              "  server site " + kSiteAddress + ":443\n");
    auto started = StartServer({kHaproxy, "-db", "-f", conf}, dir + "/e2e-haproxy.log", kProxyAddress, 443);
    ASSERT_TRUE(started.ok()) << started.error().message();
    proxy_ = std::move(started).value();
  }

  // An in-process TLS server for `name` on address:443.
  std::unique_ptr<TLSServer> StartInProcess(const std::string& address, const std::string& name) {
    Credential cred = TestPKI::Get().Issue({.commonName = name, .dnsNames = {name}});
    auto started = TLSServer::Start({.address = address, .port = 443}, cred);
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? std::move(started).value() : nullptr;
  }

  // The environment that makes the test CA (or the root TrustOtherRoot
  // chose) the program's only trust anchor.
  testing::Environment trustEnvironment() const {
    return {.set = {{"SSL_CERT_FILE", trustFile_.empty() ? TestPKI::Get().trustFile() : trustFile_},
                    {"SSL_CERT_DIR", emptyDir_}}};
  }

  // Runs the program with `args`, trusting the test CA alone, its stdout
  // captured unless `out` says otherwise, reading `in`.
  Outcome Scan(const Lines& args, Output out = Output::Capture(), Input in = Input::Null()) {
    Outcome o = testing::RunChild(
        {.argv = testing::ScannerArgv(args),
         .env = trustEnvironment(),
         .in = std::move(in),
         .out = std::move(out)});
    EXPECT_TRUE(o.exited) << "the program died of a signal: " << o;
    return o;
  }

  // Runs jq with `filter` on `input`; returns its output, failing the test
  // when jq does.
  std::string Jq(const std::string& filter, const std::string& input, const Lines& options = {"-r"}) {
    Lines argv = {kJq};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(filter);
    Outcome o =
        testing::RunChild({.argv = argv, .env = {.unset = kTrustVariables}, .in = testing::Input::Bytes(input)});
    EXPECT_EQ(o.status, 0) << "jq failed: " << o.err << "\ninput:\n" << input;
    return o.out;
  }

  // The rows of a JSON result list, in the columns of kRowFilter.
  Lines Rows(const std::string& json) { return testing::SplitLines(Jq(kRowFilter, json)); }

  // Scans with JSON output and returns the rows; the run must succeed with
  // `err` on standard error.
  Lines ScanRows(const Lines& args, const std::string& err = "") {
    Lines withJson = {"-output", "json"};
    withJson.insert(withJson.end(), args.begin(), args.end());
    Outcome o = Scan(withJson);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, err);
    return Rows(o.out);
  }

  // A trust file holding only a root that signed none of the test servers.
  void TrustOtherRoot() {
    trustFile_ = TestPKI::Get().dir() + "/other-root.pem";
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(trustFile_.c_str(), "w"), BIO_free);
    ASSERT_TRUE(bio && PEM_write_bio_X509(bio.get(), TestPKI::Get().untrustedRoot()) == 1);
  }

  std::string TempFile(const std::string& name, const std::string& content) {
    std::string path = TestPKI::Get().dir() + "/" + name;
    writeFile(path, content);
    return path;
  }

  std::unique_ptr<TLSServer> witness_;

 private:
  static const Credential& siteCredential() {
    static const Credential cred =
        TestPKI::Get().Issue({.commonName = kE2eSite, .dnsNames = {kE2eSite, kE2eProxied}});
    return cred;
  }

  // Starts openssl s_server on address:443 with `cred` and `options`.
  std::unique_ptr<ChildProcess> StartSServer(const std::string& address, const Credential& cred,
                                              const Lines& options) {
    const TestPKI& pki = TestPKI::Get();
    const std::string stem = "e2e-s_server-" + address;
    auto [chainPath, keyPath] = pki.WritePEM(cred, stem);
    // s_server takes the leaf and the rest of the chain from separate files.
    const std::string chain = readFile(chainPath);
    const std::string endMark = "-----END CERTIFICATE-----\n";
    const size_t leafEnd = chain.find(endMark) + endMark.size();
    const std::string leafPath = pki.dir() + "/" + stem + ".leaf.pem";
    const std::string restPath = pki.dir() + "/" + stem + ".rest.pem";
    writeFile(leafPath, chain.substr(0, leafEnd));
    writeFile(restPath, chain.substr(leafEnd));
    Lines argv = {kOpenSSL, "s_server", "-accept", address + ":443", "-cert", leafPath, "-key", keyPath,
                  "-cert_chain", restPath, "-www", "-quiet"};
    argv.insert(argv.end(), options.begin(), options.end());
    auto started = StartServer(argv, pki.dir() + "/" + stem + ".log", address, 443);
    EXPECT_TRUE(started.ok()) << started.error().message();
    return started.ok() ? std::move(started).value() : nullptr;
  }

  // Declared first, so released last, after every server has stopped.
  std::unique_ptr<FarmLock> lock_;
  std::string emptyDir_;
  std::string trustFile_;
  std::unique_ptr<NginxServer> site_, mirror_;
  std::unique_ptr<ChildProcess> tls12_, http11_, proxy_;
};

const std::string kSiteByName = kE2eSite + ":443||443|true|1.3|h2|true|true|true|";

TEST_F(RunModesProcess, SiteIsFeasibleByNameAndByItsAddress) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  ASSERT_NO_FATAL_FAILURE(StartSiteMirror());
  EXPECT_EQ(ScanRows({"-allow-private", kE2eSite}), Lines{kSiteByName});
  // Reached by address, the certificate's name becomes the target, and that
  // name resolves to the address.
  EXPECT_EQ(ScanRows({"-allow-private", kSiteAddress}),
            Lines{kE2eSite + ":443|" + kSiteAddress + "|443|true|1.3|h2|true|true|true|"});
  // The same certificate on an address its name does not resolve to.
  EXPECT_EQ(ScanRows({"-allow-private", kTwinAddress + ":443"}),
            Lines{kE2eSite + ":443|" + kTwinAddress + "|443|false|1.3|h2|true|false|true|"
                  "CDN/indirect: " + kE2eSite + " does not resolve to " + kTwinAddress});
}

TEST_F(RunModesProcess, TLS12AndNoH2AreInfeasibleWithTheirReasons) {
  ASSERT_NO_FATAL_FAILURE(StartTLS12());
  ASSERT_NO_FATAL_FAILURE(StartHTTP11());
  Lines rows = ScanRows({"-allow-private", kE2eTls12, kE2eHttp11});
  std::sort(rows.begin(), rows.end());  // both infeasible: ordered by latency
  EXPECT_EQ(rows, (Lines{kE2eHttp11 + ":443||443|false|1.3|http/1.1|true|true|true|"
                         "server does not negotiate HTTP/2 (h2)",
                         kE2eTls12 + ":443||443|false|1.2|h2|true|true|true|"
                         "server does not negotiate TLS 1.3"}));
}

TEST_F(RunModesProcess, RefusedPortAndBlockedAddress) {
  Lines refused = ScanRows({"-allow-private", kRefusedAddress + ":443"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with(kRefusedAddress + ":443|" + kRefusedAddress +
                                     "|443|false|||false|false|false|connection failed: "))
      << refused[0];
  EXPECT_NE(refused[0].find("refused"), std::string::npos) << refused[0];

  // Without -allow-private nothing is dialled, by address or by name.
  ASSERT_NO_FATAL_FAILURE(StartSite());
  Lines blocked = ScanRows({kSiteAddress + ":443," + kE2eSite});
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(blocked, (Lines{kSiteAddress + ":443|" + kSiteAddress + "|443|false|||false|false|true|"
                            "connection failed: blocked private/internal address " + kSiteAddress,
                            kE2eSite + ":443||443|false|||false|false|true|"
                            "connection failed: blocked private/internal address " + kSiteAddress}));
}

TEST_F(RunModesProcess, ThreeFormats) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  ASSERT_NO_FATAL_FAILURE(StartTLS12());
  const Lines targets = {"-allow-private", kE2eTls12, kE2eSite};
  auto scan = [&](Lines options) {
    options.insert(options.end(), targets.begin(), targets.end());
    Outcome o = Scan(options);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    return o.out;
  };

  // JSON, indented by default, whatever the letter case of the format.
  for (const std::string format : {"json", "JSON"}) {
    SCOPED_TRACE(format);
    std::string json = scan({"-output", format});
    EXPECT_TRUE(json.starts_with("[\n  {\n    \"target\": \"" + kE2eSite + ":443\",\n")) << json;
    Lines rows = Rows(json);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], kSiteByName);  // feasible first
    EXPECT_EQ(Jq(".[0] | [.curveID, .certSubject, (.serverNames | join(\" \")), (.latencyMs > 0)] | join(\"|\")",
                 json),
              "X25519|" + kE2eSite + "|" + kE2eSite + " " + kE2eProxied + "|true\n");
  }
  std::string compact = scan({"-output", "json", "-indent=false"});
  EXPECT_EQ(testing::SplitLines(compact).size(), 1u);
  EXPECT_EQ(Rows(compact).size(), 2u);

  // CSV: the writer's header, then one record per row.
  platform::StringWriter header;
  ASSERT_TRUE(output::WriteCSV(header, {scanner::Result{}}).ok());
  Lines csv = testing::SplitLines(scan({"-output", "Csv"}));
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0], testing::SplitLines(header.str())[0]);
  EXPECT_TRUE(csv[1].starts_with(kE2eSite + ":443," + kE2eSite + ",,443,true,true,1.3,h2,X25519,true,true,"))
      << csv[1];
  EXPECT_TRUE(csv[2].starts_with(kE2eTls12 + ":443," + kE2eTls12 + ",,443,false,true,1.2,h2,"));
  EXPECT_TRUE(csv[2].ends_with(",server does not negotiate TLS 1.3")) << csv[2];

  // The table, also the choice for -output table given explicitly.
  for (const Lines& options : {Lines{}, Lines{"-output", "table"}}) {
    Lines table = testing::SplitLines(scan(options));
    ASSERT_EQ(table.size(), 4u);
    EXPECT_TRUE(table[0].starts_with("OK  TARGET ")) << table[0];
    EXPECT_TRUE(table[0].ends_with("  REASON")) << table[0];
    EXPECT_TRUE(table[2].starts_with("\u2714   " + kE2eSite + ":443 ")) << table[2];
    EXPECT_TRUE(table[3].starts_with("\u2717   " + kE2eTls12 + ":443 ")) << table[3];
    EXPECT_TRUE(table[3].ends_with(" server does not negotiate TLS 1.3")) << table[3];
  }
}

TEST_F(RunModesProcess, FeasibleOnly) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  ASSERT_NO_FATAL_FAILURE(StartTLS12());
  EXPECT_EQ(ScanRows({"-feasible-only", "-allow-private", kE2eTls12, kE2eSite}), Lines{kSiteByName});

  // Nothing feasible: a notice on stderr, success, and stdout is never
  // written (it is /dev/full, where any write would fail the run); also for a
  // single-target check.
  const Lines infeasible[] = {
      {"-allow-private", kE2eTls12},
      {"-allow-private", "-sni", kE2eTls12, kTls12Address + ":443"},
  };
  for (const Lines& targets : infeasible) {
    for (const std::string format : {"table", "json", "csv"}) {
      SCOPED_TRACE(format + " " + targets.back());
      Lines args = {"-feasible-only", "-output", format};
      args.insert(args.end(), targets.begin(), targets.end());
      Outcome o = Scan(args, Output::File("/dev/full"));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.err, "no results\n");
    }
  }
  // Without the filter the single-target check prints its one row.
  EXPECT_EQ(ScanRows({"-allow-private", "-sni", kE2eTls12, kTls12Address + ":443"}),
            Lines{kTls12Address + ":443|" + kTls12Address +
                  "|443|false|1.2|h2|true|true|true|server does not negotiate TLS 1.3"});
}

TEST_F(RunModesProcess, TargetFileAfterArguments) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  ASSERT_NO_FATAL_FAILURE(StartTLS12());
  ASSERT_NO_FATAL_FAILURE(StartHTTP11());
  const std::string file = TempFile("e2e-targets.txt", "\xEF\xBB\xBF# camouflage candidates\r\n" +
                                                           kE2eTls12 + ":443\r\n"
                                                           "\r\n"
                                                           "   # e2e-unused.test\r\n" +
                                                           kE2eHttp11 + " , " + kRefusedAddress + "\r\n");
  // -port goes to every target without a port, each of a file line's
  // included: e2e-http11.test is probed on 8443, where nothing listens.
  Lines rows = ScanRows({"-allow-private", "-port", "8443", "-input", file, kE2eSite + ":443"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], kSiteByName);
  std::sort(rows.begin() + 1, rows.end());
  EXPECT_TRUE(rows[1].starts_with(kRefusedAddress + ":8443|" + kRefusedAddress +
                                  "|8443|false|||false|false|false|connection failed: "))
      << rows[1];
  EXPECT_TRUE(rows[2].starts_with(kE2eHttp11 + ":8443||8443|false|||false|false|false|connection failed: "))
      << rows[2];
  EXPECT_TRUE(rows[3].starts_with(kE2eTls12 + ":443||443|false|1.2|h2|")) << rows[3];
}

// A name written in three letter cases is one target, shown as first
// written; a pasted URL is refused with what to give instead.
TEST_F(RunModesProcess, TargetsAsOperatorsWriteThem) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  EXPECT_EQ(ScanRows({"-allow-private", "E2E-SITE.TEST", kE2eSite, "E2e-Site.Test"}),
            Lines{"E2E-SITE.TEST:443||443|true|1.3|h2|true|true|true|"});
  EXPECT_EQ(ScanRows({"-allow-private", "https://" + kE2eSite + "/", kE2eSite}),
            (Lines{kSiteByName, "https://" + kE2eSite + "/||0|false|||false|false|false|invalid target "
                                "\"https://" + kE2eSite + "/\": give the host name (" + kE2eSite + "), not a URL"}));
}

TEST_F(RunModesProcess, SNIChecksOneTargetAndRefusesTwoBeforeAnyConnection) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  EXPECT_EQ(ScanRows({"-allow-private", "-sni", kE2eSite, kSiteAddress + ":443"}),
            Lines{kSiteAddress + ":443|" + kSiteAddress + "|443|true|1.3|h2|true|true|true|"});

  // Errors found before the scan leave the witness untouched.
  witness_ = StartInProcess(kWitnessAddress, "e2e-witness.test");
  ASSERT_TRUE(witness_);
  const std::string missing = TestPKI::Get().dir() + "/no-such-targets.txt";
  const struct {
    Lines args;
    std::string err;
  } cases[] = {
      {{"-allow-private", "-sni", kE2eSite, kWitnessAddress + ":443", kSiteAddress + ":443"},
       "error: --sni can only be used with a single target\n"},
      {{"-allow-private", "-sni", kE2eSite, kWitnessAddress + ":443," + kSiteAddress + ":443"},
       "error: --sni can only be used with a single target\n"},
      {{"-allow-private", "-input", missing, kWitnessAddress + ":443"},
       "error: reading --input: open " + missing + ": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Outcome o = Scan(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
  witness_->Stop();
  EXPECT_EQ(witness_->accepted(), 0);
}

TEST_F(RunModesProcess, ProxyHeaderOnlyWithXver) {
  ASSERT_NO_FATAL_FAILURE(StartProxy());
  for (const std::string version : {"1", "2"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(ScanRows({"-allow-private", "-xver", version, kE2eProxied}),
              Lines{kE2eProxied + ":443||443|true|1.3|h2|true|true|true|"});
    EXPECT_EQ(ScanRows({"-allow-private", "-xver", version, "-sni", kE2eSite, kProxyAddress + ":443"}),
              Lines{kProxyAddress + ":443|" + kProxyAddress + "|443|true|1.3|h2|true|true|true|"});
  }
  // Without a header haproxy takes the ClientHello for a bad one and closes;
  // with two targets the batch scan sends none either, and says so.
  const std::string batchNotice =
      "notice: -xver applies to a single-target check only; no PROXY header is sent to the 2 targets of this "
      "batch scan\n";
  for (const auto& [args, err] :
       {std::pair{Lines{"-allow-private", kE2eProxied}, std::string()},
        std::pair{Lines{"-allow-private", "-xver", "1", kE2eProxied, kRefusedAddress}, batchNotice}}) {
    Lines rows = ScanRows(args, err);
    ASSERT_GE(rows.size(), 1u);
    EXPECT_TRUE(rows[0].starts_with(kE2eProxied + ":443||443|false|||false|false|true|TLS handshake failed: "))
        << rows[0];
  }
}

// Only inside the namespace may the built-in candidates be probed: there
// their names resolve nowhere.
TEST_F(RunModesProcess, NoTargetScansTheBuiltInCandidates) {
  const std::string empty = "notice: the targets given are empty; probing the 10 built-in candidates\n";
  const std::string xver =
      "notice: -xver applies to a single-target check only; no PROXY header is sent to the 10 targets of this "
      "batch scan\n";
  for (const auto& [args, err] : {std::pair{Lines{" , ,"}, empty}, std::pair{Lines{"-sni", kE2eSite}, std::string()},
                                  std::pair{Lines{"-xver", "1", ""}, empty + xver}}) {
    SCOPED_TRACE(args.back());
    Lines rows = ScanRows(args, err);
    EXPECT_EQ(rows.size(), 10u);
    for (const std::string& row : rows) {
      // name:443, probed by name, failing at the lookup
      size_t end = row.find('|');
      EXPECT_TRUE(row.substr(0, end).ends_with(":443")) << row;
      EXPECT_TRUE(row.substr(end).starts_with("||443|false|||false|false|false|connection failed: ")) << row;
    }
  }
}

TEST_F(RunModesProcess, RangeKeepsOneRowPerCertificateName) {
  auto a1 = StartInProcess(testnet::kRunModes.At(1, 1), kE2eRange);
  auto a2 = StartInProcess(testnet::kRunModes.At(1, 2), kE2eRange);
  auto cdn = StartInProcess(testnet::kRunModes.At(1, 5), kE2eRangeCdn);
  ASSERT_TRUE(a1 && a2 && cdn);
  // The other 13 addresses refuse and leave no row.
  EXPECT_EQ(ScanRows({"-allow-private", "-disc-timeout", "3s", testnet::kRunModes.At(1, 0) + "/28"}),
            (Lines{kE2eRange + ":443|" + testnet::kRunModes.At(1, 2) + "|443|true|1.3|h2|true|true|true|",
                   kE2eRangeCdn + ":443|" + testnet::kRunModes.At(1, 5) + "|443|false|1.3|h2|true|false|true|"
                   "CDN/indirect: " + kE2eRangeCdn + " does not resolve to " + testnet::kRunModes.At(1, 5)}));
  for (TLSServer* s : {a1.get(), a2.get(), cdn.get()}) {
    s->Stop();
    EXPECT_EQ(s->handshakes(), 1) << s->address();
    EXPECT_EQ(s->serverNames(), Lines{""}) << s->address();  // discovery sends no server name
  }
}

TEST_F(RunModesProcess, TrustStoreComesFromSSLCertFile) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  ASSERT_NO_FATAL_FAILURE(TrustOtherRoot());
  Lines rows = ScanRows({"-allow-private", kE2eSite});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].starts_with(kE2eSite + ":443||443|false|1.3|h2|false|true|true|certificate not trusted: "))
      << rows[0];
}

// The one-liner the README gives scripts.
TEST_F(RunModesProcess, JqPicksTheFeasibleNames) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  ASSERT_NO_FATAL_FAILURE(StartTLS12());
  Outcome o = Scan({"-output", "json", "-allow-private", kE2eTls12, kE2eSite, kRefusedAddress});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Jq(".[] | select(.feasible) | .host", o.out), kE2eSite + "\n");
}

// JSON lines: one compact object per line with the members of -output json,
// a line per probe (a target named twice gives two), so once collapsed by
// target they are the rows of -output json. Each target here gives rows
// that differ in latency at most, so the comparison does not depend on
// which of two equal rows was faster.
TEST_F(RunModesProcess, JsonLinesAreTheJsonRowsUncollapsed) {
  ASSERT_NO_FATAL_FAILURE(StartSite());
  ASSERT_NO_FATAL_FAILURE(StartTLS12());
  ASSERT_NO_FATAL_FAILURE(StartHTTP11());
  const Lines targets = {"-allow-private", kE2eSite, kE2eTls12, kHttp11Address,
                         kRefusedAddress,    "bad_name.test", kE2eSite, kTls12Address + "/31"};
  Lines withJson = {"-output", "json"};
  withJson.insert(withJson.end(), targets.begin(), targets.end());
  Outcome json = Scan(withJson);
  ASSERT_EQ(json.status, 0) << json.err;
  Lines withLines = {"-output", "jsonl"};
  withLines.insert(withLines.end(), targets.begin(), targets.end());
  Outcome lines = Scan(withLines);
  ASSERT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(lines.err, "");

  // The range's two addresses serve e2e-tls12.test and e2e-http11.test again.
  const Lines each = testing::SplitLines(lines.out);
  ASSERT_EQ(each.size(), 8u) << lines.out;
  for (const std::string& line : each) {
    EXPECT_TRUE(line.starts_with("{\"target\":\"") && line.ends_with("}")) << line;
    EXPECT_EQ(Jq("keys_unsorted | join(\",\")", line), Jq(".[0] | keys_unsorted | join(\",\")", json.out));
  }
  // Collapsed by target and ordered alike, the rows are the same; the range
  // rows carry their address where the named rows do not, so compare the
  // columns both share.
  const std::string collapse =
      "group_by(.target) | map(sort_by(.ip) | .[0]) | sort_by(.target) | .[] | "
      "[.target, .port, .feasible, .tlsVersion, .alpn, .certValid, .reason] | map(tostring) | join(\"|\")";
  EXPECT_EQ(Jq(collapse, lines.out, {"-r", "-s"}), Jq(collapse, json.out));
  EXPECT_EQ(Jq(collapse, lines.out, {"-r", "-s"}),
            kRefusedAddress + ":443|443|false|||false|connection failed: dial tcp " + kRefusedAddress +
                ":443: connect: connection refused\n"
                "bad_name.test|0|false|||false|invalid target host: invalid host \"bad_name.test\"\n" +
                kE2eHttp11 + ":443|443|false|1.3|http/1.1|true|server does not negotiate HTTP/2 (h2)\n" +
                kE2eSite + ":443|443|true|1.3|h2|true|\n" +
                kE2eTls12 + ":443|443|false|1.2|h2|true|server does not negotiate TLS 1.3\n");

  // Only the feasible lines with -feasible-only; "no results" when none.
  Outcome feasible = Scan({"-output", "jsonl", "-feasible-only", "-allow-private", kE2eSite, kE2eTls12});
  EXPECT_EQ(testing::SplitLines(feasible.out).size(), 1u);
  Outcome none = Scan({"-output", "jsonl", "-feasible-only", "-allow-private", kE2eTls12});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "no results\n");
}

// The wizard answered on standard input, as a script would: two targets,
// "y" for the feasible rows only, and the table. The unreachable address is
// filtered out; every line ends in a line feed alone, also on Windows.
TEST_F(RunModesProcess, WizardOnStandardInput) {
  auto site = StartInProcess(testnet::kWizardStdin.At(10), kE2eWizard);
  ASSERT_TRUE(site);
  Outcome o = Scan({}, Output::Capture(), Input::Bytes(kE2eWizard + ", " + testnet::kWizardStdin.At(11) + "\ny\n\n"));
  ASSERT_EQ(o.status, 0) << o;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out.find('\r'), std::string::npos) << o;
  EXPECT_TRUE(o.out.starts_with("======")) << o;
  const size_t table = o.out.find("Starting scan...\n");
  ASSERT_NE(table, std::string::npos) << o;
  const Lines lines = testing::SplitLines(o.out.substr(table));
  ASSERT_EQ(lines.size(), 5u) << o;  // the line above, a rule, header, rule, one row
  EXPECT_TRUE(lines[2].starts_with("OK  TARGET                          SNI")) << lines[2];
  EXPECT_TRUE(lines[4].starts_with("✔   " + kE2eWizard + ":443             " + kE2eWizard + "                -    "
                                   "            1.3  h2    X25519          true   ✔    "))
      << lines[4];
}

// Ctrl-C in the wizard keeps the blocks already scanned: of two ranges, the
// first holds a site and finishes, the second holds an address that accepts
// and never speaks, so its scan is under way when the interrupt comes. The
// rows found so far are printed as the wizard prints its results (CSV here),
// then the interrupted line, with the status of Ctrl-C. Under Wine the
// signal reaches the Windows program as a console Ctrl-C.
TEST_F(RunModesProcess, WizardInterruptedKeepsTheBlocksScanned) {
  auto site = StartInProcess(testnet::kLocateFound.At(1), kE2eWizard);
  ASSERT_TRUE(site);
  Credential cred = TestPKI::Get().Issue({.commonName = "stall.test"});
  auto stall =
      TLSServer::Start({.address = testnet::kAnycast.At(7), .port = 443, .mode = testing::ServerMode::kStall}, cred);
  ASSERT_TRUE(stall.ok()) << stall.error().message();
  auto child = ChildProcess::Start(
      {.argv = testing::ScannerArgv({}),
       .env = trustEnvironment(),
       .in = Input::Bytes("198.18.0.0/25, 198.18.0.128/25\nn\n3\n")});
  ASSERT_TRUE(child.ok()) << child.error().message();
  ASSERT_TRUE((*child)->ReadUntil([&] { return (*stall)->accepted() > 0; }, std::chrono::seconds(60)))
      << (*child)->out();
  ::kill((*child)->pid(), SIGINT);
  Outcome o = (*child)->Wait();
  ASSERT_TRUE(o.exited) << o;
  EXPECT_EQ(o.status, 130) << o;
  EXPECT_NE(o.out.find("\r  [1/1] ✓ 198.18.0.0/25  —  0 feasible"), std::string::npos) << o;
  EXPECT_EQ(o.out.find("✓ 198.18.0.128/25"), std::string::npos) << o;
  // The progress line of the second range is blanked before the results.
  const size_t header = o.out.find("\rtarget,host,ip,port,feasible,");
  ASSERT_NE(header, std::string::npos) << o;
  const Lines rows = testing::SplitLines(o.out.substr(header + 1));
  ASSERT_EQ(rows.size(), 2u) << o;
  EXPECT_TRUE(
      rows[1].starts_with(kE2eWizard + ":443," + kE2eWizard + "," + testnet::kLocateFound.At(1) + ",443,false,"))
      << rows[1];
  EXPECT_TRUE(std::regex_match(o.err, std::regex("interrupted: (12[89]|1[3-9]\\d|2[0-4]\\d|25[0-5]) of 256 "
                                                 "probes finished\n")))
      << o;
}

// Ctrl-C while the wizard waits for an answer ends it at once with the
// status of Ctrl-C, and it prints nothing after the question.
TEST_F(RunModesProcess, WizardInterruptedAtAQuestionEndsAtOnce) {
  VIRELLE_SKIP_FOR_WINDOWS_PROGRAM("its standard input is a Linux FIFO, which stays open without an answer");
#if defined(__SANITIZE_THREAD__)
  // The program under test is built with the test: ThreadSanitizer holds a
  // signal back until the thread's blocking read of the answer returns, so
  // the handler never runs while the question waits.
  GTEST_SKIP() << "ThreadSanitizer defers signals that arrive during a blocking read";
#endif
  const std::string fifo = TestPKI::Get().dir() + "/wizard-answers-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // Open for reading and writing, so neither end waits for the other and
  // the program never reads an end of file.
  UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid()) << std::strerror(errno);
  auto child = ChildProcess::Start({.argv = testing::ScannerArgv({}), .env = trustEnvironment(), .in = Input::File(fifo)});
  ASSERT_TRUE(child.ok()) << child.error().message();
  const std::string question = "[Press Enter to use built-in default candidates]: ";
  ASSERT_TRUE((*child)->ReadUntil([&] { return (*child)->out().ends_with(question); }, std::chrono::seconds(30)))
      << (*child)->out();
  ::kill((*child)->pid(), SIGINT);
  Outcome o = (*child)->Wait();
  ::unlink(fifo.c_str());
  EXPECT_TRUE(o.exited) << o;
  EXPECT_EQ(o.status, 130) << o;
  EXPECT_TRUE(o.out.ends_with(question)) << o;
  EXPECT_EQ(o.err, "") << o;
}

}  // namespace
}  // namespace virelle::cli
