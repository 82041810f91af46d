// The batch scan's building blocks: turning a comma-separated target text into
// probe tasks (ranges expanded lazily, within the scan's limits), the bounded
// pool of workers that runs them, and the reduction of the probes' results to
// one row per target, best first. Scanner::ScanMany puts them together; they
// are separate so each can be checked on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/scanner.h"

namespace virelle::scanner {

// Returns a copy of the built-in candidates scanned when no target is given:
// ten large public web sites, each written as "name:443".
std::vector<std::string> defaultCandidates();

// Splits `targets` on ",", trims each piece of white space and drops empty
// pieces. Every front end reads comma-separated targets this way.
std::vector<std::string> SplitTargetList(std::string_view targets);

// The probe tasks of one batch scan in creation order, and the results of the
// targets that could not be parsed, in target order.
struct TaskPlan {
  std::vector<probeTask> tasks;
  std::vector<Result> rejected;
};

// Builds the tasks for `targets` under cfg's limits. Ranges (targets with a
// "/") give one bulk task per address, at most DiscoverMaxIPs of them (0: no
// per-range limit); IP literals give a task without SNI; names give a task
// with the name as SNI. The walk stops once ScanMaxTotal tasks exist, checked
// before each target; rejected targets do not count against that limit.
TaskPlan buildTasks(std::string_view targets, const Config& cfg);

// Returns true iff `candidate` should replace `kept` as the row of their
// common target: a feasible result beats an infeasible one; with equal
// feasibility a completed probe (LatencyMs > 0) beats an uncompleted one and a
// faster one beats a slower one. Ties keep `kept`.
bool betterResult(const Result& candidate, const Result& kept);

// Returns one result per distinct Target, skipping empty slots. A target's
// first appearance fixes its position; later results replace the kept one
// when betterResult holds.
std::vector<Result> dedup(const std::vector<std::optional<Result>>& slots);

// Sorts stably: feasible results first, each group by ascending LatencyMs.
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
