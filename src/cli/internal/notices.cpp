#include "cli/internal/notices.h"

#include "cli/internal/messages.h"
#include "platform/base/error.h"
#include "platform/base/format.h"

namespace virelle::cli {

using platform::Format;

namespace {

std::string_view networksWord(int64_t n) { return n == 1 ? messages::kNetworkWord : messages::kNetworksWord; }

}  // namespace

std::string asTargetNotices(const std::vector<scanner::AsTargetPlan>& plans) {
  std::string lines;
  for (const scanner::AsTargetPlan& p : plans) {
    if (p.Networks4 > 0) {
      lines += Format(messages::kAsTargetNetworks, p.Target, p.Networks4, networksWord(p.Networks4), p.Addresses4,
                      p.Taken);
    }
    if (p.NetworksLeft > 0) lines += Format(messages::kAsTargetNetworksLeft, p.Target, p.NetworksLeft);
    if (p.Networks6 > 0) {
      lines += Format(messages::kAsTargetIPv6, p.Target, p.Networks6, networksWord(p.Networks6), p.FirstNetwork6);
    }
  }
  return lines;
}

std::string limitNotices(const scanner::ScanCuts& cuts, int64_t maxAddrs, int64_t maxTotal) {
  std::string lines = asTargetNotices(cuts.AsTargets);
  if (cuts.RangesCut == 1) {
    lines += Format(messages::kMaxAddrsCutOne, maxAddrs, maxAddrs, cuts.FirstRangeSize, cuts.FirstRangeCut);
  } else if (cuts.RangesCut > 1) {
    lines += Format(messages::kMaxAddrsCutMany, maxAddrs, maxAddrs, cuts.RangesCut, cuts.FirstRangeCut,
                    cuts.FirstRangeSize);
  }
  std::string parts;
  if (!cuts.RangeCutByTotal.empty()) {
    parts += Format(messages::kMaxTotalRangePart, cuts.RangeTaken, cuts.RangeAvailable, cuts.RangeCutByTotal);
  }
  if (cuts.TargetsNotProbed > 0) {
    if (!parts.empty()) parts += messages::kMaxTotalPartJoin;
    parts += cuts.TargetsNotProbed == 1
                 ? Format(messages::kMaxTotalOneTarget, cuts.FirstNotProbed)
                 : Format(messages::kMaxTotalTargets, cuts.TargetsNotProbed, cuts.FirstNotProbed);
  }
  if (!parts.empty()) lines += Format(messages::kMaxTotalReached, maxTotal, parts);
  if (cuts.AddressesExcluded > 0) lines += Format(messages::kExcludedSkipped, cuts.AddressesExcluded);
  return lines;
}

}  // namespace virelle::cli
