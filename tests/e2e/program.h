// The program the process tests run. Every such test names it through these
// two functions, so running the tests against another build of it is a change
// here alone.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace virelle::testing {

// The path of the program under test: the environment's VIRELLE_SCANNER_PATH
// when set (scripts/test.sh points it at the release binary), else this
// tree's development build.
inline std::string ScannerPath() {
  const char* chosen = std::getenv("VIRELLE_SCANNER_PATH");
  return chosen != nullptr && *chosen != '\0' ? chosen : VIRELLE_BUILT_SCANNER_PATH;
}

// The argv that runs the program under test with `args`.
inline std::vector<std::string> ScannerArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ScannerPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace virelle::testing
