#include "scanner/internal/task_source.h"

#include <algorithm>
#include <random>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "scanner/placement.h"
#include "scanner/target.h"
#include "scanner/target_list.h"

namespace virelle::scanner {

namespace {

// A target that could not be parsed: its text and the error, nothing else.
Result rejectedTarget(const std::string& target, const platform::Error& error) {
  Result r;
  r.Target = target;
  r.Reason = error.message();
  return r;
}

// Returns `addr` + `offset`, big-endian, within the address's own bytes.
platform::IPAddr addOffset(platform::IPAddr addr, uint64_t offset) {
  unsigned carry = 0;
  for (int i = addr.len - 1; i >= 0 && (offset != 0 || carry != 0); --i) {
    const unsigned sum = addr.bytes[i] + static_cast<unsigned>(offset & 0xFF) + carry;
    addr.bytes[i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
    offset >>= 8;
  }
  return addr;
}

// A fresh key for each scan's order.
uint64_t freshKey() {
  std::random_device device;
  return (uint64_t{device()} << 32) ^ device();
}

}  // namespace

TaskSource::TaskSource(std::string_view targets, const Config& cfg)
    : targets_(SplitTargetList(targets)),
      scanTimeout_(cfg.ScanTimeout),
      discoverTimeout_(cfg.DiscoverTimeout),
      exclusions_(cfg.Excluded) {
  if (targets_.empty()) targets_ = defaultCandidates();
  uint64_t tasks = 0;
  for (size_t i = 0; i < targets_.size(); ++i) {
    const std::string& target = targets_[i];
    if (static_cast<int64_t>(tasks) >= cfg.ScanMaxTotal) {
      // Once the limit is reached the rest is not examined, valid or not.
      if (cuts_.TargetsNotProbed++ == 0) cuts_.FirstNotProbed = target;
      continue;
    }
    if (std::optional<uint32_t> asn = ParseAsTarget(target)) {
      planAs(i, *asn, cfg, tasks);
      continue;
    }
    if (target.find('/') == std::string::npos) {
      platform::ErrorOr<TargetEndpoint> hostPort = splitTarget(target);
      if (!hostPort.ok()) {
        rejected_.push_back(rejectedTarget(target, hostPort.error()));
        continue;
      }
      planned_.push_back(Planned{.target = i, .count = 1, .seq = tasks});
      ++tasks;
      continue;
    }
    if (platform::Error err = ValidateCIDRPrefix(target); !err.ok()) {
      rejected_.push_back(rejectedTarget(target, err));
      continue;
    }
    platform::ErrorOr<platform::IPPrefix> prefix = platform::ParseCIDR(platform::TrimSpace(target));
    if (!prefix.ok()) {
      rejected_.push_back(rejectedTarget(target, prefix.error()));
      continue;
    }
    planRange(i, target, *prefix, cfg, tasks);
  }
  seqEnd_ = tasks;
  total_ = static_cast<int64_t>(tasks) - cuts_.AddressesExcluded;
  if (cfg.ShuffleRanges && rangeAddresses_ > 1) order_.emplace(rangeAddresses_, freshKey());
}

uint64_t TaskSource::planRange(size_t index, const std::string& label, const platform::IPPrefix& prefix,
                               const Config& cfg, uint64_t& tasks) {
  const int hostBits = prefix.width - prefix.bits;
  uint64_t available = hostBits >= 64 ? UINT64_MAX : uint64_t{1} << hostBits;
  std::string availableText = hostBits < 64 ? std::to_string(available) : "2^" + std::to_string(hostBits);
  // The size saturates at UINT64_MAX, still above any per-range limit.
  if (cfg.DiscoverMaxIPs > 0 && available > static_cast<uint64_t>(cfg.DiscoverMaxIPs)) {
    if (cuts_.RangesCut++ == 0) {
      cuts_.FirstRangeCut = label;
      cuts_.FirstRangeSize = availableText;
    }
    available = static_cast<uint64_t>(cfg.DiscoverMaxIPs);
    availableText = std::to_string(available);
  }
  const uint64_t room = static_cast<uint64_t>(cfg.ScanMaxTotal) - tasks;
  const uint64_t taken = std::min(available, room);
  if (taken < available) {
    cuts_.RangeCutByTotal = label;
    cuts_.RangeTaken = static_cast<int64_t>(taken);
    cuts_.RangeAvailable = std::move(availableText);
  }
  // The walk takes the lowest addresses of the range, in the order the
  // limits count them, whatever order they are then visited in.
  ranges_.push_back(planned_.size());
  planned_.push_back(Planned{.target = index,
                             .count = taken,
                             .seq = tasks,
                             .range = true,
                             .first = prefix.network,
                             .rangeIndex = rangeAddresses_});
  rangeAddresses_ += taken;
  tasks += taken;
  if (exclusions_) cuts_.AddressesExcluded += static_cast<int64_t>(exclusions_->CountIn(prefix.network, taken));
  return taken;
}

void TaskSource::planAs(size_t index, uint32_t asn, const Config& cfg, uint64_t& tasks) {
  const std::string name = "AS" + std::to_string(asn);
  if (!cfg.Locations) {
    rejected_.push_back(rejectedTarget(targets_[index], platform::Error::New(name + ": no location database")));
    return;
  }
  AsTargetPlan plan;
  plan.Target = name;
  std::vector<platform::IPPrefix> networks4;
  for (const platform::IPPrefix& network : cfg.Locations->Networks(asn)) {
    if (network.width == 32) {
      networks4.push_back(network);
    } else if (plan.Networks6++ == 0) {
      plan.FirstNetwork6 = platform::FormatIP(network.network) + "/" + std::to_string(network.bits);
    }
  }
  if (networks4.empty()) {
    rejected_.push_back(rejectedTarget(
        targets_[index], platform::Error::New(name + ": no IPv4 network in the location database")));
    cuts_.AsTargets.push_back(std::move(plan));
    return;
  }
  plan.Networks4 = static_cast<int64_t>(networks4.size());
  // IPv4 holds at most 2^32 addresses, so the sum fits.
  uint64_t addresses = 0;
  for (const platform::IPPrefix& network : networks4) {
    addresses += uint64_t{1} << (network.width - network.bits);
  }
  plan.Addresses4 = std::to_string(addresses);
  for (const platform::IPPrefix& network : networks4) {
    // Like targets, networks stop being examined once the limit is reached.
    if (static_cast<int64_t>(tasks) >= cfg.ScanMaxTotal) {
      ++plan.NetworksLeft;
      continue;
    }
    const std::string label = platform::FormatIP(network.network) + "/" + std::to_string(network.bits);
    plan.Taken += static_cast<int64_t>(planRange(index, label, network, cfg, tasks));
  }
  cuts_.AsTargets.push_back(std::move(plan));
}

std::pair<platform::IPAddr, uint64_t> TaskSource::rangeAddress(uint64_t index) const {
  // The last range whose first index is at or before `index`.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), index,
                             [this](uint64_t value, size_t place) { return value < planned_[place].rangeIndex; });
  const Planned& range = planned_[*std::prev(it)];
  const uint64_t offset = index - range.rangeIndex;
  return {addOffset(range.first, offset), range.seq + offset};
}

std::optional<NumberedTask> TaskSource::Next() {
  while (current_ < planned_.size()) {
    const Planned& p = planned_[current_];
    if (!p.range) {
      ++current_;
      // Examined up front, so the parse cannot fail here.
      platform::ErrorOr<TargetEndpoint> hostPort = splitTarget(targets_[p.target]);
      if (!hostPort.ok()) continue;
      if (platform::ParseIP(hostPort->Host)) {
        return NumberedTask{{std::move(hostPort->Host), hostPort->Port, "", discoverTimeout_, false}, p.seq};
      }
      std::string sni = hostPort->Host;
      return NumberedTask{{std::move(hostPort->Host), hostPort->Port, std::move(sni), scanTimeout_, false}, p.seq};
    }
    if (takenHere_ == p.count) {
      ++current_;
      takenHere_ = 0;
      continue;
    }
    ++takenHere_;
    const uint64_t position = rangeTaken_++;
    auto [address, seq] = rangeAddress(order_ ? order_->At(position) : position);
    if (exclusions_ && exclusions_->Contains(address)) continue;
    return NumberedTask{{platform::FormatIP(address), 443, "", discoverTimeout_, true}, seq};
  }
  return std::nullopt;
}

}  // namespace virelle::scanner
