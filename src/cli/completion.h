// Bash completion for the program, written from the option table and the
// names -output takes, so that it cannot drift from what the program parses.
// The build writes it, and installing puts it where bash-completion loads it
// on demand (share/bash-completion/completions/virelle-scanner).
#pragma once

#include <string>

namespace virelle::cli {

// Returns the completion script: a function that completes option names
// (with one dash, or two when two are typed), the values of -output, file
// names after the options that name a file, and nothing once the targets
// have begun, since options after the first target are targets.
std::string BashCompletion();

}  // namespace virelle::cli
