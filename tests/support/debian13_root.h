// The Debian 13 root that scripts/debian13.sh keeps: tests on this host run
// its OpenSSL 3.5 programs (s_server taking only the hybrid key exchange) by
// chroot, inside the test namespace.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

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
