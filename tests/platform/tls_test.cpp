// Test labels: posix
#include "platform/library/internal/openssl.h"
#include "platform/library/internal/x509.h"
#include "platform/library/internal/client_context.h"
#include "platform/library/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/os/internal/socket.h"
#include "platform/library/internal/socket_bio.h"
#include "platform/os/socket.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "support/testnet.h"
#include "support/tls_server.h"

namespace virelle::platform {
namespace {

using namespace internal;
using testing::Credential;
using testing::LeafSpec;
using testing::ServerMode;
using testing::TestPKI;
using testing::TLSServer;
using testing::StartServerOrFail;
using testing::TLSServerConfig;

VIRELLE_TEST_TRUST_FOR_ALL_TESTS();

Credential issue(const LeafSpec& leafSpec) { return TestPKI::Get().Issue(leafSpec); }


// What a completed handshake negotiated, as these tests compare it.
struct Negotiated {
  uint16_t version = 0;
  std::string alpn;
  uint16_t group = 0;
  // Leaf first, then the intermediate: ReportsVersionAlpnGroupAndChain compares entry 0 with the
  // leaf and entry 1 with the intermediate, and VerifyChain takes the vector in this same order.
  std::vector<Certificate> chain;
};

// Dials the server, runs the client handshake under `ctx` and closes.
ErrorOr<Negotiated> handshake(const TLSServer& server, std::string_view sni,
                              const Context& ctx = Context::Background().WithTimeout(std::chrono::seconds(10))) {
  // One context bounds both the dial and the handshake, and no deadline is set on the connection
  // itself. The default argument is evaluated afresh at each call, so each handshake gets its own
  // ten seconds instead of sharing one budget.
  ErrorOr<TcpConn> conn = DialTCP(ctx, "tcp", server.endpoint());
  if (!conn.ok()) return conn.error();
  // Success here says nothing about the certificate's name: tests below complete a handshake with
  // an IP literal or an empty name against a certificate for hs.test. Whoever needs the chain
  // checked calls VerifyChain on the result.
  ErrorOr<TlsConn> tls = TlsConn::Handshake(ctx, std::move(conn).value(), sni);
  if (!tls.ok()) return tls.error();
  // The values go into the result before Close, because the connection is a local that is gone
  // once this function returns.
  Negotiated got{tls->version(), tls->alpn(), tls->group(), tls->PeerChain()};
  (void)tls->Close();
  return got;
}

TEST(TLSClientContext, OffersX25519AndTheHybridGroupWhenAvailable) {
#if OPENSSL_VERSION_NUMBER >= 0x30500000L
  // In OpenSSL 3.5's group list syntax an asterisk asks for a key share for that group, so the
  // first ClientHello carries one for each of the two.
  EXPECT_EQ(ClientGroupsList(), "*X25519:*X25519MLKEM768");
#else
  EXPECT_EQ(ClientGroupsList(), "X25519");
#endif
  SSL_CTX* ctx = ClientContext();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx, ClientContext()) << "built once";
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  // OpenSSL's own verification stays off, so a handshake completes whatever chain the server
  // presents. VerifyLeaf and VerifyChain do the checking afterwards, as a separate step.
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  // Neither the cache nor tickets keep a session for resumption. A resumed handshake would carry
  // no Certificate message, and callers read the peer's chain from each connection.
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
  EXPECT_TRUE(SSL_CTX_get_options(ctx) & SSL_OP_NO_TICKET);
}

// OpenSSL reports a group it has no NID for as TLSEXT_nid_unknown combined with the group's wire
// id, so taking that flag off must give the id back: TLSEXT_nid_unknown | 4588 becomes 4588. Zero
// means "no group", both for NID_undef and for a NID such as NID_sha256 that names something else.
TEST(GroupIdFromNid, MapsNidsAndUnknownGroupsToIanaIds) {
  struct Case {
    int nid;
    uint16_t id;
  } cases[] = {
      {NID_undef, 0},          {NID_X25519, 29},          {NID_X9_62_prime256v1, 23},
      {NID_secp384r1, 24},     {NID_secp521r1, 25},       {NID_X448, 30},
      {NID_ffdhe2048, 256},    {NID_ffdhe8192, 260},      {NID_brainpoolP256r1, 26},
      {TLSEXT_nid_unknown | 4588, 4588},                  {NID_sha256, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nid);
    EXPECT_EQ(GroupIdFromNid(c.nid), c.id);
  }
}

TEST(SocketBIO, WritingToAClosedPeerIsAnErrorNotASignal) {
  int fds[2];
  // A Unix socket pair needs no network namespace, and closing one end makes the next write on the
  // other fail with EPIPE at once.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  BioPtr bio = internal::NewSocketBIO(fds[0]);
  ASSERT_TRUE(bio);
  // With write(2) this would raise SIGPIPE and end the test binary.
  EXPECT_EQ(BIO_write(bio.get(), "x", 1), -1);
  // The failure must not look temporary: a caller that saw the retry flag would wait and write
  // again to a peer that is gone.
  EXPECT_FALSE(BIO_should_retry(bio.get()));
  // Freed before the descriptor is closed, so that the close below tests ownership. Had the BIO
  // closed fds[0] itself, that call would return -1 with EBADF.
  bio.reset();
  // The BIO does not own the descriptor.
  EXPECT_EQ(::close(fds[0]), 0);
}

TEST(X509Fields, ReadNamesAsUTF8AndExpiryAsRFC3339) {
  struct tm when {};
  // tm_year counts from 1900 and tm_mon from 0, so 131 and 4 mean May 2031. timegm reads the
  // fields as UTC, whatever the machine's time zone, and gives 1935817689 for 07:08:09 on the 6th.
  when.tm_year = 2031 - 1900;
  when.tm_mon = 4;
  when.tm_mday = 6;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  // The length is given because the name holds a NUL as its eighth byte: built from the bare
  // literal, the string would stop after seven. The name must come back byte for byte, with its
  // outer spaces and control characters neither trimmed, escaped nor cut short.
  Credential cred = issue({.commonName = std::string(" Sp\xc3\xa9\x01\t\0ced ", 12),
                           .dnsNames = {"b.test", "*.b.test", "bad\xc3(.test"},
                           .ipAddresses = {"127.30.0.1"},
                           .notAfter = timegm(&when)});
  X509* leaf = cred.leaf();
  EXPECT_EQ(SubjectCommonName(leaf), std::string(" Sp\xc3\xa9\x01\t\0ced ", 12));
  // The byte 0xC3 opens a two-byte sequence, but "(" cannot continue it, so that one byte becomes
  // U+FFFD (EF BF BD) and "(" stays. The IP address in the same extension is not listed among the
  // DNS names.
  EXPECT_EQ(DNSNames(leaf), (std::vector<std::string>{"b.test", "*.b.test", "bad\xef\xbf\xbd(.test"}));
  EXPECT_EQ(NotAfterUnix(leaf), std::optional<std::int64_t>(timegm(&when)));
  EXPECT_EQ(IssuerOrganization(leaf), "Virelle Test Org");
  EXPECT_EQ(IssuerCommonName(leaf), "Virelle Test Intermediate");

  Credential untrusted = issue({.commonName = "u.test", .issuer = testing::Issuer::kUntrustedRoot});
  // A missing field reads as an empty string or an empty list, not as an error. The common name
  // u.test is not offered as a DNS name when the certificate lists none.
  EXPECT_EQ(IssuerOrganization(untrusted.leaf()), "");
  EXPECT_EQ(IssuerCommonName(untrusted.leaf()), "Untrusted Test Root");
  EXPECT_EQ(DNSNames(untrusted.leaf()), std::vector<std::string>{});

  Credential noCN = issue({.dnsNames = {"only.test"}});
  EXPECT_EQ(SubjectCommonName(noCN.leaf()), "");
}

TEST(X509Fields, DEREncodingIdentifiesTheCertificate) {
  Credential a = issue({.commonName = "a.test"});
  Credential b = issue({.commonName = "a.test"});
  const std::string der = EncodeDER(a.leaf());
  ASSERT_FALSE(der.empty());
  // d2i_X509 moves the pointer it is given past what it has read, so it gets this separate
  // variable and der keeps its own start.
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr decoded(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(X509_cmp(decoded.get(), a.leaf()), 0);
  // Encoding the same certificate twice must give identical bytes, since the tests here identify
  // certificates by comparing their DER.
  EXPECT_EQ(EncodeDER(a.leaf()), der);
  EXPECT_NE(EncodeDER(b.leaf()), der);  // same names, another key and serial
  EXPECT_EQ(EncodeDER(nullptr), "");
}

TEST(CertificateValue, CarriesTheFieldsTheScannerShows) {
  Credential cred = issue({.commonName = "first.test",
                           .dnsNames = {"a.test", "b.test"},
                           .notAfter = 1935817689,
                           .notBefore = 1935000000,
                           .ocspUrl = "http://ocsp.test/"});
  Credential untrusted = issue({.commonName = "u.test", .issuer = testing::Issuer::kUntrustedRoot});
  struct Case {
    const char* what;
    Certificate got;
    std::vector<std::string> dnsNames;
    std::string subject;
    // The issuer's organisation if it has one, else its common name: the test intermediate shows
    // as "Virelle Test Org", while the untrusted root has no organisation and shows as "Untrusted
    // Test Root".
    std::string issuer;
    std::string der;
  } cases[] = {
      {"from a handle", CertificateOf(cred.leaf()), {"a.test", "b.test"}, "first.test", "Virelle Test Org",
       EncodeDER(cred.leaf())},
      {"decoded from its bytes", DecodeCertificate(EncodeDER(cred.leaf())).value(), {"a.test", "b.test"},
       "first.test", "Virelle Test Org", EncodeDER(cred.leaf())},
      {"issuer without organisation", CertificateOf(untrusted.leaf()), {}, "u.test", "Untrusted Test Root",
       EncodeDER(untrusted.leaf())},
      {"no certificate", CertificateOf(nullptr), {}, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.dnsNames, c.dnsNames);
    EXPECT_EQ(c.got.subject, c.subject);
    EXPECT_EQ(c.got.issuer, c.issuer);
    EXPECT_EQ(c.got.der, c.der);
  }
  // These checks pick cases by position: 0 is made from a handle, 1 from bytes, 2 has no OCSP URL
  // and 3 is the null certificate. Inserting or moving a row in the table means renumbering them.
  EXPECT_EQ(cases[0].got.notAfterUnix, std::optional<std::int64_t>(1935817689));
  EXPECT_EQ(cases[0].got.notBeforeUnix, std::optional<std::int64_t>(1935000000));
  EXPECT_EQ(cases[1].got.notBeforeUnix, std::optional<std::int64_t>(1935000000));
  EXPECT_TRUE(cases[0].got.ocspResponder);
  EXPECT_TRUE(cases[1].got.ocspResponder);
  EXPECT_FALSE(cases[2].got.ocspResponder);
  // A null certificate has no dates, which is kept apart from a date of 0, itself a valid time
  // (1970-01-01).
  EXPECT_EQ(cases[3].got.notAfterUnix, std::nullopt);
  EXPECT_EQ(cases[3].got.notBeforeUnix, std::nullopt);

  const std::string der = EncodeDER(cred.leaf());
  // The input must be exactly one certificate: nothing, one byte too few, one byte too many and
  // plain junk are all refused with the same text. The extra byte needs a check of its own,
  // because d2i_X509 stops at the end of the certificate and does not object to what follows.
  for (const std::string& bad : {std::string(), der.substr(0, der.size() - 1), der + "x", std::string("junk")}) {
    ErrorOr<Certificate> decoded = DecodeCertificate(bad);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().message(), "certificate does not parse");
  }
}

// VerifyChain verifies the values as VerifyLeaf verifies the handles, with or
// without the decoded form the values came with.
TEST(VerifyChain, VerifiesValuesLikeHandles) {
  Credential good = issue({.dnsNames = {"good.test"}});
  Credential expired = issue({.dnsNames = {"old.test"}, .expired = true});
  auto values = [](const Credential& cred, bool fromBytes) {
    std::vector<Certificate> chain;
    // The leaf goes first and the intermediates after it; VerifyChain takes the front entry as the
    // certificate to check against the name.
    chain.push_back(CertificateOf(cred.leaf()));
    for (X509* cert : cred.intermediates()) chain.push_back(CertificateOf(cert));
    if (fromBytes) {
      // Dropping native leaves VerifyChain just the DER to work from, so these runs depend on it
      // parsing the bytes again. The other runs keep the decoded form that CertificateOf stored.
      for (Certificate& cert : chain) cert = DecodeCertificate(cert.der).value(), cert.native.reset();
    }
    return chain;
  };
  for (bool fromBytes : {false, true}) {
    SCOPED_TRACE(fromBytes ? "from bytes" : "from handles");
    EXPECT_TRUE(VerifyChain(values(good, fromBytes), "good.test").ok());
    // An empty name skips the name check and leaves the rest of the verification in place.
    EXPECT_TRUE(VerifyChain(values(good, fromBytes), "").ok());
    EXPECT_EQ(VerifyChain(values(good, fromBytes), "other.test").message(), "hostname mismatch");
    EXPECT_EQ(VerifyChain(values(expired, fromBytes), "old.test").message(), "certificate has expired");
    // With the leaf alone, nothing links it to the trusted root: the intermediate has to come with
    // the chain, as it is not in the trust store.
    EXPECT_EQ(VerifyChain({values(good, fromBytes).front()}, "good.test").message(),
              "unable to get local issuer certificate");
  }
  EXPECT_EQ(VerifyChain({}, "good.test").message(), "no certificate");
  // No decoded form and bytes that do not parse: the error must be the decoder's text, not a
  // verification result.
  Certificate garbled;
  garbled.der = "junk";
  EXPECT_EQ(VerifyChain({garbled}, "good.test").message(), "certificate does not parse");
}

TEST(VerifyLeaf, ChecksChainPurposeTimeAndName) {
  // The wildcard stands for exactly one label: *.wild.test covers a.wild.test, but neither
  // wild.test nor a.b.wild.test. The addresses are matched by IP literals, and a literal that
  // matches none gives "IP address mismatch" instead of the host name text.
  Credential good = issue({.commonName = "good.test", .dnsNames = {"good.test", "*.wild.test"},
                           .ipAddresses = {"127.30.0.1", "2001:db8::7"}});
  Credential expired = issue({.commonName = "old.test", .dnsNames = {"old.test"}, .expired = true});
  Credential untrusted = issue({.commonName = "u.test", .dnsNames = {"u.test"},
                                .issuer = testing::Issuer::kUntrustedRoot});
  // This certificate has no alternative names. Its chain verifies when no name is asked for, yet
  // it fails for its own common name, which does not count as a host name.
  Credential cnOnly = issue({.commonName = "cn.test"});
  struct Case {
    const char* what;
    const Credential* cred;
    bool withIntermediates;
    std::string name;
    bool ok;
    std::string error;
  } cases[] = {
      {"chain only", &good, true, "", true, ""},
      {"dns name", &good, true, "good.test", true, ""},
      {"case-insensitive", &good, true, "GOOD.Test", true, ""},
      {"wildcard one label", &good, true, "a.wild.test", true, ""},
      {"wildcard not bare", &good, true, "wild.test", false, "hostname mismatch"},
      {"wildcard not two labels", &good, true, "a.b.wild.test", false, "hostname mismatch"},
      {"other name", &good, true, "bad.test", false, "hostname mismatch"},
      {"ipv4 literal", &good, true, "127.30.0.1", true, ""},
      {"ipv6 literal", &good, true, "2001:db8::7", true, ""},
      {"other ip", &good, true, "127.30.0.2", false, "IP address mismatch"},
      {"missing intermediate", &good, false, "good.test", false, "unable to get local issuer certificate"},
      {"expired", &expired, true, "old.test", false, "certificate has expired"},
      {"untrusted root", &untrusted, true, "", false, "unable to get local issuer certificate"},
      {"common name is not a host name", &cnOnly, true, "cn.test", false, "hostname mismatch"},
      {"common name chain", &cnOnly, true, "", true, ""},
  };
  // Without a record of verified signatures, with a fresh one each time, and
  // with one that every case (twice over) shares: the outcome is the same.
  VerifiedSignatures shared;
  // The first shared pass fills the record while the cases run, and the second starts with it
  // filled. Expired, misnamed and incomplete chains are thus also checked after good ones have
  // used the same record, so a remembered signature cannot stand in for the other checks.
  for (const char* record : {"none", "fresh", "shared", "shared again"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", record: " + record);
      std::vector<X509*> intermediates;
      if (c.withIntermediates) intermediates = c.cred->intermediates();
      VerifiedSignatures fresh;
      // Comparing through string_view compares the text; two const char* values would be compared
      // as addresses.
      VerifiedSignatures* verified = std::string_view(record) == "none"    ? nullptr
                                     : std::string_view(record) == "fresh" ? &fresh
                                                                           : &shared;
      VerifyOutcome got = VerifyLeaf(c.cred->leaf(), intermediates, c.name, verified);
      EXPECT_EQ(got.ok, c.ok);
      EXPECT_EQ(got.error, c.error);
    }
  }
}

// A record of verified signatures keeps the intermediate's signature only,
// and vouches for nothing but the exact bytes it was checked on: an
// intermediate whose signature was changed fails under a record that holds
// the genuine one.
TEST(VerifiedSignatures, KeepsCASignaturesAndVouchesOnlyForTheSameBytes) {
  Credential first = issue({.dnsNames = {"first.test"}});
  Credential second = issue({.dnsNames = {"second.test"}});
  VerifiedSignatures verified;
  ASSERT_TRUE(VerifyLeaf(first.leaf(), first.intermediates(), "first.test", &verified).ok);
  ASSERT_TRUE(VerifyLeaf(second.leaf(), second.intermediates(), "second.test", &verified).ok);
  // Two leaves were verified, but both chains run through the one intermediate, so a single entry
  // remains. Recording leaf signatures as well would make it grow with each certificate scanned.
  EXPECT_EQ(verified.size(), 1u);

  std::string der = EncodeDER(TestPKI::Get().intermediate());
  ASSERT_FALSE(der.empty());
  // The signature is the last field of an encoded certificate, so flipping a bit in the final byte
  // changes no length and no name or key. The result still parses and still looks like the genuine
  // issuer; a record looked up by name or key would accept it.
  der.back() = static_cast<char>(der.back() ^ 0x01);  // a byte of the signature
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr forged(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  ASSERT_TRUE(forged);
  // The cast gives both list entries one type, without which the loop's initializer list could not
  // be deduced.
  for (VerifiedSignatures* record : {static_cast<VerifiedSignatures*>(nullptr), &verified}) {
    SCOPED_TRACE(record ? "with the record" : "without a record");
    VerifyOutcome got = VerifyLeaf(first.leaf(), {forged.get()}, "first.test", record);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "certificate signature failure");
  }
  // The failed signature was not added, and the genuine entry is still there.
  EXPECT_EQ(verified.size(), 1u);
}

TEST(VerifyLeaf, RefusesALeafWithoutServerAuthUsage) {
  // The intermediate is a CA certificate: a valid chain, but not a server.
  VerifiedSignatures verified;
  // Once without a record and twice with the same one, so the last run meets whatever the one
  // before it left there. The purpose must be checked each time, even if the signature is already
  // known.
  for (VerifiedSignatures* record : {static_cast<VerifiedSignatures*>(nullptr), &verified, &verified}) {
    VerifyOutcome got = VerifyLeaf(TestPKI::Get().intermediate(), {}, "", record);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, "unsuitable certificate purpose");
  }
}

TEST(TrustStore, IsReadOncePerProcess) {
  Credential good = issue({.dnsNames = {"good.test"}});
  // This call makes sure the store has been read before the variable changes. SSL_CERT_FILE is
  // where OpenSSL looks for its default roots, so a second read would find no file and the next
  // check would fail. The setting lasts for the rest of the process, and later tests rely on the
  // store already being loaded.
  ASSERT_TRUE(VerifyLeaf(good.leaf(), good.intermediates(), "good.test").ok);
  setenv("SSL_CERT_FILE", "/nonexistent", 1);
  EXPECT_TRUE(VerifyLeaf(good.leaf(), good.intermediates(), "good.test").ok);
  EXPECT_EQ(TrustStore(), TrustStore());
}

TEST(TlsHandshake, ReportsVersionAlpnGroupAndChain) {
  VIRELLE_REQUIRE_NETNS();
  // The TLS 1.2 case needs the RSA key: with an ECDSA certificate on P-256, a curve this client
  // does not offer, that handshake fails, as FailsWithTheServersReason shows.
  Credential cred = issue({.commonName = "hs.test", .dnsNames = {"hs.test"}, .rsaKey = true});
  struct Case {
    const char* what;
    TLSServerConfig config;
    std::string sni;
    uint16_t version;
    std::string alpn;
    // The name the server saw, which is empty when the client sent none. It differs from sni when
    // sni is an IP literal, as the server name extension carries host names only.
    std::string sentName;
  } cases[] = {
      {"tls 1.3 h2 with sni", {.address = testnet::kTls.At(1)}, "hs.test", kTLS13, "h2", "hs.test"},
      {"no sni for an ip literal", {.address = testnet::kTls.At(1)}, testnet::kTls.At(1), kTLS13, "h2", ""},
      {"no sni when empty", {.address = testnet::kTls.At(1)}, "", kTLS13, "h2", ""},
      {"tls 1.2", {.address = testnet::kTls.At(1), .maxVersion = TLS1_2_VERSION}, "hs.test", kTLS12, "h2", "hs.test"},
      {"http/1.1", {.address = testnet::kTls.At(1), .alpn = {"http/1.1"}}, "hs.test", kTLS13, "http/1.1", "hs.test"},
      {"no alpn", {.address = testnet::kTls.At(1), .alpn = {}}, "hs.test", kTLS13, "", "hs.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = StartServerOrFail(c.config, cred);
    ASSERT_TRUE(server);
    ErrorOr<Negotiated> got = handshake(*server, c.sni);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->alpn, c.alpn);
    EXPECT_EQ(got->group, kGroupX25519);
    // The server sends the leaf and the intermediate; the root is not part of the chain.
    ASSERT_EQ(got->chain.size(), 2u);
    EXPECT_EQ(got->chain[0].der, EncodeDER(cred.leaf()));
    EXPECT_EQ(got->chain[1].der, EncodeDER(TestPKI::Get().intermediate()));
    // The server records names on its own threads, so it is stopped before the list is read.
    server->Stop();
    EXPECT_THAT(server->serverNames(), ::testing::ElementsAre(c.sentName));
  }
}

TEST(TlsHandshake, SendsTheServerNameOnlyForHostNames) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.dnsNames = {"hs.test"}});
  auto server = StartServerOrFail({.address = testnet::kTls.At(2)}, cred);
  ASSERT_TRUE(server);
  int64_t done = 0;
  for (const std::string& sni : {std::string("hs.test"), testnet::kTls.At(2), std::string(), std::string("::1")}) {
    ErrorOr<Negotiated> got = handshake(*server, sni);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // The server records each name on its own thread once its side of the
    // handshake ends; waiting for it keeps the names in connection order.
    ++done;
    // Waits at most 500 times 10 ms, five seconds, and then goes on without failing; a handshake
    // that never finished shows in the count checked after Stop.
    for (int i = 0; i < 500 && server->handshakes() < done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  server->Stop();
  EXPECT_EQ(server->handshakes(), 4);
  EXPECT_THAT(server->serverNames(), ::testing::ElementsAre("hs.test", "", "", ""));
}

TEST(TlsHandshake, FailsWithTheServersReason) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.dnsNames = {"hs.test"}});
  // The hint names the groups really offered, so the expected text follows the library at run
  // time: the plain list "X25519" gives the first form, the list with the hybrid group the second.
  const std::string hint = ClientGroupsList() == "X25519"
                               ? " (the server accepts none of the offered groups X25519, or no offered cipher)"
                               : " (the server accepts none of the offered groups X25519 and X25519MLKEM768, or "
                                 "no offered cipher)";
  // OpenSSL 3.0's text, then 3.5's.
  const std::vector<std::string> kNoCommonGroup = {"sslv3 alert handshake failure" + hint,
                                                   "ssl/tls alert handshake failure" + hint};
  struct Case {
    const char* what;
    TLSServerConfig config;
    std::vector<std::string> texts;  // any of these
  } cases[] = {
      // The client offers only X25519 (and the hybrid group), so a server
      // limited to P-256 has no group in common with it, and a TLS 1.2
      // server can use no ECDSA certificate on P-256 with it: both answer
      // the ClientHello with a handshake_failure alert.
      {"no common group", {.address = testnet::kTls.At(3), .groups = "P-256"}, kNoCommonGroup},
      {"tls 1.2, ecdsa certificate on a curve not offered",
       {.address = testnet::kTls.At(3), .maxVersion = TLS1_2_VERSION},
       kNoCommonGroup},
      {"other alerts keep their text",
       {.address = testnet::kTls.At(3), .minVersion = TLS1_VERSION, .maxVersion = TLS1_1_VERSION},
       {"tlsv1 alert protocol version", "ssl/tls alert protocol version"}},
      {"reset", {.address = testnet::kTls.At(3), .mode = ServerMode::kReset}, {"connection reset by peer"}},
      {"close", {.address = testnet::kTls.At(3), .mode = ServerMode::kClose}, {"EOF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = StartServerOrFail(c.config, cred);
    ASSERT_TRUE(server);
    ErrorOr<Negotiated> got = handshake(*server, "hs.test");
    ASSERT_FALSE(got.ok());
    // The arguments are this way round because the whole message must equal one of the listed
    // texts; a message that merely contains one does not pass.
    EXPECT_THAT(c.texts, ::testing::Contains(got.error().message()));
  }
}

TEST(TlsHandshake, EndsWithTheContextOrTheConnectionDeadline) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.dnsNames = {"hs.test"}});
  auto server = StartServerOrFail({.address = testnet::kTls.At(4), .mode = ServerMode::kStall}, cred);
  ASSERT_TRUE(server);

  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  ErrorOr<Negotiated> byContext = handshake(*server, "hs.test", ctx);
  ASSERT_FALSE(byContext.ok());
  EXPECT_EQ(byContext.error().message(), "i/o timeout");
  // Both kinds of timeout read "i/o timeout", so the text cannot tell them apart. Is() does: the
  // context's limit is ErrDeadlineExceeded here, the connection's own is ErrIOTimeout below.
  EXPECT_TRUE(byContext.error().Is(ErrDeadlineExceeded()));

  Context wide = Context::Background().WithTimeout(std::chrono::seconds(30));
  ErrorOr<TcpConn> conn = DialTCP(wide, "tcp", server->endpoint());
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  conn->SetDeadline(Clock::now() + std::chrono::milliseconds(200));
  ErrorOr<TlsConn> byDeadline = TlsConn::Handshake(wide, std::move(conn).value(), "hs.test");
  ASSERT_FALSE(byDeadline.ok());
  EXPECT_EQ(byDeadline.error().message(), "i/o timeout");
  EXPECT_TRUE(byDeadline.error().Is(ErrIOTimeout()));
  // The 30 second context is still live, so it was the connection's 200 ms deadline that ended the
  // handshake.
  EXPECT_FALSE(wide.err());

  auto [cancelled, cancel] = wide.WithCancel();
  ErrorOr<TcpConn> conn2 = DialTCP(wide, "tcp", server->endpoint());
  ASSERT_TRUE(conn2.ok()) << conn2.error().message();
  // The init-capture copies cancel out of the structured binding, which a plain capture could not
  // portably do before C++20, and gives the thread its own handle.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  ErrorOr<TlsConn> byCancel = TlsConn::Handshake(cancelled, std::move(conn2).value(), "hs.test");
  // Joined before the assertions: a fatal one returns from the test, and destroying a std::thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(byCancel.ok());
  EXPECT_EQ(byCancel.error().message(), "operation was canceled");
  EXPECT_TRUE(byCancel.error().Is(ErrContextCanceled()));
}

TEST(TlsHandshake, NegotiatesTheHybridGroupWhenBothSidesHaveIt) {
  VIRELLE_REQUIRE_NETNS();
  // Searches for the name instead of comparing the whole list, whose entries may carry asterisks.
  if (ClientGroupsList().find("X25519MLKEM768") == std::string::npos) {
    GTEST_SKIP() << "this OpenSSL has no X25519MLKEM768";
  }
  Credential cred = issue({.dnsNames = {"hs.test"}});
  // The client sends an X25519 key share; a server that wants the hybrid
  // asks for it with a HelloRetryRequest.
  auto server = StartServerOrFail({.address = testnet::kTls.At(6), .groups = "X25519MLKEM768"}, cred);
  ASSERT_TRUE(server);
  ErrorOr<Negotiated> got = handshake(*server, "hs.test");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->group, kGroupX25519MLKEM768);
}

TEST(TestServer, CountsConnectionsOpenAtTheSameTime) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.dnsNames = {"hs.test"}});
  auto server = StartServerOrFail({.address = testnet::kTls.At(7), .mode = ServerMode::kStall}, cred);
  ASSERT_TRUE(server);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  // Polls until n connections are accepted or the test's context ends. The final comparison is for
  // equality, so one connection too many fails as well as one too few.
  auto waitForAccepted = [&](int64_t n) {
    while (server->accepted() < n && !ctx.err()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server->accepted() == n;
  };
  std::vector<TcpConn> conns;
  for (int i = 0; i < 3; ++i) {
    ErrorOr<TcpConn> conn = DialTCP(ctx, "tcp", server->endpoint());
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    conns.push_back(std::move(conn).value());
  }
  ASSERT_TRUE(waitForAccepted(3));
  EXPECT_EQ(server->openConnections(), 3);
  // Destroying the connections closes them. The count must be back at 0 before the next dial, or
  // the peak could reach 4 instead of 3.
  conns.clear();
  while (server->openConnections() > 0 && !ctx.err()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server->openConnections(), 0);
  ErrorOr<TcpConn> later = DialTCP(ctx, "tcp", server->endpoint());
  ASSERT_TRUE(later.ok()) << later.error().message();
  ASSERT_TRUE(waitForAccepted(4));
  server->Stop();
  // Four connections were accepted in total but no more than three at once, so this is a peak and
  // not a sum. The stalling server completes no handshake.
  EXPECT_EQ(server->maxConcurrent(), 3);
  EXPECT_EQ(server->handshakes(), 0);
}

// The shared client context and trust store are used from many threads at
// once (run under ThreadSanitizer in CI).
TEST(TlsHandshake, SharesOneContextAndStoreAcrossThreads) {
  VIRELLE_REQUIRE_NETNS();
  Credential cred = issue({.dnsNames = {"hs.test"}});
  auto server = StartServerOrFail({.address = testnet::kTls.At(5)}, cred);
  ASSERT_TRUE(server);
  std::atomic<int> verified{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) {
        ErrorOr<Negotiated> got = handshake(*server, "hs.test");
        // A failed handshake is skipped without an assertion on this thread; it shows as a total
        // below 32, which is 8 threads times 4 rounds.
        if (!got.ok() || got->chain.empty()) continue;
        if (VerifyChain(got->chain, "hs.test").ok()) verified.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(verified.load(), 32);
  // Only a lower bound, since nothing forces the threads' connections to overlap.
  EXPECT_GE(server->maxConcurrent(), 1);
}

}  // namespace
}  // namespace virelle::platform
