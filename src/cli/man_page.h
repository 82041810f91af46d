// The manual page, virelle-scanner(1), written from the option table and the
// program's own texts, so that it cannot drift from what the program does.
// The build writes it to virelle-scanner.1 and installs it.
#pragma once

#include <string>

namespace virelle::cli {

// Returns the manual page as roff source for the man macros.
std::string ManPage();

}  // namespace virelle::cli
