// The program the process tests run. Every such test names it through these
// functions, so running the tests against another build of it is a change
// here alone.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace virelle::testing {

// The path of the program under test: the environment's VIRELLE_SCANNER_PATH
// when set (scripts/test.sh points it at the release binary, and at the
// Windows executable), else this tree's development build.
inline std::string ScannerPath() {
  const char* chosen = std::getenv("VIRELLE_SCANNER_PATH");
  return chosen != nullptr && *chosen != '\0' ? chosen : VIRELLE_BUILT_SCANNER_PATH;
}

// True iff the program under test is a Windows executable, run here under
// Wine: the tests of what only Linux has (open-file and address-space
// limits, a terminal, the ELF layout) skip it.
inline bool ScannerIsWindowsProgram() {
  const std::string path = ScannerPath();
  return path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0;
}

// The argv that runs the program under test with `args`: behind the runner
// that VIRELLE_SCANNER_RUNNER names, when set (scripts/wine-run.sh for the
// Windows executable).
inline std::vector<std::string> ScannerArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  const char* runner = std::getenv("VIRELLE_SCANNER_RUNNER");
  if (runner != nullptr && *runner != '\0') argv.push_back(runner);
  argv.push_back(ScannerPath());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace virelle::testing

// Skips a test of something only the Linux program has, with the reason.
#define VIRELLE_SKIP_FOR_WINDOWS_PROGRAM(why)                                  \
  do {                                                                         \
    if (::virelle::testing::ScannerIsWindowsProgram()) GTEST_SKIP() << (why); \
  } while (0)
