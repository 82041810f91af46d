// The batch scan: tasks from the target text, a bounded pool of workers that
// probe them, and the reduction of their results to one row per target.
#include "scanner/batch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/ip.h"
#include "platform/text.h"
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
struct poolShared {
  std::atomic<size_t> next{0};
  size_t count = 0;
  const std::function<void(size_t)>* work = nullptr;
};

void drainPool(poolShared& shared) {
  for (;;) {
    const size_t index = shared.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= shared.count) return;
    (*shared.work)(index);
  }
}

void* poolThreadMain(void* arg) {
  drainPool(*static_cast<poolShared*>(arg));
  return nullptr;
}

// Owns the pthread attributes used to start workers.
class threadAttributes {
 public:
  threadAttributes() { ok_ = pthread_attr_init(&attr_) == 0; }
  ~threadAttributes() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  threadAttributes(const threadAttributes&) = delete;
  threadAttributes& operator=(const threadAttributes&) = delete;

  // Null when the attributes could not be made; pthread_create then uses the
  // defaults.
  pthread_attr_t* get() { return ok_ ? &attr_ : nullptr; }
  void setStackSize(size_t size) {
    if (ok_) pthread_attr_setstacksize(&attr_, size);
  }

 private:
  pthread_attr_t attr_;
  bool ok_ = false;
};

// Joins every thread it holds when it goes out of scope, so no worker can
// outlive the pool call on any path.
class threadJoiner {
 public:
  explicit threadJoiner(size_t capacity) { threads_.reserve(capacity); }
  ~threadJoiner() {
    for (pthread_t thread : threads_) pthread_join(thread, nullptr);
  }
  threadJoiner(const threadJoiner&) = delete;
  threadJoiner& operator=(const threadJoiner&) = delete;

  void add(pthread_t thread) { threads_.push_back(thread); }
  bool empty() const { return threads_.empty(); }

 private:
  std::vector<pthread_t> threads_;
};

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

bool betterResult(const Result& candidate, const Result& kept) {
  if (candidate.Feasible != kept.Feasible) return candidate.Feasible;
  return candidate.LatencyMs > 0 && (kept.LatencyMs == 0 || candidate.LatencyMs < kept.LatencyMs);
}

std::vector<Result> dedup(const std::vector<std::optional<Result>>& slots) {
  std::vector<Result> kept;
  std::unordered_map<std::string, size_t> position;
  for (const std::optional<Result>& slot : slots) {
    if (!slot) continue;
    const auto [it, inserted] = position.try_emplace(slot->Target, kept.size());
    if (inserted) {
      kept.push_back(*slot);
    } else if (betterResult(*slot, kept[it->second])) {
      kept[it->second] = *slot;
    }
  }
  return kept;
}

void sortResults(std::vector<Result>& results) {
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.Feasible != b.Feasible) return a.Feasible;
    return a.LatencyMs < b.LatencyMs;
  });
}

size_t workerStackSize() { return kWorkerStackSize; }

void runPool(size_t count, int64_t concurrency, const std::function<void(size_t)>& work) {
  if (count == 0) return;
  // A pool without threads could never finish; the callers guarantee at
  // least one, and one is what a smaller value gets.
  const size_t threads = concurrency < 1 ? 1 : std::min(count, static_cast<size_t>(concurrency));

  poolShared shared;
  shared.count = count;
  shared.work = &work;

  threadAttributes attributes;
  attributes.setStackSize(kWorkerStackSize);
  {
    threadJoiner joiner(threads);
    for (size_t i = 0; i < threads; ++i) {
      pthread_t thread;
      // When the system refuses more threads, the ones already running take
      // the remaining indexes: fewer probes in flight, never more.
      if (pthread_create(&thread, attributes.get(), poolThreadMain, &shared) != 0) break;
      joiner.add(thread);
    }
    if (joiner.empty()) drainPool(shared);
  }
}

TaskPlan buildTasks(std::string_view targets, const Config& cfg) {
  TaskPlan plan;
  auto full = [&] { return static_cast<int64_t>(plan.tasks.size()) >= cfg.ScanMaxTotal; };
  std::vector<std::string> list = SplitTargetList(targets);
  if (list.empty()) list = defaultCandidates();
  for (const std::string& target : list) {
    if (full()) break;
    if (target.find('/') != std::string::npos) {
      if (platform::Error err = ValidateCIDRPrefix(target); !err.ok()) {
        plan.rejected.push_back(rejectedTarget(target, err));
        continue;
      }
      // The walk produces addresses one at a time, so an unlimited range
      // costs only the tasks the scan will actually take.
      platform::ErrorOr<CIDRWalker> walker = CIDRWalker::Make(target, cfg.DiscoverMaxIPs);
      if (!walker.ok()) {
        plan.rejected.push_back(rejectedTarget(target, walker.error()));
        continue;
      }
      while (!full()) {
        std::optional<std::string> address = walker->Next();
        if (!address) break;
        plan.tasks.push_back(probeTask{std::move(*address), 443, "", cfg.DiscoverTimeout, true});
      }
      continue;
    }
    platform::ErrorOr<TargetEndpoint> hostPort = splitTarget(target);
    if (!hostPort.ok()) {
      plan.rejected.push_back(rejectedTarget(target, hostPort.error()));
      continue;
    }
    if (platform::ParseIP(hostPort->Host)) {
      plan.tasks.push_back(probeTask{hostPort->Host, hostPort->Port, "", cfg.DiscoverTimeout, false});
    } else {
      plan.tasks.push_back(probeTask{hostPort->Host, hostPort->Port, hostPort->Host, cfg.ScanTimeout, false});
    }
  }
  return plan;
}

platform::ErrorOr<std::vector<Result>> Scanner::ScanMany(const std::string& targets) const {
  TaskPlan plan = buildTasks(targets, cfg);
  const int64_t total = static_cast<int64_t>(plan.tasks.size());

  std::vector<std::optional<Result>> slots(plan.tasks.size());
  std::mutex progressMutex;
  int64_t probed = 0;
  int64_t feasible = 0;
  // Verdicts and lookups this scan has already made; gone when it returns.
  ScanMemo memo;

  runPool(plan.tasks.size(), cfg.Concurrency, [&](size_t index) {
    const probeTask& task = plan.tasks[index];
    Result result = probeAddr(task.dialHost, task.port, task.sni, task.timeout, 0, &memo);
    if (cfg.ProgressFunc) {
      ProgressInfo info;
      {
        std::lock_guard<std::mutex> lock(progressMutex);
        ++probed;
        if (result.Feasible) ++feasible;
        info = ProgressInfo{probed, total, feasible, task.dialHost};
      }
      cfg.ProgressFunc(info);
    }
    // A range address that completed no handshake is not a candidate at all.
    if (task.bulk && result.TLSVersion.empty()) return;
    slots[index] = std::move(result);
  });

  for (Result& rejected : plan.rejected) slots.emplace_back(std::move(rejected));
  std::vector<Result> results = dedup(slots);
  sortResults(results);
  return results;
}

}  // namespace virelle::scanner
