// Test labels: posix
#include "scanner/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "netsafe/dialer.h"
#include "platform/library/resolver.h"
#include "support/dns_server.h"
#include "support/netns.h"
#include "support/nginx.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"
#include "test_config.h"

namespace virelle::scanner {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::Credential;
using testing::LeafSpec;
using testing::ServerMode;
using testing::TestPKI;
using testing::TLSServer;
using testing::StartServerOrFail;
using testing::TLSServerConfig;
using testnet::kProbeCdn;
using testnet::kProbeCnOnly;
using testnet::kProbeDirect;
using testnet::kProbeExpired;
using testnet::kProbeFeasible;
using testnet::kProbeHttp11;
using testnet::kProbeHybrid;
using testnet::kProbeIpCheck;
using testnet::kProbeMismatch;
using testnet::kProbeNginx;
using testnet::kProbeNoAlpn;
using testnet::kProbeP256;
using testnet::kProbeProxy;
using testnet::kProbeTls12;
using testnet::kProbeTls12RsaKex;
using testnet::kProbeUntrusted;

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

Scanner scanner(bool allowPrivate = true, Duration timeout = 5s) {
  Config cfg = TestConfig(1, timeout);
  cfg.AllowPrivate = allowPrivate;
  return New(cfg);
}

Credential issue(const LeafSpec& leafSpec) { return TestPKI::Get().Issue(leafSpec); }


time_t fixedExpiry() {
  struct tm when {};
  when.tm_year = 2035 - 1900;
  when.tm_mon = 4;
  when.tm_mday = 6;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  return timegm(&when);
}

std::string withPort(const std::string& host, int port) { return host + ":" + std::to_string(port); }

// ---- Pure helpers ----------------------------------------------------------

TEST(CurveName, NamesKnownGroupsAndHexForOthers) {
  struct Case {
    uint16_t group;
    const char* name;
  } cases[] = {
      {0, ""},         {23, "P-256"},  {24, "P-384"},        {25, "P-521"},
      {29, "X25519"},  {4588, "X25519MLKEM768"},            {30, "0x001e"},
      {256, "0x0100"}, {0xabcd, "0xabcd"}, {1, "0x0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    EXPECT_EQ(curveName(c.group), c.name);
  }
}

TEST(TLSVersionName, NamesTheFourVersions) {
  struct Case {
    uint16_t version;
    const char* name;
  } cases[] = {
      {0x0301, "1.0"}, {0x0302, "1.1"}, {0x0303, "1.2"},     {0x0304, "1.3"},
      {0x0300, "unknown"}, {0x0305, "unknown"}, {0, "unknown"}, {0x7f1c, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(tlsVersionName(c.version), c.name);
  }
}

TEST(FilterUsableSANs, TrimsAndDropsEmptyAndWildcardNames) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  } cases[] = {
      {{}, {}},
      {{"*.a.test"}, {}},
      {{"b.test", " c.test\t", "", "  ", "*.d.test", " *.e.test", "f.test"}, {"b.test", "c.test", "f.test"}},
      {{"*", "*x.test", "a*.test"}, {}},
      {{"\xc2\xa0g.test\xe2\x80\x83"}, {"g.test"}},  // Unicode blanks count as white space
      // Only what NormalizeHost keeps as a host name, and no address.
      {{"esc\x1b[31m.test", "cr\r\nlf.test", std::string("nul\0.test", 9), "a b.test", "under_score.test", "[br.test]"}, {}},
      {{std::string(254, 'a'), std::string(253, 'a')}, {std::string(253, 'a')}},
      {{"198.18.0.107", "::1", "2001:db8::1", "0177.0.0.1", "0x7f.1", "127.1", "2130706433"}, {}},
      {{"ok.test", "1.2.3.4", "Mixed-Case.Test", "256.1.1.1.test", "x.0x1g"},
       {"ok.test", "Mixed-Case.Test", "256.1.1.1.test", "x.0x1g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(filterUsableSANs(c.in), c.out);
  }
}

TEST(FirstUsableName, PrefersTheCommonNameThenTheFirstUsableDNSName) {
  struct Case {
    LeafSpec leafSpec;
    const char* name;
  } cases[] = {
      {{.commonName = " cn.test ", .dnsNames = {"dns.test"}}, "cn.test"},
      {{.commonName = "*.cn.test", .dnsNames = {"*.x.test", " ", " dns.test ", "later.test"}}, "dns.test"},
      {{.commonName = "", .dnsNames = {"dns.test"}}, "dns.test"},
      {{.commonName = "  ", .dnsNames = {"*.only.test"}}, ""},
      {{.commonName = "", .dnsNames = {}}, ""},
      {{.commonName = "127.30.9.9"}, ""},
      {{.commonName = "198.18.0.107", .dnsNames = {"2130706433", "dns.test"}, .ipAddresses = {"198.18.0.107"}},
       "dns.test"},
      {{.commonName = "bad\x1b.test", .dnsNames = {std::string(300, 'a'), "ok.test"}}, "ok.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Credential cred = issue(c.leafSpec);
    EXPECT_EQ(firstUsableName(platform::DecodeCertificate(platform::EncodeDER(cred.leaf())).value()), c.name);
  }
  EXPECT_EQ(firstUsableName(platform::Certificate{}), "");
}

TEST(DecideVerdict, RanksTheReasons) {
  Result all;
  all.TLS13 = all.H2 = all.X25519 = all.CertValid = all.DirectIP = true;
  all.IP = "127.30.9.9";
  struct Case {
    const char* what;
    void (*change)(Result&);
    bool feasible;
    const char* reason;
  } cases[] = {
      {"all good", [](Result&) {}, true, ""},
      {"indirect first", [](Result& r) { r.DirectIP = r.TLS13 = r.H2 = r.X25519 = false; }, false,
       "CDN/indirect: name.test does not resolve to 127.30.9.9"},
      {"then TLS 1.3", [](Result& r) { r.TLS13 = r.H2 = r.X25519 = false; }, false,
       "server does not negotiate TLS 1.3"},
      {"then h2", [](Result& r) { r.H2 = r.X25519 = false; }, false, "server does not negotiate HTTP/2 (h2)"},
      {"then X25519", [](Result& r) { r.X25519 = false; }, false, "server did not use X25519 key exchange"},
      {"an earlier reason stays",
       [](Result& r) {
         r.CertValid = r.DirectIP = false;
         r.Reason = "certificate not trusted: hostname mismatch";
       },
       false, "certificate not trusted: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = all;
    c.change(r);
    decideVerdict(r, "name.test");
    EXPECT_EQ(r.Feasible, c.feasible);
    EXPECT_EQ(r.Reason, c.reason);
  }
}

TEST(ScanOne, RefusesInvalidTargetsAndOverrides) {
  Scanner s = scanner();
  platform::ErrorOr<Result> empty = s.ScanOne(" ", "", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "target is required");
  platform::ErrorOr<Result> badPort = s.ScanOne("a.test:0", "", 0);
  ASSERT_FALSE(badPort.ok());
  EXPECT_EQ(badPort.error().message(), "invalid target port");
  platform::ErrorOr<Result> badSni = s.ScanOne("a.test", "bad_name", 0);
  ASSERT_FALSE(badSni.ok());
  EXPECT_EQ(badSni.error().message(), "invalid SNI: invalid host \"bad_name\"");
}

// ---- Against real servers --------------------------------------------------

TEST(ProbeByName, FeasibleServerFillsEveryField) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = kProbeFeasible,
                           .dnsNames = {kProbeFeasible, "*.probe-feasible.test", " www.probe-feasible.test "},
                           .notAfter = fixedExpiry()});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(1), .port = 443}, cred);
  ASSERT_TRUE(server);

  platform::ErrorOr<Result> got = scanner().ScanOne(kProbeFeasible, "", 0);
  ASSERT_TRUE(got.ok()) << got.error().message();
  Result want;
  want.Target = kProbeFeasible + ":443";
  want.Host = kProbeFeasible;
  want.Port = 443;
  want.Feasible = true;
  want.PrivateTarget = true;  // loopback, reached because private targets are allowed
  want.DirectIP = true;
  want.TLS13 = true;
  want.TLSVersion = "1.3";
  want.H2 = true;
  want.ALPN = "h2";
  want.X25519 = true;
  want.CurveID = "X25519";
  want.CertValid = true;
  want.CertChainValid = true;
  want.CertSubject = kProbeFeasible;
  want.CertIssuer = "Virelle Test Org";
  want.NotAfter = "2035-05-06T07:08:09Z";
  want.ServerNames = std::vector<std::string>{kProbeFeasible, "www.probe-feasible.test"};
  ASSERT_TRUE(got->Latency);
  EXPECT_EQ(got->LatencyMs, std::chrono::duration_cast<std::chrono::milliseconds>(*got->Latency).count());
  want.LatencyMs = got->LatencyMs;
  want.Latency = got->Latency;
  EXPECT_EQ(*got, want);
  server->Stop();
  EXPECT_THAT(server->serverNames(), ElementsAre(kProbeFeasible));
}

TEST(ProbeByAddress, NameFromTheCertificateThatResolvesBackIsFeasible) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = kProbeDirect, .dnsNames = {kProbeDirect}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(2)}, cred);
  ASSERT_TRUE(server);

  Result got = scanner().probeAddr(testnet::kProbe.At(2), server->port(), "", 5s, 0);
  EXPECT_EQ(got.Reason, "");
  EXPECT_TRUE(got.Feasible);
  EXPECT_TRUE(got.DirectIP);
  EXPECT_EQ(got.IP, testnet::kProbe.At(2));
  EXPECT_EQ(got.Host, kProbeDirect);
  EXPECT_EQ(got.Target, withPort(kProbeDirect, server->port()));
  EXPECT_TRUE(got.CertValid);
  server->Stop();
  EXPECT_THAT(server->serverNames(), ElementsAre("")) << "no SNI for an address";
}

TEST(ProbeByAddress, NameThatResolvesElsewhereIsIndirect) {
  VIRELLE_REQUIRE_NETNS();
  // The hosts file maps probe-cdn.test to 127.30.0.4, not to this server.
  Credential cred = issue({.commonName = kProbeCdn, .dnsNames = {kProbeCdn}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(3)}, cred);
  ASSERT_TRUE(server);

  Result got = scanner().probeAddr(testnet::kProbe.At(3), server->port(), "", 5s, 0);
  EXPECT_EQ(got.Reason, "CDN/indirect: " + kProbeCdn + " does not resolve to " + testnet::kProbe.At(3));
  EXPECT_FALSE(got.Feasible);
  EXPECT_FALSE(got.DirectIP);
  EXPECT_TRUE(got.CertValid);
  EXPECT_EQ(got.Host, kProbeCdn);
  EXPECT_EQ(got.Target, withPort(kProbeCdn, server->port()));
  EXPECT_EQ(got.IP, testnet::kProbe.At(3));
}

TEST(ProbeByAddress, WildcardOnlyCertificateHasNoUsableName) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = "", .dnsNames = {"*.wild.test", " "}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(12)}, cred);
  ASSERT_TRUE(server);

  Result got = scanner().probeAddr(testnet::kProbe.At(12), server->port(), "", 5s, 0);
  EXPECT_EQ(got.Reason, "no usable domain in certificate");
  EXPECT_FALSE(got.Feasible);
  EXPECT_TRUE(got.DirectIP);
  EXPECT_FALSE(got.CertChainValid);
  EXPECT_FALSE(got.CertValid);
  EXPECT_EQ(got.CertSubject, "*.wild.test");
  EXPECT_EQ(got.Target, withPort(testnet::kProbe.At(12), server->port()));
  EXPECT_EQ(got.Host, testnet::kProbe.At(12));
  ASSERT_TRUE(got.ServerNames.has_value());
  EXPECT_TRUE(got.ServerNames->empty());
  EXPECT_TRUE(got.TLS13);
}

// A server probed without SNI chooses only among names a target could have:
// names with control bytes, over-long names and addresses in any form are
// neither looked up nor printed as the target; the certificate's own text
// stays in CertSubject.
TEST(ProbeByAddress, HostileCertificateNamesAreNotUsed) {
  VIRELLE_REQUIRE_NETNS();
  std::string longName;
  while (longName.size() < 4000) longName += "label.";
  longName += "test";
  struct Case {
    const char* name;
    LeafSpec leafSpec;
    std::string usable;  // empty: none
  };
  const Case cases[] = {
      {"control bytes", {.commonName = "esc\x1b[2J.test", .dnsNames = {"cr\r\nlf.test", "tab\tin.test"}}, ""},
      // A common name may hold at most 64 characters; a DNS name any number.
      {"4000 bytes", {.commonName = "", .dnsNames = {longName}}, ""},
      {"an IP common name with an IP SAN",
       {.commonName = "198.18.0.107", .dnsNames = {"198.18.0.107"}, .ipAddresses = {"198.18.0.107"}},
       ""},
      {"numbers that read as addresses",
       {.commonName = "0177.0.0.1", .dnsNames = {"0x7f.1", "127.1", "2130706433", "[::1]"}},
       ""},
      {"the first good name after bad ones",
       {.commonName = "bad name.test", .dnsNames = {"ctl\x01.test", "*.wild.test", "probe-named.test"}},
       "probe-named.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Credential cred = issue(c.leafSpec);
    auto server = StartServerOrFail({.address = testnet::kProbe.At(23)}, cred);
    if (!server) continue;
    const std::string address = withPort(testnet::kProbe.At(23), server->port());

    Result got = scanner().probeAddr(testnet::kProbe.At(23), server->port(), "", 5s, 0);
    EXPECT_EQ(got.TLSVersion, "1.3");
    EXPECT_EQ(got.CertSubject, c.leafSpec.commonName.empty() ? c.leafSpec.dnsNames.front() : c.leafSpec.commonName);
    ASSERT_TRUE(got.ServerNames.has_value());
    if (c.usable.empty()) {
      EXPECT_EQ(got.Reason, "no usable domain in certificate");
      EXPECT_EQ(got.Target, address);
      EXPECT_EQ(got.Host, testnet::kProbe.At(23));
      EXPECT_THAT(*got.ServerNames, ::testing::IsEmpty());
    } else {
      // Resolves nowhere, so the name is looked up and leads elsewhere.
      EXPECT_EQ(got.Reason, "CDN/indirect: " + c.usable + " does not resolve to " + testnet::kProbe.At(23));
      EXPECT_EQ(got.Target, withPort(c.usable, server->port()));
      EXPECT_EQ(got.Host, c.usable);
      EXPECT_THAT(*got.ServerNames, ElementsAre(c.usable));
      EXPECT_TRUE(got.CertValid);
    }
  }
}

TEST(ProbeByName, ReportsWhatTheServerFallsShortOn) {
  VIRELLE_REQUIRE_NETNS();
  struct Case {
    std::string name;
    LeafSpec leafSpec;
    TLSServerConfig config;
    const char* reason;
    const char* tlsVersion;
    const char* alpn;
    const char* curve;
    bool certValid;
    bool chainValid;
    const char* issuer;
  } cases[] = {
      {kProbeTls12, {.commonName = kProbeTls12, .dnsNames = {kProbeTls12}, .rsaKey = true},
       {.address = testnet::kProbe.At(5), .maxVersion = TLS1_2_VERSION},
       "server does not negotiate TLS 1.3", "1.2", "h2", "X25519", true, true, "Virelle Test Org"},
      // A TLS 1.2 server without X25519 falls back to RSA key transport: no group.
      {kProbeTls12RsaKex,
       {.commonName = kProbeTls12RsaKex, .dnsNames = {kProbeTls12RsaKex}, .rsaKey = true},
       {.address = testnet::kProbe.At(19), .maxVersion = TLS1_2_VERSION, .groups = "P-256"},
       "server does not negotiate TLS 1.3", "1.2", "h2", "", true, true, "Virelle Test Org"},
      {kProbeHttp11, {.commonName = kProbeHttp11, .dnsNames = {kProbeHttp11}},
       {.address = testnet::kProbe.At(6), .alpn = {"http/1.1"}},
       "server does not negotiate HTTP/2 (h2)", "1.3", "http/1.1", "X25519", true, true, "Virelle Test Org"},
      {kProbeNoAlpn, {.commonName = kProbeNoAlpn, .dnsNames = {kProbeNoAlpn}},
       {.address = testnet::kProbe.At(7), .alpn = {}},
       "server does not negotiate HTTP/2 (h2)", "1.3", "", "X25519", true, true, "Virelle Test Org"},
      {kProbeUntrusted,
       {.commonName = kProbeUntrusted, .dnsNames = {kProbeUntrusted},
        .issuer = testing::Issuer::kUntrustedRoot},
       {.address = testnet::kProbe.At(8)},
       "certificate not trusted: unable to get local issuer certificate", "1.3", "h2", "X25519", false, false,
       "Untrusted Test Root"},
      {kProbeMismatch, {.commonName = "other.test", .dnsNames = {"other.test"}},
       {.address = testnet::kProbe.At(11)},
       "certificate not trusted: hostname mismatch", "1.3", "h2", "X25519", false, true, "Virelle Test Org"},
      {kProbeExpired,
       {.commonName = kProbeExpired, .dnsNames = {kProbeExpired}, .expired = true},
       {.address = testnet::kProbe.At(17)},
       "certificate not trusted: certificate has expired", "1.3", "h2", "X25519", false, false,
       "Virelle Test Org"},
      {kProbeCnOnly, {.commonName = kProbeCnOnly}, {.address = testnet::kProbe.At(18)},
       "certificate not trusted: hostname mismatch", "1.3", "h2", "X25519", false, true, "Virelle Test Org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Credential cred = issue(c.leafSpec);
    auto server = StartServerOrFail(c.config, cred);
    ASSERT_TRUE(server);
    platform::ErrorOr<Result> got = scanner().ScanOne(withPort(c.name, server->port()), "", 0);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Reason, c.reason);
    EXPECT_FALSE(got->Feasible);
    EXPECT_EQ(got->TLSVersion, c.tlsVersion);
    EXPECT_EQ(got->TLS13, std::string(c.tlsVersion) == "1.3");
    EXPECT_EQ(got->ALPN, c.alpn);
    EXPECT_EQ(got->H2, std::string(c.alpn) == "h2");
    EXPECT_EQ(got->CurveID, c.curve);
    EXPECT_EQ(got->X25519, std::string(c.curve) == "X25519");
    EXPECT_EQ(got->CertValid, c.certValid);
    EXPECT_EQ(got->CertChainValid, c.chainValid);
    EXPECT_EQ(got->CertIssuer, c.issuer);
    EXPECT_TRUE(got->DirectIP) << "a name is never checked for indirection";
    EXPECT_EQ(got->Host, c.name);
    EXPECT_TRUE(got->ServerNames.has_value());
  }
}

TEST(ProbeByName, ServerWithoutX25519FailsTheHandshake) {
  VIRELLE_REQUIRE_NETNS();
  // The client offers X25519 (and X25519MLKEM768 where available) and nothing
  // else, so a TLS 1.3 server limited to P-256 shares no group with it.
  Credential cred = issue({.commonName = kProbeP256, .dnsNames = {kProbeP256}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(13), .groups = "P-256"}, cred);
  ASSERT_TRUE(server);

  platform::ErrorOr<Result> got = scanner().ScanOne(withPort(kProbeP256, server->port()), "", 0);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The alert's wording depends on the OpenSSL version ("sslv3 alert ...",
  // "ssl/tls alert ..."); the hint names the groups offered.
  EXPECT_THAT(got->Reason, ::testing::MatchesRegex(
                               "TLS handshake failed: (sslv3|ssl/tls) alert handshake failure \\(the server accepts "
                               "none of the offered groups X25519( and X25519MLKEM768)?, or no offered cipher\\)"));
  EXPECT_EQ(got->CurveID, "");
  EXPECT_EQ(got->TLSVersion, "");
  EXPECT_EQ(got->LatencyMs, 0);
  EXPECT_FALSE(got->ServerNames.has_value());
  EXPECT_FALSE(got->DirectIP);
}

TEST(ProbeByName, HybridKeyExchangeCountsAsX25519) {
  VIRELLE_REQUIRE_NETNS();
  if (platform::ClientGroupsList().find("X25519MLKEM768") == std::string::npos) {
    GTEST_SKIP() << "this OpenSSL has no X25519MLKEM768";
  }
  Credential cred = issue({.commonName = kProbeHybrid, .dnsNames = {kProbeHybrid}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(21), .groups = "X25519MLKEM768"}, cred);
  ASSERT_TRUE(server);

  platform::ErrorOr<Result> got = scanner().ScanOne(withPort(kProbeHybrid, server->port()), "", 0);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Reason, "");
  EXPECT_TRUE(got->Feasible);
  EXPECT_EQ(got->CurveID, "X25519MLKEM768");
  EXPECT_TRUE(got->X25519);
}

TEST(ProbeByAddress, BlockedAddressIsRefusedWithoutAConnection) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = "blocked.test", .dnsNames = {"blocked.test"}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(9)}, cred);
  ASSERT_TRUE(server);

  Result got = scanner(/*allowPrivate=*/false).probeAddr(testnet::kProbe.At(9), server->port(), "", 5s, 0);
  EXPECT_TRUE(got.PrivateTarget);
  EXPECT_EQ(got.Reason, "connection failed: blocked private/internal address " + testnet::kProbe.At(9));
  EXPECT_EQ(got.LatencyMs, 0);
  EXPECT_FALSE(got.ServerNames.has_value());
  EXPECT_FALSE(got.DirectIP);
  EXPECT_FALSE(got.Feasible);
  EXPECT_EQ(got.Target, withPort(testnet::kProbe.At(9), server->port()));
  server->Stop();
  EXPECT_EQ(server->accepted(), 0);
}

TEST(ProbeByAddress, RefusedConnection) {
  VIRELLE_REQUIRE_NETNS();
  // Nothing listens on 127.30.0.10 in the namespace.
  Result got = scanner().probeAddr(testnet::kProbe.At(10), 443, "", 5s, 0);
  EXPECT_EQ(got.Reason, "connection failed: dial tcp " + testnet::kProbe.At(10) + ":443: connect: connection refused");
  EXPECT_FALSE(got.PrivateTarget);
  EXPECT_FALSE(got.ServerNames.has_value());
  EXPECT_EQ(got.LatencyMs, 0);
}

TEST(ProbeByAddress, StalledHandshakeEndsAtTheTimeout) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = "stall.test", .dnsNames = {"stall.test"}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(14), .mode = ServerMode::kStall}, cred);
  ASSERT_TRUE(server);

  Result got = scanner().probeAddr(testnet::kProbe.At(14), server->port(), "", 300ms, 0);
  EXPECT_EQ(got.Reason, "TLS handshake failed: i/o timeout");
  EXPECT_EQ(got.LatencyMs, 0);
  EXPECT_EQ(got.TLSVersion, "");
  EXPECT_FALSE(got.DirectIP);
  EXPECT_EQ(server->accepted(), 1);
}

// Timeouts longer than the clock can add to now mean no practical timeout:
// the probe completes instead of failing at once with "i/o timeout".
TEST(ProbeByAddress, TimeoutsPastTheClocksEndMeanNone) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = "probe-forever.test", .dnsNames = {"probe-forever.test"}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(22)}, cred);
  ASSERT_TRUE(server);

  for (Duration timeout : {Duration::max(), Duration(2562047h)}) {
    SCOPED_TRACE(timeout.count());
    platform::ErrorOr<Result> got = scanner(true, timeout).ScanOne(server->endpoint(), "probe-forever.test", 0);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Reason, "");
    EXPECT_TRUE(got->Feasible);
    Result byAddress = scanner().probeAddr(testnet::kProbe.At(22), server->port(), "probe-forever.test", timeout, 0);
    EXPECT_EQ(byAddress.Reason, "");
  }
  server->Stop();
  EXPECT_EQ(server->handshakes(), 4);
}

TEST(ScanOne, AddressTargetVerifiesTheAddressOrTheOverride) {
  VIRELLE_REQUIRE_NETNS();
  Credential withIP = issue({.commonName = kProbeIpCheck, .dnsNames = {kProbeIpCheck},
                             .ipAddresses = {testnet::kProbe.At(15)}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(15)}, withIP);
  ASSERT_TRUE(server);
  const std::string target = withPort(testnet::kProbe.At(15), server->port());

  platform::ErrorOr<Result> plain = scanner().ScanOne(target, "", 0);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(plain->Reason, "");
  EXPECT_TRUE(plain->Feasible);
  EXPECT_TRUE(plain->DirectIP) << "a single-target check never tests indirection";
  EXPECT_EQ(plain->Host, testnet::kProbe.At(15));
  EXPECT_EQ(plain->Target, target);
  // The server records each name on its own thread once its side of the
  // handshake ends; waiting for it keeps the names in connection order.
  for (int i = 0; i < 500 && server->handshakes() < 1; ++i) std::this_thread::sleep_for(10ms);

  platform::ErrorOr<Result> overridden = scanner().ScanOne(target, " " + kProbeIpCheck + " ", 0);
  ASSERT_TRUE(overridden.ok()) << overridden.error().message();
  EXPECT_EQ(overridden->Reason, "");
  EXPECT_TRUE(overridden->Feasible);
  EXPECT_EQ(overridden->Host, kProbeIpCheck);
  EXPECT_EQ(overridden->Target, target);
  EXPECT_EQ(overridden->IP, testnet::kProbe.At(15));
  server->Stop();
  EXPECT_THAT(server->serverNames(), ElementsAre("", kProbeIpCheck));

  // A certificate without the address among its names fails for it.
  Credential noIP = issue({.commonName = kProbeIpCheck, .dnsNames = {kProbeIpCheck}});
  auto named = StartServerOrFail({.address = testnet::kProbe.At(15)}, noIP);
  ASSERT_TRUE(named);
  platform::ErrorOr<Result> mismatch = scanner().ScanOne(withPort(testnet::kProbe.At(15), named->port()), "", 0);
  ASSERT_TRUE(mismatch.ok()) << mismatch.error().message();
  EXPECT_EQ(mismatch->Reason, "certificate not trusted: IP address mismatch");
  EXPECT_TRUE(mismatch->CertChainValid);
}

TEST(ScanOne, IPv6AddressIsWrittenInBrackets) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = "v6.test", .ipAddresses = {"::1"}});
  auto server = StartServerOrFail({.address = "::1"}, cred);
  ASSERT_TRUE(server);

  platform::ErrorOr<Result> got = scanner().ScanOne(server->endpoint(), "", 0);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Reason, "");
  EXPECT_TRUE(got->Feasible);
  EXPECT_EQ(got->Target, "[::1]:" + std::to_string(server->port()));
  EXPECT_EQ(got->Host, "::1");
  EXPECT_EQ(got->IP, "::1");
}

TEST(ScanOne, SendsTheProxyHeaderBeforeTheHandshake) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.commonName = kProbeProxy, .dnsNames = {kProbeProxy}});
  auto server = StartServerOrFail({.address = testnet::kProbe.At(16), .expectProxyHeader = true}, cred);
  ASSERT_TRUE(server);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    platform::ErrorOr<Result> got = scanner().ScanOne(withPort(kProbeProxy, server->port()), "", version);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Reason, "");
    EXPECT_TRUE(got->Feasible);
  }
  server->Stop();
  std::vector<testing::ReceivedProxyHeader> headers = server->proxyHeaders();
  ASSERT_EQ(headers.size(), 2u);

  const testing::ReceivedProxyHeader& v1 = headers[0];
  EXPECT_EQ(v1.bytes, "PROXY TCP4 " + v1.peerIP + " " + v1.localIP + " " + std::to_string(v1.peerPort) + " " +
                          std::to_string(v1.localPort) + "\r\n");

  const testing::ReceivedProxyHeader& v2 = headers[1];
  auto ip4 = [](const std::string& text) {
    std::optional<platform::IPAddr> ip = platform::ParseIP(text);
    return std::string(reinterpret_cast<const char*>(ip->bytes.data()), ip->len);
  };
  auto port16 = [](int port) { return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xff)}; };
  std::string want("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
  want += ip4(v2.peerIP) + ip4(v2.localIP) + port16(v2.peerPort) + port16(v2.localPort);
  EXPECT_EQ(v2.bytes, want);
  EXPECT_EQ(v2.localIP, testnet::kProbe.At(16));
}

TEST(ProbeAgainstNginx, RealServerIsFeasibleByNameAndByAddress) {
  VIRELLE_REQUIRE_NETNS();
  if (!testing::NginxServer::Available()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps.sh --test)";
  Credential cred = issue({.commonName = kProbeNginx, .dnsNames = {kProbeNginx}});
  auto nginx = testing::NginxServer::Start(testnet::kProbe.At(20), 443, cred);
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();

  platform::ErrorOr<Result> byName = scanner().ScanOne(kProbeNginx, "", 0);
  ASSERT_TRUE(byName.ok()) << byName.error().message();
  EXPECT_EQ(byName->Reason, "");
  EXPECT_TRUE(byName->Feasible);
  EXPECT_EQ(byName->TLSVersion, "1.3");
  EXPECT_EQ(byName->ALPN, "h2");
  EXPECT_EQ(byName->CurveID, "X25519");

  Result byAddress = scanner().probeAddr(testnet::kProbe.At(20), 443, "", 5s, 0);
  EXPECT_EQ(byAddress.Reason, "");
  EXPECT_TRUE(byAddress.Feasible);
  EXPECT_EQ(byAddress.Target, kProbeNginx + ":443");
  EXPECT_EQ(byAddress.IP, testnet::kProbe.At(20));
}

// ---- Inspection --------------------------------------------------------------

// -inspect measures only rows whose handshake completed with TLS 1.3 and h2,
// whatever their verdict, which it leaves as it was. Its further handshakes
// go the probe's way: to the address the probe reached, each after the same
// PROXY header. The browser profile's sends the check name found in the
// certificate, the four plain ones nothing, as the probe did; then the
// certificate's other names (its "www." twin first, no wildcard), then one
// without a name.
TEST(ProbeInspect, OnlyTls13WithH2AndEveryHandshakeTheProbesWay) {
  VIRELLE_REQUIRE_NETNS();
  Config cfg = TestConfig(1, 5s);
  cfg.Inspect = true;
  cfg.UserAgent = "virelle-scanner/test";
  const Scanner s = New(cfg);
  struct Case {
    const char* name;
    LeafSpec leafSpec;
    TLSServerConfig config;
    std::vector<std::string> serverNames;  // of the completed handshakes, in order
  } cases[] = {
      {"TLS 1.3 with h2",
       {.commonName = "inspect-h2.test",
        .dnsNames = {"inspect-h2.test", "other.inspect-h2.test", "*.w.inspect-h2.test", "www.inspect-h2.test"}},
       {.address = testnet::kProbe.At(24), .expectProxyHeader = true},
       {"", "inspect-h2.test", "", "", "", "", "www.inspect-h2.test", "other.inspect-h2.test", ""}},
      {"http/1.1", {.commonName = "inspect-http11.test", .dnsNames = {"inspect-http11.test"}},
       {.address = testnet::kProbe.At(25), .alpn = {"http/1.1"}, .expectProxyHeader = true}, {""}},
      {"TLS 1.2", {.commonName = "inspect-tls12.test", .dnsNames = {"inspect-tls12.test"}, .rsaKey = true},
       {.address = testnet::kProbe.At(26), .maxVersion = TLS1_2_VERSION, .expectProxyHeader = true}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServerOrFail(c.config, issue(c.leafSpec));
    ASSERT_TRUE(server);
    Result got = s.probeAddr(c.config.address, server->port(), "", 5s, 1);
    // No name of these resolves to the address, whatever the inspection.
    EXPECT_FALSE(got.Feasible);
    EXPECT_THAT(got.Reason, ::testing::StartsWith("CDN/indirect: ")) << got.Reason;
    const bool inspected = c.serverNames.size() > 1;
    ASSERT_EQ(got.Inspected.has_value(), inspected);
    server->Stop();
    // The server records a name as its side of each handshake ends, on that
    // connection's own thread, so connections made one after the other may
    // be recorded in another order; the order the names were tried in shows
    // in AcceptedNames.
    EXPECT_THAT(server->serverNames(), ::testing::UnorderedElementsAreArray(c.serverNames));
    std::vector<testing::ReceivedProxyHeader> headers = server->proxyHeaders();
    ASSERT_EQ(headers.size(), c.serverNames.size());
    for (const testing::ReceivedProxyHeader& h : headers) {
      EXPECT_TRUE(h.bytes.starts_with("PROXY TCP4 ")) << h.bytes;
      EXPECT_EQ(h.localIP, c.config.address);
    }
    if (!inspected) continue;
    // The test server speaks no HTTP/2: an error, and the note for it.
    EXPECT_EQ(got.Inspected->Http.Status, 0);
    EXPECT_NE(got.Inspected->Http.Error, "");
    EXPECT_GT(got.Inspected->LargestRecord, 0);
    EXPECT_GE(got.Inspected->HandshakeMs.Max, got.Inspected->HandshakeMs.Min);
    EXPECT_THAT(got.Inspected->Notes, ::testing::Contains("http-error"));
    EXPECT_EQ(got.Inspected->Client, "chrome");
    EXPECT_EQ(got.Inspected->AcceptedNames,
              (std::vector<std::string>{"inspect-h2.test", "www.inspect-h2.test", "other.inspect-h2.test"}));
    EXPECT_TRUE(got.Inspected->NoSni);
    EXPECT_TRUE(got.Inspected->Errors.empty());
    EXPECT_TRUE(got.Inspected->CertificateBytes.has_value());
    EXPECT_TRUE(got.Inspected->OcspStapled.has_value());
  }
}

// Records without end (session tickets while the front page is read,
// HelloRequests in a further handshake) hold no part of an inspection past
// its timeout: the row comes back with its inspection, the request's error
// and the samples that could be taken.
TEST(ProbeInspect, EndlessRecordsEndAtTheTimeout) {
  VIRELLE_REQUIRE_NETNS();
  constexpr Duration kTimeout = 500ms;
  Config cfg = TestConfig(1, kTimeout);
  cfg.Inspect = true;
  const Scanner s = New(cfg);
  struct Case {
    const char* name;
    TLSServerConfig config;
    bool requestTimesOut;
  } cases[] = {
      {"tickets during the request", {.address = testnet::kProbe.At(27), .floodTickets = true}, true},
      {"HelloRequests in the further handshakes",
       {.address = testnet::kProbe.At(28), .laterMode = ServerMode::kHelloRequestFlood}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        StartServerOrFail(c.config, issue({.commonName = "inspect-flood.test", .dnsNames = {"inspect-flood.test"}}));
    ASSERT_TRUE(server);
    const auto start = std::chrono::steady_clock::now();
    Result got = s.probeAddr(c.config.address, server->port(), "", kTimeout, 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.Inspected.has_value()) << got.Reason;
    // The request and six further handshakes (the profile's, four plain,
    // one without a name), each within its timeout, and far more for a slow
    // machine: this catches a part that never ends.
    EXPECT_LT(elapsed, 7 * kTimeout + 5s);
    if (c.requestTimesOut) {
      EXPECT_EQ(got.Inspected->Http.Error, "i/o timeout");
    } else {
      // Every further handshake timed out: no sample, each one an error, and
      // a site that lets repeated visits time out.
      EXPECT_EQ(got.Inspected->HandshakeMs, (HandshakeTimes{0, 0, 0}));
      ASSERT_EQ(got.Inspected->Errors.size(), 6u);
      EXPECT_EQ(got.Inspected->Errors[0].Handshake, "browser");
      EXPECT_EQ(got.Inspected->Errors[0].Error, "TLS handshake failed: i/o timeout");
      EXPECT_EQ(got.Inspected->Errors[5].Handshake, "no-sni");
      EXPECT_FALSE(got.Inspected->HelloRetry.has_value());
      EXPECT_FALSE(got.Inspected->OcspStapled.has_value());
      EXPECT_THAT(got.Inspected->Notes, ::testing::Contains("refuses-repeat"));
    }
  }
}

// A name whose lookup takes a resolver 300 ms per answer: the samples run
// from the connect to the end of the handshake, to the address the probe
// reached, so none of them holds the lookup.
TEST(ProbeInspect, SamplesLeaveTheLookupOut) {
  VIRELLE_REQUIRE_NETNS();
  constexpr auto kAnswerDelay = 300ms;
  auto server = StartServerOrFail({.address = testnet::kProbe.At(29)},
                                  issue({.commonName = "slow-lookup.test", .dnsNames = {"slow-lookup.test"}}));
  ASSERT_TRUE(server);
  testing::DnsServerConfig dnsConfig;
  dnsConfig.names = {{.name = "slow-lookup.test", .addresses = {testnet::kProbe.At(29)}}};
  dnsConfig.otherNames = testing::DnsReply::kSilence;
  dnsConfig.delay = kAnswerDelay;
  auto dns = testing::DnsServer::Start(dnsConfig);
  ASSERT_TRUE(dns.ok()) << dns.error().message();

  Config cfg = TestConfig(1, 5s);
  cfg.Inspect = true;
  const Scanner s = New(cfg);
  BatchOptions options;
  options.Stop = platform::ContextWithResolver(platform::Context::Background(),
                                               std::make_shared<platform::Resolver>((*dns)->servers()));
  const auto start = std::chrono::steady_clock::now();
  platform::ErrorOr<BatchScan> scan = s.ScanBatch("slow-lookup.test:" + std::to_string(server->port()), options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(scan.ok()) << scan.error().message();
  ASSERT_EQ(scan->Rows.size(), 1u);
  const Result& row = scan->Rows[0];
  ASSERT_TRUE(row.Inspected.has_value()) << row.Reason;
  // The lookup was slow, and was asked once.
  EXPECT_GE(elapsed, kAnswerDelay);
  EXPECT_GE((*dns)->queries(), 1);
  const HandshakeTimes& samples = row.Inspected->HandshakeMs;
  EXPECT_GT(samples.Min, 0);
  const double delayMs = std::chrono::duration<double, std::milli>(kAnswerDelay).count();
  EXPECT_LT(samples.Max, delayMs / 2);
}

}  // namespace
}  // namespace virelle::scanner
