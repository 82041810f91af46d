// The program as the release ships it: one static executable that offers the
// hybrid key exchange on a host whose own OpenSSL cannot, and that runs in a
// root holding nothing but itself, the resolver's two files and a trust
// bundle where another distribution keeps it. scripts/test.sh runs these
// against the release binary (VIRELLE_SCANNER_PATH); against the development
// build the hybrid case pins its fallback and the bare-root case skips.
//
// Addresses (127.70.0.0/16, names in tests/testnet.txt):
//   127.70.0.1:443  openssl s_server from the Debian 13 root, X25519MLKEM768 only
//   127.70.0.2:443  nginx, portable-site.test
#include <elf.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/internal/messages.h"
#include "e2e/output_text.h"
#include "e2e/program.h"
#include "support/child_process.h"
#include "support/debian13_root.h"
#include "support/netns.h"
#include "support/nginx.h"
#include "support/scratch_dir.h"
#include "support/test_pki.h"
#include "support/testnet.h"

namespace virelle::cli {
namespace {

using ::testing::HasSubstr;
using testing::Credential;
using testing::Outcome;
using testing::TestPKI;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// True iff the executable at `path` asks for no program interpreter, that is
// needs no shared library.
bool isStaticExecutable(const std::string& path) {
  std::string bytes = readFile(path);
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header) return false;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return false;
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr ph;
    size_t at = header.e_phoff + i * header.e_phentsize;
    if (at + sizeof ph > bytes.size()) return false;
    std::memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) return false;
  }
  return true;
}

// The version (major, minor) of the OpenSSL the program uses: the version
// text linked into a static executable (every Windows build is one), else
// the shared library this test loads too.
std::pair<int, int> programOpenSSL(const std::string& path) {
  if (isStaticExecutable(path) || testing::ScannerIsWindowsProgram()) {
    std::smatch m;
    std::string bytes = readFile(path);
    static const std::regex kVersion("OpenSSL ([0-9]+)\\.([0-9]+)\\.[0-9]+[^ ]* +[0-9]+ [A-Z][a-z]+ [0-9]{4}");
    if (std::regex_search(bytes, m, kVersion)) return {std::stoi(m[1]), std::stoi(m[2])};
    return {0, 0};
  }
  return {static_cast<int>(OPENSSL_version_major()), static_cast<int>(OPENSSL_version_minor())};
}

// The CSV rows of an outcome, header dropped, each split at its commas (the
// names and reasons here hold none).
std::vector<std::vector<std::string>> csvRows(const Outcome& o) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(o.out);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    rows.push_back(testing::CsvFields(line));
  }
  return rows;
}

// Columns of -output csv.
constexpr size_t kFeasible = 4, kCurve = 8, kReason = 16;

TEST(PortableBinary, MeetsAHybridOnlyServerAsItsOpenSSLAllows) {
  VIRELLE_REQUIRE_NETNS();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to chroot into the Debian 13 root";
  std::optional<std::filesystem::path> root = testing::Debian13Root();
  if (!root) GTEST_SKIP() << "no Debian 13 root yet (scripts/debian13.sh --prepare makes it)";
  auto [major, minor] = programOpenSSL(testing::ScannerPath());
  ASSERT_GT(major, 0) << "no OpenSSL version text in " << testing::ScannerPath();
  const bool offersHybrid = major > 3 || (major == 3 && minor >= 5);

  testing::RootTempDir dir(*root);
  ASSERT_TRUE(dir.ok());
  Credential cred =
      TestPKI::Get().Issue({.commonName = testnet::kPortableHybrid, .dnsNames = {testnet::kPortableHybrid}});
  auto [chain, key] = TestPKI::Get().WritePEM(cred, "portable-hybrid");
  // s_server sends only the first certificate of -cert; the intermediate
  // goes in -cert_chain.
  std::string pems = readFile(chain);
  size_t second = pems.find("-----BEGIN CERTIFICATE-----", 1);
  ASSERT_NE(second, std::string::npos);
  writeFile(dir.hostPath() / "leaf.pem", pems.substr(0, second));
  writeFile(dir.hostPath() / "intermediate.pem", pems.substr(second));
  std::filesystem::copy_file(key, dir.hostPath() / "key.pem");
  auto server =
      testing::StartServer({.argv = {"/usr/sbin/chroot", root->string(), "/usr/bin/openssl", "s_server", "-accept",
                                     testnet::kPortable.At(1) + ":443", "-cert", dir.insidePath() + "/leaf.pem",
                                     "-cert_chain", dir.insidePath() + "/intermediate.pem", "-key",
                                     dir.insidePath() + "/key.pem", "-groups", "X25519MLKEM768", "-alpn", "h2", "-www"},
                            .env = {.inherit = false, .set = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}},
                            .out = testing::Output::Null(),
                            .err = testing::Output::SameAsOut()},
                           testnet::kPortable.At(1), 443);
  ASSERT_TRUE(server.ok()) << server.error().message();

  Outcome o = testing::RunChild(
      {.argv = testing::ScannerArgv({"-allow-private", "-output", "csv", testnet::kPortableHybrid}),
       .env = {.set = {{"SSL_CERT_FILE", TestPKI::Get().trustFile()}, {"SSL_CERT_DIR", dir.hostPath().string()}}}});
  ASSERT_EQ(o.status, 0) << o;
  auto rows = csvRows(o);
  ASSERT_EQ(rows.size(), 1u) << o;
  ASSERT_GT(rows[0].size(), kReason) << o;
  if (offersHybrid) {
    EXPECT_EQ(rows[0][kFeasible], "true") << o;
    EXPECT_EQ(rows[0][kCurve], "X25519MLKEM768") << o;
    EXPECT_EQ(rows[0][kReason], "") << o;
  } else {
    EXPECT_EQ(rows[0][kFeasible], "false") << o;
    EXPECT_EQ(rows[0][kCurve], "") << o;
    EXPECT_EQ(rows[0][kReason],
              "TLS handshake failed: sslv3 alert handshake failure (the server accepts none of the offered groups "
              "X25519, or no offered cipher)")
        << o;
  }
}

// A root with the program and nothing of a distribution: no shared library,
// no NSS module, no OpenSSL directory; /etc/hosts and /etc/resolv.conf are
// the namespace's. OPENSSL_CONF names a configuration that would load a
// provider and an engine from disk and fail start-up when it cannot: the
// program must never read it.
class BareRootTest : public testing::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    VIRELLE_REQUIRE_NETNS();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to chroot";
    if (!isStaticExecutable(testing::ScannerPath())) {
      GTEST_SKIP() << testing::ScannerPath() << " needs shared libraries; scripts/test.sh runs this on the release binary";
    }
    ASSERT_TRUE(testing::NginxServer::Available()) << "nginx is not installed (scripts/install-deps.sh --test)";
    root_ = dir_ + "/root";
    std::filesystem::create_directories(root_);
    std::filesystem::copy_file(testing::ScannerPath(), root_ + "/virelle-scanner");
    for (const char* file : {"/etc/hosts", "/etc/resolv.conf"}) writeFile(root_ + file, readFile(file));
    writeFile(root_ + "/etc/modules.cnf",
              "openssl_conf = init\nconfig_diagnostics = 1\n"
              "[init]\nproviders = providers\nengines = engines\n"
              "[providers]\nmissing = missing_provider\n"
              "[missing_provider]\nmodule = /nowhere/provider.so\nactivate = 1\n"
              "[engines]\nmissing = missing_engine\n"
              "[missing_engine]\ndynamic_path = /nowhere/engine.so\ninit = 1\n");
  }

  Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/sbin/chroot", root_, "/virelle-scanner"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunChild({.argv = argv, .env = {.inherit = false, .set = {{"OPENSSL_CONF", "/etc/modules.cnf"}}}});
  }

  std::string root_;
};

TEST_F(BareRootTest, FindsABundleWhereFedoraKeepsItAndWarnsWhenThereIsNone) {
  Credential cred = TestPKI::Get().Issue({.commonName = testnet::kPortableSite, .dnsNames = {testnet::kPortableSite}});
  auto nginx = testing::NginxServer::Start(testnet::kPortable.At(2), 443, cred);
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  const std::string bundle = root_ + "/etc/pki/tls/certs/ca-bundle.crt";
  const std::vector<std::string> scan = {"-allow-private", "-output", "csv", testnet::kPortableSite};

  {
    SCOPED_TRACE("bundle at /etc/pki/tls/certs/ca-bundle.crt");
    writeFile(bundle, readFile(TestPKI::Get().trustFile()));
    Outcome o = run(scan);
    ASSERT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, "") << o;
    auto rows = csvRows(o);
    ASSERT_EQ(rows.size(), 1u) << o;
    ASSERT_GT(rows[0].size(), kReason) << o;
    EXPECT_EQ(rows[0][kFeasible], "true") << o;
    EXPECT_EQ(rows[0][kReason], "") << o;
  }
  std::filesystem::remove(bundle);
  {
    SCOPED_TRACE("no bundle anywhere");
    Outcome o = run(scan);
    ASSERT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, messages::kNoTrustAnchors) << o;
    auto rows = csvRows(o);
    ASSERT_EQ(rows.size(), 1u) << o;
    ASSERT_GT(rows[0].size(), kReason) << o;
    EXPECT_EQ(rows[0][kFeasible], "false") << o;
    EXPECT_EQ(rows[0][kReason], "certificate not trusted: unable to get local issuer certificate") << o;
  }
  {
    SCOPED_TRACE("no bundle, and a run that probes nothing");
    Outcome o = run({"-version"});
    ASSERT_EQ(o.status, 0) << o;
    EXPECT_EQ(o.err, "") << o;
    EXPECT_THAT(o.out, ::testing::StartsWith("virelle-scanner ")) << o;
  }
}

}  // namespace
}  // namespace virelle::cli
