#include "scanner/internal/task_source.h"

#include <algorithm>
#include <utility>

#include "platform/base/ip.h"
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

}  // namespace

TaskSource::TaskSource(std::string_view targets, const Config& cfg)
    : targets_(SplitTargetList(targets)),
      scanTimeout_(cfg.ScanTimeout),
      discoverTimeout_(cfg.DiscoverTimeout) {
  if (targets_.empty()) targets_ = defaultCandidates();
  for (size_t i = 0; i < targets_.size(); ++i) {
    const std::string& target = targets_[i];
    if (total_ >= cfg.ScanMaxTotal) {
      // Once the limit is reached the rest is not examined, valid or not.
      if (cuts_.TargetsNotProbed++ == 0) cuts_.FirstNotProbed = target;
      continue;
    }
    if (target.find('/') == std::string::npos) {
      platform::ErrorOr<TargetEndpoint> hostPort = splitTarget(target);
      if (!hostPort.ok()) {
        rejected_.push_back(rejectedTarget(target, hostPort.error()));
        continue;
      }
      planned_.push_back(Planned{i, 1});
      ++total_;
      continue;
    }
    if (platform::Error err = ValidateCIDRPrefix(target); !err.ok()) {
      rejected_.push_back(rejectedTarget(target, err));
      continue;
    }
    platform::ErrorOr<CIDRWalker> whole = CIDRWalker::Make(target, 0);
    if (!whole.ok()) {
      rejected_.push_back(rejectedTarget(target, whole.error()));
      continue;
    }
    uint64_t available = whole->Count();
    std::string availableText = whole->HostBits() < 64 ? std::to_string(available)
                                                       : "2^" + std::to_string(whole->HostBits());
    // Count saturates at UINT64_MAX, still above any per-range limit.
    if (cfg.DiscoverMaxIPs > 0 && available > static_cast<uint64_t>(cfg.DiscoverMaxIPs)) {
      if (cuts_.RangesCut++ == 0) {
        cuts_.FirstRangeCut = target;
        cuts_.FirstRangeSize = availableText;
      }
      available = static_cast<uint64_t>(cfg.DiscoverMaxIPs);
      availableText = std::to_string(available);
    }
    const uint64_t room = static_cast<uint64_t>(cfg.ScanMaxTotal - total_);
    const uint64_t taken = std::min(available, room);
    if (taken < available) {
      cuts_.RangeCutByTotal = target;
      cuts_.RangeTaken = static_cast<int64_t>(taken);
      cuts_.RangeAvailable = std::move(availableText);
    }
    planned_.push_back(Planned{i, taken});
    total_ += static_cast<int64_t>(taken);
  }
}

std::optional<probeTask> TaskSource::Next() {
  while (current_ < planned_.size()) {
    const Planned& p = planned_[current_];
    const std::string& target = targets_[p.target];
    if (target.find('/') == std::string::npos) {
      ++current_;
      // Examined up front, so the parse cannot fail here.
      platform::ErrorOr<TargetEndpoint> hostPort = splitTarget(target);
      if (!hostPort.ok()) continue;
      if (platform::ParseIP(hostPort->Host)) {
        return probeTask{std::move(hostPort->Host), hostPort->Port, "", discoverTimeout_, false};
      }
      std::string sni = hostPort->Host;
      return probeTask{std::move(hostPort->Host), hostPort->Port, std::move(sni), scanTimeout_, false};
    }
    if (!walker_) {
      // The walk's own limit is the share the plan gave this range.
      platform::ErrorOr<CIDRWalker> walker = CIDRWalker::Make(target, static_cast<int64_t>(p.count));
      if (!walker.ok()) {
        ++current_;
        continue;
      }
      walker_.emplace(std::move(walker).value());
    }
    if (std::optional<std::string> address = walker_->Next()) {
      return probeTask{std::move(*address), 443, "", discoverTimeout_, true};
    }
    walker_.reset();
    ++current_;
  }
  return std::nullopt;
}

}  // namespace virelle::scanner
