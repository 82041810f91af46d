/*
 * Answers both questions from /proc/self/fd, which has one symbolic link per open descriptor.
 */
#include <filesystem>
#include <system_error>

#include "support/open_files.h"

namespace virelle::testing {

bool HoldsOpen(const std::string& path) {
  std::error_code ec;
  // The links hold resolved absolute paths, so the given path must be resolved before comparing.
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  if (ec) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(entry.path(), ec) == target && !ec) return true;
  }
  return false;
}

std::optional<size_t> OpenDescriptorCount() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    // Includes the descriptor that this iteration itself opens, so compare counts with each other.
    ++n;
  }
  return n;
}

}  // namespace virelle::testing
