// The option parser over whole argument vectors: the input split at NUL bytes
// is the argument list. A parse that succeeds must survive a round trip:
// every option written back as --name=value in its own text form (durations
// in their compact form), then "--" and the positional arguments, parses to
// the same options and positionals with all fourteen options counted as set.
// The positionals are always a tail of the arguments; an error always has a
// message.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/options.h"
#include "fuzz_check.h"
#include "platform/base/duration.h"

namespace {

using virelle::fuzz::Show;
namespace cli = virelle::cli;

std::string valueText(const cli::Options& options, const cli::OptionField& field) {
  struct Texter {
    const cli::Options& o;
    std::string operator()(std::string cli::Options::*f) const { return o.*f; }
    std::string operator()(int64_t cli::Options::*f) const { return std::to_string(o.*f); }
    std::string operator()(virelle::platform::Duration cli::Options::*f) const {
      return virelle::platform::FormatDuration(o.*f);
    }
    std::string operator()(bool cli::Options::*f) const { return o.*f ? "true" : "false"; }
  };
  return std::visit(Texter{options}, field);
}

std::string showArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += Show(a) + " ";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!input.empty() && args.size() < 32) {
    size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  }

  cli::ParsedArgs parsed = cli::ParseArgs(args);
  if (parsed.status == cli::ParseStatus::kError) {
    FUZZ_CHECK(!parsed.errorMessage.empty(), showArgs(args));
    return 0;
  }
  if (parsed.status == cli::ParseStatus::kHelp) return 0;

  FUZZ_CHECK(parsed.positional.size() <= args.size() &&
                 std::equal(parsed.positional.begin(), parsed.positional.end(),
                            args.end() - static_cast<std::ptrdiff_t>(parsed.positional.size())),
             showArgs(args));
  FUZZ_CHECK(parsed.optionsSet >= 0 && parsed.optionsSet <= static_cast<int>(cli::kOptions.size()) &&
                 static_cast<size_t>(parsed.optionsSet) <= args.size() - parsed.positional.size(),
             showArgs(args) + " set " + std::to_string(parsed.optionsSet));

  std::vector<std::string> canonical;
  for (const cli::OptionDef& def : cli::kOptions) {
    canonical.push_back("--" + std::string(def.name) + "=" + valueText(parsed.options, def.field));
  }
  canonical.push_back("--");
  canonical.insert(canonical.end(), parsed.positional.begin(), parsed.positional.end());
  cli::ParsedArgs again = cli::ParseArgs(canonical);
  FUZZ_CHECK(again.status == cli::ParseStatus::kOk, showArgs(canonical) + ": " + again.errorMessage);
  FUZZ_CHECK(again.options == parsed.options, showArgs(args) + " written back as " + showArgs(canonical) +
                                                  " parses differently");
  FUZZ_CHECK(again.positional == parsed.positional, showArgs(canonical));
  FUZZ_CHECK(again.optionsSet == static_cast<int>(cli::kOptions.size()), showArgs(canonical));
  return 0;
}
