// The batch scan: tasks from the target list, a bounded pool of workers that
// probe them, and the reduction of their results to one row per target.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/base/format.h"
#include "platform/base/text.h"
#include "scanner/internal/pool.h"
#include "scanner/internal/site_inspection.h"
#include "scanner/internal/row_keeper.h"
#include "scanner/internal/task_source.h"
#include "scanner/scan_memo.h"
#include "scanner/scanner.h"

namespace virelle::scanner {

int64_t Scanner::ProbeCount(const std::string& targets) const { return TaskSource(targets, cfg).Total(); }

platform::ErrorOr<BatchScan> Scanner::ScanBatch(const std::string& targets, const BatchOptions& options) const {
  // A scan that runs out of memory stops and says so; it never takes the
  // process down.
  try {
    TaskSource source(targets, cfg);
    BatchScan scan;
    scan.Total = source.Total();
    scan.Cuts = source.Cuts();
    const uint64_t rejectedBase = source.SeqEnd();

    // Guards the source, the kept rows, the counters, the probes under way
    // and the row callback.
    std::mutex mu;
    RowKeeper keeper;
    int64_t feasible = 0;
    Duration finishedTime{};
    Duration nextTimeout{};
    std::unordered_map<uint64_t, ProbeUnderWay> underWay;
    std::atomic<bool> outOfMemory{false};
    // Verdicts and lookups this scan has already made; gone when it returns.
    ScanMemo memo;

    // Inspected rows waiting for their further handshakes, and how many of
    // them the phase has finished.
    struct Deferred {
      uint64_t seq;
      Result row;
      PendingInspection pending;
    };
    std::vector<Deferred> deferred;
    bool inspecting = false;
    int64_t inspected = 0;

    const ScanObserver& observer = options.Observer;
    for (size_t i = 0; i < source.Rejected().size(); ++i) {
      const Result& rejected = source.Rejected()[i];
      if (observer.OnRow) observer.OnRow(rejected);
      if (options.KeepRows) keeper.Add(rejectedBase + i, rejected);
    }

    // A task with its sequence number (its place in task order) and when it
    // started.
    struct Started {
      NumberedTask numbered;
      platform::Clock::time_point at;
    };
    // Nothing more is taken once the scan is stopped or memory ran out.
    auto next = [&]() -> std::optional<Started> {
      if (outOfMemory.load(std::memory_order_relaxed) || options.Stop.err()) return std::nullopt;
      try {
        std::lock_guard<std::mutex> lock(mu);
        std::optional<NumberedTask> numbered = source.Next();
        if (!numbered) return std::nullopt;
        const platform::Clock::time_point at = platform::Clock::now();
        nextTimeout = numbered->task.timeout;
        if (observer.OnTick) {
          underWay.emplace(numbered->seq, ProbeUnderWay{at, platform::DeadlineAfter(numbered->task.timeout, at)});
        }
        return Started{std::move(*numbered), at};
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true, std::memory_order_relaxed);
        return std::nullopt;
      }
    };
    auto probe = [&](Started started) {
      const NumberedTask& numbered = started.numbered;
      const probeTask& task = numbered.task;
      try {
        PendingInspection pending;
        Result result =
            probeAddrDeferring(task.dialHost, task.port, task.sni, task.timeout, 0, &memo, options.Stop, &pending);
        // A probe cut short by the stop did not finish: its row would only
        // tell of the stop.
        if (options.Stop.err()) {
          std::lock_guard<std::mutex> lock(mu);
          underWay.erase(numbered.seq);
          return;
        }
        // A range address that completed no handshake is not a candidate at all.
        const bool row = !(task.bulk && result.TLSVersion.empty());
        ProgressInfo info;
        {
          std::lock_guard<std::mutex> lock(mu);
          underWay.erase(numbered.seq);
          finishedTime += platform::Clock::now() - started.at;
          ++scan.Finished;
          if (!result.TLSVersion.empty()) ++scan.Handshakes;
          if (result.Feasible) ++feasible;
          if (observer.OnProbe) info = ProgressInfo{scan.Finished, scan.Total, feasible, task.dialHost};
          if (row && pending.wanted) {
            // Its row waits for the inspection's phase.
            deferred.push_back(Deferred{numbered.seq, std::move(result), std::move(pending)});
          } else {
            if (row && observer.OnRow) observer.OnRow(result);
            if (row && options.KeepRows) keeper.Add(numbered.seq, std::move(result));
          }
        }
        if (observer.OnProbe) observer.OnProbe(info);
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true, std::memory_order_relaxed);
      }
    };
    // The snapshot is copied under the lock and handed over outside it, so a
    // slow display never holds up a worker.
    auto watch = [&] {
      ScanSnapshot snapshot;
      {
        std::lock_guard<std::mutex> lock(mu);
        snapshot = ScanSnapshot{scan.Total, scan.Finished, scan.Handshakes, feasible, cfg.Concurrency,
                                finishedTime, nextTimeout, {}};
        snapshot.InFlight.reserve(underWay.size());
        for (const auto& [seq, probe] : underWay) snapshot.InFlight.push_back(probe);
        if (inspecting) {
          snapshot.ToInspect = static_cast<int64_t>(deferred.size());
          snapshot.Inspected = inspected;
        }
      }
      observer.OnTick(snapshot);
    };
    runPool(static_cast<size_t>(scan.Total), cfg.Concurrency, next, probe,
            observer.OnTick ? std::function<void()>(watch) : std::function<void()>(), observer.TickInterval);

    // The inspection's further handshakes, once the probes are done, a few
    // rows at a time, so that their samples measure the sites rather than
    // the scanner's own load. A row the stop cut short keeps no inspection.
    if (!deferred.empty() && !outOfMemory.load()) {
      {
        std::lock_guard<std::mutex> lock(mu);
        inspecting = true;
      }
      size_t nextRow = 0;
      auto nextDeferred = [&]() -> std::optional<size_t> {
        std::lock_guard<std::mutex> lock(mu);
        if (nextRow == deferred.size()) return std::nullopt;
        return nextRow++;
      };
      auto inspect = [&](size_t i) {
        Deferred& d = deferred[i];
        completeInspection(d.row, d.pending, options.Stop);
        std::lock_guard<std::mutex> lock(mu);
        ++inspected;
      };
      runPool(deferred.size(), std::min(cfg.Concurrency, kInspectionConcurrency), nextDeferred, inspect,
              observer.OnTick ? std::function<void()>(watch) : std::function<void()>(), observer.TickInterval);
    }
    for (Deferred& d : deferred) {
      if (options.Stop.err()) d.row.Inspected.reset();
      if (observer.OnRow) observer.OnRow(d.row);
      if (options.KeepRows) keeper.Add(d.seq, std::move(d.row));
    }

    if (outOfMemory.load()) {
      return platform::Error::New(
          platform::Format("out of memory after %d of %d probes", scan.Finished, scan.Total));
    }
    scan.Feasible = feasible;
    scan.Stopped = !options.Stop.err().ok();
    scan.Rows = std::move(keeper).Take();
    sortResults(scan.Rows);
    return scan;
  } catch (const std::bad_alloc&) {
    return platform::Error::New("out of memory");
  }
}

}  // namespace virelle::scanner
