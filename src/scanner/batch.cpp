// The batch scan: tasks from the target list, a bounded pool of workers that
// probe them, and the reduction of their results to one row per target.
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/base/text.h"
#include "scanner/internal/pool.h"
#include "scanner/internal/row_keeper.h"
#include "scanner/internal/task_source.h"
#include "scanner/scan_memo.h"
#include "scanner/scanner.h"

namespace virelle::scanner {

platform::ErrorOr<BatchScan> Scanner::ScanBatch(const std::string& targets, const BatchOptions& options) const {
  // A scan that runs out of memory stops and says so; it never takes the
  // process down.
  try {
    TaskSource source(targets, cfg);
    BatchScan scan;
    scan.Total = source.Total();
    scan.Cuts = source.Cuts();
    const uint64_t rejectedBase = source.SeqEnd();

    // Guards the source, the kept rows, the counters and the row callback.
    std::mutex mu;
    RowKeeper keeper;
    int64_t feasible = 0;
    std::atomic<bool> outOfMemory{false};
    // Verdicts and lookups this scan has already made; gone when it returns.
    ScanMemo memo;

    for (size_t i = 0; i < source.Rejected().size(); ++i) {
      const Result& rejected = source.Rejected()[i];
      if (options.OnRow) options.OnRow(rejected);
      if (options.KeepRows) keeper.Add(rejectedBase + i, rejected);
    }

    // Nothing more is taken once the scan is stopped or memory ran out.
    auto next = [&]() -> std::optional<NumberedTask> {
      if (outOfMemory.load(std::memory_order_relaxed) || options.Stop.err()) return std::nullopt;
      try {
        std::lock_guard<std::mutex> lock(mu);
        return source.Next();
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true, std::memory_order_relaxed);
        return std::nullopt;
      }
    };
    auto probe = [&](NumberedTask numbered) {
      const probeTask& task = numbered.task;
      try {
        Result result = probeAddr(task.dialHost, task.port, task.sni, task.timeout, 0, &memo, options.Stop);
        // A probe cut short by the stop did not finish: its row would only
        // tell of the stop.
        if (options.Stop.err()) return;
        // A range address that completed no handshake is not a candidate at all.
        const bool row = !(task.bulk && result.TLSVersion.empty());
        ProgressInfo info;
        {
          std::lock_guard<std::mutex> lock(mu);
          ++scan.Finished;
          if (result.Feasible) ++feasible;
          if (cfg.ProgressFunc) info = ProgressInfo{scan.Finished, scan.Total, feasible, task.dialHost};
          if (row && options.OnRow) options.OnRow(result);
          if (row && options.KeepRows) keeper.Add(numbered.seq, std::move(result));
        }
        if (cfg.ProgressFunc) cfg.ProgressFunc(info);
      } catch (const std::bad_alloc&) {
        outOfMemory.store(true, std::memory_order_relaxed);
      }
    };
    runPool(static_cast<size_t>(scan.Total), cfg.Concurrency, next, probe);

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
