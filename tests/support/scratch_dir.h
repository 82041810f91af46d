// A fixture for tests that read files: a scratch directory made for each test
// and removed with everything in it when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace virelle::testing {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new directory under the system's temporary directory; create_directory
    // reports false for a name that exists, so no two tests share one.
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
      const std::filesystem::path candidate = base / ("virelle_test." + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) dir_ = candidate.generic_string();
    }
    ASSERT_FALSE(dir_.empty()) << "cannot make a scratch directory under " << base;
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
