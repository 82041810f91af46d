// Writes the bash completion script to the file named by its one argument;
// the build runs it, so the completion always matches the option table it
// was built with.
#include <fstream>
#include <iostream>

#include "cli/completion.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: virelle-scanner-completion OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << virelle::cli::BashCompletion();
  out.close();
  if (!out) {
    std::cerr << "virelle-scanner-completion: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
