// The batch scan's building blocks: turning a comma-separated target text into
// probe tasks made on demand (within the scan's limits), the bounded pool of
// workers that runs them, and the reduction of the probes' results to one row
// per target, best first, as they arrive. Scanner::ScanMany puts them together; they
// are separate so each can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "scanner/scanner.h"
#include "scanner/target.h"

namespace virelle::scanner {

// Returns a copy of the built-in candidates scanned when no target is given:
// ten large public web sites, each written as "name:443".
std::vector<std::string> defaultCandidates();

// Splits `targets` on ",", trims each piece of white space and drops empty
// pieces. Every front end reads comma-separated targets this way.
std::vector<std::string> SplitTargetList(std::string_view targets);

// Joins `targets` with "," into the text a batch scan takes; an empty list
// gives the empty text, which scans the built-in candidates.
std::string JoinTargetList(const std::vector<std::string>& targets);

// The probe tasks of one batch scan, made one at a time in creation order, so
// a scan of millions of addresses holds only the tasks in flight. The targets
// are examined once up front, which gives the number of tasks, the rejected
// targets and the cuts before the first probe; ranges are walked only as
// their tasks are taken.
//
// Ranges (targets with a "/") give one bulk task per address, at most
// DiscoverMaxIPs of them (0: no per-range limit); IP literals give a task
// without SNI; names give a task with the name as SNI. The walk stops once
// ScanMaxTotal tasks exist, checked before each target; rejected targets do
// not count against that limit. Not safe for concurrent use.
class TaskSource {
 public:
  // Examines `targets` (comma-separated; the built-in candidates when there
  // are none) under cfg's limits.
  TaskSource(std::string_view targets, const Config& cfg);

  // Returns how many tasks Next produces in all.
  int64_t Total() const { return total_; }
  // Returns the results of the targets that could not be parsed, in target
  // order: Target and Reason set, nothing else.
  const std::vector<Result>& Rejected() const { return rejected_; }
  // Returns what the limits left out.
  const ScanCuts& Cuts() const { return cuts_; }

  // Returns the next task, or nullopt once Total() tasks have been made.
  std::optional<probeTask> Next();

 private:
  // A target that gives tasks: its place in targets_ and how many.
  struct Planned {
    size_t target;
    uint64_t count;
  };

  std::vector<std::string> targets_;
  std::vector<Planned> planned_;
  std::vector<Result> rejected_;
  ScanCuts cuts_;
  int64_t total_ = 0;
  Duration scanTimeout_{};
  Duration discoverTimeout_{};
  // The walk: the planned target being taken, and its range walk if any.
  size_t current_ = 0;
  std::optional<CIDRWalker> walker_;
};

// Keeps one row per target while results arrive in any order. Each result
// comes with its sequence number (its place in task order, rejected targets
// after every task); the rows come out as dedup would give them for the
// results laid out in sequence order. Not safe for concurrent use.
class RowKeeper {
 public:
  void Add(uint64_t seq, Result result);
  // Returns the kept rows in the order of their targets' first appearance.
  std::vector<Result> Take() &&;

 private:
  struct Kept {
    uint64_t first;  // the lowest sequence number seen for the target
    uint64_t seq;    // the kept result's
    Result row;
  };
  std::unordered_map<std::string, Kept> rows_;
};

// Returns true iff `candidate` should replace `kept` as the row of their
// common target: a feasible result beats an infeasible one; with equal
// feasibility a completed handshake (Latency present) beats none and a faster
// one beats a slower one, at full precision. Ties keep `kept`.
bool betterResult(const Result& candidate, const Result& kept);

// Returns one result per distinct Target, skipping empty slots. A target's
// first appearance fixes its position; later results replace the kept one
// when betterResult holds. RowKeeper gives the same rows from results that
// arrive out of order.
std::vector<Result> dedup(const std::vector<std::optional<Result>>& slots);

// Sorts stably: feasible results first, each group by ascending Latency at
// full precision, rows without a handshake first.
void sortResults(std::vector<Result>& results);

// The stack size of a pool worker: enough for a probe (TLS handshake, name
// lookup, certificate checks) with a wide margin, small enough that thousands
// of workers fit. Sanitizer builds get more, since their frames are larger.
size_t workerStackSize();

// Calls work(0), work(1), ... work(count - 1), each exactly once, on at most
// `concurrency` threads at a time (at least one), taking indexes in ascending
// order. Returns only after every call has returned. When no thread can be
// started the calls run on the calling thread.
void runPool(size_t count, int64_t concurrency, const std::function<void(size_t)>& work);

}  // namespace virelle::scanner
