#include "cli/completion.h"

#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace virelle::cli {

namespace {

// The alternatives of a case pattern: "-name|--name" for each name.
std::string casePattern(const std::vector<std::string_view>& names) {
  std::string pattern;
  for (std::string_view name : names) {
    if (!pattern.empty()) pattern += '|';
    pattern += "-" + std::string(name) + "|--" + std::string(name);
  }
  return pattern;
}

}  // namespace

std::string BashCompletion() {
  std::vector<std::string_view> fileOptions;
  std::vector<std::string_view> valueOptions;  // every other option that takes the next argument
  std::string names = "-h -help";
  for (const OptionDef& def : kOptions) {
    names += " -" + std::string(def.name);
    if (def.kind == OptionKind::kFileName) {
      fileOptions.push_back(def.name);
    } else if (def.kind != OptionKind::kBoolean && def.name != "output" && def.name != "client") {
      valueOptions.push_back(def.name);
    }
  }
  std::string formats;
  for (const OutputFormatName& format : kOutputFormats) {
    if (!formats.empty()) formats += ' ';
    formats += format.name;
  }
  std::string clients;
  for (std::string_view client : kClientNames) {
    if (!clients.empty()) clients += ' ';
    clients += client;
  }

  std::string script =
      "# bash completion for virelle-scanner. Written at build time from the program's option\n"
      "# table; do not edit.\n"
      "_virelle_scanner() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev= option= i\n"
      "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  COMPREPLY=()\n"
      "  # Options end at the first target or at \"--\"; what follows is a target.\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    case ${COMP_WORDS[i]} in\n"
      "      --) return 0 ;;\n"
      "      -*|=) ;;\n"
      "      *)\n"
      "        case ${COMP_WORDS[i-1]} in\n"
      "          =|" + casePattern(fileOptions) + "|-output|--output|-client|--client|" + casePattern(valueOptions) +
      ") ;;\n"
      "          *) return 0 ;;\n"
      "        esac ;;\n"
      "    esac\n"
      "  done\n"
      "  # bash splits \"-output=js\" at the \"=\": the option is the word before it.\n"
      "  if [[ $cur == = ]]; then\n"
      "    option=$prev cur=\n"
      "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
      "    option=${COMP_WORDS[COMP_CWORD-2]}\n"
      "  else\n"
      "    option=$prev\n"
      "  fi\n"
      "  case $option in\n"
      "    " + casePattern(fileOptions) + ")\n"
      "      compopt -o filenames 2>/dev/null\n"
      "      mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
      "      return 0 ;;\n"
      "    -output|--output)\n"
      "      mapfile -t COMPREPLY < <(compgen -W \"" + formats + "\" -- \"$cur\")\n"
      "      return 0 ;;\n"
      "    -client|--client)\n"
      "      mapfile -t COMPREPLY < <(compgen -W \"" + clients + "\" -- \"$cur\")\n"
      "      return 0 ;;\n"
      "    " + casePattern(valueOptions) + ")\n"
      "      return 0 ;;\n"
      "  esac\n"
      "  local names=\"" + names + "\"\n"
      "  case $cur in\n"
      "    --*) mapfile -t COMPREPLY < <(compgen -P - -W \"$names\" -- \"${cur#-}\") ;;\n"
      "    -*) mapfile -t COMPREPLY < <(compgen -W \"$names\" -- \"$cur\") ;;\n"
      "  esac\n"
      "  return 0\n"
      "}\n"
      "complete -F _virelle_scanner virelle-scanner\n";
  return script;
}

}  // namespace virelle::cli
