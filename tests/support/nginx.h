// A real TLS peer from Debian: nginx serving TLS 1.3 only, with ALPN h2 and
// the X25519 group, presenting a chain from the test PKI. It runs in the
// foreground as a child process with a config in a fresh directory, and is
// stopped (and waited for) when the object is destroyed, on every path.
//
//   if (!NginxServer::Available()) GTEST_SKIP() << "nginx is not installed";
//   auto nginx = NginxServer::Start("127.30.0.20", 443, cred);
//   ASSERT_TRUE(nginx.ok()) << nginx.error().message();
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "support/child_process.h"
#include "support/test_pki.h"

namespace virelle::testing {

// A virtual server: the name it answers to (server_name) and the directives
// of its server block ("location / { return 404; }").
struct NginxSite {
  std::string name;
  std::string directives;
};

// How nginx serves: over TLS (h2 by ALPN) or, with `tls` false, HTTP/2 in
// clear text with prior knowledge; and its virtual servers, the first the
// default. No sites: one that answers every request with 200 "ok".
struct NginxOptions {
  bool tls = true;
  std::vector<NginxSite> sites;
};

class NginxServer {
 public:
  // True iff the nginx binary is installed.
  static bool Available();

  // Writes the config and the PEM files, starts nginx listening on
  // address:port and waits until it accepts connections. Fails with nginx's
  // own log when it exits or does not listen within a few seconds.
  static platform::ErrorOr<std::unique_ptr<NginxServer>> Start(const std::string& address, int port,
                                                              const Credential& credential,
                                                              const NginxOptions& options = {});
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // "address:port".
  std::string endpoint() const;

 private:
  NginxServer(std::unique_ptr<ChildProcess> process, std::string address, int port)
      : process_(std::move(process)), address_(std::move(address)), port_(port) {}

  std::unique_ptr<ChildProcess> process_;
  std::string address_;
  int port_;
};

}  // namespace virelle::testing
