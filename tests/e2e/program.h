// The program the process tests run. Every such test names it through these
// two functions, so running the tests against another build of it is a change
// here alone.
#pragma once

#include <string>
#include <vector>

namespace virelle::testing {

// The path of the program under test.
inline std::string ScannerPath() { return VIRELLE_SCANNER_PATH; }

// The argv that runs the program under test with `args`.
inline std::vector<std::string> ScannerArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ScannerPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace virelle::testing
