// OpenSSL 3.5's own s_server as a TLS peer, run from the Debian 13 root (or
// from "/" when the test itself runs in that root): it presents a leaf for
// one name with the trusted intermediate, selects ALPN h2 and answers a GET
// with its -www status page (it speaks no HTTP/2). Tests pass it the groups
// and other arguments they need. It is stopped when the object is destroyed.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "support/child_process.h"
#include "support/debian13_root.h"

namespace virelle::testing {

struct OpenSSL35ServerOptions {
  std::string accept;  // "ip:port"
  std::string name;    // the leaf's common name and first DNS name
  std::vector<std::string> moreNames;  // the leaf's further DNS names (a long list makes a big chain)
  // More arguments for s_server; "OCSP" stands for the path of a DER OCSP
  // response to staple (status tryLater, no body: the client takes it as it
  // is).
  std::vector<std::string> extra;
  int connections = 0;  // it exits after this many; 0 for any number
};

class OpenSSL35Server {
 public:
  // Starts s_server from `root` (see OpenSSL35Root) and waits until it
  // listens. Fails with what it printed when it does not.
  static platform::ErrorOr<std::unique_ptr<OpenSSL35Server>> Start(const std::filesystem::path& root,
                                                                  const OpenSSL35ServerOptions& options);
  OpenSSL35Server(const OpenSSL35Server&) = delete;
  OpenSSL35Server& operator=(const OpenSSL35Server&) = delete;

  // The server process, for what it prints.
  ChildProcess& process() { return *process_; }

 private:
  explicit OpenSSL35Server(const std::filesystem::path& root) : dir_(root) {}

  RootTempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace virelle::testing
