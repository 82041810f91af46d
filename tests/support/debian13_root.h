// The Debian 13 root that scripts/debian13.sh keeps: tests on this host run
// its OpenSSL 3.5 programs (s_server taking only the hybrid key exchange) by
// chroot, inside the test namespace. Tests built inside that root run the
// same programs directly.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace virelle::testing {

// The root, when it is complete: VIRELLE_DEBIAN13_ROOT or the default place.
inline std::optional<std::filesystem::path> Debian13Root() {
  const char* env = std::getenv("VIRELLE_DEBIAN13_ROOT");
  std::filesystem::path root = env != nullptr && *env != '\0' ? env : "/var/cache/virelle-scanner/debian13-root";
  std::error_code ec;
  for (const char* part : {".virelle-root-complete", ".virelle-packages", "usr/bin/openssl", "tmp"}) {
    if (!std::filesystem::exists(root / part, ec)) return std::nullopt;
  }
  return root;
}

// The root whose /usr/bin/openssl is OpenSSL 3.5: "/" when the test program
// itself links OpenSSL 3.5 (it was built in the Debian 13 root and runs
// there), else the Debian 13 root of this host, which only root may enter.
// nullopt, with the reason in `whyNot`, when there is none.
inline std::optional<std::filesystem::path> OpenSSL35Root(bool programHasOpenSSL35, std::string& whyNot) {
  std::error_code ec;
  if (programHasOpenSSL35 && std::filesystem::exists("/usr/bin/openssl", ec)) return std::filesystem::path("/");
  if (::geteuid() != 0) {
    whyNot = "needs root to chroot into the Debian 13 root";
    return std::nullopt;
  }
  std::optional<std::filesystem::path> root = Debian13Root();
  if (!root) whyNot = "no Debian 13 root yet (scripts/debian13.sh --prepare makes it)";
  return root;
}

// The command line that runs `argv`, whose program is a path inside `root`,
// from that root.
inline std::vector<std::string> RunFromRoot(const std::filesystem::path& root, std::vector<std::string> argv) {
  if (root == "/") return argv;
  argv.insert(argv.begin(), {"/usr/sbin/chroot", root.string()});
  return argv;
}

// A directory made under the root's /tmp, removed with everything in it.
class RootTempDir {
 public:
  explicit RootTempDir(const std::filesystem::path& root) {
    std::string pattern = (root / "tmp/virelle-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
      hostPath_ = pattern;
      insidePath_ = "/" + std::filesystem::relative(hostPath_, root).string();
    }
  }
  ~RootTempDir() {
    std::error_code ec;
    if (!hostPath_.empty()) std::filesystem::remove_all(hostPath_, ec);
  }
  RootTempDir(const RootTempDir&) = delete;
  RootTempDir& operator=(const RootTempDir&) = delete;

  bool ok() const { return !hostPath_.empty(); }
  // The directory as this process sees it, and as a program chrooted into
  // the root sees it.
  const std::filesystem::path& hostPath() const { return hostPath_; }
  const std::string& insidePath() const { return insidePath_; }

 private:
  std::filesystem::path hostPath_;
  std::string insidePath_;
};

}  // namespace virelle::testing
