/*
 * Checks the environment marker first, then looks for interfaces other than lo in sysfs.
 */
#include "support/netns.h"

#include <cstdlib>
#include <filesystem>

namespace virelle::testing {

bool InIsolatedNetns() {
  if (std::getenv("VIRELLE_TEST_NETNS") == nullptr) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (entry.path().filename() != "lo") return false;
  }
  // An unreadable directory yields no entries, so the error must count as not isolated.
  return !ec;
}

}  // namespace virelle::testing
