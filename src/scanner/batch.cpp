// The batch scan: tasks from the target text, a bounded pool of workers that
// probe them, and the reduction of their results to one row per target.
#include "scanner/batch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/base/ip.h"
#include "platform/base/text.h"
#include "platform/os/thread.h"
#include "scanner/scan_memo.h"
#include "scanner/target.h"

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

// A probe reaches 15 to 25 KiB deep (handshake, verification, name lookup),
// so a plain build's workers get ten times that. ASan's redzones widen every
// frame; TSan keeps about 800 KiB of thread state at the top of each stack.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kWorkerStackSize = size_t{4} << 20;
#elif defined(__SANITIZE_ADDRESS__)
constexpr size_t kWorkerStackSize = size_t{1} << 20;
#else
constexpr size_t kWorkerStackSize = size_t{256} << 10;
#endif

// What the pool's threads share: the next index to take and the work.
struct PoolShared {
  std::atomic<size_t> next{0};
  size_t count = 0;
  const std::function<void(size_t)>* work = nullptr;
};

void drainPool(PoolShared& shared) {
  for (;;) {
    const size_t index = shared.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= shared.count) return;
    (*shared.work)(index);
  }
}

// A target that could not be parsed: its text and the error, nothing else.
Result rejectedTarget(const std::string& target, const platform::Error& error) {
  Result r;
  r.Target = target;
  r.Reason = error.message();
  return r;
}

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

bool betterResult(const Result& candidate, const Result& kept) {
  if (candidate.Feasible != kept.Feasible) return candidate.Feasible;
  return candidate.Latency && (!kept.Latency || *candidate.Latency < *kept.Latency);
}

void RowKeeper::Add(uint64_t seq, Result result) {
  auto it = rows_.find(result.Target);
  if (it == rows_.end()) {
    std::string target = result.Target;
    rows_.emplace(std::move(target), Kept{seq, seq, std::move(result)});
    return;
  }
  Kept& k = it->second;
  k.first = std::min(k.first, seq);
  // Laid out in sequence order, the later of the two replaces the earlier
  // only when it is better; so an earlier arrival wins unless the kept one
  // beats it.
  const bool replace = seq > k.seq ? betterResult(result, k.row) : !betterResult(k.row, result);
  if (replace) {
    k.seq = seq;
    k.row = std::move(result);
  }
}

std::vector<Result> RowKeeper::Take() && {
  std::vector<std::pair<uint64_t, Result*>> order;
  order.reserve(rows_.size());
  for (auto& [target, k] : rows_) order.emplace_back(k.first, &k.row);
  std::sort(order.begin(), order.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Result> rows;
  rows.reserve(order.size());
  for (auto& [first, row] : order) rows.push_back(std::move(*row));
  rows_.clear();
  return rows;
}

std::vector<Result> dedup(const std::vector<std::optional<Result>>& slots) {
  RowKeeper keeper;
  uint64_t seq = 0;
  for (const std::optional<Result>& slot : slots) {
    if (slot) keeper.Add(seq, *slot);
    ++seq;
  }
  return std::move(keeper).Take();
}

void sortResults(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.Feasible != b.Feasible) return a.Feasible;
    // No handshake (absent) sorts before any.
    return a.Latency < b.Latency;
  });
}

size_t workerStackSize() { return kWorkerStackSize; }

void runPool(size_t count, int64_t concurrency, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  // A pool without threads could never finish; the callers guarantee at
  // least one, and one is what a smaller value gets.
  const size_t threads = concurrency < 1 ? 1 : std::min(count, static_cast<size_t>(concurrency));

  PoolShared shared;
  shared.count = count;
  shared.work = &work;

  // Destroying the vector joins every worker, so none outlives this call on
  // any path.
  std::vector<platform::Thread> workers;
  workers.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    // When the system refuses more threads, the ones already running take
    // the remaining indexes: fewer probes in flight, never more.
    platform::ErrorOr<platform::Thread> worker =
        platform::Thread::Start(kWorkerStackSize, [&shared] { drainPool(shared); });
    if (!worker.ok()) break;
    workers.push_back(std::move(*worker));
  }
  if (workers.empty()) drainPool(shared);
}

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

platform::ErrorOr<std::vector<Result>> Scanner::ScanMany(const std::string& targets) const {
  platform::ErrorOr<BatchScan> scan = ScanBatch(targets, BatchOptions{});
  if (!scan.ok()) return scan.error();
  return std::move(scan->Rows);
}

platform::ErrorOr<BatchScan> Scanner::ScanBatch(const std::string& targets, const BatchOptions& options) const {
  // A scan that runs out of memory stops and says so; it never takes the
  // process down.
  try {
    TaskSource source(targets, cfg);
    BatchScan scan;
    scan.Total = source.Total();
    scan.Cuts = source.Cuts();
    const uint64_t rejectedBase = static_cast<uint64_t>(scan.Total);

    // Guards the source, the kept rows, the counters and the row callback.
    std::mutex mu;
    RowKeeper keeper;
    uint64_t taken = 0;
    int64_t feasible = 0;
    std::atomic<bool> outOfMemory{false};
    // Verdicts and lookups this scan has already made; gone when it returns.
    ScanMemo memo;

    for (size_t i = 0; i < source.Rejected().size(); ++i) {
      const Result& rejected = source.Rejected()[i];
      if (options.OnRow) options.OnRow(rejected);
      if (options.KeepRows) keeper.Add(rejectedBase + i, rejected);
    }

    runPool(static_cast<size_t>(scan.Total), cfg.Concurrency, [&](size_t) {
      try {
        if (outOfMemory.load(std::memory_order_relaxed) || options.Stop.err()) return;
        std::optional<probeTask> task;
        uint64_t seq = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          task = source.Next();
          seq = taken++;
        }
        if (!task) return;
        Result result = probeAddr(task->dialHost, task->port, task->sni, task->timeout, 0, &memo, options.Stop);
        // A probe cut short by the stop did not finish: its row would only
        // tell of the stop.
        if (options.Stop.err()) return;
        // A range address that completed no handshake is not a candidate at all.
        const bool row = !(task->bulk && result.TLSVersion.empty());
        ProgressInfo info;
        {
          std::lock_guard<std::mutex> lock(mu);
          ++scan.Finished;
          if (result.Feasible) ++feasible;
          if (cfg.ProgressFunc) info = ProgressInfo{scan.Finished, scan.Total, feasible, task->dialHost};
          if (row && options.OnRow) options.OnRow(result);
          if (row && options.KeepRows) keeper.Add(seq, std::move(result));
        }
        if (cfg.ProgressFunc) cfg.ProgressFunc(info);
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true, std::memory_order_relaxed);
      }
    });

    if (outOfMemory.load()) {
      return platform::Error::New(
          platform::Format("out of memory after %d of %d probes", scan.Finished, scan.Total));
    }
    scan.Stopped = !options.Stop.err().ok();
    scan.Rows = std::move(keeper).Take();
    sortResults(scan.Rows);
    return scan;
  } catch (const std::bad_alloc&) {
    return platform::Error::New("out of memory");
  }
}

}  // namespace virelle::scanner
