/*
 * Runs OpenSSL's s_server as a child process in the given root, with a freshly issued leaf
 * certificate. Start has the test PKI write a chain and key, splits the chain into the two files
 * s_server wants, and puts them in a directory that both this process and the child can reach. It
 * then builds the command line, launches it and holds the caller until the server says it is
 * accepting. Files must be complete before the launch, since s_server reads them as it starts.
 */
#include "support/openssl35_server.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <utility>

#include "support/test_pki.h"

namespace virelle::testing {

using namespace std::chrono_literals;

platform::ErrorOr<std::unique_ptr<OpenSSL35Server>> OpenSSL35Server::Start(const std::filesystem::path& root,
                                                                          const OpenSSL35ServerOptions& options) {
  std::unique_ptr<OpenSSL35Server> s(new OpenSSL35Server(root));
  if (!s->dir_.ok()) return platform::Error::New("no temporary directory in " + root.string());
  std::vector<std::string> names = {options.name};
  names.insert(names.end(), options.moreNames.begin(), options.moreNames.end());
  Credential cred = TestPKI::Get().Issue({.commonName = options.name, .dnsNames = names});
  auto [chain, key] = TestPKI::Get().WritePEM(cred, "s35-" + options.name);
  std::string pems;
  {
    std::ifstream in(chain, std::ios::binary);
    pems.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // s_server sends only the first certificate of -cert; the intermediate
  // goes in -cert_chain.
  const size_t second = pems.find("-----BEGIN CERTIFICATE-----", 1);
  // The search began at offset 1 to pass over the leaf's own marker at offset 0, so a hit is the
  // start of the second certificate. A chain of the leaf alone ends here.
  if (second == std::string::npos) return platform::Error::New("no intermediate in " + chain);
  const std::filesystem::path host = s->dir_.hostPath();
  // Each temporary stream closes at the end of its statement, so the files are flushed before the
  // child opens them.
  std::ofstream(host / "leaf.pem", std::ios::binary) << pems.substr(0, second);
  std::ofstream(host / "intermediate.pem", std::ios::binary) << pems.substr(second);
  std::filesystem::copy_file(key, host / "key.pem");
  std::ofstream(host / "ocsp.der", std::ios::binary) << std::string("\x30\x03\x0a\x01\x03", 5);

  // The same directory under the path the child sees; host paths would not resolve inside another
  // root.
  const std::string in = s->dir_.insidePath();
  std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-accept", options.accept,
                                   "-cert", in + "/leaf.pem", "-cert_chain", in + "/intermediate.pem",
                                   "-key", in + "/key.pem", "-alpn", "h2", "-www"};
  if (options.connections > 0) argv.insert(argv.end(), {"-naccept", std::to_string(options.connections)});
  // Only an argument that is exactly "OCSP" is replaced, so {"-status_file", "OCSP"} ends in the
  // path of ocsp.der; others pass through in order.
  for (const std::string& arg : options.extra) argv.push_back(arg == "OCSP" ? in + "/ocsp.der" : arg);
  // Errors share the output stream so that the failure message below can quote them.
  auto started = ChildProcess::Start({.argv = RunFromRoot(root, argv),
                                      .env = {.inherit = false, .set = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}}},
                                      .err = Output::SameAsOut()});
  if (!started.ok()) return started.error();
  s->process_ = std::move(started).value();
  ChildProcess& p = *s->process_;
  p.ReadUntil([&] { return p.out().find("ACCEPT\n") != std::string::npos; }, 10s);
  // The wait can end without the marker, so the output itself decides whether the server is up.
  if (p.out().find("ACCEPT\n") == std::string::npos) {
    return platform::Error::New("s_server did not start: " + p.out());
  }
  return s;
}

}  // namespace virelle::testing
