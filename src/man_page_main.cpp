// Writes the manual page to the file named by its one argument; the build
// runs it, so the page always matches the option table it was built with.
#include <fstream>
#include <iostream>

#include "cli/man_page.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: virelle-scanner-man OUTPUT\n";
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << virelle::cli::ManPage();
  out.close();
  if (!out) {
    std::cerr << "virelle-scanner-man: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
