#include "scanner/target_list.h"

#include <iterator>

#include "platform/base/text.h"

namespace virelle::scanner {

namespace {

// Large public sites of several kinds (cloud, software, semiconductors,
// consumer electronics, a software-download host). They are probed only when
// the caller names no target at all.
constexpr const char* kDefaultCandidates[] = {
    "aws.amazon.com:443",    "azure.microsoft.com:443", "www.microsoft.com:443",
    "www.oracle.com:443",    "www.nvidia.com:443",      "www.amd.com:443",
    "www.intel.com:443",     "www.apple.com:443",       "www.samsung.com:443",
    "dl.google.com:443",
};

}  // namespace

std::vector<std::string> defaultCandidates() {
  return {std::begin(kDefaultCandidates), std::end(kDefaultCandidates)};
}

std::vector<std::string> SplitTargetList(std::string_view targets) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = targets.find(',', start);
    const std::string_view piece =
        platform::TrimSpace(targets.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pieces;
}

std::string JoinTargetList(const std::vector<std::string>& targets) {
  std::string text;
  for (const std::string& target : targets) {
    if (!text.empty()) text += ',';
    text += target;
  }
  return text;
}

}  // namespace virelle::scanner
