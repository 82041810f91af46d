// A fixture for tests that read files: a scratch directory made for each test
// and removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace virelle::testing {

// Makes a new directory under the system's temporary directory, named
// `prefix` and a random number, and returns its path with '/' separators;
// empty when none could be made. create_directory reports false for a name
// that exists, so no two callers share one.
inline std::string NewTempDirectory(const std::string& prefix) {
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate = base / (prefix + std::to_string(random()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) return candidate.generic_string();
  }
  return "";
}

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = NewTempDirectory("virelle_test.");
    ASSERT_FALSE(dir_.empty()) << "cannot make a scratch directory under " << std::filesystem::temp_directory_path();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes `content` byte for byte to a new file in the directory; returns
  // its path.
  std::string write(const std::string& content) {
    std::string path = dir_ + "/targets" + std::to_string(files_++) + ".txt";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
  int files_ = 0;
};

}  // namespace virelle::testing
